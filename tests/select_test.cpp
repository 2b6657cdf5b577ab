#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/chan.h"
#include "common/select.h"
#include "tests/support/bounded.h"

namespace {

using namespace std::chrono_literals;
using common::Chan;
using common::Select;
using common::StopSignal;

TEST(Select, AnswersWithAReadyInputAndSleepsWhileNoneIs) {
  // Shared with the waiting thread, which may outlive a failing test; the Select goes
  // first, before the inputs it listens to.
  struct Inputs {
    StopSignal stop;
    Chan<int> items{4}, other{4};
    Select sel;
  };
  auto in = std::make_shared<Inputs>();
  Select& sel = in->sel;
  ASSERT_EQ(sel.add(in->stop), 0u);
  ASSERT_EQ(sel.add(in->items), 1u);
  ASSERT_EQ(sel.add(in->other), 2u);

  ASSERT_TRUE(in->items.tryPush(1));
  EXPECT_EQ(sel.wait(), 1u);
  EXPECT_EQ(sel.wakeups(), 0u) << "an input was ready: no need to block";

  std::optional<int> v;
  ASSERT_EQ(in->items.tryPop(v), common::Take::item);
  auto answer = std::make_shared<size_t>(99);
  testutil::Detached waiter([in, answer] { *answer = in->sel.wait(); });
  // The first push's notification may wake it once more; then it sleeps.
  EXPECT_FALSE(waiter.waitFor(50ms)) << "wait returned with nothing ready";
  const uint64_t idle = sel.wakeups();
  EXPECT_LE(idle, 1u);
  EXPECT_FALSE(waiter.waitFor(100ms)) << "wait returned with nothing ready";
  EXPECT_EQ(sel.wakeups(), idle) << "an idle wait woke up";
  ASSERT_TRUE(in->other.tryPush(2));
  ASSERT_TRUE(waiter.waitFor(5s)) << "a push did not end the wait";
  EXPECT_EQ(*answer, 2u);
  EXPECT_EQ(sel.wakeups(), idle + 1);

  // A closed queue and a raised stop signal are ready too.
  ASSERT_EQ(in->other.tryPop(v), common::Take::item);
  in->items.close();
  EXPECT_EQ(sel.wait(), 1u);
  Select onlyStop;
  onlyStop.add(in->stop);
  in->stop.raise();
  EXPECT_EQ(onlyStop.wait(), 0u);
}

// No input has priority, the stop signal included: each ready one is chosen about
// as often as any other.
TEST(Select, ChoosesAmongTheReadyInputsWithEqualChance) {
  StopSignal stop;
  Chan<int> a(1), b(1);
  Select sel;
  sel.add(stop);
  sel.add(a);
  sel.add(b);
  stop.raise();
  ASSERT_TRUE(a.tryPush(1));
  ASSERT_TRUE(b.tryPush(2));
  constexpr int kTurns = 6000;
  int chosen[3] = {};
  for (int i = 0; i < kTurns; ++i) ++chosen[sel.wait()];
  for (int n : chosen) {
    // 2,000 expected; 250 is almost seven standard deviations of a fair choice.
    EXPECT_GT(n, kTurns / 3 - 250) << chosen[0] << " " << chosen[1] << " " << chosen[2];
    EXPECT_LT(n, kTurns / 3 + 250) << chosen[0] << " " << chosen[1] << " " << chosen[2];
  }
}

// Once the Select is gone, its inputs no longer reach it.
TEST(Select, LetsGoOfItsInputsWhenDestroyed) {
  StopSignal stop;
  Chan<int> q(2);
  {
    Select sel;
    sel.add(stop);
    sel.add(q);
  }
  ASSERT_TRUE(q.tryPush(1));  // under ASan: a notification into the gone Select would show
  stop.raise();
  Select again;
  again.add(q);
  EXPECT_EQ(again.wait(), 0u);
}

}  // namespace
