#include "gui/layout.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using gui::layout::Box;
using gui::layout::Direction;
using gui::layout::Insets;
using gui::layout::Placement;
using gui::layout::Rect;
using gui::layout::Size;
using gui::layout::Widget;

std::map<int, Rect> byId(const std::vector<Placement>& ps) {
  std::map<int, Rect> m;
  for (const Placement& p : ps) {
    EXPECT_FALSE(m.contains(p.id)) << "placed twice: " << p.id;
    m[p.id] = p.rect;
  }
  return m;
}

enum : int { kFrameFolders = 1, kFrameKey, kList, kAdd, kRemove, kEdit, kSave, kLabel, kRefresh };

// A window like the panel, at `dpi`, with widget sizes as measured at 96 DPI times
// dpi/96: a key group (an edit that stretches), a folder group (a list that
// stretches, two buttons at the left below it) and a save button at the right.
Box panelLike(int dpi) {
  auto px = [dpi](int at96) { return at96 * dpi / 96; };
  const Insets frame{px(2), px(16), px(2), px(2)};
  Box key = Box::framed(Direction::horizontal, kFrameKey, frame);
  key.add(Widget{kEdit, {px(200), px(22)}, {px(100), px(22)}, 1});
  Box folders = Box::framed(Direction::vertical, kFrameFolders, frame);
  folders.add(Widget{kList, {px(300), px(160)}, {px(120), px(60)}, 1, true});
  Box buttons = Box::row();
  buttons.add(kAdd, {px(100), px(24)}).add(kRemove, {px(120), px(24)}).addSpacer();
  folders.add(std::move(buttons));
  Box save = Box::row();
  save.addSpacer().add(kSave, {px(110), px(24)});
  Box outer = Box::column();
  outer.margins(gui::layout::kMarginDip);
  outer.add(std::move(key)).add(std::move(folders), 1).add(std::move(save));
  return outer;
}

TEST(LayoutTest, ScaleRoundsToTheNearestPixel) {
  struct Row {
    int dip, dpi, px;
  };
  const Row rows[] = {{11, 96, 11},    {11, 144, 17}, {7, 144, 11},  {680, 144, 1020},
                      {520, 144, 780}, {7, 120, 9},   {11, 192, 22}, {0, 144, 0}};
  for (const Row& r : rows) {
    EXPECT_EQ(gui::layout::scale(r.dip, r.dpi), r.px) << r.dip << " at " << r.dpi;
  }
}

TEST(LayoutTest, MinimumSizeComesFromTheContents) {
  // At 96 DPI: margins 11, spacing 7, the frames' insets 2/16/2/2 and the groups'
  // own margins 11.
  const Box outer = panelLike(96);
  // Widest: the folder group's button row, 100 + 7 + 120, inside the group's insets
  // and margins (2 + 11 on each side), inside the window's margins.
  const int groupSide = 2 + 11 + 11 + 2;
  const int minW = 11 + groupSide + (100 + 7 + 120) + 11;
  // Key group: 16 + 11 + 22 + 11 + 2. Folder group: 16 + 11 + 60 (the list's minimum)
  // + 7 + 24 + 11 + 2. Save row: 24. Two gaps of 7 and the margins.
  const int keyH = 16 + 11 + 22 + 11 + 2;
  const int foldersH = 16 + 11 + 60 + 7 + 24 + 11 + 2;
  const int minH = 11 + keyH + 7 + foldersH + 7 + 24 + 11;
  EXPECT_EQ(outer.minimumSize(96), (Size{minW, minH}));
  // The natural size gives the stretching items their natural sizes.
  EXPECT_EQ(outer.naturalSize(96), (Size{11 + groupSide + 300 + 11, minH + (160 - 60)}));

  // A box whose items may not shrink needs their natural sizes, and spacers need nothing.
  Box row = Box::row();
  row.add(1, {75, 23}).addSpacer().add(2, {80, 30});
  EXPECT_EQ(row.minimumSize(96), (Size{75 + 7 + 80, 30}));
  EXPECT_EQ(row.minimumSize(96), row.naturalSize(96));
}

TEST(LayoutTest, ExtraSpaceGoesToTheListAndTheKeyField) {
  const Box outer = panelLike(96);
  const Size natural = outer.naturalSize(96);
  const int extraW = 250;
  const int extraH = 180;
  auto at = byId(outer.arrange({0, 0, natural.w + extraW, natural.h + extraH}, 96));

  // The list takes all the extra height and fills its group's width.
  EXPECT_EQ(at[kList].h, 160 + extraH);
  EXPECT_EQ(at[kList].w, natural.w + extraW - 2 * (11 + 2 + 11));
  // The key field takes all the extra width; the fixed-size items keep their sizes.
  EXPECT_EQ(at[kEdit].w, natural.w + extraW - 2 * (11 + 2 + 11));
  EXPECT_EQ(at[kEdit].h, 22);
  EXPECT_EQ(at[kFrameKey].h, 16 + 11 + 22 + 11 + 2);
  EXPECT_EQ(at[kAdd], (Rect{11 + 2 + 11, at[kList].y + at[kList].h + 7, 100, 24}));
  EXPECT_EQ(at[kRemove].x, at[kAdd].x + 100 + 7);
  // The frames enclose their contents; the save button sits at the bottom right.
  EXPECT_EQ(at[kFrameFolders].y, at[kFrameKey].y + at[kFrameKey].h + 7);
  EXPECT_EQ(at[kFrameFolders].y + at[kFrameFolders].h, at[kAdd].y + 24 + 11 + 2);
  EXPECT_EQ(at[kSave],
            (Rect{natural.w + extraW - 11 - 110, natural.h + extraH - 11 - 24, 110, 24}));
}

TEST(LayoutTest, ExtraSpaceIsSharedByStretchFactors) {
  Box row = Box::row();
  row.add(1, {10, 20}, 1).add(2, {10, 20}, 2).add(3, {10, 20}).addSpacer();
  // 300 wide: 30 natural and 14 spacing leave 256, split 1:2; the spacer gets nothing
  // while there are stretching items, and the fixed item keeps its size.
  auto at = byId(row.arrange({0, 0, 300, 20}, 96));
  EXPECT_EQ(at[1].w, 10 + 85);
  EXPECT_EQ(at[2].w, 10 + 171);
  EXPECT_EQ(at[3], (Rect{300 - 10, 0, 10, 20}));
}

TEST(LayoutTest, SpacerPushesItemsToTheOtherEdge) {
  struct Row {
    const char* name;
    bool spacerFirst;
    int buttonX;
  };
  // In a 400 wide area with margins 11: the button (80 wide) at the right edge when
  // the spacer comes first, at the left when it comes last.
  const Row rows[] = {{"spacer first", true, 400 - 11 - 80}, {"spacer last", false, 11}};
  for (const Row& r : rows) {
    Box row = Box::row();
    row.margins(gui::layout::kMarginDip);
    if (r.spacerFirst) row.addSpacer();
    row.add(7, {80, 23});
    if (!r.spacerFirst) row.addSpacer();
    auto at = byId(row.arrange({0, 0, 400, 45}, 96));
    EXPECT_EQ(at[7], (Rect{r.buttonX, 11, 80, 23})) << r.name;
  }

  // A label, a spacer and a button: the label at the left, the button at the right
  // edge; the shorter label is centred across the row.
  Box status = Box::row();
  status.add(kLabel, {120, 15}).addSpacer().add(kRefresh, {90, 25});
  auto at = byId(status.arrange({5, 5, 500, 25}, 96));
  EXPECT_EQ(at[kLabel], (Rect{5, 10, 120, 15}));
  EXPECT_EQ(at[kRefresh], (Rect{5 + 500 - 90, 5, 90, 25}));

  // Two spacers share the room equally, so the item between them is centred.
  Box centred = Box::row();
  centred.addSpacer().add(1, {100, 10}).addSpacer();
  EXPECT_EQ(byId(centred.arrange({0, 0, 300, 10}, 96))[1], (Rect{100, 0, 100, 10}));

  // Without stretching items or spacers the extra room stays empty at the end.
  Box packed = Box::row();
  packed.add(1, {50, 10}).add(2, {50, 10});
  EXPECT_EQ(byId(packed.arrange({0, 0, 300, 10}, 96))[2], (Rect{57, 0, 50, 10}));
}

TEST(LayoutTest, ShortOfSpaceOnlyShrinkableItemsGiveWay) {
  Box row = Box::row();
  row.add(Widget{1, {200, 20}, {100, 20}, 1}).add(2, {80, 20}).add(Widget{3, {60, 20}, {40, 20}});
  // 14 short of the natural 354 (340 + 14 spacing): shared 100:20 between the two
  // shrinkable items (in whole pixels); the fixed one keeps 80.
  auto at = byId(row.arrange({0, 0, 340, 20}, 96));
  EXPECT_EQ(at[1].w, 200 - 11);
  EXPECT_EQ(at[2].w, 80);
  EXPECT_EQ(at[3].w, 60 - 3);
  // Below the minimum everything is at its minimum (and runs past the area).
  at = byId(row.arrange({0, 0, 100, 20}, 96));
  EXPECT_EQ(at[1].w, 100);
  EXPECT_EQ(at[3].w, 40);
}

TEST(LayoutTest, MarginsAndSpacingScaleWithTheDpi) {
  const Box at96 = panelLike(96);
  const Box at144 = panelLike(144);
  // Every widget size and inset is 1.5 times as large at 144 DPI; the margins and
  // spacing scale by the same factor (11 -> 17 and 7 -> 11, rounded), so the
  // minimum grows by 1.5 up to that rounding.
  const Size min96 = at96.minimumSize(96);
  const Size min144 = at144.minimumSize(144);
  // Width: four margins (window and group, each side) and the spacing of the button
  // row are each half a pixel more than 1.5 times their size at 96 DPI.
  EXPECT_EQ(min144.w * 2, min96.w * 3 + (4 + 1) * 1);
  // Height: two window margins, four group margins, three gaps: all 0.5 more.
  EXPECT_EQ(min144.h * 2, min96.h * 3 + (2 + 4 + 3) * 1);

  Box row = Box::row();
  row.margins(gui::layout::kMarginDip);
  row.add(1, {75, 23}).add(2, {75, 23});
  auto at = byId(row.arrange({0, 0, 600, 100}, 144));
  EXPECT_EQ(at[1].x, 17);
  EXPECT_EQ(at[2].x, 17 + 75 + 11);
  // The layout itself does not scale widget sizes: the caller measures them at the DPI.
  EXPECT_EQ(at[2].w, 75);
  // The default spacing can be changed, and is scaled too.
  row.spacing(4);
  EXPECT_EQ(byId(row.arrange({0, 0, 600, 100}, 144))[2].x, 17 + 75 + 6);
}

}  // namespace
