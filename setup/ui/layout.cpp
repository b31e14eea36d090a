/*
 * Computes the wizard's sizes and tidies its folder and licence texts as plain functions without
 * shared state. Folder functions drop trailing backslashes first, so "D:\Tools\" and "D:\Tools"
 * are treated alike.
 */
#include "setup/ui/layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "setup/install/log.h"
#include "setup/install/placeholders.h"
#include "setup/sys/text.h"

namespace quelva::setup {

// The minimum of 170 matters only without rows: 0 rows give 236, 1 row gives 246, 3 rows give 298.
int wizard_client_height(int rows) { return std::max(154 + 26 * rows, 170) + 66; }

int32_t scaled(double value, double scale) {
  double v = std::round(value * scale);  // std::round rounds half away from zero
  // Written as a negated comparison so that NaN is caught here as well; casting it to an integer
  // would be undefined.
  if (!(v >= std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

std::optional<std::string> folder_from_box(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // Trimming comes before the check, so "C:\" is judged as "C:".
  std::string folder = trim_trailing_backslash(text);
  if (!is_absolute_install_dir(folder)) return std::nullopt;
  return folder;
}

std::optional<std::string> last_component(std::string_view folder) {
  std::string f = trim_trailing_backslash(folder);
  size_t slash = f.find_last_of("\\/");
  std::string last = slash == std::string::npos ? f : f.substr(slash + 1);
  if (last.empty() || (last.size() == 2 && last[1] == ':')) return std::nullopt;
  return last;
}

std::string browse_result(std::string_view chosen, const std::optional<std::string>& name) {
  std::string out(chosen);
  // With the name "Tools", "D:\Tools" stays as it is and "D:\" becomes "D:\Tools" without a
  // doubled backslash. The comparison is case-sensitive, so "D:\tools" becomes "D:\tools\Tools".
  if (!name || last_component(chosen) == name) return out;
  if (!out.empty() && out.back() != '\\') out.push_back('\\');
  return out + *name;
}

std::string crlf_lines(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the LF that follows does it
    if (text[i] == '\n') out += "\r\n";
    else out.push_back(text[i]);
  }
  return out;
}

bool same_folder_text(std::string_view a, std::string_view b) {
  // Component by component, exactly: the log's rule without its drive-letter
  // leniency would do as well; the wizard compares texts it made itself.
  return same_log_path(a, b);
}

}  // namespace quelva::setup
