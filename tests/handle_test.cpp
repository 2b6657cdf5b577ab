#include "common/handle.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Handles are ints; 0 is "none". Closing records the handle, and refuses the ones
// named in `refuse`.
struct FakeTraits {
  using type = int;
  static inline std::vector<int> closed;
  static inline std::vector<int> refuse;
  static int invalid() noexcept { return 0; }
  static bool close(int h) noexcept {
    closed.push_back(h);
    for (int r : refuse)
      if (r == h) return false;
    return true;
  }
};
using Fake = common::Owned<FakeTraits>;

// A kind with two "none" values, as kernel handles have (nullptr and
// INVALID_HANDLE_VALUE).
struct TwoNoneTraits : FakeTraits {
  static bool valid(int h) noexcept { return h != 0 && h != -1; }
};
using TwoNone = common::Owned<TwoNoneTraits>;

struct OwnedTest : ::testing::Test {
  void SetUp() override {
    FakeTraits::closed.clear();
    FakeTraits::refuse.clear();
  }
  const std::vector<int>& closed = FakeTraits::closed;
};

static_assert(!std::is_copy_constructible_v<Fake> && !std::is_copy_assignable_v<Fake>);
static_assert(std::is_nothrow_move_constructible_v<Fake> &&
              std::is_nothrow_move_assignable_v<Fake>);
static_assert(!std::is_convertible_v<Fake, bool>, "the bool conversion is explicit");

TEST_F(OwnedTest, ClosesWhatItHoldsOnceWhenDestroyed) {
  {
    Fake empty;
    EXPECT_FALSE(empty.valid());
    EXPECT_FALSE(empty);
    Fake h(7);
    EXPECT_TRUE(h.valid());
    EXPECT_TRUE(h);
    EXPECT_EQ(h.get(), 7);
  }
  EXPECT_EQ(closed, std::vector<int>{7});
}

TEST_F(OwnedTest, MovingHandsOverWithoutClosing) {
  {
    Fake a(1);
    Fake b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), 1);
    EXPECT_TRUE(closed.empty());

    Fake c(2);
    c = std::move(b);  // c's own handle goes, b's comes
    EXPECT_EQ(closed, std::vector<int>{2});
    EXPECT_FALSE(b.valid());
    EXPECT_EQ(c.get(), 1);

    Fake& self = c;
    c = std::move(self);
    EXPECT_EQ(c.get(), 1);
    EXPECT_EQ(closed, std::vector<int>{2});
  }
  EXPECT_EQ(closed, (std::vector<int>{2, 1}));
}

TEST_F(OwnedTest, ReleaseGivesTheHandleUpUnclosed) {
  {
    Fake h(5);
    EXPECT_EQ(h.release(), 5);
    EXPECT_FALSE(h.valid());
    EXPECT_EQ(h.get(), 0);
  }
  EXPECT_TRUE(closed.empty());
}

TEST_F(OwnedTest, ResetClosesTheOldHandleAndReportsTheClose) {
  Fake h(3);
  EXPECT_TRUE(h.reset(4));
  EXPECT_EQ(closed, std::vector<int>{3});
  EXPECT_EQ(h.get(), 4);

  FakeTraits::refuse = {4};
  EXPECT_FALSE(h.reset());  // a refused close is reported, and the handle is still given up
  EXPECT_FALSE(h.valid());
  EXPECT_EQ(closed, (std::vector<int>{3, 4}));

  EXPECT_TRUE(h.reset());  // nothing held: nothing to close, nothing failed
  EXPECT_EQ(closed.size(), 2u);
}

TEST_F(OwnedTest, PutClosesTheOldHandleAndTakesTheOneWrittenThere) {
  {
    Fake h(8);
    int* out = h.put();
    EXPECT_EQ(closed, std::vector<int>{8});
    EXPECT_FALSE(h.valid());
    *out = 9;  // as a system call returning a handle through a pointer would
    EXPECT_EQ(h.get(), 9);
  }
  EXPECT_EQ(closed, (std::vector<int>{8, 9}));
}

TEST_F(OwnedTest, AKindsOwnValidityDecidesWhatIsClosed) {
  {
    TwoNone none(-1);  // a failed creation that answers with the second "none" value
    EXPECT_FALSE(none.valid());
    EXPECT_TRUE(none.reset());
    TwoNone h(-1);
    h.reset(6);
    EXPECT_TRUE(h.valid());
  }
  EXPECT_EQ(closed, std::vector<int>{6});
}

}  // namespace
