// The browse window's layout: the Listing page at 96 and 144 DPI and at
// 125 % (each length rounded by itself), a narrow window, the update panel
// strip, the other pages' blocks, the status strip and the minimum size.
#include <gtest/gtest.h>

#include "gui/browse/browse_layout.h"

namespace quelva::gui {
namespace {

TEST(BrowseLayout, ListingAt96Dpi) {
  ListingMetrics m{904, 561, 0, 1.0, 15, 17};
  ListingLayout l = listing_layout(m);
  // Tiles 70 × 56 at 6, 78, 150, 222, 294; y1 = 5.
  for (int k = 0; k < 5; ++k) EXPECT_EQ(l.tiles[size_t(k)], (Box{6 + 72 * k, 5, 76 + 72 * k, 61})) << k;
  // Search: min(240, 904 - (6 + 360 + 16)) = 240 wide, ending 10 before the edge,
  // centred on the tiles: 5 + (56 - 25) / 2 = 20.
  EXPECT_EQ(l.search, (Box{654, 20, 894, 45}));
  EXPECT_EQ(l.separator_y, 66);
  EXPECT_EQ(l.up, (Box{6, 71, 32, 97}));
  EXPECT_EQ(l.path_icon, (Box{44, 76, 60, 92}));
  // x = 26 + 18 + 16 + 8 = 68; width 904 - 16 - 68; top 71 + (26 - 15) / 2.
  EXPECT_EQ(l.breadcrumb, (Box{68, 76, 888, 91}));
  EXPECT_EQ(l.path_bar, (Box{38, 71, 894, 97}));
  EXPECT_EQ(l.list, (Box{0, 102, 904, 535}));
  EXPECT_EQ(l.name_column, 904 - 334 - 4 - 17);
  EXPECT_EQ(l.status_strip, (Box{0, 535, 904, 561}));
}

TEST(BrowseLayout, ListingRoundsEachLengthByItself) {
  // At 125 %: 6 -> 8 (7.5 rounds up), 70 -> 88, 2 -> 3, 5 -> 6, 56 -> 70, 26 -> 33.
  ListingMetrics m{1200, 800, 0, 1.25, 19, 21};
  ListingLayout l = listing_layout(m);
  EXPECT_EQ(l.tiles[2].left, 8 + 2 * (88 + 3));
  EXPECT_EQ(l.tiles[4], (Box{8 + 4 * 91, 6, 8 + 4 * 91 + 88, 76}));
  EXPECT_EQ(l.separator_y, 6 + 70 + 6);
  EXPECT_EQ(l.up, (Box{8, 88, 41, 121}));
  // 26 + 3 × 6 at 125 %: 33 + 3 × 8, not round(44 × 1.25) = 55.
  EXPECT_EQ(l.path_icon.left, 57);
  EXPECT_EQ(l.status_strip, (Box{0, 767, 1200, 800}));
}

TEST(BrowseLayout, ListingAt144DpiBelowThePanel) {
  ListingMetrics m{1380, 840, 60, 1.5, 23, 26};
  ListingLayout l = listing_layout(m);
  EXPECT_EQ(l.tiles[0], (Box{9, 68, 114, 152}));
  EXPECT_EQ(l.search.width(), 360);
  EXPECT_EQ(l.search.right, 1380 - 15);
  EXPECT_EQ(l.separator_y, 68 + 84 + 8);
  EXPECT_EQ(l.list.top, 160 + 8 + 39 + 8);
  EXPECT_EQ(l.list.bottom, 840 - 39);
  EXPECT_EQ(l.name_column, 1380 - 501 - 6 - 26);
}

TEST(BrowseLayout, NarrowWindowNeverGoesNegative) {
  struct Case {
    int32_t w, h;
    double scale;
    int32_t search_w, name_col;
  } cases[] = {
      {544, 281, 1.0, 162, 189},  // the smallest window at 96 DPI: 544 - 382, 544 - 355
      {450, 281, 1.0, 80, 120},   // narrower than the tiles and a search box of 80
      {0, 0, 1.0, 80, 120},       // minimised
      {600, 441, 1.5, 120, 180},  // 80 and 120 at 144 DPI
  };
  for (const Case& c : cases) {
    ListingLayout l = listing_layout({c.w, c.h, 0, c.scale, 15, 17});
    EXPECT_EQ(l.search.width(), c.search_w) << c.w;
    EXPECT_EQ(l.name_column, c.name_col) << c.w;
    EXPECT_GE(l.breadcrumb.width(), 0) << c.w;
    EXPECT_GE(l.list.width(), 0) << c.w;
    EXPECT_GE(l.list.height(), 0) << c.w;
  }
}

TEST(BrowseLayout, PageBlocks) {
  struct Case {
    int32_t w, h, p, bw, bh;
    double scale;
    Point want;
  } cases[] = {
      {904, 561, 0, 440, 200, 1.0, {232, 180}},
      {904, 561, 60, 440, 200, 1.0, {232, 60 + 150}},
      {300, 200, 0, 440, 300, 1.0, {16, 20}},    // too small: the margins hold
      {300, 200, 0, 440, 300, 1.5, {24, 30}},
      {1000, 700, 40, 660, 400, 1.5, {170, 40 + 130}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(page_block_origin(c.w, c.h, c.p, c.bw, c.bh, c.scale), c.want) << c.w << "x" << c.h;
  }
}

TEST(BrowseLayout, StatusStrip) {
  StatusParts s = status_parts(Box{0, 535, 904, 561}, 1.0);
  EXPECT_EQ(s.divider_x, 406);  // 904 × 45 / 100, truncated
  EXPECT_EQ(s.divider_top, 540);
  EXPECT_EQ(s.divider_bottom, 556);
  EXPECT_EQ(s.left_text, (Box{10, 535, 396, 561}));
  EXPECT_EQ(s.right_text, (Box{416, 535, 894, 561}));
  StatusParts big = status_parts(Box{0, 801, 1380, 840}, 1.5);
  EXPECT_EQ(big.divider_x, 621);
  EXPECT_EQ(big.left_text.left, 15);
  EXPECT_EQ(big.right_text.right, 1365);
}

TEST(BrowseLayout, UpdatePanel) {
  // Update and Close shown: Close (text 40) is 80 wide at the right, Update
  // (text 70) 98 wide, 8 to its left; the text fills up to 8 before Update.
  PanelLayout l = update_panel_layout(904, 48, 1.0, 15, {{{true, 70}, {false, 90}, {false, 60}, {true, 40}}});
  EXPECT_EQ(l.buttons[3], (Box{812, 9, 892, 38}));
  EXPECT_EQ(l.buttons[0], (Box{706, 9, 804, 38}));
  EXPECT_EQ(l.buttons[1], Box{});
  EXPECT_EQ(l.text, (Box{16, 16, 16 + 698 - 24, 31}));
  // No room for the text: it gets no width rather than a negative one.
  PanelLayout tight = update_panel_layout(200, 48, 1.0, 15, {{{true, 70}, {true, 90}, {false, 0}, {true, 40}}});
  EXPECT_EQ(tight.text.width(), 0);
}

TEST(BrowseLayout, MinimumSize) {
  EXPECT_EQ(minimum_track_size(96), (Point{560, 320}));
  EXPECT_EQ(minimum_track_size(144), (Point{840, 480}));
  EXPECT_EQ(minimum_track_size(120), (Point{700, 400}));
  EXPECT_EQ(minimum_track_size(97), (Point{565, 323}));  // 565.8 and 323.3, truncated
}

}  // namespace
}  // namespace quelva::gui
