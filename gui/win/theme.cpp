/*
 * Holds the two constant palettes, chooses between them and turns lengths at 96 DPI into pixels.
 * The palettes have static lifetime, so callers may keep the returned references. Both font
 * heights go through scaled and share its rounding and limits.
 */
#include "gui/win/theme.h"

#include <cmath>
#include <limits>

namespace quelva::gui {

namespace {

// Values are positional and must follow the member order of Palette.
constexpr Palette kDark{rgb(37, 37, 38),   rgb(30, 30, 30),    rgb(35, 35, 36),   rgb(74, 74, 74),
                        rgb(232, 232, 232), rgb(160, 160, 160), rgb(76, 154, 255), rgb(0, 0, 0),
                        rgb(38, 79, 120),  rgb(45, 58, 74),    rgb(30, 64, 102),  rgb(108, 203, 95),
                        rgb(244, 135, 113), rgb(229, 192, 123), true};
constexpr Palette kLight{rgb(240, 240, 240), rgb(255, 255, 255), rgb(247, 247, 247), rgb(189, 189, 189),
                         rgb(20, 20, 20),    rgb(90, 90, 90),    rgb(31, 111, 235), rgb(255, 255, 255),
                         rgb(204, 227, 255), rgb(229, 240, 255), rgb(184, 214, 251), rgb(16, 124, 16),
                         rgb(196, 43, 28),   rgb(163, 90, 0),    false};

}  // namespace

const Palette& dark_palette() { return kDark; }
const Palette& light_palette() { return kLight; }

const Palette& choose_palette(const std::optional<std::string>& env, std::optional<uint32_t> apps_use_light) {
  // The match is exact: "Dark" falls through to the registry value.
  if (env && *env == "dark") return kDark;
  if (env && *env == "light") return kLight;
  return apps_use_light && *apps_use_light == 0 ? kDark : kLight;
}

int32_t scaled(double n, double scale) {
  double v = std::round(n * scale);
  // Written as a negation so that NaN lands here too, instead of reaching the cast.
  if (!(v > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

// Dividing by 96.0 keeps the fraction: at 120 DPI, size 16 gives -20, not -16.
int32_t icon_font_height(int32_t size, uint32_t dpi) { return -scaled(size, dpi / 96.0); }

int32_t font_height(int32_t base, double factor) { return scaled(base, factor); }

const wchar_t* icon_font_face(bool fluent_installed) {
  return fluent_installed ? L"Segoe Fluent Icons" : L"Segoe MDL2 Assets";
}

}  // namespace quelva::gui
