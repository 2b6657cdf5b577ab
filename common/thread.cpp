#include "common/thread.h"

#include "common/text.h"

namespace common {

Status Thread::start(std::string_view what, std::function<void()> fn) {
  join();
  auto t = internal::osThread::start(std::move(fn));
  if (!t) return failWrap(cat("starting ", what), t.error());
  t_ = std::move(*t);
  return {};
}

void Thread::join() {
  if (!t_.valid() || t_.isCurrent()) return;
  t_.join();
}

}  // namespace common
