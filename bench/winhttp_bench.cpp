// The platform's ceiling for uploads under Wine: a bare WinHTTP client, synchronous,
// one session for all threads, the whole multipart body passed to WinHttpSendRequest.
// No watcher, no time limits, no redirects, no error texts: just the requests the
// product sends. Posts every file of a folder with N threads and prints one line per
// request (wall clock at its start and end) for bench/upload_compare.py.
//
//   winhttp_bench.exe --port P --dir DIR --key KEY [--threads 3] [--rate R]
//
// With --rate the files are offered R per second (file i at start + i/R, taken by
// the next free thread), else all at once.
//
// Each file is read as the product reads it: opened with every sharing mode, its size
// asked, and read whole by one ReadFile into the request body (readInto).
//
// Output: "first<TAB>ms" (the process's first request, alone: its connection, TLS
// handshake and first certificate check) and "later<TAB>ms" (the same request again,
// over that connection), then "start<TAB>wall" once, then
// "req<TAB>name<TAB>bytes<TAB>status<TAB>start<TAB>end" per file (wall-clock seconds
// since 1970; Linux reads the same clock). Before "start" every thread has sent one
// request, so that each has its connection.
#include <windows.h>
// after windows.h
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bare_winhttp.h"
#include "bench/wall_clock.h"
#include "common/handles_win.h"

namespace {

namespace fs = std::filesystem;
using bench::arg;
using bench::body;
using bench::Handle;
using bench::post;

std::string narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) s += c < 0x80 ? static_cast<char>(c) : '?';
  return s;
}

constexpr size_t kUnread = static_cast<size_t>(-1);

// The form with the file's bytes, read as the product reads them: the file opened for
// reading with every sharing mode and sequential access, its size asked, and the whole
// file read by one ReadFile straight into the body between the form's head and tail.
// The file's size, or kUnread.
size_t readInto(const fs::path& file, const std::string& boundary, const std::string& key,
                const std::string& name, std::string& payload) {
  common::win::UniqueHandle h(CreateFileW(
      file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  LARGE_INTEGER size{};
  if (!h.valid() || !GetFileSizeEx(h.get(), &size) || size.QuadPart >= (1LL << 30)) return kUnread;
  const auto n = static_cast<size_t>(size.QuadPart);
  const std::string head = body(boundary, key, name, "");
  const size_t tail = boundary.size() + 8;  // "\r\n--" boundary "--\r\n"
  payload.reserve(head.size() + n);
  payload.assign(head, 0, head.size() - tail);
  const size_t at = payload.size();
  payload.resize(at + n);
  DWORD got = 0;
  if (!ReadFile(h.get(), payload.data() + at, static_cast<DWORD>(n), &got, nullptr) || got != n) {
    return kUnread;
  }
  payload.append(head, head.size() - tail, tail);
  return n;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const int port = _wtoi(arg(argc, argv, L"--port", L"0").c_str());
  const std::wstring dir = arg(argc, argv, L"--dir", L"");
  const std::string key = narrow(arg(argc, argv, L"--key", L"bench-winhttp"));
  const int threads = _wtoi(arg(argc, argv, L"--threads", L"3").c_str());
  const double rate = _wtof(arg(argc, argv, L"--rate", L"0").c_str());
  if (port <= 0 || dir.empty() || threads <= 0) {
    std::fprintf(stderr, "usage: winhttp_bench.exe --port P --dir DIR --key KEY [--threads N]\n");
    return 2;
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());

  Handle session(WinHttpOpen(L"winhttp_bench/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  Handle connect(session.get() ? WinHttpConnect(session.get(), L"localhost",
                                                static_cast<INTERNET_PORT>(port), 0)
                               : nullptr);
  if (!connect.get()) {
    std::fprintf(stderr, "winhttp_bench: WinHttpOpen/Connect failed: %lu\n", GetLastError());
    return 1;
  }
  const std::wstring target = L"/webservices/ir/?id=" + std::wstring(key.begin(), key.end());
  const std::string boundary = "benchboundary0123456789abcdef";
  const std::wstring headers = L"Content-Type: multipart/form-data; boundary=" +
                               std::wstring(boundary.begin(), boundary.end());

  std::mutex outMu;
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  // One request first, as the product's first upload does: it opens a connection and
  // loads the root store, which the figures leave out (the product is measured warm).
  const std::string warmBytes(1000, 'w');
  for (const char* what : {"first", "later"}) {
    std::string warm = body(boundary, key, "warm.air", warmBytes);
    const double t0 = bench::wallNow();
    if (post(connect.get(), target, headers, warm) != 200) {
      std::fprintf(stderr, "winhttp_bench: the %s request failed\n", what);
      return 1;
    }
    std::printf("%s\t%.1f\n", what, (bench::wallNow() - t0) * 1000);
  }
  {
    std::vector<std::thread> warmers;
    for (int t = 0; t < threads; ++t) {
      warmers.emplace_back([&] {
        std::string warm = body(boundary, key, "warm.air", warmBytes);
        if (post(connect.get(), target, headers, warm) != 200) ++failed;
      });
    }
    for (auto& w : warmers) w.join();
  }
  const double begin = bench::wallNow();
  std::printf("start\t%.6f\n", begin);
  std::fflush(stdout);  // read as it comes
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < files.size();) {
        if (rate > 0) {
          const double due = begin + static_cast<double>(i) / rate;
          for (double now; (now = bench::wallNow()) < due;) {
            Sleep(static_cast<DWORD>((due - now) * 1000));
          }
        }
        const double start = bench::wallNow();
        const std::string name = narrow(files[i].filename().wstring());
        std::string payload;
        const size_t size = readInto(files[i], boundary, key, name, payload);
        const DWORD status = size == kUnread ? 0 : post(connect.get(), target, headers, payload);
        const double end = bench::wallNow();
        if (status != 200) ++failed;
        std::lock_guard lock(outMu);
        std::printf("req\t%s\t%zu\t%lu\t%.6f\t%.6f\n", name.c_str(), size == kUnread ? 0 : size,
                    status, start, end);
      }
    });
  }
  for (auto& w : workers) w.join();
  std::fflush(stdout);
  return failed.load() == 0 ? 0 : 1;
}
