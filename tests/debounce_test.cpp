#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "watcher/debounce.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr common::Duration kDelay = 1500ms;

struct DebounceStageTest : ::testing::Test {
  watcher::debounceStage stage{kDelay};
  const common::TimePoint t0 = common::TimePoint{} + 24h;

  common::TimePoint at(std::chrono::milliseconds ms) const { return t0 + ms; }
  void touch(const std::string& path, std::chrono::milliseconds ms) { stage.touch(path, at(ms)); }
  // The paths due at `ms`, as the loop takes them.
  std::vector<std::string> due(std::chrono::milliseconds ms, size_t most = 100000) {
    std::vector<std::string> out;
    more = stage.takeDue(at(ms), most, [&](std::string p) { out.push_back(std::move(p)); });
    return out;
  }
  bool more = false;
};

// A path is due exactly 1.5 s after its latest event, not a nanosecond before, and an
// event for a waiting path moves it behind every path whose latest event came earlier.
TEST_F(DebounceStageTest, DueOneAndAHalfSecondsAfterTheLatestEventInThatOrder) {
  touch("a", 0ms);
  touch("b", 500ms);
  touch("a", 1000ms);  // a waits again, now after b
  EXPECT_EQ(stage.nextDue(), at(2000ms)) << "b is first now";
  EXPECT_THAT(due(1500ms), IsEmpty()) << "an event for a came since";
  EXPECT_FALSE(stage.takeDue(at(2000ms) - 1ns, 1000, [](std::string p) { ADD_FAILURE() << p; }));
  EXPECT_THAT(due(2000ms), ElementsAre("b"));
  EXPECT_EQ(stage.nextDue(), at(2500ms));
  EXPECT_THAT(due(2499ms), IsEmpty());
  EXPECT_THAT(due(2500ms), ElementsAre("a"));
  EXPECT_EQ(stage.size(), 0u);
  EXPECT_EQ(stage.nextDue(), std::nullopt);

  // Due and taken, a path is forgotten: its next event makes it wait anew.
  touch("a", 60000ms);
  EXPECT_EQ(stage.size(), 1u);
  EXPECT_THAT(due(61499ms), IsEmpty());
  EXPECT_THAT(due(61500ms), ElementsAre("a"));
}

// The loop's own interleaving: the timer said "due", but the loop takes an event for
// the path before it looks. The path then waits 1.5 s from that event.
TEST_F(DebounceStageTest, AnEventBeforeTheLoopLooksMovesTheDeadline) {
  touch("C:\\in\\a.air", 0ms);
  touch("C:\\in\\b.air", 0ms);
  touch("C:\\in\\a.air", 1500ms);  // the same moment the first deadline is reached
  EXPECT_THAT(due(1500ms), ElementsAre("C:\\in\\b.air"));
  EXPECT_THAT(due(2999ms), IsEmpty());
  EXPECT_THAT(due(3000ms), ElementsAre("C:\\in\\a.air"));
}

// Many paths due at once leave in slices, in the order of their events; what is left
// at the stop is handed out in the same order.
TEST_F(DebounceStageTest, DuePathsLeaveInSlicesAndDrainGivesTheRest) {
  for (int i = 0; i < 5; ++i) touch("p" + std::to_string(i), std::chrono::milliseconds(i));
  touch("late", 1000ms);
  EXPECT_THAT(due(2000ms, 2), ElementsAre("p0", "p1"));
  EXPECT_TRUE(more);
  EXPECT_THAT(due(2000ms, 2), ElementsAre("p2", "p3"));
  EXPECT_TRUE(more);
  EXPECT_THAT(due(2000ms, 2), ElementsAre("p4"));
  EXPECT_FALSE(more) << "late is not due yet";
  touch("p1", 2100ms);
  std::vector<std::string> left;
  stage.drain([&](std::string p) { left.push_back(std::move(p)); });
  EXPECT_THAT(left, ElementsAre("late", "p1"));
  EXPECT_EQ(stage.size(), 0u);
  EXPECT_EQ(stage.nextDue(), std::nullopt);
}

// A storm of names, each touched again and again in changing order, all leave once
// quiet, each exactly once, and the stage serves again afterwards (under ASan, a path
// erased while still linked shows at once).
TEST_F(DebounceStageTest, AStormOfNamesLeavesEachOnceAndTheStageServesAgain) {
  constexpr int kNames = 2000;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kNames; ++i) {
      const int n = (i * 7 + round * 13) % kNames;
      touch("C:\\in\\storm" + std::to_string(n) + ".air", std::chrono::milliseconds(round * 100));
    }
  }
  EXPECT_EQ(stage.size(), size_t{kNames});
  std::vector<std::string> out = due(1699ms);
  EXPECT_THAT(out, IsEmpty());
  out = due(1700ms);
  ASSERT_EQ(out.size(), size_t{kNames});
  // In the order of the last round's events.
  EXPECT_EQ(out.front(), "C:\\in\\storm26.air");
  EXPECT_EQ(stage.size(), 0u);
  touch("again", 5000ms);
  EXPECT_THAT(due(6500ms), ElementsAre("again"));
}

}  // namespace
