// The installer's strict JSON readers on any bytes: the uninstall log (which
// sits in the install folder, where anyone with write access may change it)
// and the manifest. The first byte picks the reader. A log that reads must
// write back and read again to the same log.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "setup/install/log.h"
#include "setup/install/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    (void)quelva::setup::parse_manifest(text);
    return 0;
  }
  std::optional<quelva::setup::Log> log = quelva::setup::parse_log(text);
  if (!log) return 0;
  std::optional<std::string> written = quelva::setup::format_log(*log);
  if (!written) return 0;  // a text that is not UTF-8 can't be written
  std::optional<quelva::setup::Log> back = quelva::setup::parse_log(*written);
  if (!back || !(*back == *log)) std::abort();
  return 0;
}
