// The update panel's controls (first cut: the panel stays hidden).
#include "gui/update/update_panel.h"

namespace quelva::gui {

struct UpdatePanel::Impl {
  HWND window = nullptr;
};

UpdatePanel::UpdatePanel(HWND window, HFONT, double) : impl_(std::make_unique<Impl>()) { impl_->window = window; }
UpdatePanel::~UpdatePanel() = default;
InstallKind UpdatePanel::install_kind() const { return InstallKind::DevBuild; }
void UpdatePanel::start_check(bool) {}
bool UpdatePanel::show() { return false; }
bool UpdatePanel::on_timer() { return false; }
int UpdatePanel::height() const { return 0; }
void UpdatePanel::layout() {}
void UpdatePanel::paint(HDC, const RECT&) const {}
bool UpdatePanel::command(int id, std::optional<std::string>&) {
  return id == 212 || id == 214 || (id >= 221 && id <= 224);
}
bool UpdatePanel::owns_text(HWND) const { return false; }

}  // namespace quelva::gui
