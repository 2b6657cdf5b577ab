#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include "common/path.h"
#include "common/sha256.h"
#include "common/thread.h"
#include "tests/support/bounded.h"
#include "tests/support/watcher_fakes.h"
#include "tests/support/watcher_peer.h"
#include "watcher/extension.h"
#include "watcher/filewatcher.h"

namespace {

using namespace std::chrono_literals;
using fakes::eventually;
using fsnotify::Create;
using fsnotify::Remove;
using fsnotify::Rename;
using fsnotify::Write;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// ---- extension and identity rules ----

TEST(Paths, ExtensionAndItsLowerCasing) {
  struct Row {
    std::string path;
    std::string ext;
    bool allowed;
  };
  const Row rows[] = {
      {"C:\\in\\Photo.AMA", ".AMA", true},
      {"C:\\in\\a.air", ".air", true},
      {"C:\\in\\a.Sik", ".Sik", true},
      {"C:\\in\\x.ama.part", ".part", false},
      {"C:\\in\\data.ama.tmp", ".tmp", false},
      {"C:\\in\\notes.txt", ".txt", false},
      {"C:\\dir.ama\\file", "", false},
      {"C:/dir.ama/file", "", false},
      {"C:\\in\\.ama", ".ama", true},
      {"C:\\in\\x.", ".", false},
      {"C:\\in\\x.amaa", ".amaa", false},
      {"C:\\in\\x.aMa", ".aMa", true},
      {"C:\\in\\x.SIK", ".SIK", true},
      {"C:\\in\\x.a@r", ".a@r", false},
      {"C:\\in\\x.ai\x12", ".ai\x12", false},
      {"C:\\dir.x\\xama", "", false},
      {"a.a", ".a", false},
      // Kelvin sign and capital I with dot above lower-case to ASCII letters.
      {"C:\\in\\x.si\xE2\x84\xAA", ".si\xE2\x84\xAA", true},
      {"C:\\in\\x.a\xC4\xB0r", ".a\xC4\xB0r", true},
      // Long s is already lower case and stays itself.
      {"C:\\in\\x.\xC5\xBFik", ".\xC5\xBFik", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(watcher::extensionOf(r.path), r.ext) << r.path;
    EXPECT_EQ(watcher::isAllowedExtension(watcher::extensionOf(r.path)), r.allowed) << r.path;
    EXPECT_EQ(watcher::hasAllowedExtension(r.path), r.allowed) << r.path;
  }
}

TEST(IdentityKey, HashesPathSizeAndNanoseconds) {
  // sha256 of the text C:\in\a.air|5|1700000000000000000
  EXPECT_EQ(*watcher::identityKey({"C:\\in\\a.air", 5, 1'700'000'000'000'000'000}),
            "c43c6cb08bab499e52c481926ab7ca4a6daf47a9249939f9eb83d24b24dd9bfe");
  EXPECT_EQ(*common::sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*common::sha256Hex(std::string(1000, 'a')),
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
  // Lengths around the padding boundaries.
  const std::pair<size_t, std::string> rows[] = {
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
  };
  for (const auto& [n, digest] : rows)
    EXPECT_EQ(*common::sha256Hex(std::string(n, 'a')), digest) << n;
  // The same file reached through two spellings of its folder is two states.
  EXPECT_NE(*watcher::identityKey({"C:\\in\\a.air", 5, 0}),
            *watcher::identityKey({"C:\\IN\\a.air", 5, 0}));
}

// The processor time the whole test process has used so far, in seconds.
double processCpuSeconds() {
#ifdef _WIN32
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
  auto secs = [](const FILETIME& t) {
    return ((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
  };
  return secs(kernel) + secs(user);
#else
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
#endif
}

// ---- harness ----

struct WatcherTest : ::testing::Test {
  fakes::LogLines log;
  // On the heap, so that a test that finds the code under test stuck can leave the
  // world to its stuck threads for good (abandon) and fail at once.
  struct Parts {
    fakes::World world;
    fakes::Gate held;  // holds uploads in the tests that set `gate`
  };
  std::unique_ptr<Parts> parts = std::make_unique<Parts>();
  fakes::World& world = parts->world;
  fakes::Gate& held = parts->held;
  std::unique_ptr<watcher::FileWatcher> fw;
  common::Thread loop;  // the event loop; a stuck one keeps its owner for good (abandon)
  bool abandoned = false;

  void make(const std::vector<std::string>& folders, std::string key = "key-1") {
    auto r = watcher::FileWatcher::New(std::move(key), folders, world.deps());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    fw = std::move(*r);
    // The loop writes its line before New returns; the workers write theirs on their
    // own threads, whenever they get to run. The test goes on once they have, so that
    // its checks of the log see the folders' lines alone.
    EXPECT_TRUE(fakes::eventually(
        [&] {
          return log.count("watcher: event loop started") == 1 &&
                 log.countPrefix("watcher: worker ") >= size_t{watcher::kWorkers};
        },
        5s))
        << "the workers did not start";
  }
  // The loop runs from New on (its ticker armed before New returns); Run waits for its
  // end, as the service does.
  void run() {
    ASSERT_TRUE(loop.start("the event loop", [this] { fw->Run(); }));
  }
  void stop() {
    if (gate) gate->open();  // a failed assertion must not leave workers held
    if (fw) fw->Stop();
    if (loop.joinable()) loop.join();
  }
  void TearDown() override {
    if (!abandoned) stop();
  }
  // The code under test is stuck: what its threads use is left to them.
  void abandon() {
    (void)parts.release();
    (void)fw.release();
    // Neither joined nor detached: the owner goes with the rest that is left behind.
    if (loop.joinable()) (void)new common::Thread(std::move(loop));
    abandoned = true;
  }
  // Stops the watcher, failing the test if that takes longer than `limit`.
  void stopWithin(std::chrono::milliseconds limit) {
    if (gate) gate->open();
    watcher::FileWatcher* w = fw.get();
    if (w != nullptr && !testutil::returnsWithin(limit, [w] { w->Stop(); })) {
      ADD_FAILURE() << "Stop did not return";
      abandon();
      return;
    }
    stop();
  }
  fakes::Gate* gate = nullptr;

  // The log without the lines of the loop and the workers, which start in New.
  std::vector<std::string> folderLines() const {
    std::vector<std::string> out;
    for (std::string& l : log.all()) {
      if (l.starts_with("watcher: worker ") || l.starts_with("watcher: event loop ")) continue;
      out.push_back(std::move(l));
    }
    return out;
  }
  // Waits until `pred` holds, for at most `limit`. Once a wait of the test has run out,
  // the later ones look once only: a broken case fails within seconds, not a minute.
  bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    if (fakes::eventually(pred, expired ? 0ms : limit)) return true;
    expired = true;
    return false;
  }
  bool expired = false;

  // Sends an event and waits until the loop has handled it.
  void event(const std::string& path, uint32_t ops = Write) {
    const uint64_t sent = world.facility->send(path, ops);
    ASSERT_NE(sent, 0u) << "the loop took no event for 5 s: " << path;
    ASSERT_TRUE(eventually([&] { return watcher::FileWatcherPeer::eventsHandled(*fw) >= sent; }))
        << path;
  }
  // Debounce expired for `path`: waits until its handling has logged `line`.
  void expectLine(const std::string& line) {
    EXPECT_TRUE(eventually([&] { return log.count(line) > 0; })) << "missing: " << line;
  }
};

// ---- folder set ----

TEST_F(WatcherTest, NewWatchesEachFolderOnceUnderItsCleanPath) {
  make({"C:\\Data", "C:\\Data\\", "C:/Other/", "", "C:\\Missing", "bad?name"});
  world.facility->failAdd = {};
  // Each folder's call runs on a thread of its own; the lines keep the list's order.
  EXPECT_THAT(world.facility->takeCalls(), UnorderedElementsAre("add C:\\Data", "add C:\\Other",
                                                                "add C:\\cwd", "add C:\\Missing"));
  EXPECT_EQ(log.count("watcher: watching C:\\Data"), 1u);
  EXPECT_EQ(log.count("watcher: watching C:\\Other"), 1u);
  EXPECT_EQ(log.count("watcher: watching C:\\cwd"), 1u);
  EXPECT_EQ(log.count("watcher: resolve path bad?name: The filename is invalid."), 1u);
}

TEST_F(WatcherTest, EmptyListWatchesNothingAndLogsNothing) {
  make({});
  EXPECT_THAT(world.facility->takeCalls(), IsEmpty());
  EXPECT_THAT(folderLines(), IsEmpty());
}

TEST_F(WatcherTest, FacilityFailureFailsNew) {
  world.failFacility = true;
  auto r = watcher::FileWatcher::New("k", {"C:\\Data"}, world.deps());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "watcher: changewire: CreateIoCompletionPort: out of resources");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->text(), "CreateIoCompletionPort: out of resources");
}

TEST_F(WatcherTest, UpdateConfigFollowsTheFolderList) {
  world.pendingFacility->failAdd = {"C:\\Missing"};
  // Their parent unwatched: its watch's coming would look at the missing folder once
  // more, at a moment of its own.
  world.pendingFacility->setFailNames("C:\\", true);
  make({"C:\\A", "C:\\B", "C:\\Missing"});
  EXPECT_EQ(log.count("watcher: add C:\\Missing: no such folder"), 1u);
  world.facility->takeCalls();
  log.clear();

  // Unchanged clean paths: no facility call, no line; a refused folder is retried.
  fw->UpdateConfig("key-2", {"C:\\A", "C:\\B", "C:\\Missing"});
  EXPECT_THAT(world.facility->takeCalls(), ElementsAre("add C:\\Missing"));
  EXPECT_THAT(log.all(), ElementsAre("watcher: add C:\\Missing: no such folder"));
  log.clear();

  // A dropped folder is removed; a new one added.
  fw->UpdateConfig("key-2", {"C:\\B", "C:\\C"});
  EXPECT_THAT(world.facility->takeCalls(), UnorderedElementsAre("remove C:\\A", "add C:\\C"));
  EXPECT_THAT(log.all(), ElementsAre("watcher: stopped watching C:\\A", "watcher: watching C:\\C"));
  log.clear();

  // A refused remove is logged and the folder forgotten all the same.
  world.facility->failRemove = {"C:\\C"};
  fw->UpdateConfig("key-3", {});
  EXPECT_THAT(log.all(), UnorderedElementsAre("watcher: remove C:\\C: remove refused",
                                              "watcher: stopped watching C:\\C",
                                              "watcher: stopped watching C:\\B"));
}

TEST_F(WatcherTest, UpdateConfigAfterShutdownLogsTheClosedFacility) {
  make({"C:\\A"});
  run();
  stop();
  log.clear();
  fw->UpdateConfig("k", {"C:\\B"});
  // The stopped watcher does not wait for its folder calls; they answer at once.
  EXPECT_TRUE(eventually([&] { return log.all().size() == 2; }));
  EXPECT_THAT(log.all(),
              UnorderedElementsAre("watcher: stopped watching C:\\A",
                                   "watcher: add C:\\B: changewire: watcher already closed"));
}

// ---- debounce ----

TEST_F(WatcherTest, BurstGivesOneUploadOneAndAHalfSecondsAfterTheLastEvent) {
  make({"C:\\in"});
  world.putFile("C:\\in\\a.air", 10);
  run();
  event("C:\\in\\a.air", Create);
  for (int i = 0; i < 10; ++i) {
    world.timers.advance(1s);
    ASSERT_NO_FATAL_FAILURE(event("C:\\in\\a.air", Write));
  }
  world.timers.advance(1499ms);
  EXPECT_EQ(world.uploadCount(), 0u);
  world.timers.advance(1ms);
  expectLine("watcher: upload successful: a.air");
  EXPECT_EQ(world.uploadCount(), 1u);
  EXPECT_EQ(log.count("watcher: uploading C:\\in\\a.air (10 bytes)"), 1u);
}

// The clock moves on between the loop's reading of it and the arming of its timer (a
// test's hand moved it, or the loop lost the processor there): the file is still
// handed on at its own deadline, not that much later.
TEST_F(WatcherTest, APathFallsDueOnTimeWhenTheClockMovesWhileTheLoopArms) {
  // Timers whose next arming (a reset, or a timer made) first moves the clock on by
  // `jump`.
  struct JumpingTimers final : common::TimerService {
    struct JumpingTimer final : common::Timer {
      JumpingTimer(JumpingTimers& owner, std::unique_ptr<common::Timer> inner)
          : owner(owner), inner(std::move(inner)) {}
      common::TimePoint reset(common::Duration d) override {
        if (owner.armed.exchange(false)) owner.inner.advance(owner.jump);
        return inner->reset(d);
      }
      bool stop() override { return inner->stop(); }
      bool pending() const override { return inner->pending(); }
      JumpingTimers& owner;
      std::unique_ptr<common::Timer> inner;
    };
    explicit JumpingTimers(testutil::ManualTimerService& t) : inner(t) {}
    common::TimePoint now() const override { return inner.now(); }
    std::unique_ptr<common::Timer> oneShot(common::Duration d, std::function<void()> a) override {
      if (armed.exchange(false)) inner.advance(jump);  // made armed: that is an arming too
      return std::make_unique<JumpingTimer>(*this, inner.oneShot(d, std::move(a)));
    }
    std::unique_ptr<common::Timer> periodic(common::Duration d, std::function<void()> a) override {
      return std::make_unique<JumpingTimer>(*this, inner.periodic(d, std::move(a)));
    }
    testutil::ManualTimerService& inner;
    common::Duration jump = 1s;
    std::atomic<bool> armed{false};
  };
  JumpingTimers timers(world.timers);
  watcher::Deps deps = world.deps();
  deps.timers = &timers;
  auto r = watcher::FileWatcher::New("key-1", {"C:\\in"}, std::move(deps));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  fw = std::move(*r);
  world.putFile("C:\\in\\a.air", 10);
  run();
  timers.armed = true;
  event("C:\\in\\a.air", Create);  // due 1.5 s after it; the arming moves the clock 1 s on
  ASSERT_FALSE(timers.armed.load()) << "the loop armed no timer for the file";
  world.timers.advance(499ms);
  EXPECT_EQ(world.uploadCount(), 0u);
  world.timers.advance(1ms);
  expectLine("watcher: upload successful: a.air");
  for (const std::string& l : log.all()) EXPECT_EQ(l.find("key-1"), std::string::npos) << l;
}

// What the first connection needs is loaded once a file is on its way to an upload,
// not while the service starts, and once only.
TEST_F(WatcherTest, UploadsArePreparedOnceWhenTheFirstMeasurementFileEntersTheDebounce) {
  auto prepared = std::make_shared<std::atomic<int>>(0);
  auto deps = world.deps();
  deps.prepareUploads = [prepared] { ++*prepared; };
  auto r = watcher::FileWatcher::New("key-1", {"C:\\in"}, std::move(deps));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  fw = std::move(*r);
  world.putFile("C:\\in\\a.air", 1);
  run();
  event("C:\\in\\notes.txt", Create);  // never sent
  event("C:\\in\\gone.air", Remove);
  EXPECT_EQ(prepared->load(), 0) << "prepared with nothing to send";
  event("C:\\in\\a.air", Create);
  EXPECT_EQ(prepared->load(), 1);
  world.timers.advance(2s);
  expectLine("watcher: upload successful: a.air");
  event("C:\\in\\a.air", Write);
  event("C:\\in\\b.air", Create);
  EXPECT_EQ(prepared->load(), 1);
}

TEST_F(WatcherTest, OnlyCreateAndWriteEventsAreScheduled) {
  make({"C:\\in"});
  world.putFile("C:\\in\\gone.air", 1);
  world.putFile("C:\\in\\new.air", 1);
  run();
  world.facility->send("C:\\in\\gone.air", Remove);
  world.facility->send("C:\\in\\old.air", Rename);
  event("C:\\in\\new.air", Create);  // the create of a rename's new name
  world.timers.advance(2s);
  expectLine("watcher: upload successful: new.air");
  stop();
  ASSERT_EQ(world.uploadCount(), 1u);
  EXPECT_EQ(world.uploaded()[0].path, "C:\\in\\new.air");
}

TEST_F(WatcherTest, LaterEventReArmsTheSameEntryAndDebounceMapIsPruned) {
  make({"C:\\in"});
  world.putFile("C:\\in\\a.air", 10);
  run();
  event("C:\\in\\a.air");
  world.timers.advance(1500ms);
  expectLine("watcher: upload successful: a.air");
  // Fired and taken: the entry is gone.
  EXPECT_TRUE(eventually([&] { return watcher::FileWatcherPeer::debounceSize(*fw) == 0; }));

  world.putFile("C:\\in\\a.air", 11, 1'700'000'060'000'000'000);
  world.timers.advance(60s);
  event("C:\\in\\a.air");
  EXPECT_TRUE(eventually([&] { return watcher::FileWatcherPeer::debounceSize(*fw) == 1; }));
  world.timers.advance(1500ms);
  EXPECT_TRUE(eventually([&] { return world.uploadCount() == 2; }));
}

// Every due path either reaches a worker or is dropped with a line: nothing is lost
// silently, and nothing is offered twice.
TEST_F(WatcherTest, OverloadDropsWithOneLineEachAndLosesNothingSilently) {
  gate = &held;
  world.gate = &held;
  make({"C:\\in"});
  run();
  // Every worker is held in an upload first: a worker takes a path of a folder only
  // once no other worker is in that folder's status call, so three workers taking
  // paths of one folder while the rest fall due would race the loop's offers.
  for (int i = 0; i < 3; ++i) {
    const std::string p = "C:\\in\\w" + std::to_string(i) + ".air";
    world.putFile(p, 1);
    ASSERT_NO_FATAL_FAILURE(event(p));
  }
  world.timers.advance(1500ms);
  ASSERT_TRUE(held.waitForWaiting(3));
  constexpr int kPaths = 300;
  for (int i = 0; i < kPaths; ++i) {
    const std::string p = "C:\\in\\f" + std::to_string(i) + ".air";
    world.putFile(p, 1);
    ASSERT_NO_FATAL_FAILURE(event(p));
  }
  world.timers.advance(1500ms);  // all due at once, while every worker is held
  // The loop forgets each path it moves on, in slices: once the stage is empty, every
  // path has reached the upload queue or been dropped.
  ASSERT_TRUE(eventually([&] { return watcher::FileWatcherPeer::debounceSize(*fw) == 0; }))
      << "the stage still holds " << watcher::FileWatcherPeer::debounceSize(*fw) << " paths";
  held.open();
  stop();
  // Counted once the loop has ended: the last offer's line may follow the map update.
  const size_t uploadDrops = log.countPrefix("watcher: upload queue full, dropping ");
  const auto ups = world.uploaded();
  EXPECT_EQ(ups.size(), 64u + 3u) << "the queue's places and the three held workers";
  EXPECT_EQ(ups.size() + uploadDrops, size_t{kPaths + 3});
  std::set<std::string> distinct;
  for (const auto& u : ups) distinct.insert(u.path);
  EXPECT_EQ(distinct.size(), ups.size()) << "a path was sent twice";
  EXPECT_EQ(log.countPrefix("watcher: stopped before uploading "), 0u);
}

// ---- qualification and the duplicate cache ----

TEST_F(WatcherTest, QualificationOfQueuedPaths) {
  make({"C:\\in"});
  world.putFile("C:\\in\\Photo.AMA", 100);
  world.putFile("C:\\in\\notes.txt", 1);
  world.putFile("C:\\in\\x.ama.part", 1);
  world.putFile("C:\\in\\x.ama", 0, 0, /*isDir=*/true);
  world.putFile("C:\\in\\exact.sik", 1'048'576);
  world.putFile("C:\\in\\big.sik", 1'048'577);
  world.putFile("C:\\in\\empty.air", 0);
  world.putFile("C:\\in\\kelvin.si\xE2\x84\xAA", 3);
  run();
  // Other kinds of file never reach the debounce.
  world.facility->send("C:\\in\\notes.txt", Create);
  world.facility->send("C:\\in\\x.ama.part", Write);
  for (const char* p :
       {"C:\\in\\Photo.AMA", "C:\\in\\x.ama", "C:\\in\\exact.sik", "C:\\in\\big.sik",
        "C:\\in\\empty.air", "C:\\in\\gone.air", "C:\\in\\kelvin.si\xE2\x84\xAA"}) {
    ASSERT_NO_FATAL_FAILURE(event(p));
  }
  world.timers.advance(1500ms);
  expectLine("watcher: upload successful: Photo.AMA");
  expectLine("watcher: upload successful: exact.sik");
  expectLine("watcher: upload successful: empty.air");
  expectLine("watcher: upload successful: kelvin.si\xE2\x84\xAA");
  expectLine("watcher: skipping C:\\in\\big.sik (size 1048577 bytes exceeds 1 MiB limit)");
  expectLine("watcher: stat C:\\in\\gone.air: The system cannot find the file specified.");
  stop();
  EXPECT_EQ(world.uploadCount(), 4u);
  // Ignored paths leave no line at all.
  for (const auto& l : log.all()) {
    EXPECT_EQ(l.find("notes.txt"), std::string::npos) << l;
    EXPECT_EQ(l.find("x.ama"), std::string::npos) << l;
  }
}

TEST_F(WatcherTest, DuplicateCacheCountsForFiveMinutes) {
  make({"C:\\in"});
  world.putFile("C:\\in\\a.air", 10);
  run();
  auto cycle = [&](std::chrono::seconds wait) {
    world.timers.advance(wait);
    event("C:\\in\\a.air");
    world.timers.advance(1500ms);
  };
  cycle(0s);
  expectLine("watcher: upload successful: a.air");
  cycle(120s);  // unchanged, uploaded about two minutes ago
  expectLine("watcher: skipping a.air (duplicate, already uploaded)");
  EXPECT_EQ(world.uploadCount(), 1u);
  cycle(360s);  // six minutes after the upload
  EXPECT_TRUE(eventually([&] { return world.uploadCount() == 2; }));

  // A changed file (new last-write time) is a new state, not a duplicate.
  world.putFile("C:\\in\\a.air", 10, 1'700'000'010'000'000'000);
  cycle(10s);
  EXPECT_TRUE(eventually([&] { return world.uploadCount() == 3; }));
  EXPECT_EQ(log.count("watcher: skipping a.air (duplicate, already uploaded)"), 1u);
}

TEST_F(WatcherTest, EntryExactlyFiveMinutesOldNoLongerCounts) {
  make({"C:\\in"});
  world.putFile("C:\\in\\a.air", 10);
  run();
  // The ticker fires at 300 s after Run; upload at 298.5 s so that the tick sees a
  // young entry.
  world.timers.advance(297s);
  event("C:\\in\\a.air");
  world.timers.advance(1500ms);
  expectLine("watcher: upload successful: a.air");
  EXPECT_EQ(watcher::FileWatcherPeer::cacheSize(*fw), 1u);
  world.timers.advance(1500ms);  // tick at 300 s: entry 1.5 s old stays
  EXPECT_EQ(watcher::FileWatcherPeer::cacheSize(*fw), 1u);

  // 300 s after the upload the entry no longer counts...
  world.timers.advance(297s);
  event("C:\\in\\a.air");
  world.timers.advance(1500ms);
  // (the success line follows the cache update, so the entry is recorded anew at
  // 598.5 s before time moves on)
  EXPECT_TRUE(eventually([&] { return log.count("watcher: upload successful: a.air") == 2; }));
}

TEST_F(WatcherTest, TickEvictsEntriesExactlyFiveMinutesOld) {
  make({"C:\\in"});
  world.putFile("C:\\in\\a.air", 10);
  world.putFile("C:\\in\\b.air", 10);
  run();
  // a.air is recorded at 300 s, the moment of the first tick, and b.air 1 ms later;
  // each waits for its upload before time moves on.
  world.timers.advance(298500ms);
  event("C:\\in\\a.air");
  world.timers.advance(1ms);
  event("C:\\in\\b.air");
  world.timers.advance(1499ms);
  expectLine("watcher: upload successful: a.air");
  world.timers.advance(1ms);
  expectLine("watcher: upload successful: b.air");
  ASSERT_EQ(watcher::FileWatcherPeer::cacheSize(*fw), 2u);

  // The tick at 600 s: a.air is exactly 300 s old and goes, b.air 1 ms younger stays.
  world.timers.advance(299999ms);
  EXPECT_TRUE(eventually([&] { return watcher::FileWatcherPeer::cacheSize(*fw) == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(watcher::FileWatcherPeer::cacheSize(*fw), 1u);
}

TEST_F(WatcherTest, FailedUploadIsRetriedOnTheNextEventWithTheCurrentKey) {
  world.uploadResult = [](const std::string&) { return common::fail("http post: timeout"); };
  make({"C:\\in"}, "old-key");
  world.putFile("C:\\in\\a.air", 10);
  run();
  event("C:\\in\\a.air");
  world.timers.advance(1500ms);
  expectLine("watcher: upload C:\\in\\a.air failed: http post: timeout");
  {
    std::lock_guard lock(world.mu);
    world.uploadResult = nullptr;
  }
  fw->UpdateConfig("new-key", {"C:\\in"});
  event("C:\\in\\a.air");
  world.timers.advance(1500ms);
  expectLine("watcher: upload successful: a.air");
  auto ups = world.uploaded();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].apiKey, "old-key");
  EXPECT_EQ(ups[1].apiKey, "new-key");
  for (const auto& l : log.all()) EXPECT_EQ(l.find("new-key"), std::string::npos) << l;
}

TEST_F(WatcherTest, SamePathQueuedTwiceWhileUploadingIsUploadedTwice) {
  gate = &held;
  world.gate = &held;
  make({"C:\\in"});
  world.putFile("C:\\in\\a.air", 10);
  run();
  event("C:\\in\\a.air");
  world.timers.advance(1500ms);
  ASSERT_TRUE(held.waitForWaiting(1));
  event("C:\\in\\a.air");
  world.timers.advance(1500ms);
  ASSERT_TRUE(held.waitForWaiting(2));
  held.open();
  stop();
  EXPECT_EQ(world.uploadCount(), 2u);
  EXPECT_EQ(log.count("watcher: upload successful: a.air"), 2u);
}

// ---- errors and lifecycle ----

TEST_F(WatcherTest, FacilityErrorsAreLoggedAndTheLoopGoesOn) {
  make({"C:\\in"});
  world.putFile("C:\\in\\a.air", 1);
  run();
  // The error queue hands over: the push returns once the loop has taken the error.
  fakes::Facility* f = world.facility;
  testutil::Detached pusher(
      [f] { (void)f->err.push(common::Error("changewire: queue or buffer overflow")); });
  if (!pusher.waitFor(5s)) {
    ADD_FAILURE() << "the loop did not take the facility's error within 5 s";
    f->err.close();  // releases the push
    ASSERT_TRUE(pusher.waitFor(5s));
    return;
  }
  expectLine("watcher: changewire error: changewire: queue or buffer overflow");
  event("C:\\in\\a.air");
  world.timers.advance(1500ms);
  expectLine("watcher: upload successful: a.air");
}

TEST_F(WatcherTest, ClosedEventQueueShutsTheLoopDown) {
  make({"C:\\in"});
  run();
  world.facility->ev.close();
  ASSERT_TRUE(eventually([&] { return log.count("watcher: event loop stopped") == 1; }))
      << "the loop did not end within 5 s of its event queue's close";
  loop.join();
  fw->Stop();  // the workers have drained and ended
  EXPECT_EQ(log.countPrefix("watcher: worker "), 6u);
}

TEST_F(WatcherTest, StopDrainsQueuedPathsAndEndsEverything) {
  gate = &held;
  world.gate = &held;
  make({"C:\\in"});
  for (int i = 0; i < 10; ++i) world.putFile("C:\\in\\f" + std::to_string(i) + ".air", 1);
  run();
  for (int i = 0; i < 10; ++i)
    ASSERT_NO_FATAL_FAILURE(event("C:\\in\\f" + std::to_string(i) + ".air"));
  world.timers.advance(1500ms);
  ASSERT_TRUE(held.waitForWaiting(3));
  // Wait until the 7 other paths sit in the upload queue.
  ASSERT_TRUE(eventually([&] { return watcher::FileWatcherPeer::debounceSize(*fw) == 0; }));
  event("C:\\in\\late.air");  // still in the debounce stage at stop: named, not sent

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    fw->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load()) << "Stop returned while uploads were queued";
  held.open();
  stopper.join();
  EXPECT_EQ(world.uploadCount(), 10u);
  loop.join();
  EXPECT_EQ(log.count("watcher: stopped before uploading C:\\in\\late.air"), 1u);
  EXPECT_TRUE(world.facility->closed());
  EXPECT_EQ(world.timers.pendingCount(), 0u) << "a timer is left armed";
  auto lines = log.all();
  EXPECT_EQ(log.count("watcher: event loop stopped"), 1u);
  for (int id = 1; id <= 3; ++id) {
    EXPECT_EQ(log.count("watcher: worker " + std::to_string(id) + " started"), 1u);
    EXPECT_EQ(log.count("watcher: worker " + std::to_string(id) + " stopped"), 1u);
  }
  fw->Stop();  // a second Stop returns at once
}

TEST_F(WatcherTest, StopBeforeRunMakesRunShutDownAtOnce) {
  make({"C:\\in"});
  fw->Stop();
  fw->Run();
  EXPECT_EQ(log.count("watcher: event loop stopped"), 1u);
  EXPECT_TRUE(world.facility->closed());
}

// ---- folders that come and go ----

// How the watcher learns that a watched folder went away: the facility says so, or
// (as under Wine, which says nothing) the tick finds the folder gone.
struct FolderGoneTest : WatcherTest, ::testing::WithParamInterface<bool> {
  // Moves on from tick to tick until `done` holds. A review passes over a folder whose
  // last try has not finished on its task yet, so on a loaded machine a tick can pass
  // without a try; the product tries at the next one, and so does this.
  void tickUntil(const std::function<bool()>& done, const std::string& what) {
    // A tick that brings nothing is no failure: its wait must not cut the later ones
    // short, as the fixture's eventually does once one has run out.
    for (int i = 0; i < 25; ++i) {
      world.timers.advance(300s);
      if (fakes::eventually(done, 400ms)) return;
    }
    FAIL() << "no tick brought " << what;
  }
  // Ticks until a review has tried to add `path` for the `n`th time.
  void tick(const std::string& path, size_t n) {
    tickUntil([&] { return world.facility->callCount("add " + path) >= n; },
              "a try to add " + path);
  }
  // Ticks until `path` is watched again: by the try of this tick, or by one still
  // running from before, which now finds the folder.
  void tickUntilWatched(const std::string& path, size_t times) {
    tickUntil([&] { return log.count("watcher: watching " + path) >= times; },
              "a watch on " + path);
  }
};

TEST_P(FolderGoneTest, FolderIsWatchedAgainOnceItExists) {
  const std::string ended =
      "watcher: watch on C:\\in ended (folder deleted or no longer accessible)";
  make({"C:\\in"});
  world.putFile("C:\\in\\a.air", 10);
  run();
  world.deleteFolder("C:\\in");
  if (GetParam()) {
    world.facility->send({"C:\\in", Remove, {}, true});
    expectLine(ended);
  }
  // One line for the lost watch, none for the attempts to watch it again.
  tick("C:\\in", 2);
  tick("C:\\in", 3);
  EXPECT_EQ(log.count(ended), 1u);
  EXPECT_EQ(log.countPrefix("watcher: add "), 0u);

  world.deleteFolder("C:\\in", false);
  tickUntilWatched("C:\\in", 2);
  event("C:\\in\\a.air");
  world.timers.advance(1500ms);
  expectLine("watcher: upload successful: a.air");
  EXPECT_EQ(log.count("watcher: watching C:\\in"), 2u);  // at start, and again
}

INSTANTIATE_TEST_SUITE_P(Watcher, FolderGoneTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Reported" : "FoundByTick"; });

TEST_F(FolderGoneTest, FolderMissingAtStartIsWatchedOnceItExists) {
  world.deleteFolder("C:\\later");
  make({"C:\\later"});
  EXPECT_EQ(log.count("watcher: add C:\\later: no such folder"), 1u);
  run();
  tick("C:\\later", 2);
  tick("C:\\later", 3);
  world.deleteFolder("C:\\later", false);
  tickUntilWatched("C:\\later", 1);
  EXPECT_EQ(log.countPrefix("watcher: add C:\\later"), 1u) << "a repeated failure line";
}

TEST_F(WatcherTest, FolderStringWithANulIsNotResolved) {
  const std::string withNul("C:\\in\0side", 10);
  make({withNul});
  fw->UpdateConfig("k", {withNul});
  EXPECT_THAT(world.facility->takeCalls(), IsEmpty());
  // The log shows the NUL, escaped.
  EXPECT_EQ(log.count("watcher: resolve path C:\\in<NUL>side: the path contains a NUL character"),
            2u);
}

// The facility may wait for its consumer, the loop; a configuration update that
// waits for the facility must not hold what the loop needs meanwhile.
TEST_F(WatcherTest, UpdateTickAndStopCompleteWhileTheFacilityWaitsForRoom) {
  world.pendingFacility->blockWhileFull = true;
  auto inAdd = std::make_shared<fakes::Gate>();
  world.pendingFacility->addGate = [inAdd] { inAdd->pass(); };
  make({});
  world.putFile("C:\\A\\a.air", 10);
  run();
  event("C:\\A\\a.air");
  world.timers.advance(1500ms);
  expectLine("watcher: upload successful: a.air");

  watcher::FileWatcher* w = fw.get();
  testutil::Detached update([w] { w->UpdateConfig("k", {"C:\\B"}); });
  ASSERT_TRUE(inAdd->waitForWaiting(1));
  // The ticks fall due while the update is inside the facility; the one at 600 s
  // evicts the upload's entry.
  world.timers.advance(600s);
  // Events keep coming: a loop held up by the update would let the queue fill, and
  // the facility would then wait for it for good.
  std::atomic<bool> feeding{true};
  std::thread feeder([&f = *world.facility, &feeding] {
    for (int i = 0; feeding && i < 5000; ++i) {
      f.ev.tryPush({"C:\\B\\x.tmp", Write, {}});
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(100ms);
  inAdd->open();
  const bool updated = update.waitFor(5s);
  feeding = false;
  feeder.join();
  if (!updated) {
    ADD_FAILURE() << "UpdateConfig did not complete";
    return abandon();
  }
  EXPECT_TRUE(eventually([&] { return watcher::FileWatcherPeer::cacheSize(*fw) == 0; }))
      << "the tick did not evict";
  expectLine("watcher: watching C:\\B");
  stopWithin(5s);
}

TEST_F(WatcherTest, FailedHashIsLoggedAndTheFileIsSentWithoutBeingRecorded) {
  make({"C:\\in"});
  watcher::FileWatcherPeer::setHash(*fw, [](std::string_view) -> common::Result<std::string> {
    return common::fail("BCryptCreateHash: NTSTATUS 0xC0000017");
  });
  world.putFile("C:\\in\\a.air", 10);
  run();
  for (size_t i = 1; i <= 2; ++i) {
    ASSERT_NO_FATAL_FAILURE(event("C:\\in\\a.air"));
    world.timers.advance(1500ms);
    EXPECT_TRUE(eventually([&] { return log.count("watcher: upload successful: a.air") == i; }));
  }
  EXPECT_EQ(log.count("watcher: identity of C:\\in\\a.air: BCryptCreateHash: NTSTATUS 0xC0000017"),
            2u);
  EXPECT_EQ(world.uploadCount(), 2u);
  EXPECT_EQ(watcher::FileWatcherPeer::cacheSize(*fw), 0u);
  EXPECT_EQ(log.countPrefix("watcher: skipping"), 0u);
}

// ---- slow file systems, replaced folders, other kinds of file ----

// A folder whose file system does not answer (a share that is down) holds back
// nothing else: not the start beyond its short wait, not the other folders' events,
// not the tick, a configuration update or Stop; and the watcher may go while the
// call still hangs.
TEST_F(WatcherTest, ASlowFolderHoldsBackNothingElse) {
  auto slow = std::make_shared<fakes::Gate>();     // answers once the test says so
  auto removed = std::make_shared<fakes::Gate>();  // removed from the list while it hangs
  auto down = std::make_shared<fakes::Gate>();     // hangs until after the watcher is gone
  world.pendingFacility->setSlow("C:\\slow", slow);
  world.pendingFacility->setSlow("C:\\removed", removed);
  world.pendingFacility->setSlow("C:\\down", down);
  world.putFile("C:\\ok\\a.air", 10);
  world.putFile("C:\\new\\b.air", 10);

  // The start waits 2 s of the watcher's clock for the folders that hang, then goes
  // on; the healthy folder is watched before it returns.
  auto made = std::make_shared<std::unique_ptr<watcher::FileWatcher>>();
  testutil::Detached start([&w = world, made] {
    auto r = watcher::FileWatcher::New("key-1", {"C:\\ok", "C:\\slow", "C:\\removed", "C:\\down"},
                                       w.deps());
    if (r) *made = std::move(*r);
  });
  if (!eventually([&] { return log.count("watcher: watching C:\\ok") == 1; })) {
    ADD_FAILURE() << "the healthy folder was not watched while the others hang";
    return abandon();
  }
  EXPECT_FALSE(start.waitFor(50ms)) << "the start did not wait for the slow folders";
  world.timers.advance(1999ms);
  EXPECT_FALSE(start.waitFor(50ms)) << "the start waited less than 2 s";
  world.timers.advance(1ms);
  if (!start.waitFor(5s)) {
    ADD_FAILURE() << "New waited for the folders that hang";
    return abandon();
  }
  ASSERT_TRUE(*made);
  fw = std::move(*made);
  EXPECT_THAT(folderLines(), ElementsAre("watcher: watching C:\\ok"));
  run();

  // Events of the healthy folder are delivered.
  event("C:\\ok\\a.air");
  world.timers.advance(1500ms);
  expectLine("watcher: upload successful: a.air");

  // The tick neither waits nor starts a second call for a folder still being added.
  world.timers.advance(300s);
  watcher::FileWatcher* w = fw.get();
  if (!testutil::returnsWithin(5s, [w] {
        w->UpdateConfig("key-2", {"C:\\ok", "C:\\slow", "C:\\down", "C:\\new"});
      })) {
    ADD_FAILURE() << "UpdateConfig waited for the folders that hang";
    return abandon();
  }
  EXPECT_EQ(log.count("watcher: watching C:\\new"), 1u);
  EXPECT_EQ(world.facility->callCount("add C:\\slow"), 1u);
  event("C:\\new\\b.air");
  world.timers.advance(1500ms);
  expectLine("watcher: upload successful: b.air");

  // Answers after the update that dropped the folder: discarded, the watch let go.
  removed->open();
  EXPECT_TRUE(eventually([&] { return world.facility->callCount("remove C:\\removed") == 1; }));
  EXPECT_FALSE(world.facility->isWatched("C:\\removed"));
  // A late answer of a folder still configured: its line follows.
  slow->open();
  expectLine("watcher: watching C:\\slow");

  // Stop returns while one call still hangs, and the watcher can go.
  stopWithin(5s);
  if (abandoned) return;
  const size_t lines = log.all().size();
  fw.reset();
  down->open();
  std::this_thread::sleep_for(50ms);  // the call answers into a watcher that is gone
  EXPECT_EQ(log.all().size(), lines) << "a late answer was written after the watcher went";
  EXPECT_EQ(log.count("watcher: watching C:\\removed"), 0u);
}

// A folder replaced at its path (renamed away, or deleted, and made anew) is watched
// again at the next tick; one whose identity can't be told counts as unchanged.
TEST_F(WatcherTest, AFolderReplacedAtItsPathIsWatchedAnewAtTheTick) {
  const std::string ended =
      "watcher: watch on C:\\in ended (folder deleted or no longer accessible)";
  world.pendingFacility->setId("C:\\in", 1);  // C:\share has no identity (some shares)
  make({"C:\\in", "C:\\share"});
  world.putFile("C:\\in\\a.air", 10);
  run();
  ASSERT_TRUE(eventually([&] { return log.countPrefix("watcher: worker ") == 3; }));
  world.facility->takeCalls();
  log.clear();
  auto tickAndSettle = [&] {
    world.timers.advance(300s);
    std::this_thread::sleep_for(50ms);  // the checks run on threads of their own
  };

  tickAndSettle();                        // nothing changed
  world.facility->setId("C:\\share", 5);  // known now, but nothing to compare it with
  tickAndSettle();
  EXPECT_THAT(log.all(), IsEmpty());
  EXPECT_THAT(world.facility->takeCalls(), IsEmpty());

  world.facility->setId("C:\\in", 2);  // another folder at the path
  world.timers.advance(300s);
  expectLine("watcher: watching C:\\in");
  EXPECT_THAT(log.all(), ElementsAre(ended, "watcher: watching C:\\in"));
  EXPECT_THAT(world.facility->takeCalls(), ElementsAre("remove C:\\in", "add C:\\in"));
  log.clear();

  world.facility->setId("C:\\in", 0);  // can't tell any more: unchanged
  tickAndSettle();
  EXPECT_THAT(log.all(), IsEmpty());

  // A late word that the old folder's watch ended changes nothing; the new one's does.
  fsnotify::FolderId old;
  old.file[0] = 1;
  world.facility->send({"C:\\in", Remove, {}, true, old});
  event("C:\\in\\a.air");
  world.timers.advance(1500ms);
  expectLine("watcher: upload successful: a.air");
  EXPECT_EQ(log.count(ended), 0u);
  fsnotify::FolderId now;
  now.file[0] = 2;
  world.facility->send({"C:\\in", Remove, {}, true, now});
  expectLine(ended);
}

// A folder whose file system stops answering (a share that announced files and went
// down) holds one worker in a status call, never all three: the files of another
// folder keep their 1.5 s and none is dropped. Once it answers, its files follow.
TEST_F(WatcherTest, AFolderWhoseStatusCallHangsHoldsOneWorkerAndNoOtherFile) {
  auto hung = std::make_shared<fakes::Gate>();
  world.slowStat["C:\\share"] = hung;
  make({"C:\\share", "C:\\in"});
  for (int i = 0; i < 3; ++i) world.putFile("C:\\share\\s" + std::to_string(i) + ".air", 1);
  run();
  for (int i = 0; i < 3; ++i)
    ASSERT_NO_FATAL_FAILURE(event("C:\\share\\s" + std::to_string(i) + ".air"));
  world.timers.advance(1500ms);
  ASSERT_TRUE(hung->waitForWaiting(1)) << "no worker reached the share's status call";

  constexpr int kHealthy = 10;
  for (int i = 0; i < kHealthy; ++i) {
    const std::string name = "h" + std::to_string(i) + ".air";
    world.putFile("C:\\in\\" + name, 1);
    event("C:\\in\\" + name);
    world.timers.advance(1499ms);
    world.timers.advance(1ms);
    if (!eventually([&] { return log.count("watcher: upload successful: " + name) == 1; })) {
      ADD_FAILURE() << "the healthy folder's " << name << " was not uploaded 1.5 s after its event";
      break;
    }
  }
  EXPECT_EQ(hung->waiting(), 1) << "workers in the share's status call";
  EXPECT_EQ(log.countPrefix("watcher: upload queue full"), 0u);
  hung->open();
  for (int i = 0; i < 3; ++i)
    expectLine("watcher: upload successful: s" + std::to_string(i) + ".air");
  stop();
  EXPECT_EQ(world.uploadCount(), size_t{kHealthy} + 3);
  for (const auto& l : log.all()) EXPECT_EQ(l.find("key-1"), std::string::npos) << l;
}

// A stop names every path it leaves in the debounce, by its full path, once; what the
// upload queue holds is still uploaded, and not named.
TEST_F(WatcherTest, StopNamesEachPathLeftInTheDebounce) {
  gate = &held;
  world.gate = &held;
  make({"C:\\in"});
  for (const char* n : {"a.air", "b.air", "c.air", "q.air"})
    world.putFile(std::string("C:\\in\\") + n, 1);
  run();
  event("C:\\in\\a.air");
  world.timers.advance(1500ms);
  ASSERT_TRUE(held.waitForWaiting(1));  // a worker holds a.air
  event("C:\\in\\q.air");
  world.timers.advance(1500ms);
  ASSERT_TRUE(eventually([&] { return watcher::FileWatcherPeer::debounceSize(*fw) == 0; }));
  event("C:\\in\\b.air");
  world.timers.advance(1000ms);
  event("C:\\in\\c.air");
  event("C:\\in\\b.air");
  world.timers.advance(1499ms);  // neither is due yet
  held.open();
  stop();
  EXPECT_EQ(log.count("watcher: stopped before uploading C:\\in\\c.air"), 1u);
  EXPECT_EQ(log.count("watcher: stopped before uploading C:\\in\\b.air"), 1u);
  EXPECT_EQ(log.countPrefix("watcher: stopped before uploading "), 2u);
  const auto lines = log.all();
  const auto stopped = std::find(lines.begin(), lines.end(), "watcher: event loop stopped");
  ASSERT_NE(stopped, lines.end());
  EXPECT_EQ(
      std::count_if(stopped, lines.end(),
                    [](const std::string& l) { return l.starts_with("watcher: stopped before"); }),
      0)
      << "named after the loop said it stopped";
  std::set<std::string> sent;
  for (const auto& u : world.uploaded()) sent.insert(common::baseName(u.path).data());
  EXPECT_THAT(sent, ElementsAre("a.air", "q.air"));
  for (const auto& l : lines) EXPECT_EQ(l.find("key-1"), std::string::npos) << l;
}

// An idle loop sleeps: after it has taken events (each take empties its queue), the
// process spends next to no processor time while nothing happens.
TEST_F(WatcherTest, AnIdleLoopSpendsNoProcessorTime) {
  make({"C:\\in"});
  run();
  for (int i = 0; i < 200; ++i)
    world.facility->send("C:\\in\\x" + std::to_string(i) + ".tmp", Write);
  event("C:\\in\\last.tmp");
  std::this_thread::sleep_for(50ms);  // the loop's few looks before it sleeps
  const double before = processCpuSeconds();
  std::this_thread::sleep_for(500ms);
  const double used = processCpuSeconds() - before;
  EXPECT_LT(used, 0.1) << "seconds of processor time in half a second of idling";
}

// Scratch files of other kinds, in their thousands, take no place a measurement
// needs: they are discarded where their events arrive.
TEST_F(WatcherTest, AStormOfOtherFilesCrowdsOutNoMeasurement) {
  gate = &held;
  world.gate = &held;
  make({"C:\\in"});
  for (int i = 0; i < 3; ++i) world.putFile("C:\\in\\busy" + std::to_string(i) + ".air", 1);
  world.putFile("C:\\in\\m.ama", 10);
  world.putFile("C:\\in\\last.sik", 10);
  run();
  for (int i = 0; i < 3; ++i)
    ASSERT_NO_FATAL_FAILURE(event("C:\\in\\busy" + std::to_string(i) + ".air"));
  world.timers.advance(1500ms);
  ASSERT_TRUE(held.waitForWaiting(3));  // every worker is busy

  // 100,000 events over 10,000 names, the measurement among them.
  size_t peak = 0;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 10000; ++i) {
      world.facility->send("C:\\in\\scratch" + std::to_string(i) + ".txt",
                           round == 0 ? Create : Write);
      if (round == 5 && i == 5000) event("C:\\in\\m.ama", Create);
    }
    peak = std::max(peak, watcher::FileWatcherPeer::debounceSize(*fw));
  }
  event("C:\\in\\last.sik");  // handled once everything before it has been
  EXPECT_LE(std::max(peak, watcher::FileWatcherPeer::debounceSize(*fw)), 2u)
      << "other files reached the debounce";
  world.timers.advance(1500ms);
  held.open();
  expectLine("watcher: upload successful: m.ama");
  expectLine("watcher: upload successful: last.sik");
  EXPECT_EQ(log.countPrefix("watcher: debounce expiry channel full"), 0u);
  EXPECT_EQ(log.countPrefix("watcher: upload queue full"), 0u);
}

// Folders are compared by the paths they resolve to: a folder written in another
// form (forward slashes, a trailing backslash, dots) is not removed and added again
// at every change, and strings that name one folder count as one.
TEST_F(WatcherTest, FoldersAreComparedByTheirResolvedPaths) {
  make({"D:/Data/Upload", "C:\\a\\", "C:\\b\\..\\a"});
  EXPECT_THAT(folderLines(),
              ElementsAre("watcher: watching D:\\Data\\Upload", "watcher: watching C:\\a"));
  world.facility->takeCalls();
  log.clear();

  fw->UpdateConfig("key-2", {"D:/Data/Upload", "C:\\a\\"});  // the key only
  EXPECT_THAT(world.facility->takeCalls(), IsEmpty());
  EXPECT_THAT(log.all(), IsEmpty());

  fw->UpdateConfig("key-3", {"D:\\Data\\Upload\\", "C:/b"});  // one folder goes, one comes
  EXPECT_THAT(world.facility->takeCalls(), UnorderedElementsAre("remove C:\\a", "add C:\\b"));
  EXPECT_THAT(log.all(), ElementsAre("watcher: stopped watching C:\\a", "watcher: watching C:\\b"));
}

}  // namespace
