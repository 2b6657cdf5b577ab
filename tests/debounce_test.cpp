#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/chan.h"
#include "common/timers.h"
#include "watcher/debounce.h"

namespace {

using namespace std::chrono_literals;

// The loop records an event without arming anything, while the timer's thread may be
// deciding at that very moment that the path fell due. Whatever the interleaving, the
// last event of a burst is followed by an offer at least one delay after it: none is
// lost, none comes early.
TEST(DebounceStage, AnEventWhileThePathFallsDueIsNeverLost) {
  common::ThreadTimerService timers;
  common::Chan<std::string> expiry(1000);
  constexpr auto kDelay = 2ms;
  watcher::debounceStage stage(timers, kDelay, expiry);
  std::minstd_rand rng(7);
  std::vector<std::string> due;
  for (int round = 0; round < 100; ++round) {
    // Events spaced around the delay, so that many land while the path falls due.
    common::TimePoint last;
    for (int i = 0; i < 8; ++i) {
      last = timers.now();
      stage.touch("C:\\in\\a.air", last);
      std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 2500));
      due.clear();
      if (expiry.tryPopAll(due) == common::Take::item) stage.taken("C:\\in\\a.air");
    }
    last = timers.now();
    stage.touch("C:\\in\\a.air", last);
    // Offers that were made for earlier events may still come in; the one for the last
    // event comes one delay after it.
    common::TimePoint offered{};
    for (auto end = last + 1s; timers.now() < end && offered < last + kDelay;) {
      due.clear();
      if (expiry.tryPopAll(due) == common::Take::item) {
        offered = timers.now();
        stage.taken("C:\\in\\a.air");
      }
      std::this_thread::sleep_for(100us);
    }
    ASSERT_GE(offered, last + kDelay) << "round " << round << ": no offer after the last event";
  }
}

}  // namespace
