// What an owner-drawn control keeps in its 64-bit user data, and the sizes
// the layout gives buttons and boxes. Plain values, so one drawing routine
// serves every window and the packing is tested without one.
//
//   bits  0-7   kind (1 Button ... 7 Glyph; anything else: not owner-drawn)
//   bits  8-23  glyph code point of a TileButton, IconButton or Glyph
//   bits 24-27  colour role of a Glyph: 1 success, 2 error, 3 warning, else accent
//   bit  32     checked (CheckBox, RadioButton)
//   bit  33     hover
//   bits 40-47  radio group: radio buttons with equal values under one parent
//
// A QuelvaBar's user data: bits 0-15 the value 0-10000, bit 16 paused,
// bit 17 indeterminate.
#pragma once

#include <cstdint>
#include <optional>

namespace quelva::gui {

enum class ControlKind : uint8_t {
  Button = 1,
  DefaultButton = 2,
  TileButton = 3,
  IconButton = 4,
  CheckBox = 5,
  RadioButton = 6,
  Glyph = 7,
};

enum class GlyphRole : uint8_t { Accent = 0, Success = 1, Error = 2, Warning = 3 };

struct OwnerData {
  ControlKind kind = ControlKind::Button;
  uint16_t glyph = 0;
  GlyphRole role = GlyphRole::Accent;
  bool checked = false;
  bool hover = false;
  uint8_t group = 0;

  uint64_t pack() const;
  // Nothing when the kind byte is not one of the seven kinds.
  static std::optional<OwnerData> unpack(uint64_t bits);
};

struct BarData {
  uint16_t value = 0;  // 0-10000
  bool paused = false;
  bool indeterminate = false;

  uint64_t pack() const;
  static BarData unpack(uint64_t bits);
};

// The filled span of a bar inside its track, in pixels from the inner left:
// [left, right). Determinate: value / 10000 of the inner width, nothing
// below 1 px. Indeterminate: a segment of 2/5 of the width that crosses the
// track once every 1400 ms, clipped to it. Nothing when empty.
struct Span {
  int32_t left = 0, right = 0;
  friend bool operator==(const Span&, const Span&) = default;
};
std::optional<Span> bar_fill(const BarData& bar, int32_t inner_width, uint32_t tick_ms);

// A button's width: max(88 scaled, label width + 32 scaled).
int32_t button_width(int32_t label_width, double scale);

// The side of a check or radio box in a row `item_height` high: at most 18 px.
int32_t check_box_side(int32_t item_height);

}  // namespace quelva::gui
