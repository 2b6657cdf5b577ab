// Pipeline latency under Wine: files renamed one by one into a watched folder, the
// watcher (system facility, real timers) uploading them through one Uploader to the
// local upload peer. For each file: the time from its rename to the request's arrival
// at the peer, minus the watcher's debounce delay. Prints figures; asserts nothing.
// scripts/bench-upload.sh runs it beside the throughput bench.
//
//   pipeline_bench.exe --port P --records DIR --work DIR [--files 60] [--interval-ms 100]
//
// DIR of --records is the peer's --record-dir. Arrival is the peer's "received_at"
// (wall clock once the whole request was read); the rename time is the wall clock
// just before MoveFileExW. Wine and Linux read the same clock.
#include <windows.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/wall_clock.h"
#include "common/log.h"
#include "common/win.h"
#include "tests/support/peer_tag.h"
#include "upload/target.h"
#include "watcher/filewatcher.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kKey = "bench-latency";

std::string arg(int argc, wchar_t** argv, const wchar_t* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wstring(argv[i]) == name) return common::win::fromWide(argv[i + 1]);
  }
  return fallback;
}

void writeFile(const fs::path& p, size_t size, int seed) {
  std::string data(size, '\0');
  for (size_t j = 0; j < size; ++j) data[j] = static_cast<char>((j * 131 + seed) & 0xFF);
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
}

// Nearest-rank percentile of milliseconds.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(p * static_cast<double>(v.size()) + 0.999999);
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, double> calledAt;  // base name -> wall clock at the upload call
  int done = 0, failed = 0;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const int port = std::atoi(arg(argc, argv, L"--port", "0").c_str());
  const fs::path records = common::win::toWide(arg(argc, argv, L"--records", ""));
  const fs::path work = common::win::toWide(arg(argc, argv, L"--work", ""));
  const int files = std::atoi(arg(argc, argv, L"--files", "60").c_str());
  const int intervalMs = std::atoi(arg(argc, argv, L"--interval-ms", "100").c_str());
  if (port <= 0 || records.empty() || work.empty() || files <= 0 || intervalMs < 0) {
    std::fprintf(stderr,
                 "usage: pipeline_bench.exe --port P --records DIR --work DIR "
                 "[--files N] [--interval-ms MS]\n");
    return 2;
  }
  const fs::path watched = work / "watched", staging = work / "staging";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(watched);
  fs::create_directories(staging);
  fs::remove_all(records / peer::tagOf(kKey), ec);
  // The service logs to a file; so does the bench, so that its cost is counted.
  if (auto st = common::log::openFile(common::win::fromWide((work / "bench.log").wstring())); !st) {
    std::fprintf(stderr, "pipeline_bench: %s\n", st.error().text().c_str());
    return 1;
  }

  auto uploader = upload::newUploaderFor({L"localhost", static_cast<uint16_t>(port)});
  if (!uploader) {
    std::fprintf(stderr, "pipeline_bench: %s\n", uploader.error().text().c_str());
    return 1;
  }
  Calls calls;
  auto deps = watcher::systemDeps();
  deps.uploadFile = [&, u = *uploader](const std::string& path, const std::string& key) {
    const double at = bench::wallNow();
    common::Status st = u->upload(path, key);
    std::lock_guard lock(calls.mu);
    calls
        .calledAt[common::win::fromWide(fs::path(common::win::toWide(path)).filename().wstring())] =
        at;
    ++calls.done;
    if (!st) {
      if (calls.failed++ == 0)
        std::fprintf(stderr, "pipeline_bench: %s\n", st.error().text().c_str());
    }
    calls.cv.notify_all();
    return st;
  };
  auto fw =
      watcher::FileWatcher::New(kKey, {common::win::fromWide(watched.wstring())}, std::move(deps));
  if (!fw) {
    std::fprintf(stderr, "pipeline_bench: %s\n", fw.error().text().c_str());
    return 1;
  }
  std::thread loop([&] { (*fw)->Run(); });

  auto waitFor = [&](int n) {
    std::unique_lock lock(calls.mu);
    return calls.cv.wait_for(lock, std::chrono::seconds(60), [&] { return calls.done >= n; });
  };
  std::map<std::string, double> renamedAt;
  std::map<std::string, size_t> sizes;
  auto drop = [&](const std::string& name, size_t size, int seed) {
    const fs::path from = staging / name, to = watched / name;
    writeFile(from, size, seed);
    sizes[name] = size;
    renamedAt[name] = bench::wallNow();
    MoveFileExW(from.c_str(), to.c_str(), 0);
  };

  // The first upload opens the TLS connection; it is shown apart from the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  drop("warm.air", 1000, 0);
  const bool warm = waitFor(1);
  for (int i = 0; warm && i < files; ++i) {
    // Sizes from 1 KiB to about 250 KiB, as measurement files come.
    drop("f" + std::to_string(1000 + i) + ".air", 1024 + static_cast<size_t>((i * 37) % 62) * 4096,
         i);
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
  const bool all = warm && waitFor(files + 1);
  (*fw)->Stop();
  loop.join();
  if (!all) {
    std::fprintf(stderr, "pipeline_bench: only %d of %d uploads ended within 60 s\n", calls.done,
                 files + 1);
    return 1;
  }

  std::map<std::string, double> arrivedAt;
  for (const auto& e : fs::directory_iterator(records / peer::tagOf(kKey), ec)) {
    if (e.path().extension() != ".json") continue;
    std::ifstream in(e.path(), std::ios::binary);
    const Json r = Json::parse(in, nullptr, false);
    if (r.is_discarded() || !r.contains("received_at") || r["parts"].size() < 2) continue;
    arrivedAt.emplace(r["parts"][1].value("filename", ""), r["received_at"].get<double>());
  }

  const double debounce = std::chrono::duration<double>(watcher::kDebounceDelay).count();
  std::vector<double> total, inWatcher, inRequest;
  size_t minSize = SIZE_MAX, maxSize = 0;
  for (const auto& [name, renamed] : renamedAt) {
    if (name == "warm.air") continue;
    auto a = arrivedAt.find(name);
    if (a == arrivedAt.end()) {
      std::fprintf(stderr, "pipeline_bench: no record at the peer for %s\n", name.c_str());
      return 1;
    }
    const double called = calls.calledAt[name];
    total.push_back((a->second - renamed - debounce) * 1000);
    inWatcher.push_back((called - renamed - debounce) * 1000);
    inRequest.push_back((a->second - called) * 1000);
    minSize = std::min(minSize, sizes[name]);
    maxSize = std::max(maxSize, sizes[name]);
  }
  const double warmMs =
      (arrivedAt.count("warm.air") ? arrivedAt["warm.air"] - renamedAt["warm.air"] - debounce : 0) *
      1000;

  std::printf(
      "latency: %zu files of %zu..%zu bytes, one every %d ms, into a folder of at most "
      "%zu files, %d failed\n",
      total.size(), minSize, maxSize, intervalMs, renamedAt.size(), calls.failed);
  std::printf("  first upload (opens the connection): %.1f ms\n", warmMs);
  auto line = [](const char* what, const std::vector<double>& v) {
    std::printf("  %-44s p50 %6.1f ms  p95 %6.1f ms  max %6.1f ms\n", what, pct(v, 0.5),
                pct(v, 0.95), pct(v, 1.0));
  };
  line("rename -> request at the peer, minus debounce", total);
  line("  rename -> upload call, minus debounce", inWatcher);
  line("  upload call -> request at the peer", inRequest);
  std::printf("  target p95 <= 100 ms: %s\n", pct(total, 0.95) <= 100 ? "met" : "missed");
  return calls.failed == 0 ? 0 : 1;
}
