#include "core/rar.h"

#include "core/unrar/extract.h"
#include "core/unrar/open_archive.h"

namespace quelva {

Status extract_rar(const std::filesystem::path& archive, const Sink& sink, const Options& options) {
  // The library asks for a missing volume on this thread.
  const ScopedVolumeResolver hook(volume_hook(options, archive));
  return extract_rar_unrar(archive, sink, options, nullptr);
}

}  // namespace quelva
