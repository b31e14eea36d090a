// This build has no browse window yet: say so plainly instead of opening an
// empty one. The browse window replaces this file.
#include "gui/browse/browse_window.h"
#include "gui/win/dialogs.h"

namespace quelva::gui {

int run_browse_window(const std::optional<Path>& archive, const std::optional<std::string>&) {
  show_error_box(
      "This build of Quelva cannot show an archive's contents yet.\n\n"
      "Use Extract or Test from the archive's context menu instead.");
  return 1;
}

}  // namespace quelva::gui
