// A small box layout for the panel window: horizontal and vertical boxes of widgets,
// expanding spacers and nested boxes, some of them drawn inside a frame (a group box).
// Platform-free: widgets are named by an integer id, and the caller measures their
// sizes in pixels at the window's DPI; margins and spacing are given in
// device-independent pixels (1/96 inch) and scaled by the DPI here.
//
// Along a box's direction every item gets its natural size, with two exceptions:
// extra space goes to the items with a stretch factor above 0, in proportion to their
// factors, or, when there are none, in equal parts to the expanding spacers (with
// neither, it stays empty at the end); when there is less space than the natural
// sizes need, the items that may shrink (minimum below natural) give way, in
// proportion to how much they may shrink. Across the direction, nested boxes and items
// marked fillCross take the whole extent; other widgets keep their natural extent and
// are centred. Spacing lies between neighbouring items that are not spacers.
#pragma once

#include <memory>
#include <variant>
#include <vector>

namespace gui::layout {

struct Size {
  int w = 0;
  int h = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool operator==(const Rect&) const = default;
};

struct Insets {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const Insets&) const = default;
};

// Where a widget (or the frame of a box) goes, in the coordinates of the area given
// to arrange().
struct Placement {
  int id = 0;
  Rect rect;
  bool operator==(const Placement&) const = default;
};

// Defaults, in device-independent pixels.
inline constexpr int kMarginDip = 11;
inline constexpr int kSpacingDip = 7;

// `dip` device-independent pixels at `dpi`, rounded to the nearest pixel (halves up).
int scale(int dip, int dpi);

enum class Direction { horizontal, vertical };

struct Widget {
  int id = 0;
  Size natural;
  // Defaults to `natural`: a widget that may not shrink.
  Size minimum{-1, -1};
  int stretch = 0;
  bool fillCross = false;
};

class Box {
 public:
  // A frameless box without margins (for rows and columns nested in another box), with
  // the default spacing. The outermost box usually gets margins(kMarginDip).
  explicit Box(Direction d) : dir_(d) {}
  static Box row() { return Box(Direction::horizontal); }
  static Box column() { return Box(Direction::vertical); }
  // A box inside a frame widget (a group box): the frame `frameId` is placed over the
  // whole box, and its contents are kept `frameInsets` (pixels: the border and the
  // title) plus the default margins away from its edges.
  static Box framed(Direction d, int frameId, Insets frameInsets);

  Box& margins(Insets dip) {
    margins_ = dip;
    return *this;
  }
  Box& margins(int dip) { return margins(Insets{dip, dip, dip, dip}); }
  Box& spacing(int dip) {
    spacing_ = dip;
    return *this;
  }

  Box& add(Widget w);
  Box& add(int id, Size natural, int stretch = 0) {
    return add(Widget{id, natural, {-1, -1}, stretch});
  }
  Box& addSpacer();
  Box& add(Box box, int stretch = 0);

  // The smallest size in which every item gets at least its minimum.
  Size minimumSize(int dpi) const;
  // The size in which every item gets its natural size.
  Size naturalSize(int dpi) const;
  // Places every widget and frame inside `area`, in the order they were added (a
  // frame before its contents).
  std::vector<Placement> arrange(Rect area, int dpi) const;

 private:
  struct Spacer {};
  struct Nested {
    std::unique_ptr<Box> box;
    int stretch = 0;
  };
  using Item = std::variant<Widget, Spacer, Nested>;

  struct Extent {
    int natural = 0;
    int minimum = 0;
  };
  Extent extent(const Item& item, bool alongMain, int dpi) const;
  Size sizeOf(bool natural, int dpi) const;
  void arrangeInto(Rect area, int dpi, std::vector<Placement>& out) const;

  Direction dir_;
  std::vector<Item> items_;
  Insets margins_{};
  int spacing_ = kSpacingDip;
  int frameId_ = 0;
  bool framed_ = false;
  Insets frameInsets_{};
};

}  // namespace gui::layout
