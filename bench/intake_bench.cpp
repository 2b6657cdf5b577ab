// The intake of change records under Wine: how fast the product takes the records of
// files renamed into a watched folder, beside a bare reader of the same folder.
// bench/intake_bench.py renames the files in and runs both, round after round.
//
//   intake_bench.exe product|bare <folder> <records> <log file>
//
//   product  the product's own facility and event loop as shipped
//            (watcher::systemDeps(), its timers, its log in <log file>), watching
//            <folder>; an upload counts and succeeds at once, but none falls within the
//            window, which ends long before the 1.5 s debounce. What is counted is the
//            events the loop has taken from the facility and handled (into the
//            debounce stage): the intake up to the debounce.
//   bare     one thread on a completion port: ReadDirectoryChangesW on <folder> with a
//            64 KiB buffer and the facility's filter, the next read issued once the
//            records of the last one are counted. What is counted is the records.
//
// Both are watched the same way: the main thread looks at the count, giving up the
// processor between looks, and takes the wall clock when it first is non-zero and when
// it last grew, until it reaches <records> or has not grown for 0.5 s. Prints "ready"
// once the folder is watched, then "done <count> <first> <last>" (wall clock, seconds
// since 1970, the clock the Linux side reads), or "timeout <count>" when nothing came
// within 30 s.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/wall_clock.h"
#include "common/log.h"
#include "common/win.h"
#include "tests/support/watcher_peer.h"
#include "watcher/filewatcher.h"

namespace {

constexpr DWORD kBufferBytes = 64 * 1024;
// The facility's filter (fsnotify/win_watcher.h).
constexpr DWORD kFilter =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr double kLimitSeconds = 30;
// Well below the debounce, so that no upload falls within the window.
constexpr double kQuietSeconds = 0.5;

// Watches `count` until it reaches `want`, or stops moving for kQuietSeconds once it
// has begun (the platform gives a record now and then to nobody: wine.md); prints the
// result line with the time the count last grew.
template <class Count>
int measure(Count count, uint64_t want) {
  double first = 0, grew = 0;
  uint64_t seen = 0;
  const double end = bench::wallNow() + kLimitSeconds;
  for (;;) {
    const uint64_t n = count();
    const double now = bench::wallNow();
    if (n > 0 && first == 0) first = now;
    if (n != seen) {
      seen = n;
      grew = now;
    }
    if (n >= want || (n > 0 && now - grew > kQuietSeconds)) {
      std::printf("done %llu %.6f %.6f\n", static_cast<unsigned long long>(n), first, grew);
      return 0;
    }
    if (now > end) {
      std::printf("timeout %llu\n", static_cast<unsigned long long>(n));
      return 1;
    }
    SwitchToThread();
  }
}

int bare(const std::wstring& folder, uint64_t want) {
  HANDLE dir = CreateFileW(
      folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return 3;
  HANDLE port = CreateIoCompletionPort(dir, nullptr, 1, 1);
  if (port == nullptr) return 3;
  std::vector<DWORD> buf(kBufferBytes / sizeof(DWORD));  // DWORD-aligned, as the records need
  OVERLAPPED ov{};
  auto read = [&] {
    return ReadDirectoryChangesW(dir, buf.data(), kBufferBytes, FALSE, kFilter, nullptr, &ov,
                                 nullptr) != 0;
  };
  if (!read()) return 4;
  std::atomic<uint64_t> records{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* done = nullptr;
      const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &done, 1000);
      if (done == nullptr) continue;  // the time ran out: look at the stop flag
      if (ok && bytes != 0) {
        const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
        uint64_t n = 0;
        for (;;) {
          const auto* r = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(p);
          ++n;
          if (r->NextEntryOffset == 0) break;
          p += r->NextEntryOffset;
        }
        records.fetch_add(n);
      }
      if (!read()) return;
    }
  });
  std::printf("ready\n");
  std::fflush(stdout);
  const int rc = measure([&] { return records.load(); }, want);
  stop.store(true);
  reader.join();
  CancelIoEx(dir, &ov);
  CloseHandle(dir);
  CloseHandle(port);
  return rc;
}

bool logSays(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str().find(what) != std::string::npos;
}

int product(const std::string& folder, const std::string& logPath, uint64_t want) {
  if (auto st = common::log::openFile(logPath); !st) {
    std::fprintf(stderr, "intake_bench: %s\n", st.error().text().c_str());
    return 1;
  }
  std::atomic<uint64_t> uploads{0};
  auto deps = watcher::systemDeps();
  deps.uploadFile = [&uploads](const std::string&, const std::string&) -> common::Status {
    uploads.fetch_add(1);
    return {};
  };
  auto fw = watcher::FileWatcher::New("bench-intake", {folder}, std::move(deps));
  if (!fw) {
    std::fprintf(stderr, "intake_bench: %s\n", fw.error().text().c_str());
    return 1;
  }
  std::thread loop([&] { (*fw)->Run(); });
  const std::string watching = "watcher: watching ";
  for (int i = 0; i < 1000 && !logSays(logPath, watching); ++i) Sleep(10);
  int rc = 1;
  if (!logSays(logPath, watching)) {
    std::fprintf(stderr, "intake_bench: no \"%s\" line in 10 s\n", watching.c_str());
  } else {
    std::printf("ready\n");
    std::fflush(stdout);
    rc = measure([&] { return watcher::FileWatcherPeer::eventsHandled(**fw); }, want);
  }
  (*fw)->Stop();
  loop.join();
  if (uploads.load() != 0) std::fprintf(stderr, "intake_bench: an upload within the window\n");
  return rc;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: intake_bench.exe product|bare <folder> <records> <log>\n");
    return 2;
  }
  const std::wstring mode = argv[1];
  const uint64_t want = static_cast<uint64_t>(_wtoi64(argv[3]));
  if (mode == L"bare") return bare(argv[2], want);
  if (mode == L"product")
    return product(common::win::fromWide(argv[2]), common::win::fromWide(argv[4]), want);
  std::fprintf(stderr, "intake_bench: unknown mode\n");
  return 2;
}
