// System threads on Windows: _beginthreadex, so that the C runtime knows the thread,
// and never a thread of the MinGW thread library (common/thread.h tells why).
#include <process.h>
#include <windows.h>

#include "common/handles_win.h"
#include "common/thread.h"
#include "common/win.h"

namespace common::internal {

struct osThread::native {
  win::UniqueHandle h;
  DWORD id = 0;
};

namespace {

unsigned __stdcall trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  fn.reset();  // what the function owned goes before the thread does
  return 0;
}

}  // namespace

osThread::osThread() = default;
osThread::~osThread() = default;
osThread::osThread(osThread&& o) noexcept = default;
osThread& osThread::operator=(osThread&& o) noexcept = default;

Result<osThread> osThread::start(std::function<void()> fn) {
  auto arg = std::make_unique<std::function<void()>>(std::move(fn));
  auto n = std::make_unique<native>();
  unsigned id = 0;
  const uintptr_t h = _beginthreadex(nullptr, 0, trampoline, arg.get(), 0, &id);
  if (h == 0) {
    // _beginthreadex sets errno, and the system's code where the system refused.
    const DWORD err = GetLastError();
    return std::unexpected(win::sysError("_beginthreadex", err ? err : ERROR_NOT_ENOUGH_MEMORY));
  }
  (void)arg.release();  // the thread owns it now
  n->h.reset(reinterpret_cast<HANDLE>(h));
  n->id = id;
  osThread t;
  t.n_ = std::move(n);
  return t;
}

bool osThread::valid() const {
  return n_ && n_->h.valid();
}

bool osThread::isCurrent() const {
  return n_ && n_->id == GetCurrentThreadId();
}

void osThread::join() {
  if (!valid()) return;
  WaitForSingleObject(n_->h.get(), INFINITE);
  n_.reset();
}

void osThread::releaseRunning() {
  // Closing a thread's handle does not touch the thread; it ends when its function
  // returns, or with the process.
  n_.reset();
}

}  // namespace common::internal
