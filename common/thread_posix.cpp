// System threads elsewhere (the native test build): std::thread over pthreads.
#include <system_error>
#include <thread>

#include "common/thread.h"

namespace common::internal {

struct osThread::native {
  std::thread t;
};

osThread::osThread() = default;
osThread::~osThread() = default;
osThread::osThread(osThread&& o) noexcept = default;
osThread& osThread::operator=(osThread&& o) noexcept = default;

Result<osThread> osThread::start(std::function<void()> fn) {
  auto n = std::make_unique<native>();
  try {
    n->t = std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return fail(e.what(), static_cast<uint32_t>(e.code().value()));
  }
  osThread t;
  t.n_ = std::move(n);
  return t;
}

bool osThread::valid() const {
  return n_ && n_->t.joinable();
}

bool osThread::isCurrent() const {
  return n_ && n_->t.get_id() == std::this_thread::get_id();
}

void osThread::join() {
  if (!valid()) return;
  n_->t.join();
  n_.reset();
}

void osThread::releaseRunning() {
  // The POSIX form of closing a running thread's handle, called by the thread
  // itself: glibc frees the thread at its end, with no record shared with others.
  if (valid()) n_->t.detach();
  n_.reset();
}

}  // namespace common::internal
