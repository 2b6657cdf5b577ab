#include "common/handle.h"

#include <gtest/gtest.h>

#include <cstdint>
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

// Kinds made by the helpers from close functions, as the system's kinds are made
// from theirs (common/handles_win.h). Each fake records what it was given and
// refuses handle 13, answering the way its system counterpart does.
constexpr int kRefused = 13;
std::vector<std::pair<int, int>> given;  // (from, handle); from is 0 for one-part kinds

int closeTruth(int h) {  // as CloseHandle: not zero when closed
  given.emplace_back(0, h);
  return h == kRefused ? 0 : 1;
}
long closeStatus(int h) {  // as RegCloseKey: ERROR_SUCCESS, else an error code
  given.emplace_back(0, h);
  return h == kRefused ? 6 : 0;
}
std::int32_t closeNtStatus(int h) {  // as BCryptDestroyHash: negative on failure
  given.emplace_back(0, h);
  if (h == kRefused) return static_cast<std::int32_t>(0xC0000008u);  // STATUS_INVALID_HANDLE
  return h == 2 ? 0x40000000 : 0;  // 2 gets an informational success
}
int cells[14];
int* closeLocal(int* p) {  // as LocalFree: nullptr when freed, else the block back
  given.emplace_back(0, static_cast<int>(p - cells));
  return p == &cells[kRefused] ? p : nullptr;
}
void closeQuietly(int h) {  // as CoTaskMemFree: nothing to report
  given.emplace_back(0, h);
}
int giveBack(int from, int h) {  // as ReleaseDC: the handle back to where it came from
  given.emplace_back(from, h);
  return h == kRefused ? 0 : 1;
}
bool isOpenHandle(int h) {
  return h != 0 && h != -1;
}

using Truth = common::Owned<common::ClosedBy<int, &closeTruth>>;
using Status = common::Owned<common::ClosedBy<int, &closeStatus, common::closed::Zero>>;
using NtStatus = common::Owned<common::ClosedBy<int, &closeNtStatus, common::closed::NotNegative>>;
using Local = common::Owned<common::ClosedBy<int*, &closeLocal, common::closed::Null>>;
using Quiet = common::Owned<common::ClosedBy<int, &closeQuietly>>;
using TwoNoneKind =
    common::Owned<common::ClosedBy<int, &closeTruth, common::closed::NonZero, &isOpenHandle>>;
using GivenBack = common::Owned<common::GivenBackTo<int, int, &giveBack>>;

struct ClosedByTest : ::testing::Test {
  void SetUp() override { given.clear(); }
  using Calls = std::vector<std::pair<int, int>>;
};

TEST_F(ClosedByTest, EachRuleReadsWhatItsCloseFunctionAnswers) {
  EXPECT_TRUE(Truth(1).reset());
  EXPECT_FALSE(Truth(kRefused).reset());
  EXPECT_TRUE(Status(1).reset());
  EXPECT_FALSE(Status(kRefused).reset());
  EXPECT_TRUE(NtStatus(1).reset());
  EXPECT_TRUE(NtStatus(2).reset());
  EXPECT_FALSE(NtStatus(kRefused).reset());
  EXPECT_TRUE(Local(&cells[1]).reset());
  EXPECT_FALSE(Local(&cells[kRefused]).reset());
  EXPECT_TRUE(Quiet(kRefused).reset());  // a close that answers nothing cannot fail
  // Every handle was closed once, by its own function, and none again by the
  // owner's destructor.
  EXPECT_EQ(given, (Calls{{0, 1},
                          {0, kRefused},
                          {0, 1},
                          {0, kRefused},
                          {0, 1},
                          {0, 2},
                          {0, kRefused},
                          {0, 1},
                          {0, kRefused},
                          {0, kRefused}}));
}

TEST_F(ClosedByTest, TheEmptyValueAndTheKindsOwnNoneValuesAreNeverClosed) {
  {
    Truth empty;
    EXPECT_FALSE(empty.valid());
    EXPECT_EQ(empty.get(), 0);
    Local none;
    EXPECT_EQ(none.get(), nullptr);
    EXPECT_TRUE(none.reset());
    TwoNoneKind failed(-1);  // a creation that answers with the second "none" value
    EXPECT_FALSE(failed.valid());
    EXPECT_TRUE(failed.reset());
    TwoNoneKind h(4);
    EXPECT_TRUE(h.valid());
    Truth moved(5);
    Truth to(std::move(moved));
  }
  EXPECT_EQ(given, (Calls{{0, 5}, {0, 4}}));
}

TEST_F(ClosedByTest, AHandleGivenBackGoesToWhereItCameFrom) {
  {
    GivenBack none({7, 0});  // a call that failed, from a source that exists
    EXPECT_FALSE(none.valid());
    GivenBack dc({7, 8});
    EXPECT_TRUE(dc.valid());
    EXPECT_EQ(dc.get().from, 7);
    EXPECT_EQ(dc.get().handle, 8);
    EXPECT_FALSE(GivenBack({7, kRefused}).reset());
  }
  EXPECT_EQ(given, (Calls{{7, kRefused}, {7, 8}}));
}

}  // namespace
