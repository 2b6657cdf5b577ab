#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "common/chan.h"

namespace {

using namespace std::chrono_literals;
using common::Chan;
using common::Take;

TEST(Chan, BoundedOffersAndCloseYieldsWhatItHolds) {
  Chan<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3)) << "a full queue refuses at once";
  q.close();
  EXPECT_FALSE(q.tryPush(4));
  std::optional<int> v;
  EXPECT_EQ(q.tryPop(v), Take::item);
  EXPECT_EQ(*v, 1);
  EXPECT_EQ(q.pop(), std::optional<int>(2));
  EXPECT_EQ(q.tryPop(v), Take::closed);
  EXPECT_EQ(q.pop(), std::nullopt);
}

// A producer's batch goes in as far as there are places, in order, behind what the
// queue holds; the rest stays with the producer, in order.
TEST(Chan, ABatchGoesInAsFarAsThereArePlaces) {
  struct Case {
    const char* what;
    size_t capacity;
    int held;  // items in the queue before
    int batch;
    bool closed;
    size_t taken;
  };
  const Case cases[] = {
      {"room for all", 5, 0, 3, false, 3},
      {"room for part", 5, 3, 4, false, 2},
      {"full", 2, 2, 3, false, 0},
      {"closed", 5, 0, 3, true, 0},
      {"hand-over queue", 0, 0, 3, false, 1},
      {"empty batch", 5, 1, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Chan<int> q(c.capacity);
    std::vector<int> want;
    for (int i = 0; i < c.held; ++i) {
      ASSERT_TRUE(q.tryPush(100 + i));
      want.push_back(100 + i);
    }
    if (c.closed) q.close();
    std::deque<int> box, rest;
    for (int i = 0; i < c.batch; ++i) {
      box.push_back(i);
      if (static_cast<size_t>(i) < c.taken) {
        want.push_back(i);
      } else {
        rest.push_back(i);
      }
    }
    EXPECT_EQ(q.tryPushFront(box), c.taken);
    EXPECT_EQ(box, rest);
    std::vector<int> got;
    (void)q.tryPopAll(got);
    EXPECT_EQ(got, want);
  }
}

TEST(Chan, HandOverQueuePushWaitsUntilTaken) {
  Chan<int> q(0);
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.push(7));
    returned = true;
  });
  ASSERT_TRUE([&] {
    for (int i = 0; i < 5000 && !q.ready(); ++i) std::this_thread::sleep_for(1ms);
    return q.ready();
  }());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load()) << "push returned before the item was taken";
  std::optional<int> v;
  EXPECT_EQ(q.tryPop(v), Take::item);
  producer.join();
  EXPECT_TRUE(returned.load());
}

TEST(Chan, CloseReleasesABlockedPush) {
  Chan<int> q(1);
  ASSERT_TRUE(q.tryPush(1));
  std::atomic<bool> returned{false}, result{true};
  std::thread producer([&] {
    result = q.push(2);
    returned = true;
  });
  // First the push must be blocked: a full queue, and no return for a while.
  std::this_thread::sleep_for(50ms);
  const bool blocked = !returned.load();
  const size_t held = q.size();
  q.close();
  producer.join();
  EXPECT_TRUE(blocked) << "push returned while the queue was full";
  EXPECT_EQ(held, 1u);
  EXPECT_FALSE(result.load()) << "a push released by close must report false";
}

TEST(Chan, ManyProducersAndConsumersLoseNothing) {
  Chan<int> q(8);
  constexpr int kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      while (auto v = q.pop()) sum += *v;
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(q.push(i));
    });
  }
  for (auto& t : producers) t.join();
  q.close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(sum.load(), 4L * kPerProducer * (kPerProducer + 1) / 2);
}

// A take frees a place: a push that waits for one goes on. A push wakes a take that
// waits. The other side notifies only when it knows of a waiter, so each wake-up is
// checked here on its own, with a limit in place of a hang.
TEST(Chan, WaitingPushAndPopAreWokenByTheOtherSide) {
  struct Case {
    const char* name;
    bool waitingPush;  // else a waiting pop
  };
  for (const Case& c :
       {Case{"push waits for a place", true}, Case{"pop waits for an item", false}}) {
    SCOPED_TRACE(c.name);
    Chan<int> q(1);
    if (c.waitingPush) {
      ASSERT_TRUE(q.tryPush(1));
    }
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      if (c.waitingPush) {
        EXPECT_TRUE(q.push(2));
      } else {
        EXPECT_EQ(q.pop(), std::optional<int>(5));
      }
      done = true;
    });
    std::this_thread::sleep_for(30ms);  // let it wait
    EXPECT_FALSE(done.load());
    std::optional<int> v;
    if (c.waitingPush) {
      EXPECT_EQ(q.tryPop(v), Take::item);
    } else {
      EXPECT_TRUE(q.tryPush(5));
    }
    for (int i = 0; i < 5000 && !done.load(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(done.load()) << "the waiting side was not woken";
    if (!done.load()) q.close();  // lets the thread end, so the test fails instead of hanging
    waiter.join();
  }
}

TEST(Chan, ReadyFollowsItemsAndClose) {
  Chan<int> q(2);
  EXPECT_FALSE(q.ready());
  ASSERT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.ready());
  std::optional<int> v;
  ASSERT_EQ(q.tryPop(v), Take::item);
  EXPECT_FALSE(q.ready()) << "an emptied queue still reads as ready";
  ASSERT_TRUE(q.tryPush(2));
  ASSERT_TRUE(q.tryPush(3));
  ASSERT_EQ(q.tryPop(v), Take::item);
  EXPECT_TRUE(q.ready()) << "one item is left";
  ASSERT_EQ(q.tryPop(v), Take::item);
  EXPECT_FALSE(q.ready());
  q.close();
  EXPECT_TRUE(q.ready()) << "a closed queue answers at once";
}

// Two tasks hand a turn back and forth through two notifiers, each checking a shared
// counter after every wake-up, as the event loop does with its sources. A lost
// notification stops the exchange; the limit on each wait turns that into a failure.
TEST(Notifier, NoNotificationIsLostBetweenTwoTasks) {
  common::Notifier toA, toB;
  std::atomic<int> turn{0};
  constexpr int kTurns = 20000;
  std::atomic<bool> stuck{false};
  std::thread b([&] {
    for (int i = 1; i < kTurns && !stuck; i += 2) {
      while (turn.load() != i && !stuck) {
        if (!toB.waitFor(10s)) stuck = true;
      }
      turn.store(i + 1);
      toA.notify();
    }
  });
  for (int i = 0; i < kTurns && !stuck; i += 2) {
    while (turn.load() != i && !stuck) {
      if (!toA.waitFor(10s)) stuck = true;
    }
    turn.store(i + 1);
    toB.notify();
  }
  while (turn.load() < kTurns && !stuck) {
    if (!toA.waitFor(10s)) stuck = true;
  }
  stuck = true;  // ends b if it still waits for a turn that will not come
  toB.notify();
  b.join();
  EXPECT_GE(turn.load(), kTurns) << "a notification was lost";
}

TEST(Notifier, KeepsANotificationThatCameBeforeTheWait) {
  common::Notifier n;
  n.notify();
  EXPECT_TRUE(n.waitFor(0ms));
  EXPECT_FALSE(n.waitFor(1ms));
}

}  // namespace
