// The service body against fakes: configuration manager with a fake facility, and a
// watcher whose facility, files and uploads are fakes too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "service/program.h"
#include "tests/support/test_util.h"
#include "tests/support/watcher_fakes.h"
#include "tests/support/watcher_peer.h"

namespace {

using namespace std::chrono_literals;
using fakes::eventually;

struct ProgramTest : ::testing::Test {
  fakes::LogLines log;
  testutil::TempDir dir;
  fakes::World world;  // the watcher's side
  fakes::Facility cfgOwned;
  fakes::Facility* cfgFacility = &cfgOwned;
  std::unique_ptr<config::Manager> m;
  int created = 0;
  std::unique_ptr<service::program> prog;
  watcher::FileWatcher* fw = nullptr;  // the watcher the program made, owned by it

  void SetUp() override {
    testutil::writeAll(dir.fsPath() / "config.json",
                       R"({"api_key":"k1","watch_folders":["C:\\in"]})");
    m = config::Manager::newManagerAt(
        dir.file("config.json"), [this]() -> common::Result<std::unique_ptr<fsnotify::Watcher>> {
          return std::unique_ptr<fsnotify::Watcher>(std::make_unique<fakes::Borrowed>(cfgOwned));
        });
    prog = std::make_unique<service::program>(
        m.get(), [this](std::string key, const std::vector<std::string>& folders) {
          ++created;
          auto made = watcher::FileWatcher::New(std::move(key), folders, world.deps());
          if (made) fw = made->get();
          return made;
        });
  }
  void TearDown() override {
    held.open();  // a failed assertion must not leave workers held
    prog.reset();
  }
  fakes::Gate held;  // holds uploads in the tests that set world.gate

  void started() {
    ASSERT_TRUE(prog->Start().has_value());
    ASSERT_TRUE(eventually([&] { return log.count("service: running") == 1; }));
    ASSERT_TRUE(eventually([&] { return log.count("watcher: event loop started") == 1; }));
    // The loop's first timer is its cache ticker: once it is armed, every later arm
    // belongs to a debounce entry.
    ASSERT_TRUE(world.timers.waitForArms(1, 5s));
    ASSERT_TRUE(eventually([&] { return log.countPrefix("config: watching ") == 1; }));
  }
  // No line names an API key the configuration gave.
  void expectNoKeyInLog() {
    for (const std::string& line : log.all()) {
      for (const char* key : {"k1", "k2"}) EXPECT_EQ(line.find(key), std::string::npos) << line;
    }
  }
  // Sends an event to the watcher and waits until its loop has handled it.
  void event(const std::string& path, uint32_t ops) {
    const uint64_t sent = world.facility->send(path, ops);
    ASSERT_NE(sent, 0u) << "the loop took no event for 5 s: " << path;
    // After one event the loop did not handle, the next ones look once only.
    ASSERT_TRUE(eventually([&] { return watcher::FileWatcherPeer::eventsHandled(*fw) >= sent; },
                           stuck ? 0ms : 5000ms) ||
                (stuck = true, false))
        << "the loop did not handle the event for " << path;
  }
  bool stuck = false;  // an event was not handled in time
};

TEST_F(ProgramTest, ConfigurationChangesReachTheWatcher) {
  started();
  EXPECT_EQ(log.count("watcher: watching C:\\in"), 1u);
  // A reload in the watch loop (as after the panel saved the file).
  testutil::writeAll(dir.fsPath() / "config.json",
                     R"({"api_key":"k2","watch_folders":["C:\\in","C:\\new"]})");
  cfgFacility->send(dir.file("config.json"), fsnotify::Write);
  ASSERT_TRUE(eventually([&] { return log.count("watcher: watching C:\\new") == 1; }));
  EXPECT_EQ(log.count("service: hot-reload config \xE2\x80\x94 updating watched folders"), 1u);

  // The new key is used by the next upload.
  world.putFile("C:\\new\\a.air", 5);
  event("C:\\new\\a.air", fsnotify::Create);
  world.timers.advance(1500ms);
  ASSERT_TRUE(eventually([&] { return world.uploadCount() == 1; }));
  EXPECT_EQ(world.uploaded()[0].apiKey, "k2");

  ASSERT_TRUE(prog->Stop().has_value());
  EXPECT_EQ(log.count("service: stopped"), 1u);
  EXPECT_TRUE(cfgFacility->closed());
  EXPECT_TRUE(world.facility->closed());
  expectNoKeyInLog();
}

// What an operator reads to know that nothing is left: every queued upload is
// attempted, and only then "service: stopped". Five uploads are held while the stop
// runs, three in the workers and two in the queue.
TEST_F(ProgramTest, StopWithUploadsQueuedReturnsOnlyAfterTheyWereHandled) {
  world.gate = &held;
  started();
  std::vector<std::string> succeeded;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "f" + std::to_string(i) + ".air";
    const std::string p = "C:\\in\\" + name;
    world.putFile(p, 1);
    event(p, fsnotify::Write);
    succeeded.push_back("watcher: upload successful: " + name);
  }
  world.timers.advance(1500ms);
  ASSERT_TRUE(held.waitForWaiting(3));
  // Paths still in the debounce stage at a stop are dropped; wait until the loop has
  // moved all five on, so the last two sit in the upload queue.
  ASSERT_TRUE(eventually([&] { return watcher::FileWatcherPeer::debounceSize(*fw) == 0; }));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_TRUE(prog->Stop().has_value());
    stopped = true;
  });
  // The event loop has closed the upload queue and ended; the run goes on to wait for
  // the workers, which are held.
  ASSERT_TRUE(eventually([&] { return log.count("watcher: event loop stopped") == 1; }))
      << "waited for the event loop to stop";
  EXPECT_FALSE(eventually([&] { return log.count("service: stopped") > 0; }, 300ms))
      << "\"service: stopped\" was written while five uploads were still held";
  EXPECT_FALSE(stopped.load());
  held.open();
  stopper.join();
  EXPECT_EQ(world.uploadCount(), 5u);
  const std::vector<std::string> lines = log.all();
  const auto last = std::find(lines.begin(), lines.end(), "service: stopped");
  ASSERT_NE(last, lines.end());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "service: stopped"), 1);
  for (const std::string& line : succeeded) {
    EXPECT_NE(std::find(lines.begin(), last, line), last)
        << "not before the stopped line: " << line;
  }
  expectNoKeyInLog();
}

TEST_F(ProgramTest, StopRightAfterStartIsClean) {
  ASSERT_TRUE(prog->Start().has_value());
  ASSERT_TRUE(prog->Stop().has_value());
  EXPECT_EQ(log.count("service: stopped"), 1u);
  EXPECT_EQ(log.count("watcher: event loop stopped"), 1u);
}

TEST_F(ProgramTest, FailedWatcherLeavesNothingRunning) {
  world.failFacility = true;
  auto st = prog->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "watcher: changewire: CreateIoCompletionPort: out of resources");
  // No subscription was made: a save reaches nobody, and nothing logs.
  EXPECT_TRUE(m->Save(std::make_shared<config::Config>(config::Config{"x", {}})).has_value());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log.count("service: running"), 0u);
  EXPECT_EQ(log.countPrefix("config: watching "), 0u);
}

TEST_F(ProgramTest, WatchLoopThatCannotStartIsLoggedAndTheServiceRuns) {
  cfgFacility->failAdd = {dir.path()};
  ASSERT_TRUE(prog->Start().has_value());
  ASSERT_TRUE(eventually([&] {
    return log.count("service: config watcher stopped: config: watch dir " + dir.path() +
                     ": no such folder") == 1;
  }));
  EXPECT_TRUE(eventually([&] { return log.count("service: running") == 1; }));
  ASSERT_TRUE(prog->Stop().has_value());
}

}  // namespace
