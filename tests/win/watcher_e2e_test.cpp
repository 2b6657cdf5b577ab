// The whole watcher on real folders under Wine: the system's notification facility,
// path resolution, file status and real timers; only the upload request is a
// recording fake.
#include <windows.h>
// needs windows.h first
#include <tlhelp32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/handles_win.h"
#include "tests/support/manual_timers.h"
#include "tests/support/process.h"
#include "tests/support/test_util.h"
#include "tests/support/watcher_fakes.h"
#include "tests/support/watcher_peer.h"
#include "watcher/filewatcher.h"

namespace {

using namespace std::chrono_literals;
using fakes::eventually;
namespace fs = std::filesystem;

struct Sent {
  std::string path, key;
  std::chrono::steady_clock::time_point at;
};

int threadCount() {
  common::win::UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  int n = 0;
  for (BOOL ok = Thread32First(snap.get(), &te); ok; ok = Thread32Next(snap.get(), &te)) {
    if (te.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  }
  return n;
}

struct WatcherE2E : ::testing::Test {
  fakes::LogLines log;
  testutil::TempDir dir;
  fs::path in = dir.fsPath() / "in";
  fs::path staging = dir.fsPath() / "staging";
  std::mutex mu;
  std::vector<Sent> sent;
  fakes::Gate* gate = nullptr;
  testutil::ManualTimerService manualTimers;  // outlives the watcher of a test that uses it
  std::unique_ptr<watcher::FileWatcher> fw;
  std::thread loop;

  void SetUp() override {
    fs::create_directory(in);
    fs::create_directory(staging);
  }
  void TearDown() override { stop(); }

  // With `timers`, time moves only when the test advances it.
  void start(std::vector<std::string> folders, testutil::ManualTimerService* timers = nullptr) {
    auto deps = watcher::systemDeps();
    deps.timers = timers;
    deps.uploadFile = [this](const std::string& p, const std::string& key) -> common::Status {
      if (gate) gate->pass();
      std::lock_guard lock(mu);
      sent.push_back({p, key, std::chrono::steady_clock::now()});
      return {};
    };
    auto r = watcher::FileWatcher::New("key", folders, std::move(deps));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    fw = std::move(*r);
    // The loop runs from New on, its ticker armed before New returns; Run waits for its
    // end, as the service does.
    loop = std::thread([this] { fw->Run(); });
    // The ticker, before the test moves the clock on.
    if (timers != nullptr) {
      ASSERT_TRUE(eventually([&] { return timers->pendingCount() >= 1; }));
    }
  }
  void stop() {
    if (fw) fw->Stop();
    if (loop.joinable()) loop.join();
    fw.reset();
  }
  size_t sentCount() {
    std::lock_guard lock(mu);
    return sent.size();
  }
  std::vector<Sent> sentCopy() {
    std::lock_guard lock(mu);
    return sent;
  }
  // Writes a complete file in the staging folder and moves it into `to`.
  std::chrono::steady_clock::time_point drop(const fs::path& to, size_t size = 100) {
    const fs::path tmp = staging / to.filename();
    testutil::writeAll(tmp, std::string(size, 'x'));
    const auto at = std::chrono::steady_clock::now();
    fs::rename(tmp, to);
    return at;
  }
  std::string p(const fs::path& f) { return testutil::utf8(f); }
  // A file dropped into the folder made anew at `sub` is sent, after the debounce on
  // `timers`; one dropped into the `old` folder that was there is not.
  void onlyTheNewFolderReports(const fs::path& old, const fs::path& sub,
                               testutil::ManualTimerService& timers) {
    const uint64_t handled = watcher::FileWatcherPeer::eventsHandled(*fw);
    drop(old / "old.air");
    drop(sub / "new.air");
    ASSERT_TRUE(
        eventually([&] { return watcher::FileWatcherPeer::eventsHandled(*fw) > handled; }, 5s))
        << "no event from the folder made anew";
    std::this_thread::sleep_for(300ms);  // an event of the old folder would be in by now
    timers.advance(1500ms);
    ASSERT_TRUE(eventually([&] { return sentCount() >= 1; }, 5s));
    std::this_thread::sleep_for(300ms);
    auto s = sentCopy();
    ASSERT_EQ(s.size(), 1u) << "the old folder still reports";
    EXPECT_EQ(s[0].path, p(sub / "new.air"));
  }
  // The API key (the harness's "key", or one a change set) is in no line.
  void expectNoKeyInLog(const std::string& key = "key") {
    for (const std::string& l : log.all()) EXPECT_EQ(l.find(key), std::string::npos) << l;
  }
};

TEST_F(WatcherE2E, RenamedInFileIsUploadedOnceAfterTheDebounce) {
  start({p(in)});
  EXPECT_EQ(log.count("watcher: watching " + p(in)), 1u);
  const auto at = drop(in / "X.air");
  ASSERT_TRUE(eventually([&] { return sentCount() == 1; }, 5s));
  std::this_thread::sleep_for(2s);  // nothing more comes for the same file
  auto s = sentCopy();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].path, p(in / "X.air"));
  const double delay = std::chrono::duration<double>(s[0].at - at).count();
  EXPECT_GT(delay, 1.2);
  EXPECT_LT(delay, 1.8);
  EXPECT_EQ(log.count("watcher: uploading " + p(in / "X.air") + " (100 bytes)"), 1u);
  EXPECT_EQ(log.count("watcher: upload successful: X.air"), 1u);
}

// A file written in several steps (as a copy in progress) is sent once, 1.5 s
// after its last write.
TEST_F(WatcherE2E, BurstOfWritesGivesOneUploadAfterTheLast) {
  start({p(in)});
  const std::wstring path = (in / "burst.sik").wstring();
  common::win::UniqueHandle h(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(h.valid());
  std::chrono::steady_clock::time_point last;
  for (int i = 0; i < 6; ++i) {
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h.get(), "0123456789", 10, &n, nullptr));
    last = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(300ms);
  }
  h.reset();
  ASSERT_TRUE(eventually([&] { return sentCount() == 1; }, 5s));
  std::this_thread::sleep_for(2s);
  auto s = sentCopy();
  ASSERT_EQ(s.size(), 1u);
  const double delay = std::chrono::duration<double>(s[0].at - last).count();
  EXPECT_GT(delay, 1.2);
  EXPECT_LT(delay, 1.8);
  EXPECT_EQ(log.count("watcher: uploading " + p(in / "burst.sik") + " (60 bytes)"), 1u);
}

TEST_F(WatcherE2E, QualificationOnRealFiles) {
  start({p(in)});
  drop(in / "Y.AMA");
  drop(in / "x.txt");
  drop(in / "x.ama.part");
  fs::create_directory(in / "x.ama");
  drop(in / "big.sik", 1'048'577);
  drop(in / "exact.sik", 1'048'576);
  ASSERT_TRUE(eventually([&] { return sentCount() == 2; }, 5s));
  ASSERT_TRUE(eventually([&] {
    return log.count("watcher: skipping " + p(in / "big.sik") +
                     " (size 1048577 bytes exceeds 1 MiB limit)") == 1;
  }));
  std::this_thread::sleep_for(500ms);
  for (const auto& l : log.all()) {
    EXPECT_EQ(l.find("x.txt"), std::string::npos) << l;
    EXPECT_EQ(l.find("x.ama"), std::string::npos) << l;
  }

  // The same unchanged file arriving again: moved out and back in.
  const auto before = sentCount();
  fs::rename(in / "Y.AMA", staging / "Y.AMA");
  fs::rename(staging / "Y.AMA", in / "Y.AMA");
  ASSERT_TRUE(eventually(
      [&] { return log.count("watcher: skipping Y.AMA (duplicate, already uploaded)") == 1; }, 5s));
  EXPECT_EQ(sentCount(), before);

  // Deleted before a worker reaches it: the status line.
  drop(in / "gone.air");
  fs::remove(in / "gone.air");
  ASSERT_TRUE(eventually(
      [&] { return log.countPrefix("watcher: stat " + p(in / "gone.air") + ": ") == 1; }, 5s));
}

TEST_F(WatcherE2E, UpdateConfigAddsAndRemovesFolders) {
  const fs::path second = dir.fsPath() / "second";
  fs::create_directory(second);
  start({p(in), p(dir.fsPath() / "missing")});
  EXPECT_EQ(log.countPrefix("watcher: add " + p(dir.fsPath() / "missing") + ": "), 1u);

  fw->UpdateConfig("key-2", {p(second)});
  EXPECT_EQ(log.count("watcher: stopped watching " + p(in)), 1u);
  EXPECT_EQ(log.count("watcher: watching " + p(second)), 1u);

  drop(in / "old.air");
  drop(second / "new.air");
  ASSERT_TRUE(eventually([&] { return sentCount() == 1; }, 5s));
  std::this_thread::sleep_for(1700ms);
  auto s = sentCopy();
  ASSERT_EQ(s.size(), 1u) << "the removed folder still reports";
  EXPECT_EQ(s[0].path, p(second / "new.air"));
  EXPECT_EQ(s[0].key, "key-2");
}

TEST_F(WatcherE2E, FullUploadQueueDropsAndStopDrainsWithNothingLeftBehind) {
  fakes::Gate g;
  gate = &g;
  start({p(in)});
  constexpr int kFiles = 80;
  for (int i = 0; i < kFiles; ++i) drop(in / ("f" + std::to_string(i) + ".air"), 10);
  ASSERT_TRUE(g.waitForWaiting(3));
  // 3 held by the workers, 64 queued, the rest dropped with a line each.
  ASSERT_TRUE(eventually(
      [&] {
        return log.countPrefix("watcher: upload queue full, dropping ") +
                   log.countPrefix("watcher: debounce expiry channel full, dropping ") ==
               kFiles - 67;
      },
      10s));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    fw->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stopped.load());
  g.open();
  stopper.join();
  EXPECT_EQ(sentCount(), 67u) << "Stop returned before the queued paths were handled";
}

// Under Wine the system says nothing when a watched folder is deleted; the tick
// notices, and watches the folder again once it has been made anew.
TEST_F(WatcherE2E, DeletedFolderIsWatchedAgainAfterItIsMadeAnew) {
  testutil::ManualTimerService& timers = manualTimers;
  const fs::path sub = dir.fsPath() / "sub";
  fs::create_directory(sub);
  start({p(sub)}, &timers);
  ASSERT_EQ(log.count("watcher: watching " + p(sub)), 1u);
  const std::string ended =
      "watcher: watch on " + p(sub) + " ended (folder deleted or no longer accessible)";
  // Deleted from a Windows program, a folder lasts under Wine until our watch's
  // handle is closed; gone from its path is what the operator sees either way.
  fs::rename(sub, dir.fsPath() / "sub-old");
  fs::remove_all(dir.fsPath() / "sub-old");
  timers.advance(300s);
  ASSERT_TRUE(eventually([&] { return log.count(ended) == 1; }, 5s));
  timers.advance(300s);  // still missing: no further line

  fs::create_directory(sub);
  timers.advance(300s);
  ASSERT_TRUE(eventually([&] { return log.count("watcher: watching " + p(sub)) == 2; }, 5s));
  EXPECT_EQ(log.count(ended), 1u);
  EXPECT_EQ(log.countPrefix("watcher: add "), 0u);

  const uint64_t handled = watcher::FileWatcherPeer::eventsHandled(*fw);
  drop(sub / "back.air");
  ASSERT_TRUE(
      eventually([&] { return watcher::FileWatcherPeer::eventsHandled(*fw) > handled; }, 5s))
      << "no event from the folder made anew";
  timers.advance(1500ms);
  ASSERT_TRUE(eventually([&] { return sentCount() == 1; }, 5s));
  EXPECT_EQ(sentCopy()[0].path, p(sub / "back.air"));
}

// A watched folder renamed away and made anew at its path: the tick finds another
// folder there and watches it; the old one, under its new name, reports no more.
TEST_F(WatcherE2E, FolderReplacedAtItsPathIsWatchedAgainAtTheTick) {
  testutil::ManualTimerService& timers = manualTimers;
  const fs::path sub = dir.fsPath() / "sub";
  const fs::path old = dir.fsPath() / "sub.old";
  fs::create_directory(sub);
  start({p(sub)}, &timers);
  ASSERT_EQ(log.count("watcher: watching " + p(sub)), 1u);
  fs::rename(sub, old);
  fs::create_directory(sub);
  timers.advance(300s);
  ASSERT_TRUE(eventually([&] { return log.count("watcher: watching " + p(sub)) == 2; }, 5s));
  EXPECT_EQ(
      log.count("watcher: watch on " + p(sub) + " ended (folder deleted or no longer accessible)"),
      1u);
  EXPECT_EQ(log.countPrefix("watcher: add "), 0u);

  onlyTheNewFolderReports(old, sub, timers);
}

// A watched folder renamed away and made anew at its path is watched within 10 s,
// without a tick: a file written into the new folder is sent, and the old one, under
// its new name, reports no more.
TEST_F(WatcherE2E, FolderRenamedAwayAndMadeAnewIsWatchedWithinSeconds) {
  const fs::path sub = dir.fsPath() / "sub";
  const fs::path old = dir.fsPath() / "sub.old";
  fs::create_directory(sub);
  start({p(sub)});
  ASSERT_EQ(log.count("watcher: watching " + p(sub)), 1u);
  fs::rename(sub, old);
  fs::create_directory(sub);
  const auto madeAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return log.count("watcher: watching " + p(sub)) == 2; }, 10s))
      << "the folder made anew was not watched within 10 s";
  EXPECT_LT(std::chrono::steady_clock::now() - madeAt, 10s);
  EXPECT_EQ(
      log.count("watcher: watch on " + p(sub) + " ended (folder deleted or no longer accessible)"),
      1u);
  drop(old / "old.air");
  drop(sub / "new.air");
  ASSERT_TRUE(eventually([&] { return sentCount() >= 1; }, 5s))
      << "nothing sent from the new folder";
  std::this_thread::sleep_for(500ms);
  auto s = sentCopy();
  ASSERT_EQ(s.size(), 1u) << "the old folder still reports";
  EXPECT_EQ(s[0].path, p(sub / "new.air"));
  EXPECT_EQ(log.countPrefix("watcher: stat "), 0u) << "a file of the old folder under the new path";
  expectNoKeyInLog();
}

// With its parent watched, a folder replaced at its path is watched again at once,
// while the watcher's clock stands still (so no look can have found it): renamed away
// and made anew, renamed away and replaced by a file and then a folder, deleted and
// made again. Files written into it are then sent; the old ones report no more.
TEST_F(WatcherE2E, ReplacedFolderIsWatchedAgainAtOnceThroughItsParent) {
  testutil::ManualTimerService& timers = manualTimers;
  const fs::path sub = dir.fsPath() / "sub";
  fs::create_directory(sub);
  start({p(sub)}, &timers);
  ASSERT_EQ(log.count("watcher: watching " + p(sub)), 1u);
  const std::string ended =
      "watcher: watch on " + p(sub) + " ended (folder deleted or no longer accessible)";
  const struct {
    const char* what;
    std::function<void()> away, back;
  } steps[] = {
      {"renamed away, made anew", [&] { fs::rename(sub, dir.fsPath() / "sub.1"); },
       [&] { fs::create_directory(sub); }},
      {"renamed away, a file, then a folder", [&] { fs::rename(sub, dir.fsPath() / "sub.2"); },
       [&] {
         testutil::writeAll(sub, "not a folder");
         std::this_thread::sleep_for(300ms);
         fs::remove(sub);
         fs::create_directory(sub);
       }},
      // Deleted from a Windows program, a folder lasts under Wine until our watch's
      // handle is closed; gone from its path is what the operator sees either way.
      {"deleted, made again",
       [&] {
         fs::rename(sub, dir.fsPath() / "sub-old");
         fs::remove_all(dir.fsPath() / "sub-old");
       },
       [&] { fs::create_directory(sub); }},
  };
  size_t n = 1;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    st.away();
    ASSERT_TRUE(eventually([&] { return log.count(ended) == n; }, 3s)) << "the old watch lasts";
    st.back();
    const auto madeAt = std::chrono::steady_clock::now();
    ++n;
    ASSERT_TRUE(eventually([&] { return log.count("watcher: watching " + p(sub)) == n; }, 3s))
        << "not watched again within 3 s";
    EXPECT_LT(std::chrono::steady_clock::now() - madeAt, 3s);
  }
  EXPECT_EQ(log.countPrefix("watcher: add "), 0u);
  EXPECT_EQ(log.countPrefix("watcher: watching "), n) << "a line about the parent";

  onlyTheNewFolderReports(dir.fsPath() / "sub.1", sub, timers);
  expectNoKeyInLog();
}

// A folder made after the start (instrument software that creates it after boot) is
// watched within 10 s, with one line for the failed add at the start and none for
// the looks that still missed it.
TEST_F(WatcherE2E, FolderMadeAfterTheStartIsWatchedWithinSeconds) {
  const fs::path later = dir.fsPath() / "later";
  start({p(later)});
  ASSERT_EQ(log.countPrefix("watcher: add " + p(later) + ": "), 1u);
  std::this_thread::sleep_for(6s);  // a look or two that still miss it
  fs::create_directory(later);
  ASSERT_TRUE(eventually([&] { return log.count("watcher: watching " + p(later)) == 1; }, 10s))
      << "the folder made after the start was not watched within 10 s";
  drop(later / "first.air");
  ASSERT_TRUE(eventually([&] { return sentCount() == 1; }, 5s));
  EXPECT_EQ(sentCopy()[0].path, p(later / "first.air"));
  EXPECT_EQ(log.countPrefix("watcher: add "), 1u) << "a repeated failure line";
  expectNoKeyInLog();
}

// A configured path that names a file keeps its watch across a tick: no line, and
// its changes still come.
TEST_F(WatcherE2E, ConfiguredFileKeepsItsWatchAcrossATick) {
  testutil::ManualTimerService& timers = manualTimers;
  const fs::path single = in / "single.ama";
  testutil::writeAll(single, "first");
  start({p(single)}, &timers);
  ASSERT_EQ(log.count("watcher: watching " + p(single)), 1u);
  timers.advance(300s);
  std::this_thread::sleep_for(500ms);  // the checks answer on threads of their own
  EXPECT_EQ(log.countPrefix("watcher: watch on "), 0u) << "the tick ended the file's watch";
  EXPECT_EQ(log.count("watcher: watching " + p(single)), 1u);

  const uint64_t handled = watcher::FileWatcherPeer::eventsHandled(*fw);
  {
    std::ofstream more(single, std::ios::app);
    more << " and more";
  }
  ASSERT_TRUE(
      eventually([&] { return watcher::FileWatcherPeer::eventsHandled(*fw) > handled; }, 5s))
      << "no event from the configured file after the tick";
  timers.advance(1500ms);
  ASSERT_TRUE(eventually([&] { return sentCount() == 1; }, 5s));
  EXPECT_EQ(sentCopy()[0].path, p(single));
  expectNoKeyInLog();
}

// A folder string that names a device is refused once, and a device path keeps its
// prefix in its line.
TEST_F(WatcherE2E, DevicesAreRefusedAsNotAFolder) {
  testutil::ManualTimerService& timers = manualTimers;
  start({"CON", "\\\\.\\COM1", "nul.air"}, &timers);
  EXPECT_EQ(log.countPrefix("watcher: add \\\\.\\COM1: not a folder"), 1u);
  EXPECT_EQ(log.countPrefix("watcher: add "), 3u);
  for (const std::string& l : log.all()) {
    if (l.starts_with("watcher: add ")) {
      EXPECT_THAT(l, ::testing::EndsWith(": not a folder"));
    }
  }
  EXPECT_EQ(log.countPrefix("watcher: watching "), 0u);
  timers.advance(300s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.countPrefix("watcher: add "), 3u) << "the refusal was written again";
}

// Going from 2,000 watched folders back to two: the 2,000 are let go within 2 s, the
// folder that stays and the one that comes are watched when the change returns, and
// their files are sent.
TEST_F(WatcherE2E, ThousandsOfFoldersGoWithinTwoSeconds) {
  std::vector<std::string> many;
  for (int i = 0; i < 2000; ++i) {
    const fs::path f = dir.fsPath() / "many" / ("f" + std::to_string(i));
    fs::create_directories(f);
    many.push_back(p(f));
  }
  many.push_back(p(in));
  const fs::path added = dir.fsPath() / "added";
  fs::create_directory(added);
  start(many);
  ASSERT_TRUE(eventually([&] { return log.countPrefix("watcher: watching ") == 2001; }, 60s));

  const auto began = std::chrono::steady_clock::now();
  fw->UpdateConfig("key-2", {p(in), p(added)});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 2s) << "letting 2,000 folders go took "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  EXPECT_EQ(log.countPrefix("watcher: stopped watching "), 2000u);
  EXPECT_EQ(log.count("watcher: watching " + p(added)), 1u);
  drop(in / "kept.air");
  drop(added / "added.air");
  ASSERT_TRUE(eventually([&] { return sentCount() == 2; }, 5s));
  expectNoKeyInLog();
}

// One folder configured in two letter cases: dropping either spelling leaves it
// watched.
TEST_F(WatcherE2E, FolderConfiguredInTwoCasesStaysWatchedWhileOneSpellingRemains) {
  const std::string lower = p(in);
  std::string upperCase = lower;
  for (char& c : upperCase) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string spellings[] = {lower, upperCase};
  for (int keep = 0; keep < 2; ++keep) {
    SCOPED_TRACE(spellings[keep]);
    start({lower, upperCase});
    fw->UpdateConfig("key", {spellings[keep]});
    EXPECT_EQ(log.count("watcher: stopped watching " + spellings[1 - keep]), 1u);
    const std::string name = "k" + std::to_string(keep) + ".air";
    drop(in / name);
    ASSERT_TRUE(eventually([&] { return sentCount() == size_t(keep + 1); }, 5s))
        << "the folder is no longer watched";
    stop();
    log.clear();
  }
}

// Wine creates threads and handles of its own lazily, so single counts wobble by a
// few; a leak shows as growth with every cycle.
TEST_F(WatcherE2E, RepeatedRunsLeaveNoThreadsOrHandlesBehind) {
  size_t handlesAfterFirst = 0;
  int threadsAfterFirst = 0;
  constexpr int kCycles = 8;
  for (int c = 0; c < kCycles; ++c) {
    start({p(in)});
    drop(in / ("f" + std::to_string(c) + ".air"));
    ASSERT_TRUE(eventually([&] { return sentCount() == size_t(c + 1); }, 5s));
    stop();
    if (c == 0) {
      handlesAfterFirst = testutil::openHandleCount();
      threadsAfterFirst = threadCount();
    }
  }
  EXPECT_LE(testutil::openHandleCount(), handlesAfterFirst + 6);
  EXPECT_LE(threadCount(), threadsAfterFirst + 1);
}

}  // namespace
