// The palette choice, the packing of owner-drawn controls' user data, the
// bar's filled span and the layout's sizes.
#include <gtest/gtest.h>

#include "gui/win/owner_data.h"
#include "gui/win/theme.h"

namespace quelva::gui {
namespace {

// Checks the arithmetic and bit packing behind the window's drawing with plain values, without
// opening a window. The palette is chosen from an environment text and a registry number, and
// sizes are scaled from a base value. OwnerData and BarData squeeze a control's state into one
// integer and read it back. bar_fill then turns a bar's state, width and tick into the span to
// paint.
TEST(Theme, PaletteChoice) {
  struct Case {
    std::optional<std::string> env;
    std::optional<uint32_t> light;
    bool dark;
  } cases[] = {
      {"dark", 1, true},          {"light", 0, false},       {"Dark", 0, true},  // falls back to the registry
      {"Dark", 1, false},         {"dark ", std::nullopt, false}, {std::nullopt, 0, true},
      {std::nullopt, 1, false},   {std::nullopt, 7, false},  {std::nullopt, std::nullopt, false},
      {"", 0, true},
  };
  // Only the exact texts "dark" and "light" decide by themselves; "Dark", "dark " and an empty
  // text leave it to the registry value. There only 0 means dark, so 7 or a missing value gives
  // light.
  for (const Case& c : cases) {
    // The 99 only marks a missing registry value in the failure message.
    EXPECT_EQ(choose_palette(c.env, c.light).dark, c.dark) << c.env.value_or("<unset>") << " " << c.light.value_or(99);
  }
}

TEST(Theme, PaletteColours) {
  EXPECT_EQ(dark_palette().window, 0x262525u);  // 25 25 26 as COLORREF
  EXPECT_EQ(light_palette().accent, rgb(31, 111, 235));
  EXPECT_EQ(dark_palette().warning, rgb(229, 192, 123));
  EXPECT_EQ(light_palette().error, rgb(196, 43, 28));
  EXPECT_EQ(dark_palette().accent_text, 0u);
  EXPECT_TRUE(dark_palette().dark);
  EXPECT_FALSE(light_palette().dark);
}

TEST(Theme, FontSizes) {
  EXPECT_EQ(icon_font_height(14, 96), -14);
  EXPECT_EQ(icon_font_height(24, 96), -24);
  // 14 * 144 / 96 = 21; the minus sign asks Windows for a character height instead of a cell
  // height.
  EXPECT_EQ(icon_font_height(14, 144), -21);
  EXPECT_EQ(icon_font_height(24, 144), -36);
  EXPECT_EQ(font_height(-12, 1.15), -14);  // -13.8
  EXPECT_EQ(font_height(-12, 0.9), -11);   // -10.8
  EXPECT_EQ(font_height(-12, 2), -24);
  // The sign of the base height is kept: 15 * 1.15 = 17.25 gives 17.
  EXPECT_EQ(font_height(15, 1.15), 17);
  EXPECT_EQ(scaled(88, 1.5), 132);
  EXPECT_EQ(scaled(5, 1.5), 8);  // 7.5 rounds away from zero
  // Results beyond 32 bits stop at the limits, since converting such a double to an integer is
  // undefined in C++.
  EXPECT_EQ(scaled(3e9, 1), INT32_MAX);
  EXPECT_EQ(scaled(-3e9, 1), INT32_MIN);
  EXPECT_STREQ(icon_font_face(false), L"Segoe MDL2 Assets");
  EXPECT_STREQ(icon_font_face(true), L"Segoe Fluent Icons");
}

TEST(OwnerData, PackingRoundTripsAndBitPositions) {
  OwnerData d{ControlKind::RadioButton, 0xE73E, GlyphRole::Warning, true, true, 121};
  uint64_t bits = d.pack();
  // The exact positions are checked as well as the round trip, because a layout changed in both
  // pack and unpack would still round-trip.
  EXPECT_EQ(bits & 0xFF, 6u);
  EXPECT_EQ((bits >> 8) & 0xFFFF, 0xE73Eu);
  EXPECT_EQ((bits >> 24) & 0xF, 3u);
  EXPECT_EQ((bits >> 32) & 1, 1u);
  EXPECT_EQ((bits >> 33) & 1, 1u);
  EXPECT_EQ((bits >> 40) & 0xFF, 121u);
  auto back = OwnerData::unpack(bits);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, d.kind);
  EXPECT_EQ(back->glyph, d.glyph);
  EXPECT_EQ(back->role, d.role);
  EXPECT_TRUE(back->checked);
  EXPECT_TRUE(back->hover);
  EXPECT_EQ(back->group, 121);
  // The low byte must be a known kind. 1 << 32 sets only the checked bit and leaves kind 0, so it
  // is refused.
  for (uint64_t not_owner : {0ull, 8ull, 0xFFull, 1ull << 32, 2ull /* colour role of a static: 2 is a kind */}) {
    EXPECT_EQ(OwnerData::unpack(not_owner).has_value(), not_owner == 2) << not_owner;
  }
  // A colour role outside 1-3 reads as accent.
  auto glyph = OwnerData::unpack(7 | (9ull << 24));
  ASSERT_TRUE(glyph);
  EXPECT_EQ(glyph->role, GlyphRole::Accent);
}

TEST(OwnerData, BarPackingAndFill) {
  // The fields are value, paused, indeterminate, in that order; the table below relies on it.
  BarData b{2500, true, false};
  EXPECT_EQ(b.pack(), 2500u | 0x10000u);
  BarData u = BarData::unpack(0x20000 | 7);
  EXPECT_EQ(u.value, 7);
  EXPECT_TRUE(u.indeterminate);
  EXPECT_FALSE(u.paused);

  // An indeterminate bar 100 wide shows a segment of 40 whose right end travels 140 in 1400 ticks
  // and then starts over. Tick 1500 counts as 100: the right end is at 10, the left at -30,
  // clipped to 0.
  struct Case {
    BarData bar;
    int32_t width;
    uint32_t tick;
    std::optional<Span> span;
  } cases[] = {
      {{0, false, false}, 200, 0, std::nullopt},
      {{49, false, false}, 200, 0, std::nullopt},  // 0.98 px
      {{50, false, false}, 200, 0, Span{0, 1}},
      {{10000, false, false}, 200, 0, Span{0, 200}},
      {{5000, true, false}, 201, 0, Span{0, 100}},
      {{5000, false, false}, 0, 0, std::nullopt},
      {{0, false, true}, 100, 0, std::nullopt},           // the segment has not entered yet
      {{0, false, true}, 100, 700, Span{30, 70}},         // (100 + 40) * 700 / 1400 = 70
      {{0, false, true}, 100, 1399, Span{99, 100}},       // 139 - 40 .. 139, clipped at the right
      {{0, false, true}, 100, 1400 + 100, Span{0, 10}},   // clipped at the left
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bar_fill(c.bar, c.width, c.tick), c.span) << c.bar.value << " w=" << c.width << " t=" << c.tick;
  }
}

TEST(OwnerData, Sizes) {
  EXPECT_EQ(button_width(20, 1.0), 88);
  EXPECT_EQ(button_width(56, 1.0), 88);
  // Text width plus 32, but at least 88, both scaled: 57 + 32 = 89, and at 1.5, 120 + 48 = 168.
  EXPECT_EQ(button_width(57, 1.0), 89);
  EXPECT_EQ(button_width(20, 1.5), 132);
  EXPECT_EQ(button_width(120, 1.5), 168);
  EXPECT_EQ(check_box_side(30), 18);
  EXPECT_EQ(check_box_side(12), 12);
}

}  // namespace
}  // namespace quelva::gui
