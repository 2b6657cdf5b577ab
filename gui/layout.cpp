/*
 * Computes pixel rectangles for a tree of boxes in two passes that share the same margin and
 * spacing arithmetic. Measuring goes bottom-up: sizeOf sums the item extents along the box and
 * takes the largest across it, while extent recurses into nested boxes. Placing goes top-down:
 * arrangeInto measures its items again, stretches or shrinks them to the given area and hands each
 * nested box its rectangle. No sizes are cached, so measuring and arranging must use the same DPI
 * to agree.
 */
#include "gui/layout.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace gui::layout {

namespace {

// `total` split by `weights` into whole pixels that add up to `total` exactly: each
// part is the rounded-down running sum minus the previous one.
std::vector<int> share(int total, const std::vector<int>& weights) {
  int64_t all = 0;
  for (int w : weights) all += w;
  std::vector<int> parts(weights.size(), 0);
  // With no weight at all nothing is handed out, which also keeps the division below from dividing
  // by zero.
  if (all <= 0) return parts;
  int64_t running = 0;
  int given = 0;
  for (size_t i = 0; i < weights.size(); ++i) {
    running += weights[i];
    // Weights must not be negative; both callers clamp them at 0. A total of 10 with weights 1, 1,
    // 1 gives the running ends 3, 6, 10 and so the parts 3, 3, 4.
    const int upTo = static_cast<int>(static_cast<int64_t>(total) * running / all);
    parts[i] = upTo - given;
    given = upTo;
  }
  return parts;
}

int mainOf(Size s, Direction d) {
  return d == Direction::horizontal ? s.w : s.h;
}
int crossOf(Size s, Direction d) {
  return d == Direction::horizontal ? s.h : s.w;
}

}  // namespace

int scale(int dip, int dpi) {
  // The product is formed in 64 bits so that it cannot overflow. For 7 at 144 DPI it is 1008, and
  // (1008 + 48) / 96 gives 11 for the exact 10.5.
  const int64_t scaled = static_cast<int64_t>(dip) * dpi;
  // Halves away from zero, as MulDiv does.
  return static_cast<int>(scaled >= 0 ? (scaled + 48) / 96 : -((-scaled + 48) / 96));
}

Box Box::framed(Direction d, int frameId, Insets frameInsets) {
  Box b(d);
  b.framed_ = true;
  b.frameId_ = frameId;
  b.frameInsets_ = frameInsets;
  b.margins(kMarginDip);
  return b;
}

Box& Box::add(Widget w) {
  // A negative minimum means unset. Width and height are filled in separately, so a widget may be
  // allowed to shrink in one of them only.
  if (w.minimum.w < 0) w.minimum.w = w.natural.w;
  if (w.minimum.h < 0) w.minimum.h = w.natural.h;
  items_.emplace_back(w);
  return *this;
}

Box& Box::addSpacer() {
  items_.emplace_back(Spacer{});
  return *this;
}

Box& Box::add(Box box, int stretch) {
  items_.emplace_back(Nested{std::make_unique<Box>(std::move(box)), stretch});
  return *this;
}

Box::Extent Box::extent(const Item& item, bool alongMain, int dpi) const {
  if (const auto* w = std::get_if<Widget>(&item)) {
    if (alongMain) return {mainOf(w->natural, dir_), mainOf(w->minimum, dir_)};
    const int natural = crossOf(w->natural, dir_);
    // Without fillCross, arrangeInto places the widget at its natural cross extent whatever the
    // room, so the box's minimum has to reserve all of it.
    return {natural, w->fillCross ? crossOf(w->minimum, dir_) : natural};
  }
  if (const auto* n = std::get_if<Nested>(&item)) {
    const Size nat = n->box->naturalSize(dpi);
    const Size min = n->box->minimumSize(dpi);
    if (alongMain) return {mainOf(nat, dir_), mainOf(min, dir_)};
    return {crossOf(nat, dir_), crossOf(min, dir_)};
  }
  return {0, 0};  // a spacer
}

Size Box::sizeOf(bool natural, int dpi) const {
  int main = 0;
  int cross = 0;
  int nonSpacers = 0;
  for (const Item& item : items_) {
    const Extent a = extent(item, true, dpi);
    const Extent c = extent(item, false, dpi);
    main += natural ? a.natural : a.minimum;
    cross = std::max(cross, natural ? c.natural : c.minimum);
    if (!std::holds_alternative<Spacer>(item)) ++nonSpacers;
  }
  main += std::max(0, nonSpacers - 1) * scale(spacing_, dpi);
  // Each margin is scaled on its own, as in arrangeInto, so that both round alike; the frame
  // insets are already pixels.
  const int horizontal = scale(margins_.left, dpi) + scale(margins_.right, dpi) +
                         frameInsets_.left + frameInsets_.right;
  const int vertical = scale(margins_.top, dpi) + scale(margins_.bottom, dpi) + frameInsets_.top +
                       frameInsets_.bottom;
  if (dir_ == Direction::horizontal) return {main + horizontal, cross + vertical};
  return {cross + horizontal, main + vertical};
}

Size Box::minimumSize(int dpi) const {
  return sizeOf(false, dpi);
}
Size Box::naturalSize(int dpi) const {
  return sizeOf(true, dpi);
}

std::vector<Placement> Box::arrange(Rect area, int dpi) const {
  std::vector<Placement> out;
  arrangeInto(area, dpi, out);
  return out;
}

void Box::arrangeInto(Rect area, int dpi, std::vector<Placement>& out) const {
  if (framed_) out.push_back({frameId_, area});
  const int left = area.x + scale(margins_.left, dpi) + frameInsets_.left;
  const int top = area.y + scale(margins_.top, dpi) + frameInsets_.top;
  const int right = area.x + area.w - scale(margins_.right, dpi) - frameInsets_.right;
  const int bottom = area.y + area.h - scale(margins_.bottom, dpi) - frameInsets_.bottom;
  const bool horizontal = dir_ == Direction::horizontal;
  const int mainStart = horizontal ? left : top;
  const int crossStart = horizontal ? top : left;
  const int crossLength = std::max(0, horizontal ? bottom - top : right - left);
  const int gap = scale(spacing_, dpi);

  std::vector<Extent> along;
  int nonSpacers = 0;
  int natural = 0;
  for (const Item& item : items_) {
    along.push_back(extent(item, true, dpi));
    natural += along.back().natural;
    if (!std::holds_alternative<Spacer>(item)) ++nonSpacers;
  }
  const int available =
      (horizontal ? right - left : bottom - top) - std::max(0, nonSpacers - 1) * gap;

  // Each item's length along the box: natural, plus its share of what is left over, or
  // minus its share of what is missing.
  std::vector<int> length;
  for (const Extent& e : along) length.push_back(e.natural);
  if (available >= natural) {
    std::vector<int> weights;
    bool anyStretch = false;
    for (const Item& item : items_) {
      int s = 0;
      if (const auto* w = std::get_if<Widget>(&item)) s = w->stretch;
      if (const auto* n = std::get_if<Nested>(&item)) s = n->stretch;
      weights.push_back(std::max(0, s));
      anyStretch = anyStretch || s > 0;
    }
    // Spacers count only when no item stretches. If there are none either, the weights stay 0 and
    // share returns zeros.
    if (!anyStretch) {
      for (size_t i = 0; i < items_.size(); ++i) {
        weights[i] = std::holds_alternative<Spacer>(items_[i]) ? 1 : 0;
      }
    }
    const std::vector<int> extra = share(available - natural, weights);
    for (size_t i = 0; i < length.size(); ++i) length[i] += extra[i];
  } else {
    std::vector<int> give;
    int canGive = 0;
    for (const Extent& e : along) {
      give.push_back(std::max(0, e.natural - e.minimum));
      canGive += give.back();
    }
    const int missing = natural - available;
    // Shrinking stops at the minimums, so in a smaller area the items run past its end. This
    // branch also covers canGive being 0.
    if (missing >= canGive) {
      for (size_t i = 0; i < length.size(); ++i) length[i] = along[i].minimum;
    } else {
      // Naturals 100 and 50 with minimums 60 and 40 can give 40 and 10; when 20 pixels are missing
      // they lose 16 and 4.
      const std::vector<int> less = share(missing, give);
      for (size_t i = 0; i < length.size(); ++i) length[i] -= less[i];
    }
  }

  int pos = mainStart;
  bool placedOne = false;
  for (size_t i = 0; i < items_.size(); ++i) {
    const Item& item = items_[i];
    const bool spacer = std::holds_alternative<Spacer>(item);
    // The gap goes before every non-spacer but the first, which matches the nonSpacers - 1 gaps
    // subtracted above: a widget, a spacer and a widget get one gap, after the spacer.
    if (!spacer && placedOne) pos += gap;
    int crossPos = crossStart;
    int crossLen = crossLength;
    if (const auto* w = std::get_if<Widget>(&item); w != nullptr && !w->fillCross) {
      crossLen = crossOf(w->natural, dir_);
      // A widget larger than the box across starts at the near edge and overflows only at the far
      // one.
      crossPos = crossStart + std::max(0, (crossLength - crossLen) / 2);
    }
    const Rect r = horizontal ? Rect{pos, crossPos, length[i], crossLen}
                              : Rect{crossPos, pos, crossLen, length[i]};
    if (const auto* w = std::get_if<Widget>(&item)) out.push_back({w->id, r});
    if (const auto* n = std::get_if<Nested>(&item)) n->box->arrangeInto(r, dpi, out);
    pos += length[i];
    placedOne = placedOne || !spacer;
  }
}

}  // namespace gui::layout
