// The window toolkit of Quelva-GUI: the thread's palette, brushes and
// fonts; standard controls created in code and laid out top to bottom by
// PageLayout; owner-drawn buttons, boxes and glyphs painted from the
// palette (their state lives in each control's user data, owner_data.h);
// and the progress bar class QuelvaBar.
//
// On systems without the dark-mode exports of uxtheme (ordinals 133 and
// 135) or without the Segoe icon fonts, the standard parts keep their light
// look and the glyphs fall back to a font that exists; the owner-drawn
// parts still follow the palette.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "gui/win/owner_data.h"
#include "gui/win/theme.h"

namespace quelva::gui {

// The calling thread's palette, chosen on first use (QUELVA_THEME, then the
// registry) and kept for the thread's life.
const Palette& theme_palette();

struct ThemeBrushes {
  HBRUSH window, control, hover_fill;
};
const ThemeBrushes& theme_brushes();

// The seven fonts of one window; deleted with it.
struct Fonts {
  HFONT body = nullptr, small = nullptr, semibold = nullptr, heading = nullptr, title = nullptr,
        icon14 = nullptr, icon24 = nullptr;
  Fonts() = default;
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;
  Fonts(Fonts&& o) noexcept;
  Fonts& operator=(Fonts&& o) noexcept;
  ~Fonts();
};
Fonts create_fonts();
HFONT create_icon_font(const LOGFONTW& base, int size);

// With the dark palette: the dark style of `theme_class` on the control.
void set_dark_control_theme(HWND control, const wchar_t* theme_class);
// With the dark palette: the dark title bar of a top-level window.
void set_dark_title_bar(HWND window);

// The fonts draw_owner_control paints with: the window being built sets them.
void set_draw_fonts(const Fonts* fonts);

// Once per window creation: common controls, the QuelvaBar class, the dark
// application mode with the dark palette.
void init_controls();
void register_window_class(const wchar_t* name, WNDPROC proc);
HWND new_control(HWND parent, const wchar_t* cls, const std::string& text, DWORD style, DWORD ex_style, int id,
                 HFONT font);
void fit_window(HWND window, int client_width, int client_height, bool centre);
std::string window_text(HWND window);
void set_text(HWND window, const std::string& text);
SIZE text_extent(HFONT font, const std::string& text);
void draw_text(HDC dc, RECT rect, const std::string& text, HFONT font, COLORREF colour, bool centre);
void fill_rect(HDC dc, RECT r, COLORREF colour);
// A rectangle with rounded corners, filled and outlined one pixel wide.
void round_rect(HDC dc, RECT r, int corner, COLORREF fill, COLORREF outline);
void toggle_owner_check(HWND parent, HWND control);
bool control_checked(HWND control);
void set_owner_data(HWND control, const OwnerData& d);
BOOL draw_owner_control(const DRAWITEMSTRUCT& item);
// The colour of a static text's role (its user data): 1 dim, 2 error, else text.
COLORREF static_text_colour(HWND control);

struct PlacedControl {
  HWND window = nullptr;
  RECT rect{};  // content coordinates, before the page margins
};

class PageLayout {
 public:
  PageLayout(HWND parent, const Fonts& fonts, double scale, int width)
      : parent_(parent), fonts_(fonts), scale_(scale), width_(width) {}

  int s(double n) const { return scaled(n, scale_); }
  int width() const { return width_; }
  int y() const { return y_; }
  void set_y(int y) { y_ = y; }
  int body_line() const;

  void gap(double n) { y_ += s(n); }
  HWND add_text(int id, const std::string& text, ColourRole role, bool wrap);
  HWND add_centered_text(const std::string& text, HFONT font, ColourRole role);
  void add_icon_heading(uint16_t glyph, GlyphRole role, const std::string& heading, const std::string& second);
  HWND add_edit(int id, const std::string& text, DWORD extra_style, const std::string& cue);
  HWND add_check_box(int id, const std::string& label);
  struct Figure {
    std::string label;
    int id = 0;
    std::string value;
  };
  void add_figure_rows(const std::vector<std::vector<Figure>>& rows);
  void add_button_row(const std::vector<std::pair<int, std::string>>& buttons);
  // Places a control made elsewhere.
  void place(HWND control, RECT rect) { placed_.push_back({control, rect}); }
  HWND make(const wchar_t* cls, const std::string& text, DWORD style, DWORD ex_style, int id, HFONT font);

  std::vector<PlacedControl> take() { return std::move(placed_); }
  const Fonts& fonts() const { return fonts_; }
  HWND parent() const { return parent_; }

 private:
  HWND parent_;
  const Fonts& fonts_;
  double scale_;
  int width_;
  int y_ = 0;
  std::vector<PlacedControl> placed_;
};

// A Password page's content: the lock heading with "<name> is encrypted",
// the password box `box_id` with "Enter password", the "Show password"
// check box `show_id`, the rejection line when `wrong`, then OK (1) and
// Cancel (2), OK disabled until something is typed.
void add_password_page(PageLayout& l, const std::string& name, bool wrong, int box_id, int show_id);

// WM_CTLCOLOREDIT in the palette: text and background colours on the
// control's DC, and the brush the window returns.
LRESULT edit_colours(HDC dc);

// The hover subclass of owner-drawn buttons and boxes.
void add_hover_subclass(HWND control);

// For a list view in the dark palette: its header's captions in the `text`
// colour, readable on the dark header (SetWindowSubclass on the list).
LRESULT CALLBACK header_subclass_proc(HWND list, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR data);

}  // namespace quelva::gui
