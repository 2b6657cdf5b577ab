// A take from a queue that waits at most so long, for the tests that consume a
// queue themselves.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "common/chan.h"

namespace testutil {

// An item, the queue's close, or Take::empty once `limit` has passed.
template <class T, class Rep, class Period>
common::Take popWithin(common::Chan<T>& q, std::optional<T>& out,
                       std::chrono::duration<Rep, Period> limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const common::Take t = q.tryPop(out);
    if (t != common::Take::empty || std::chrono::steady_clock::now() >= end) return t;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace testutil
