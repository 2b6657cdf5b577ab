#include "gui/ui_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The UI thread's side: counts wakes as posted window messages and runs one drain
// for each, as the message loop does.
struct Loop {
  std::mutex mu;
  std::condition_variable cv;
  int wakes = 0;    // every call of wake
  int pending = 0;  // wakes not yet answered by a drain
  gui::uiQueue q{[this] {
    {
      std::lock_guard lock(mu);
      ++wakes;
      ++pending;
    }
    cv.notify_all();
  }};

  int wakeCount() {
    std::lock_guard lock(mu);
    return wakes;
  }
  // Answers every wake that has arrived; the drains may cause more.
  void runMessages() {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (pending == 0) return;
        --pending;
      }
      q.drain();
    }
  }
};

TEST(UiQueue, RunsWorkInSubmissionOrder) {
  Loop loop;
  std::vector<int> ran;
  for (int i = 0; i < 5; ++i) loop.q.post([&ran, i] { ran.push_back(i); });
  loop.runMessages();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(UiQueue, KeepsEachThreadsOrderWhilePostsAndDrainsOverlap) {
  constexpr int kThreads = 8;
  constexpr int kPosts = 300;
  Loop loop;
  std::vector<std::vector<int>> seen(kThreads);  // touched by the UI thread only
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        loop.q.post([&seen, &done, t, i] {
          seen[t].push_back(i);
          done.fetch_add(1);
        });
      }
    });
  }
  // The UI thread sleeps until woken, then drains, while the posters go on.
  while (done.load() < kThreads * kPosts) {
    {
      std::unique_lock lock(loop.mu);
      ASSERT_TRUE(loop.cv.wait_for(lock, std::chrono::seconds(10), [&] {
        return loop.pending > 0 || done.load() == kThreads * kPosts;
      }));
    }
    loop.runMessages();
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPosts)) << "thread " << t;
    for (int i = 0; i < kPosts; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(UiQueue, WakesOnceUntilTheDueDrainHasStarted) {
  Loop loop;
  int ran = 0;
  loop.q.post([&] { ++ran; });
  loop.q.post([&] { ++ran; });
  loop.q.post([&] { ++ran; });
  EXPECT_EQ(loop.wakeCount(), 1);
  loop.runMessages();
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(loop.wakeCount(), 1);

  loop.q.post([&] { ++ran; });
  loop.q.post([&] { ++ran; });
  EXPECT_EQ(loop.wakeCount(), 2);
  loop.runMessages();
  EXPECT_EQ(ran, 5);
}

TEST(UiQueue, WorkThatPostsWorkRunsItAfterItselfHasReturned) {
  Loop loop;
  std::vector<std::string> ran;
  loop.q.post([&] {
    ran.push_back("first begins");
    loop.q.post([&] {
      ran.push_back("posted by first");
      loop.q.post([&] { ran.push_back("posted by posted"); });
    });
    ran.push_back("first ends");
  });
  loop.q.post([&] { ran.push_back("second"); });
  loop.runMessages();
  EXPECT_EQ(ran, (std::vector<std::string>{"first begins", "first ends", "second",
                                           "posted by first", "posted by posted"}));
}

TEST(UiQueue, ModalLoopInsideWorkRunsLaterWorkAndNewPosts) {
  Loop loop;
  std::vector<std::string> ran;
  loop.q.post([&] {
    ran.push_back("dialog opens");
    // A task that completes while the dialog is open posts its update.
    std::thread([&] { loop.q.post([&] { ran.push_back("from a task"); }); }).join();
    // The dialog's own message loop.
    loop.runMessages();
    ran.push_back("dialog closed");
  });
  loop.q.post([&] { ran.push_back("queued behind the dialog"); });
  loop.runMessages();
  EXPECT_EQ(ran, (std::vector<std::string>{"dialog opens", "queued behind the dialog",
                                           "from a task", "dialog closed"}));
  EXPECT_EQ(loop.wakeCount(), 2);
}

// Posts from its destructor: dropped work that were destroyed under the queue's lock
// would deadlock.
struct PostsWhenDestroyed {
  gui::uiQueue* q;
  ~PostsWhenDestroyed() {
    q->post([] {});
  }
};

TEST(UiQueue, CloseDropsQueuedWorkAndEveryLaterPost) {
  Loop loop;
  int ran = 0;
  auto held = std::make_shared<PostsWhenDestroyed>(PostsWhenDestroyed{&loop.q});
  std::weak_ptr<PostsWhenDestroyed> watch = held;
  loop.q.post([&ran, held = std::move(held)] { ++ran; });
  loop.q.close();
  EXPECT_TRUE(watch.expired()) << "dropped work is released at once";

  auto late = std::make_shared<int>(0);
  std::weak_ptr<int> watchLate = late;
  loop.q.post([&ran, late = std::move(late)] { ++ran; });
  EXPECT_TRUE(watchLate.expired());
  EXPECT_EQ(loop.wakeCount(), 1) << "a post after close wakes nobody";

  loop.runMessages();
  loop.q.drain();
  EXPECT_EQ(ran, 0);
}

TEST(UiQueue, CloseFromWorkDropsWhatFollows) {
  Loop loop;
  std::vector<std::string> ran;
  loop.q.post([&] {
    ran.push_back("closes");
    loop.q.close();
  });
  loop.q.post([&] { ran.push_back("after close"); });
  loop.runMessages();
  EXPECT_EQ(ran, (std::vector<std::string>{"closes"}));
}

}  // namespace
