/*
 * Computes the rectangles for the browse window's controls from sizes passed in, without calling a
 * window or keeping state. listing_layout works downwards, each band's y coming from the band
 * above, so a taller update panel pushes down every band but the status strip, which hangs from
 * the bottom edge. The other functions each place the contents of one area: a centred page block,
 * the status strip, the update panel.
 */
#include "gui/browse/browse_layout.h"

#include <algorithm>

#include "gui/win/theme.h"

namespace quelva::gui {

namespace {

Box sized(int32_t left, int32_t top, int32_t width, int32_t height) {
  return Box{left, top, left + width, top + height};
}

}  // namespace

ListingLayout listing_layout(const ListingMetrics& m) {
  auto s = [&](double n) { return scaled(n, m.scale); };
  const int32_t w = m.width, h = m.height, th = m.text_height;
  ListingLayout l;

  const int32_t y1 = m.panel_height + s(5);
  const int32_t tile_w = s(70), tile_h = s(56), step = tile_w + s(2);
  for (int32_t k = 0; k < 5; ++k) l.tiles[size_t(k)] = sized(s(6) + k * step, y1, tile_w, tile_h);

  // The search box gives way to the tiles: at scale 1 they reserve 6 + 360 + 16 = 382, so a client
  // width of 560 leaves it 178 wide, from x = 372 to 550.
  const int32_t tiles_end = s(6) + 5 * step + s(16);
  const int32_t search_w = std::max(s(80), std::min(s(240), w - tiles_end));
  l.search = sized(w - s(10) - search_w, y1 + (tile_h - (th + s(10))) / 2, search_w, th + s(10));

  l.separator_y = y1 + tile_h + s(5);
  const int32_t y2 = l.separator_y + s(5);
  const int32_t bar = s(26);
  l.up = sized(s(6), y2, bar, bar);
  l.path_icon = sized(bar + 3 * s(6), y2 + (bar - s(16)) / 2, s(16), s(16));
  const int32_t crumb_x = bar + 3 * s(6) + s(16) + s(8);
  l.breadcrumb = sized(crumb_x, y2 + (bar - th) / 2, std::max(0, w - s(10) - s(6) - crumb_x), th);
  l.path_bar = Box{bar + 2 * s(6), y2, w - s(10), y2 + bar};

  const int32_t y3 = y2 + bar + s(5);
  l.list = sized(0, y3, std::max(0, w), std::max(0, h - bar - y3));
  // 334 is the sum of the Size, Packed and Modified widths in kColumns (92 + 92 + 150), so the two
  // must change together.
  l.name_column = std::max(s(120), w - s(334) - s(4) - m.scroll_bar_width);
  l.status_strip = Box{0, h - bar, w, h};
  return l;
}

Point page_block_origin(int32_t w, int32_t h, int32_t p, int32_t bw, int32_t bh, double scale) {
  // With h = 480, p = 40 and bh = 200, y is 40 + (480 - 240) / 2 = 160.
  return Point{std::max(scaled(16, scale), (w - bw) / 2), p + std::max(scaled(20, scale), (h - (bh + p)) / 2)};
}

StatusParts status_parts(const Box& strip, double scale) {
  auto s = [&](double n) { return scaled(n, scale); };
  StatusParts r;
  r.divider_x = strip.left + (strip.right - strip.left) * 45 / 100;
  r.divider_top = strip.top + s(5);
  r.divider_bottom = strip.bottom - s(5);
  r.left_text = Box{strip.left + s(10), strip.top, r.divider_x - s(10), strip.bottom};
  r.right_text = Box{r.divider_x + s(10), strip.top, strip.right - s(10), strip.bottom};
  return r;
}

PanelLayout update_panel_layout(int32_t client_width, int32_t panel_height, double scale, int32_t text_height,
                                const std::array<PanelButton, 4>& buttons) {
  auto s = [&](double n) { return scaled(n, scale); };
  PanelLayout r;
  const int32_t bh = text_height + s(14);
  int32_t x = client_width - s(12);
  for (size_t i = buttons.size(); i-- > 0;) {  // Close first, at the right
    // A hidden button takes no room and keeps its empty box.
    if (!buttons[i].visible) continue;
    const int32_t bw = std::max(s(80), buttons[i].text_width + s(28));
    x -= bw;
    r.buttons[i] = sized(x, (panel_height - bh) / 2, bw, bh);
    x -= s(8);
  }
  int32_t text_w = x - s(24);
  if (text_w < 1) text_w = 0;
  r.text = sized(s(16), (panel_height - text_height) / 2, text_w, text_height);
  return r;
}

Point minimum_track_size(uint32_t dpi) {
  // Multiplying before dividing keeps the scale's fraction: 120 DPI gives 700, not 560.
  return Point{int32_t(560 * int64_t(dpi) / 96), int32_t(320 * int64_t(dpi) / 96)};
}

}  // namespace quelva::gui
