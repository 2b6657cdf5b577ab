#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/executor.h"
#include "common/thread.h"
#include "tests/support/bounded.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A call that blocks the way a file system that does not answer does: until the
// test lets it go. Shared, so that an abandoned call may outlive the test's scope.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
  std::vector<std::string> order;  // what ran, in the order it ran

  void pass(std::string name) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    order.push_back(std::move(name));
  }
  void note(std::string name) {
    std::lock_guard lock(mu);
    order.push_back(std::move(name));
    cv.notify_all();
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Waits until `n` calls are inside pass, or `limit` has passed.
  bool entries(int n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return entered >= n; });
  }
  std::string ranLast() {
    std::lock_guard lock(mu);
    return order.empty() ? std::string() : order.back();
  }
  bool ran(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return order.size() >= n; });
  }
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
  const auto end = Clock::now() + limit;
  while (!f()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(Executor, RunsCallsOnItsThreadsAndReusesAnIdleOne) {
  common::Executor ex;
  auto g = std::make_shared<gate>();
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{false};
  ASSERT_TRUE(ex.submit([&, g] {
    elsewhere = std::this_thread::get_id() != caller;
    g->note("first");
  }));
  ASSERT_TRUE(g->ran(1)) << "the first call did not run";
  EXPECT_TRUE(elsewhere);
  ASSERT_TRUE(eventually([&] { return ex.counts().busy == 0; })) << "the thread stayed busy";
  ASSERT_TRUE(ex.submit([g] { g->note("second"); }));
  ASSERT_TRUE(g->ran(2)) << "the second call did not run";
  EXPECT_EQ(ex.counts().threads, 1u);  // the idle thread took it
}

TEST(Executor, ABlockedCallHoldsBackNoOtherCall) {
  common::Executor ex;
  auto g = std::make_shared<gate>();
  ASSERT_TRUE(ex.submit([g] { g->pass("stuck"); }));
  ASSERT_TRUE(g->entries(1)) << "the blocking call did not start";
  ASSERT_TRUE(ex.submit([g] { g->note("healthy"); }));
  ASSERT_TRUE(g->ran(1)) << "a call waited behind the blocked one";
  EXPECT_EQ(g->order, std::vector<std::string>{"healthy"});
  EXPECT_EQ(ex.counts().threads, 2u);
  g->release();
}

// Beyond the limit calls wait in order for a thread; a thread that comes free takes
// the next one.
TEST(Executor, AtTheLimitCallsWaitInOrder) {
  common::Executor ex({.maxThreads = 1});
  auto g = std::make_shared<gate>();
  ASSERT_TRUE(ex.submit([g] { g->pass("a"); }));
  ASSERT_TRUE(g->entries(1));
  ASSERT_TRUE(ex.submit([g] { g->note("b"); }));
  ASSERT_TRUE(ex.submit([g] { g->note("c"); }));
  EXPECT_EQ(ex.counts().queued, 2u);
  EXPECT_EQ(ex.counts().threads, 1u);
  g->release();
  ASSERT_TRUE(g->ran(3)) << "the queued calls did not run";
  EXPECT_EQ(g->order, (std::vector<std::string>{"a", "b", "c"}));
}

// Stop does not wait for a call that does not answer. The call goes on, owning what it
// touches; once it returns its thread ends by itself.
TEST(Executor, StopAbandonsAHungCallAndItsThreadEndsLater) {
  auto g = std::make_shared<gate>();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  auto ex = std::make_shared<common::Executor>();
  ASSERT_TRUE(ex->submit([g, token = std::move(token)] { g->pass("hung"); }));
  ASSERT_TRUE(g->entries(1));
  ASSERT_TRUE(ex->submit([g] { g->note("idle one"); }));
  ASSERT_TRUE(g->ran(1));
  // Stop and the end on a thread of their own, so that a Stop that waits fails the
  // test instead of hanging it.
  const bool ended = testutil::returnsWithin(2s, [ex = std::move(ex)]() mutable {
    ex->Stop();
    bool ran = false;
    EXPECT_FALSE(ex->submit([&] { ran = true; }));  // refused after Stop
    EXPECT_FALSE(ran);
    ex.reset();  // and the end does not wait either
  });
  if (!ended) g->release();  // lets the stuck Stop go before the test fails
  ASSERT_TRUE(ended) << "Stop or the end waited for the hung call";
  EXPECT_FALSE(held.expired());  // the abandoned call still owns what it holds
  g->release();
  EXPECT_TRUE(eventually([&] { return held.expired(); }))
      << "the abandoned call did not end once its file system answered";
  EXPECT_EQ(g->ranLast(), "hung");
}

// Calls that were queued behind a hung one when the executor stopped still run when a
// thread comes free; a submitter kept past the end refuses.
TEST(Executor, QueuedCallsRunAfterStopAndALateSubmitterRefuses) {
  auto g = std::make_shared<gate>();
  auto ex = std::make_shared<common::Executor>(common::ExecutorOptions{.maxThreads = 1});
  common::Executor::Submit late = ex->submitter();
  ASSERT_TRUE(late([g] { g->pass("hung"); }));
  ASSERT_TRUE(g->entries(1));
  ASSERT_TRUE(late([g] { g->note("queued"); }));
  const bool ended = testutil::returnsWithin(2s, [ex = std::move(ex)]() mutable { ex.reset(); });
  if (!ended) g->release();
  ASSERT_TRUE(ended) << "the end waited for the hung call";
  bool ran = false;
  common::Status st = late([&] { ran = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "executor: stopped");
  g->release();
  ASSERT_TRUE(g->ran(2)) << "the queued call did not run";
  EXPECT_EQ(g->order, (std::vector<std::string>{"hung", "queued"}));
  EXPECT_FALSE(ran);
}

TEST(Executor, StopFromOneOfItsOwnCallsReturns) {
  auto ex = std::make_shared<common::Executor>();
  auto g = std::make_shared<gate>();
  ASSERT_TRUE(ex->submit([ex, g] {
    ex->Stop();
    g->note("stopped");
  }));
  ASSERT_TRUE(g->ran(1)) << "Stop on the executor's own thread did not return";
}

// A thread with nothing to do ends, so the number of threads follows the calls that
// are under way; the next call makes a thread anew.
TEST(Executor, IdleThreadsEnd) {
  common::Executor ex({.idleEnd = 20ms});
  auto g = std::make_shared<gate>();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ex.submit([g] { g->pass("x"); }));
  ASSERT_TRUE(g->entries(3));
  EXPECT_EQ(ex.counts().threads, 3u);
  g->release();
  EXPECT_TRUE(eventually([&] { return ex.counts().threads == 0; })) << "idle threads stayed";
  ASSERT_TRUE(ex.submit([g] { g->note("again"); }));
  EXPECT_TRUE(g->ran(4)) << "no thread was made after the idle ones ended";
}

// Many short calls from several threads at once: each runs exactly once, and the end
// joins every thread.
TEST(Executor, ManyCallsFromManyThreadsEachRunOnce) {
  std::atomic<int> runs{0};
  {
    common::Executor ex({.maxThreads = 8});
    std::vector<common::Thread> submitters(4);
    for (common::Thread& t : submitters) {
      ASSERT_TRUE(t.start("a submitter", [&] {
        for (int i = 0; i < 250; ++i) EXPECT_TRUE(ex.submit([&] { ++runs; }));
      }));
    }
    for (common::Thread& t : submitters) t.join();
    EXPECT_TRUE(eventually([&] { return runs.load() == 1000; }));
    EXPECT_LE(ex.counts().threads, 8u);
  }
  EXPECT_EQ(runs.load(), 1000);
}

// ---- the thread owner ----

TEST(Thread, JoinWaitsForTheEnd) {
  std::atomic<bool> done{false};
  common::Thread t;
  EXPECT_FALSE(t.joinable());
  t.join();  // nothing runs: nothing to wait for
  ASSERT_TRUE(t.start("a test thread", [&] {
    std::this_thread::sleep_for(50ms);
    done = true;
  }));
  EXPECT_TRUE(t.joinable());
  t.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(t.joinable());
}

// Every way a Thread lets go of its thread waits for it: destruction, assignment,
// and a second start.
TEST(Thread, EveryEndJoins) {
  struct endCase {
    const char* name;
    void (*end)(common::Thread&);
  };
  const endCase cases[] = {
      {"destruction", [](common::Thread& t) { common::Thread gone(std::move(t)); }},
      {"assignment", [](common::Thread& t) { t = common::Thread(); }},
      {"another start", [](common::Thread& t) { (void)t.start("another", [] {}); }},
  };
  for (const endCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    common::Thread t;
    ASSERT_TRUE(t.start("a test thread", [&] {
      std::this_thread::sleep_for(30ms);
      done = true;
    }));
    c.end(t);
    EXPECT_TRUE(done);
    t.join();
  }
}

// On its own thread a join cannot wait for itself: it does nothing, and the owner's
// later join does the waiting.
TEST(Thread, KnowsItsOwnThreadAndDoesNotJoinItself) {
  common::Thread t;
  std::atomic<int> inside{-1};
  ASSERT_TRUE(testutil::returnsWithin(5s, [&] {
    std::promise<void> started;
    std::shared_future<void> go = started.get_future().share();
    ASSERT_TRUE(t.start("a test thread", [&, go] {
      go.wait();  // until start has returned and `t` holds the thread
      inside = t.isCurrent() ? 1 : 0;
      t.join();
    }));
    started.set_value();
    t.join();
  })) << "a thread's join on itself hung";
  EXPECT_EQ(inside.load(), 1);
  EXPECT_FALSE(t.isCurrent());
}

}  // namespace
