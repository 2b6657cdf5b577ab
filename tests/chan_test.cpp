#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

TEST(Notifier, KeepsANotificationThatCameBeforeTheWait) {
  common::Notifier n;
  n.notify();
  EXPECT_TRUE(n.waitFor(0ms));
  EXPECT_FALSE(n.waitFor(1ms));
}

}  // namespace
