// The ways a Windows build can run a call that may not come back, measured under the
// platform it runs on.
//
//   thread_probe.exe race [cycles]   the detach pattern of the MinGW thread library
//                                    beside the executor: wrong closes counted
//   thread_probe.exe cost            what a call costs each way, and what a call that
//                                    never returns does to each
//
// race: each cycle starts a short call, then a second thread that watches, for a
// moment, whether the thread library's own event handle of that thread (its record's
// evStart) stays open and its own. In the MinGW thread library (winpthreads of mingw-w64 10) a
// thread that has ended when it is detached has its record put back in the pool while its exit
// callback still points at it; the next thread takes that record and the old thread's
// exit then closes a handle of the new one (and under Wine, once that value belongs to
// another object, that object's file descriptor). "late" detaches after the call has returned, as
// std::thread(fn).detach() does whenever fn is short; "prompt" detaches at once.
// The executor's and the owner's threads are the system's own, so the library knows
// them only through records of its own making, which it never detaches.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "common/executor.h"
#include "common/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

double microsSince(Clock::time_point t0, int n) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

// The library's own event of the calling thread (its record's evStart); the probe
// watches whether another thread closes it.
extern "C" void* pthread_getevent(void);

void waitFor(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

// The body of the cycle's second thread: for about 300 us, whether its own event is
// still its own and open. True when it was closed under it.
bool ownHandleClosed() {
  HANDLE mine = pthread_getevent();
  const auto until = Clock::now() + std::chrono::microseconds(300);
  while (Clock::now() < until) {
    DWORD flags = 0;
    if (pthread_getevent() != mine || !GetHandleInformation(mine, &flags)) return true;
  }
  return false;
}

int raceOld(int cycles, bool late) {
  int closed = 0;
  for (int i = 0; i < cycles; ++i) {
    std::atomic<bool> ran{false};
    std::thread t([&ran] { ran.store(true); });
    if (late) {
      waitFor(ran);
      // Into the window between the thread's end in the library and its exit callback.
      const auto until = Clock::now() + std::chrono::microseconds(i % 50 * 2);
      while (Clock::now() < until) {
      }
    }
    t.detach();
    std::atomic<bool> hit{false};
    std::thread u([&hit] { hit = ownHandleClosed(); });
    u.join();
    if (!late) waitFor(ran);
    closed += hit ? 1 : 0;
  }
  return closed;
}

int raceExecutor(int cycles) {
  // Threads that end between the cycles, so that making and ending them is exercised too.
  common::Executor ex({.maxThreads = 4, .idleEnd = std::chrono::milliseconds(0)});
  int closed = 0;
  for (int i = 0; i < cycles; ++i) {
    std::atomic<bool> ran{false};
    if (!ex.submit([&ran] { ran.store(true); })) std::abort();
    if (i % 2 == 0) waitFor(ran);
    std::atomic<bool> hit{false};
    common::Thread u;
    if (!u.start("a probe thread", [&hit] { hit = ownHandleClosed(); })) std::abort();
    u.join();
    waitFor(ran);
    closed += hit ? 1 : 0;
  }
  return closed;
}

void race(int cycles) {
  for (const bool late : {true, false}) {
    const int closed = raceOld(cycles, late);
    std::printf(
        "race std::thread(fn).detach() %s: %d of %d cycles had a thread's handle closed "
        "by another thread\n",
        late ? "late" : "prompt", closed, cycles);
    std::fflush(stdout);
  }
  const int closed = raceExecutor(cycles);
  std::printf(
      "race common::Executor and common::Thread: %d of %d cycles had a thread's handle "
      "closed by another thread\n",
      closed, cycles);
}

// ---- cost ----

struct poolCall {
  HANDLE done;
};
void CALLBACK poolCallback(PTP_CALLBACK_INSTANCE, void* ctx) {
  SetEvent(static_cast<poolCall*>(ctx)->done);
}
void CALLBACK poolHang(PTP_CALLBACK_INSTANCE, void* ctx) {
  WaitForSingleObject(static_cast<HANDLE>(ctx), INFINITE);
}

void cost() {
  constexpr int kCalls = 2000, kThreads = 300;
  {
    common::Executor ex;
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    (void)ex.submit([done] { SetEvent(done); });
    WaitForSingleObject(done, INFINITE);
    const auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      (void)ex.submit([done] { SetEvent(done); });
      WaitForSingleObject(done, INFINITE);
    }
    std::printf("cost executor call, warm (submit to its end seen): %.0f us\n",
                microsSince(t0, kCalls));
    CloseHandle(done);
  }
  {
    PTP_POOL pool = CreateThreadpool(nullptr);
    SetThreadpoolThreadMaximum(pool, 64);
    TP_CALLBACK_ENVIRON env;
    InitializeThreadpoolEnvironment(&env);
    SetThreadpoolCallbackPool(&env, pool);
    poolCall c{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    TrySubmitThreadpoolCallback(poolCallback, &c, &env);
    WaitForSingleObject(c.done, INFINITE);
    const auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      TrySubmitThreadpoolCallback(poolCallback, &c, &env);
      WaitForSingleObject(c.done, INFINITE);
    }
    std::printf(
        "cost thread pool call, warm (TrySubmitThreadpoolCallback to its end seen): %.0f us\n",
        microsSince(t0, kCalls));
    CloseThreadpool(pool);
    CloseHandle(c.done);
  }
  {
    const auto t0 = Clock::now();
    for (int i = 0; i < kThreads; ++i) {
      common::Thread t;
      (void)t.start("a probe thread", [] {});
      t.join();
    }
    std::printf("cost system thread made and joined (common::Thread): %.0f us\n",
                microsSince(t0, kThreads));
  }
  {
    const auto t0 = Clock::now();
    for (int i = 0; i < kThreads; ++i) std::thread([] {}).join();
    std::printf("cost std::thread made and joined (winpthreads): %.0f us\n",
                microsSince(t0, kThreads));
  }
  {
    // A call that never returns: the executor's end beside it.
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto ex = std::make_unique<common::Executor>();
    (void)ex->submit([never] { WaitForSingleObject(never, INFINITE); });
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const auto t1 = Clock::now();
    (void)ex->submit([done] { SetEvent(done); });
    const bool other = WaitForSingleObject(done, 2000) == WAIT_OBJECT_0;
    std::printf("hang executor: another call beside a hung one %s after %.0f us\n",
                other ? "ran" : "did not run", microsSince(t1, 1));
    const auto t0 = Clock::now();
    ex.reset();
    std::printf("hang executor: its end beside a hung call took %.0f us\n", microsSince(t0, 1));
  }
  {
    // The thread pool with a maximum, a cleanup group and a callback that never returns.
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    PTP_POOL pool = CreateThreadpool(nullptr);
    SetThreadpoolThreadMaximum(pool, 1);
    PTP_CLEANUP_GROUP group = CreateThreadpoolCleanupGroup();
    TP_CALLBACK_ENVIRON env;
    InitializeThreadpoolEnvironment(&env);
    SetThreadpoolCallbackPool(&env, pool);
    SetThreadpoolCallbackCleanupGroup(&env, group, nullptr);
    TrySubmitThreadpoolCallback(poolHang, never, &env);
    poolCall c{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    TrySubmitThreadpoolCallback(poolCallback, &c, &env);
    const bool other = WaitForSingleObject(c.done, 2000) == WAIT_OBJECT_0;
    std::printf("hang thread pool (maximum 1): another call beside a hung one %s within 2 s\n",
                other ? "ran" : "did not run");
    std::atomic<bool> closed{false};
    common::Thread closer;
    (void)closer.start("the closer", [&] {
      CloseThreadpoolCleanupGroupMembers(group, TRUE, nullptr);
      closed = true;
    });
    Sleep(2000);
    std::printf("hang thread pool: CloseThreadpoolCleanupGroupMembers %s within 2 s\n",
                closed.load() ? "returned" : "did not return");
    // Let the hung call go, so that the closer can be joined.
    SetEvent(never);
    closer.join();
    CloseThreadpoolCleanupGroup(group);
    CloseThreadpool(pool);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring_view(argv[1]) == L"race") {
    race(argc >= 3 ? _wtoi(argv[2]) : 3000);
    return 0;
  }
  if (argc >= 2 && std::wstring_view(argv[1]) == L"cost") {
    cost();
    return 0;
  }
  std::fprintf(stderr, "usage: thread_probe race [cycles] | cost\n");
  return 2;
}
