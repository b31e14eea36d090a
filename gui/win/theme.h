// The two colour schemes of Quelva-GUI's windows and how one is chosen.
//
// A Palette holds every colour the windows paint with, by role. The choice
// is made once per thread: QUELVA_THEME set to exactly "dark" or "light"
// wins; otherwise the Windows app theme decides (AppsUseLightTheme = 0 is
// dark), and anything unreadable means light. The Win32 half (brushes,
// fonts, the dark look of standard controls) is in theme_win.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quelva::gui {

// A Windows COLORREF: 0x00BBGGRR.
using Colour = uint32_t;
constexpr Colour rgb(uint8_t r, uint8_t g, uint8_t b) {
  return Colour(r) | (Colour(g) << 8) | (Colour(b) << 16);
}

struct Palette {
  Colour window, control, row_alt, border, text, dim_text, accent, accent_text, selection, hover_fill,
      pressed_fill, success, error, warning;
  bool dark;
};

const Palette& dark_palette();
const Palette& light_palette();

// The palette for an environment value of QUELVA_THEME (absent when unset)
// and the registry's AppsUseLightTheme (absent when it cannot be read).
const Palette& choose_palette(const std::optional<std::string>& env, std::optional<uint32_t> apps_use_light);

// Colour roles of static texts and glyphs, as stored in control user data.
enum class ColourRole : uint8_t { Text = 0, Dim = 1, Error = 2, Success = 3, Warning = 4, Accent = 5 };

// round(n * scale) saturated to the 32-bit range: a layout length at 96 DPI
// at the window's scale.
int32_t scaled(double n, double scale);

// The character height (negative, as LOGFONT asks for it) of an icon font of
// `size` pixels at 96 DPI on a system of `dpi`: 14 at 144 DPI is -21.
int32_t icon_font_height(int32_t size, uint32_t dpi);

// The height of a font made from the message font with `factor`, rounded
// away from zero so a negative character height stays negative.
int32_t font_height(int32_t base, double factor);

// "Segoe Fluent Icons" when that font is installed, else "Segoe MDL2 Assets".
const wchar_t* icon_font_face(bool fluent_installed);

}  // namespace quelva::gui
