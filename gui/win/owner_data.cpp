/*
 * Packs the state of owner-drawn controls and bars into 64-bit values and back, and computes their
 * pixel sizes. Each shift in a pack method has its twin in the matching unpack, so both must
 * change together. OwnerData::unpack rejects an unknown kind, including the zero of unset user
 * data, but turns an unknown role into accent.
 */
#include "gui/win/owner_data.h"

#include <algorithm>

#include "gui/win/theme.h"

namespace quelva::gui {

uint64_t OwnerData::pack() const {
  return uint64_t(kind) | (uint64_t(glyph) << 8) | (uint64_t(uint8_t(role) & 0xF) << 24) |
         (uint64_t(checked) << 32) | (uint64_t(hover) << 33) | (uint64_t(group) << 40);
}

std::optional<OwnerData> OwnerData::unpack(uint64_t bits) {
  uint8_t kind = bits & 0xFF;
  if (kind < 1 || kind > 7) return std::nullopt;
  OwnerData d;
  d.kind = ControlKind(kind);
  d.glyph = uint16_t((bits >> 8) & 0xFFFF);
  uint8_t role = (bits >> 24) & 0xF;
  d.role = role >= 1 && role <= 3 ? GlyphRole(role) : GlyphRole::Accent;
  d.checked = (bits >> 32) & 1;
  d.hover = (bits >> 33) & 1;
  d.group = uint8_t((bits >> 40) & 0xFF);
  return d;
}

uint64_t BarData::pack() const {
  return uint64_t(std::min<uint16_t>(value, 10000)) | (uint64_t(paused) << 16) | (uint64_t(indeterminate) << 17);
}

BarData BarData::unpack(uint64_t bits) {
  return {uint16_t(bits & 0xFFFF), bool((bits >> 16) & 1), bool((bits >> 17) & 1)};
}

std::optional<Span> bar_fill(const BarData& bar, int32_t w, uint32_t tick_ms) {
  if (w <= 0) return std::nullopt;
  if (bar.indeterminate) {
    int64_t seg = int64_t(w) * 2 / 5;
    int64_t t = tick_ms % 1400;
    // The right edge runs from 0 to w + seg, so the segment enters and leaves fully. For w = 100
    // and t = 700, seg is 40 and the span is 30 to 70.
    int64_t right = (int64_t(w) + seg) * t / 1400;
    int64_t left = right - seg;
    left = std::clamp<int64_t>(left, 0, w);
    right = std::clamp<int64_t>(right, 0, w);
    if (right <= left) return std::nullopt;
    return Span{int32_t(left), int32_t(right)};
  }
  // Multiplied in 64 bits before dividing, rounding down: w = 200 at 4999 fills 99 px.
  int64_t filled = int64_t(w) * std::min<uint16_t>(bar.value, 10000) / 10000;
  if (filled < 1) return std::nullopt;
  return Span{0, int32_t(filled)};
}

int32_t button_width(int32_t label_width, double scale) {
  return std::max(scaled(88, scale), label_width + scaled(32, scale));
}

int32_t check_box_side(int32_t item_height) { return std::clamp(item_height, 0, 18); }

}  // namespace quelva::gui
