// The Windows half of opening entries: child processes of this program,
// the password pipe, and whether a process still runs.
#include <windows.h>

#include "gui/browse/open_entry.h"

namespace quelva::gui {

std::optional<std::string> launch_child_extraction(const std::vector<std::string>&,
                                                   const std::optional<std::string>&) {
  return std::string("not available");
}

std::optional<std::string> take_password_from_handle() { return std::nullopt; }

bool process_is_running(uint32_t) { return true; }

}  // namespace quelva::gui
