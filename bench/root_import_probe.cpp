// The first open of the machine's Root certificate store beside threads that are being
// made, measured under the platform it runs on (common/quirks.h,
// rootImportClosesTwice: under Wine 8 that open imports the host's root certificates
// and closes the file it read twice, the second time by a number that another thread
// may have just been given for a pipe of a thread it makes).
//
//   root_import_probe.exe [processes]   runs that many processes of each kind, one
//                                       after the other, and counts those that lost
//                                       a thread
//
// Each process runs eight threads that make short threads as fast as they can, and
// opens the Root store once: "beside" while they run (as the service did when its
// uploader loaded the certificates on a thread of its own), "before" ahead of them,
// on the one thread the process has then (as the service does now). A process lost a
// thread when a new thread ended without running its function, or a thread that made
// threads vanished (Wine ends a thread whose pipe to the server was closed under it:
// "wine client error: ... Bad file descriptor"), or the process ended otherwise than
// with its own status. Processes run one at a time: the import takes a lock that
// makes a second process at the same moment skip its own.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/thread.h"
#include "upload/uploader.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMakers = 8;
constexpr int kLost = 3;  // a child's status when it lost a thread

struct Maker {
  std::atomic<bool> ended{false};  // left its loop on its own
  std::atomic<bool> lost{false};   // a thread it made ended without running
  std::atomic<int> made{0};
};

DWORD WINAPI shortThread(void* arg) {
  static_cast<std::atomic<bool>*>(arg)->store(true);
  return 0;
}

void makeThreads(Maker& m, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    std::atomic<bool> ran{false};
    HANDLE h = CreateThread(nullptr, 0, shortThread, &ran, 0, nullptr);
    if (h == nullptr) continue;
    if (WaitForSingleObject(h, 5000) != WAIT_OBJECT_0 || !ran.load()) m.lost = true;
    CloseHandle(h);
    ++m.made;
  }
  m.ended = true;
}

// One process: the import beside the makers, or before them. Its status tells.
int child(bool beside) {
  std::chrono::milliseconds importTook{0};
  if (!beside) {
    const auto t0 = Clock::now();
    if (!upload::importRootCertificates()) return 2;
    importTook = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  }
  std::atomic<bool> stop{false};
  std::vector<Maker> makers(kMakers);
  std::vector<common::Thread> threads(kMakers);
  for (int i = 0; i < kMakers; ++i) {
    if (!threads[i].start("a maker", [&m = makers[i], &stop] { makeThreads(m, stop); })) return 2;
  }
  for (Maker& m : makers) {
    while (m.made.load() < 3 && !m.ended.load()) Sleep(1);
  }
  if (beside) {
    if (!upload::importRootCertificates()) return 2;
  } else {
    Sleep(static_cast<DWORD>(importTook.count()) + 1);  // as long beside the makers
  }
  stop = true;
  for (common::Thread& t : threads) t.join();
  for (const Maker& m : makers) {
    if (!m.ended.load() || m.lost.load()) return kLost;
  }
  return 0;
}

// Runs `n` children of one kind; the number that lost a thread.
int runChildren(const wchar_t* kind, int n) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  int lost = 0;
  for (int i = 0; i < n; ++i) {
    std::wstring cmd = std::wstring(L"\"") + self + L"\" " + kind;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
      std::fprintf(stderr, "CreateProcessW failed: %lu\n", GetLastError());
      std::exit(2);
    }
    CloseHandle(pi.hThread);
    DWORD status = 0;
    if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
      TerminateProcess(pi.hProcess, 9);
      status = kLost;
    } else {
      GetExitCodeProcess(pi.hProcess, &status);
    }
    CloseHandle(pi.hProcess);
    if (status == 2) {
      std::fprintf(stderr, "a child could not open the Root store or start a thread\n");
      std::exit(2);
    }
    if (status != 0) ++lost;
  }
  return lost;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring_view(argv[1]) == L"beside") return child(true);
  if (argc >= 2 && std::wstring_view(argv[1]) == L"before") return child(false);
  const int n = argc >= 2 ? _wtoi(argv[1]) : 100;
  if (n <= 0) {
    std::fprintf(stderr, "usage: root_import_probe [processes]\n");
    return 2;
  }
  for (const wchar_t* kind : {L"beside", L"before"}) {
    const int lost = runChildren(kind, n);
    std::printf("root store opened %ls threads being made: %d of %d processes lost a thread\n",
                std::wstring_view(kind) == L"beside" ? L"beside" : L"before", lost, n);
    std::fflush(stdout);
  }
  return 0;
}
