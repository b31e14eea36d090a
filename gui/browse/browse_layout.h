// Where the browse window puts its controls, as plain arithmetic so it is
// tested without a window.
//
// Every length below is a 96-DPI length n that stands for round(n × scale)
// (`scaled`), each rounded by itself before it is added to another: at a
// scale of 1.25, 6 + 2 × (70 + 2) is 8 + 2 × (88 + 3) = 190, not
// round(150 × 1.25) = 188.
//
// The Listing page, top to bottom, below the update panel strip (height p,
// 0 while hidden):
//
//   y1 = p + 5     five tile buttons 70 × 56, 2 apart from x = 6; the
//                  search box at the right, 80 to 240 wide, centred on
//                  the buttons' height
//   y1 + 56 + 5    the separator line
//   y2 = that + 5  the path bar: Up button, path icon, breadcrumb
//   y2 + 26 + 5    the list, down to the 26 high status strip
//
// The other pages are one block of controls laid out by PageLayout, centred
// in the area below the strip and kept at least 16 from the left and 20
// from the top.
#pragma once

#include <array>
#include <cstdint>

namespace quelva::gui {

struct Box {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
  friend bool operator==(const Box&, const Box&) = default;
};

// What the Listing layout needs to know of the window.
struct ListingMetrics {
  int32_t width = 0, height = 0;  // client size
  int32_t panel_height = 0;       // update panel strip, 0 while hidden
  double scale = 1.0;             // system DPI / 96
  int32_t text_height = 0;        // height of "AgS" in the body font
  int32_t scroll_bar_width = 0;   // SM_CXVSCROLL
};

struct ListingLayout {
  std::array<Box, 5> tiles;  // Extract to, Test, Open, Info, Updates
  Box search, up, path_icon, breadcrumb, list;
  int32_t name_column = 0;  // width of the list's Name column
  Box path_bar;             // the rounded frame around Up, icon and breadcrumb
  Box status_strip;
  int32_t separator_y = 0;
  friend bool operator==(const ListingLayout&, const ListingLayout&) = default;
};

ListingLayout listing_layout(const ListingMetrics& m);

// The top-left corner of another page's block of bw × bh in a client area of
// w × h below a strip of p.
struct Point {
  int32_t x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
Point page_block_origin(int32_t w, int32_t h, int32_t p, int32_t bw, int32_t bh, double scale);

// The status strip's two text boxes and its divider: the divider at 45 % of
// the strip's width, from 5 below its top to 5 above its bottom; the texts
// 10 from the edges and from the divider.
struct StatusParts {
  Box left_text, right_text;
  int32_t divider_x = 0, divider_top = 0, divider_bottom = 0;
  friend bool operator==(const StatusParts&, const StatusParts&) = default;
};
StatusParts status_parts(const Box& strip, double scale);

// The update panel's controls inside its strip. Buttons, in the order
// Update, What's new, Try again, Close, are placed from the right edge
// leftwards (Close rightmost), 12 from the edge and 8 apart, each
// max(80, its text width + 28) wide and text height + 14 high; the text
// fills what is left from x = 16 up to 8 before the leftmost button.
struct PanelButton {
  bool visible = false;
  int32_t text_width = 0;  // of its caption in the body font
};
struct PanelLayout {
  std::array<Box, 4> buttons;  // Update, What's new, Try again, Close; empty when hidden
  Box text;
  friend bool operator==(const PanelLayout&, const PanelLayout&) = default;
};
PanelLayout update_panel_layout(int32_t client_width, int32_t panel_height, double scale, int32_t text_height,
                                const std::array<PanelButton, 4>& buttons);

// The smallest window the user can drag to: 560 × 320 at 96 DPI, scaled by
// the system DPI with the fraction dropped (840 × 480 at 144 DPI).
Point minimum_track_size(uint32_t dpi);

}  // namespace quelva::gui
