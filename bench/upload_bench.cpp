// Upload throughput under Wine against the local upload peer: every file in a
// folder, posted by N threads through one Uploader. Prints figures; asserts nothing.
// scripts/bench-upload.sh runs it beside the same files posted by curl.
//
//   upload_bench.exe --port P --dir DIR [--threads 3] [--curl-seconds S]
//
// With --curl-seconds (curl's wall time for the same files) it also prints curl's
// rate and the ratio ours / curl's.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/win.h"
#include "upload/target.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string arg(int argc, wchar_t** argv, const wchar_t* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wstring_view(argv[i]) == name) return common::win::fromWide(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const int port = std::atoi(arg(argc, argv, L"--port", "0").c_str());
  const std::string dir = arg(argc, argv, L"--dir", "");
  const int threads = std::atoi(arg(argc, argv, L"--threads", "3").c_str());
  const double curlSeconds = std::atof(arg(argc, argv, L"--curl-seconds", "0").c_str());
  if (port <= 0 || dir.empty() || threads <= 0) {
    std::fprintf(stderr,
                 "usage: upload_bench.exe --port P --dir DIR [--threads N] "
                 "[--curl-seconds S]\n");
    return 2;
  }

  std::vector<std::string> files;
  uint64_t bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(common::win::toWide(dir))) {
    if (!e.is_regular_file()) continue;
    files.push_back(common::win::fromWide(e.path().wstring()));
    bytes += e.file_size();
  }
  if (files.empty()) {
    std::fprintf(stderr, "upload_bench: no files in %s\n", dir.c_str());
    return 1;
  }

  auto uploader = upload::newUploaderFor({L"localhost", static_cast<uint16_t>(port)});
  if (!uploader) {
    std::fprintf(stderr, "upload_bench: %s\n", uploader.error().text().c_str());
    return 1;
  }

  // Warm, as the bare client is: the first upload opens a connection and loads the
  // root store, and one upload per thread opens the others.
  const std::string warm = files.front();
  std::atomic<int> failed{0};
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> warmers;
    for (int t = 0; t < (round == 0 ? 1 : threads); ++t) {
      warmers.emplace_back([&] {
        if (!(*uploader)->upload(warm, "bench-key")) ++failed;
      });
    }
    for (auto& w : warmers) w.join();
  }
  std::atomic<size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < files.size();) {
        if (auto st = (*uploader)->upload(files[i], "bench-key"); !st) {
          if (failed++ == 0) std::fprintf(stderr, "upload_bench: %s\n", st.error().text().c_str());
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("files: %zu, %.1f MiB, %d threads, %d failed\n", files.size(), mib, threads,
              failed.load());
  std::printf("ours (WinHTTP, one Uploader): %.2f s  %.1f files/s  %.2f MiB/s\n", seconds,
              files.size() / seconds, mib / seconds);
  if (curlSeconds > 0) {
    std::printf("curl (%d processes):          %.2f s  %.1f files/s  %.2f MiB/s\n", threads,
                curlSeconds, files.size() / curlSeconds, mib / curlSeconds);
    std::printf("ratio ours / curl: %.2f (target >= 0.80)\n", curlSeconds / seconds);
  }
  return failed.load() == 0 ? 0 : 1;
}
