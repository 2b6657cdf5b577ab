// Subscriptions and the watch loop of the configuration manager, with a fake
// notification facility.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/fs.h"
#include "config/config.h"
#include "tests/test_util.h"
#include "tests/watcher_fakes.h"

namespace {

using namespace std::chrono_literals;
using config::Config;
using config::ConfigPtr;
using fakes::eventually;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using watcher::changewire::Create;
using watcher::changewire::Remove;
using watcher::changewire::Rename;
using watcher::changewire::Write;

ConfigPtr rec(std::string key) {
  return std::make_shared<const Config>(Config{std::move(key), {}});
}

std::optional<ConfigPtr> take(config::Subscription& q) {
  std::optional<ConfigPtr> v;
  q.tryPop(v);
  return v;
}

struct Reload : ::testing::Test {
  fakes::LogLines log;
  testutil::TempDir dir;
  std::string path = dir.file("config.json");
  fakes::Facility owned;
  fakes::Facility* facility = &owned;
  bool failCreate = false;
  std::unique_ptr<config::Manager> m;
  std::thread loop;
  common::Status result;

  void SetUp() override {
    testutil::writeAll(dir.fsPath() / "config.json", R"({"api_key":"first"})");
    m = config::Manager::newManagerAt(
        path, [this]() -> common::Result<std::unique_ptr<watcher::changewire::Watcher>> {
          if (failCreate) return common::fail("out of handles");
          return std::unique_ptr<watcher::changewire::Watcher>(
              std::make_unique<fakes::Borrowed>(owned));
        });
  }
  void TearDown() override {
    m->Stop();
    if (loop.joinable()) loop.join();
  }
  void start() {
    loop = std::thread([this] { result = m->Start(); });
    ASSERT_TRUE(
        eventually([&] { return log.count("config: watching " + path + " for changes") == 1; }));
  }
  // Sends an event for a name in the watched folder and waits until the loop took it.
  void event(std::string_view name, uint32_t ops) {
    facility->send(common::fs::joinPath(dir.path(), name), ops);
    ASSERT_TRUE(eventually([&] { return facility->ev.size() == 0; }));
    std::this_thread::sleep_for(5ms);
  }
};

TEST_F(Reload, NotifyKeepsOnlyTheNewestUntilTaken) {
  auto q = m->Subscribe();
  m->notify(rec("a"));
  m->notify(rec("b"));
  EXPECT_EQ(q->size(), 1u);
  EXPECT_EQ((*take(*q))->APIKey, "b");
  EXPECT_FALSE(take(*q).has_value());
}

TEST_F(Reload, UnsubscribedQueueGetsNothingMoreButKeepsItsRecord) {
  auto q = m->Subscribe();
  auto other = m->Subscribe();
  m->notify(rec("a"));
  m->Unsubscribe(q);
  m->Unsubscribe(q);  // not in the list any more: nothing changes
  m->notify(rec("b"));
  EXPECT_FALSE(q->closed());
  EXPECT_EQ((*take(*q))->APIKey, "a");
  EXPECT_EQ((*take(*other))->APIKey, "b");
}

TEST_F(Reload, SaveDeliversTheSavedRecordItself) {
  auto q = m->Subscribe();
  auto cfg = rec("saved");
  ASSERT_TRUE(m->Save(cfg).has_value());
  EXPECT_EQ(take(*q)->get(), cfg.get());
}

TEST_F(Reload, WriteOrCreateOfTheFileReloadsAndNotifies) {
  auto q = m->Subscribe();
  start();
  EXPECT_THAT(facility->takeCalls(), ElementsAre("add " + dir.path()));

  testutil::writeAll(dir.fsPath() / "config.json", R"({"api_key":"second"})");
  event("config.json", Write);
  ASSERT_TRUE(eventually([&] { return q->size() == 1; }));
  EXPECT_EQ((*take(*q))->APIKey, "second");
  EXPECT_EQ(m->Current().APIKey, "second");
  EXPECT_EQ(log.count("config: change detected (WRITE), reloading"), 1u);

  // An editor's rename onto the name arrives as a create.
  testutil::writeAll(dir.fsPath() / "config.json", R"({"api_key":"third"})");
  event("config.json", Create);
  ASSERT_TRUE(eventually([&] { return q->size() == 1; }));
  EXPECT_EQ((*take(*q))->APIKey, "third");
  EXPECT_EQ(log.count("config: change detected (CREATE), reloading"), 1u);
}

TEST_F(Reload, OtherNamesOtherCaseAndOtherKindsAreIgnoredWithoutALine) {
  auto q = m->Subscribe();
  start();
  log.clear();
  testutil::writeAll(dir.fsPath() / "config.json", R"({"api_key":"changed"})");
  event("kdwatcher.log", Write);
  event("CONFIG.JSON", Write);
  event("config.json.tmp", Create);
  event("config.json", Remove);
  event("config.json", Rename);
  EXPECT_TRUE(log.all().empty());
  EXPECT_EQ(q->size(), 0u);
  EXPECT_EQ(m->Current().APIKey, "first");
}

TEST_F(Reload, InvalidFileLogsTheReloadErrorAndKeepsTheRecord) {
  auto q = m->Subscribe();
  start();
  testutil::writeAll(dir.fsPath() / "config.json", R"({"api_key":)");
  event("config.json", Write);
  ASSERT_TRUE(eventually([&] { return log.countPrefix("config: reload error: parse: ") == 1; }));
  EXPECT_EQ(log.count("config: change detected (WRITE), reloading"), 1u);
  EXPECT_EQ(q->size(), 0u);
  EXPECT_EQ(m->Current().APIKey, "first");
}

TEST_F(Reload, FacilityErrorsAreLoggedAndTheLoopGoesOn) {
  start();
  std::thread t([&] { facility->err.push(common::Error("changewire: queue or buffer overflow")); });
  t.join();
  ASSERT_TRUE(eventually([&] {
    return log.count("config: watcher error: changewire: queue or buffer overflow") == 1;
  }));
  EXPECT_TRUE(loop.joinable());
}

TEST_F(Reload, StopEndsTheLoopClosesTheFacilityAndMayBeRepeated) {
  start();
  m->Stop();
  m->Stop();
  loop.join();
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(facility->closed());
}

TEST_F(Reload, StartAfterStopWatchesThenReturnsAtOnce) {
  m->Stop();
  EXPECT_TRUE(m->Start().has_value());
  EXPECT_EQ(log.count("config: watching " + path + " for changes"), 1u);
  EXPECT_TRUE(facility->closed());
}

TEST_F(Reload, ClosedQueueEndsTheLoop) {
  start();
  facility->ev.close();
  loop.join();
  EXPECT_TRUE(result.has_value());
}

TEST_F(Reload, SetUpFailures) {
  failCreate = true;
  auto st = m->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "config: changewire: out of handles");

  failCreate = false;
  facility->failAdd = {dir.path()};
  st = m->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "config: watch dir " + dir.path() + ": no such folder");
  EXPECT_TRUE(facility->closed());
}

}  // namespace
