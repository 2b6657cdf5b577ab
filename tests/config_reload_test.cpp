// Subscriptions and the watch loop of the configuration manager, with a fake
// notification facility.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "common/win.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "common/fs.h"
#include "config/config.h"
#include "tests/support/test_util.h"
#include "tests/support/watcher_fakes.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using config::Config;
using config::ConfigPtr;
using fakes::eventually;
using fsnotify::Create;
using fsnotify::Remove;
using fsnotify::Rename;
using fsnotify::Write;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Only the key is set, so a test tells records apart by APIKey alone.
ConfigPtr rec(std::string key) {
  return std::make_shared<const Config>(Config{std::move(key), {}});
}

// Does not wait: when the queue is empty, tryPop leaves `v` unset and the caller sees nullopt. A
// test that expects a record from the loop's thread must therefore wait for size() to become 1
// first.
std::optional<ConfigPtr> take(config::Subscription& q) {
  std::optional<ConfigPtr> v;
  q.tryPop(v);
  return v;
}

// Holds a file open the way a writer that shares nothing does: share mode 0 on Windows, an
// exclusive flock on POSIX (which the POSIX file adapter honours in the same way).
class ExclusiveHold {
 public:
  explicit ExclusiveHold(const std::string& path) {
#ifdef _WIN32
    h_ = common::win::UniqueHandle(CreateFileW(common::win::toWide(path).c_str(),
                                               GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                               OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(h_.valid()) << GetLastError();
#else
    // The lock belongs to this open file description, so a separate open of the same file
    // conflicts with it even inside this process. LOCK_NB makes a lock that is already taken fail
    // at once instead of hanging the test.
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
#endif
  }
  ~ExclusiveHold() {
    release();
  }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

  // Closing the descriptor drops the flock. Setting it to -1 makes a second call do nothing, which
  // happens when a test releases early and the destructor runs later.
  void release() {
#ifdef _WIN32
    h_.reset();
#else
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
#endif
  }

 private:
#ifdef _WIN32
  common::win::UniqueHandle h_;
#else
  int fd_ = -1;
#endif
};

// Runs a real manager on a temporary file, with its watch loop on the `loop` thread and `owned`
// standing in for the system's notifications. Members are destroyed in reverse order, so the
// manager goes before the facility, folder and log it works with.
struct Reload : ::testing::Test {
  fakes::LogLines log;
  testutil::TempDir dir;
  std::string path = dir.file("config.json");
  fakes::Facility owned;
  fakes::Facility* facility = &owned;
  bool failCreate = false;
  std::unique_ptr<config::Manager> m;
  std::thread loop;
  // Written by the loop's thread without a lock. Read it only after loop.join(), which orders the
  // write before the read.
  common::Status result;

  // Pauses between tries of a reload that met a sharing violation: recorded, and each
  // hands the try number to `onPause` (when set); none of them waits.
  std::mutex pauseMu;
  std::vector<std::chrono::milliseconds> pauses;
  // Called on the loop's thread, so set it before sending the event that starts the reload.
  std::function<bool(size_t)> onPause;

  void SetUp() override {
    // The file must exist before the manager is made: the tests count on Current() starting out
    // with the key "first".
    testutil::writeAll(dir.fsPath() / "config.json", R"({"api_key":"first"})");
    m = makeManager([this](std::chrono::milliseconds d) {
      size_t n;
      {
        // The lock covers only the recording. It is dropped before `onPause` runs, so a callback
        // may itself call takenPauses() without a deadlock.
        std::lock_guard lock(pauseMu);
        pauses.push_back(d);
        n = pauses.size();
      }
      return onPause ? onPause(n) : true;
    });
  }
  // The factory reads `failCreate` when a watcher is wanted, not when the manager is built, so a
  // test can change the flag between two calls of Start() on one manager.
  std::unique_ptr<config::Manager> makeManager(config::RetryPause pause) {
    return config::Manager::newManagerAt(
        path,
        [this]() -> common::Result<std::unique_ptr<fsnotify::Watcher>> {
          if (failCreate) return common::fail("out of handles");
          return std::unique_ptr<fsnotify::Watcher>(std::make_unique<fakes::Borrowed>(owned));
        },
        std::move(pause));
  }
  // Returns a copy made under the lock, as the loop's thread may still be adding pauses.
  std::vector<std::chrono::milliseconds> takenPauses() {
    std::lock_guard lock(pauseMu);
    return pauses;
  }
  // Stop comes first, or join would wait for a loop that has no reason to end. The joinable check
  // covers tests that started no thread or have joined it themselves; destroying a thread that is
  // still joinable would terminate the program.
  void TearDown() override {
    m->Stop();
    if (loop.joinable()) loop.join();
  }
  void start() {
    loop = std::thread([this] { result = m->Start(); });
    // The log line is the sign that the watch is in place. Events sent before it could not be told
    // apart from events the loop missed.
    ASSERT_TRUE(
        eventually([&] { return log.count("config: watching " + path + " for changes") == 1; }));
  }
  // Sends an event for a name in the watched folder and waits until the loop took it.
  void event(std::string_view name, uint32_t ops) {
    facility->send(common::fs::joinPath(dir.path(), name), ops);
    // An empty queue shows that the loop took the event, not that it has finished with it. The
    // short sleep gives it time to act, which matters to tests that expect nothing to happen;
    // tests that expect a result wait for that result as well.
    ASSERT_TRUE(eventually([&] { return facility->ev.size() == 0; }));
    std::this_thread::sleep_for(5ms);
  }
};

TEST_F(Reload, NotifyKeepsOnlyTheNewestUntilTaken) {
  auto q = m->Subscribe();
  m->notify(rec("a"));
  m->notify(rec("b"));
  // The second record replaced the first instead of queueing behind it, so a slow subscriber finds
  // just the latest settings.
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
  // Unsubscribing only stops further deliveries. The queue stays open, and "a", delivered before,
  // can still be taken.
  EXPECT_FALSE(q->closed());
  EXPECT_EQ((*take(*q))->APIKey, "a");
  EXPECT_EQ((*take(*other))->APIKey, "b");
}

TEST_F(Reload, SaveDeliversTheSavedRecordItself) {
  auto q = m->Subscribe();
  auto cfg = rec("saved");
  ASSERT_TRUE(m->Save(cfg).has_value());
  // Compares addresses, not contents: the subscriber shares the very object that was saved.
  EXPECT_EQ(take(*q)->get(), cfg.get());
}

TEST_F(Reload, WriteOrCreateOfTheFileReloadsAndNotifies) {
  auto q = m->Subscribe();
  start();
  // The watch is on the folder, not on the file, so a file that is replaced by a rename is still
  // noticed.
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
  // Drops the line that start() waited for, so that any line found below comes from the events.
  log.clear();
  // The content really changes, so a reload set off by one of these events would show up as the
  // key "changed".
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
  // The text breaks off after the colon, so reading succeeds and parsing fails.
  testutil::writeAll(dir.fsPath() / "config.json", R"({"api_key":)");
  event("config.json", Write);
  ASSERT_TRUE(eventually([&] { return log.countPrefix("config: reload error: parse: ") == 1; }));
  EXPECT_EQ(log.count("config: change detected (WRITE), reloading"), 1u);
  EXPECT_EQ(q->size(), 0u);
  EXPECT_EQ(m->Current().APIKey, "first");
  EXPECT_TRUE(takenPauses().empty()) << "only a sharing violation is tried again";
}

TEST_F(Reload, ReloadErrorLineDoesNotQuoteTheFile) {
  const std::string key = "S3CRET-k3y-0042";
  start();
  // Four ways to break the file around the key: a string left open, a raw line break inside it, a
  // stray number after it, and bytes after the closing brace. The last needs the `s` suffix, since
  // a plain literal would end at the NUL and leave valid JSON.
  const std::string files[] = {R"({"api_key":")" + key, R"({"api_key":")" + key + "\n\"}",
                               R"({"api_key":")" + key + R"(" 5})",
                               R"({"api_key":")" + key + "\"}\0x"s};
  size_t n = 0;
  for (const std::string& content : files) {
    testutil::writeAll(dir.fsPath() / "config.json", content);
    event("config.json", Write);
    ++n;
    // Each file must add one more error line, so the count has to reach `n` before the next file
    // is written; otherwise two reloads could not be told apart.
    ASSERT_TRUE(eventually([&] {
      return log.countPrefix("config: reload error: parse: syntax error at line 1, column ") == n;
    })) << content;
  }
  for (const std::string& line : log.all())
    EXPECT_EQ(line.find("S3CRET"), std::string::npos) << line;
  EXPECT_EQ(m->Current().APIKey, "first");
}

TEST_F(Reload, FacilityErrorsAreLoggedAndTheLoopGoesOn) {
  auto q = m->Subscribe();
  start();
  // Errors come through their own channel, apart from events, so the loop has to serve both and
  // carry on after an error.
  std::thread t([&] { facility->err.push(common::Error("changewire: queue or buffer overflow")); });
  t.join();
  ASSERT_TRUE(eventually([&] {
    return log.count("config: watcher error: changewire: queue or buffer overflow") == 1;
  }));
  testutil::writeAll(dir.fsPath() / "config.json", R"({"api_key":"after the error"})");
  event("config.json", Write);
  ASSERT_TRUE(eventually([&] { return q->size() == 1; }));
  EXPECT_EQ((*take(*q))->APIKey, "after the error");
}

TEST_F(Reload, FileHeldWithoutSharingIsReadOnceReleased) {
  auto q = m->Subscribe();
  start();
  testutil::writeAll(dir.fsPath() / "config.json", R"({"api_key":"second"})");
  auto hold = std::make_unique<ExclusiveHold>(path);
  // The read fails, then pauses 1, 2 and 3 follow; the third lets go of the file and the next read
  // succeeds. That makes three recorded pauses and no error line.
  onPause = [&](size_t n) {
    if (n == 3) hold->release();
    return true;
  };
  event("config.json", Write);
  ASSERT_TRUE(eventually([&] { return q->size() == 1; }));
  EXPECT_EQ((*take(*q))->APIKey, "second");
  EXPECT_EQ(takenPauses(), std::vector(3, config::kReloadRetryInterval));
  EXPECT_EQ(log.countPrefix("config: reload error: "), 0u);
}

TEST_F(Reload, FileHeldPastTheLastTryIsReportedOnce) {
  auto q = m->Subscribe();
  start();
  testutil::writeAll(dir.fsPath() / "config.json", R"({"api_key":"second"})");
  ExclusiveHold hold(path);
  event("config.json", Write);
  ASSERT_TRUE(eventually([&] { return log.countPrefix("config: reload error: ") == 1; }));
  EXPECT_EQ(log.countPrefix("config: reload error: read: open " + path + ": "), 1u);
  // One pause goes before each further try, so a file that stays held uses up all kReloadRetries
  // of them before the single error line.
  EXPECT_EQ(takenPauses(), std::vector(config::kReloadRetries, config::kReloadRetryInterval));
  EXPECT_EQ(q->size(), 0u);
  EXPECT_EQ(m->Current().APIKey, "first");
}

TEST_F(Reload, StopEndsTheWaitForAHeldFileAtOnce) {
  m = makeManager(nullptr);  // the real pause, on the stop signal
  auto q = m->Subscribe();
  start();
  ExclusiveHold hold(path);
  event("config.json", Write);
  ASSERT_TRUE(
      eventually([&] { return log.count("config: change detected (WRITE), reloading") == 1; }));
  // Stop has to arrive while the loop is waiting between tries, or the test would only measure an
  // idle loop.
  std::this_thread::sleep_for(500ms);  // in the middle of its tries
  const auto stopped = std::chrono::steady_clock::now();
  m->Stop();
  loop.join();
  // Well before the tries would have run out (about four seconds).
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  EXPECT_TRUE(result.has_value());
  // A reload cut short by Stop is not a failure: it logs no error, delivers no record, and Start
  // still returns success.
  EXPECT_EQ(log.countPrefix("config: reload error: "), 0u);
  EXPECT_EQ(q->size(), 0u);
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
  // Runs on the test's own thread, so it returns only if the earlier Stop is remembered. The watch
  // is still set up and closed again on the way out.
  EXPECT_TRUE(m->Start().has_value());
  EXPECT_EQ(log.count("config: watching " + path + " for changes"), 1u);
  EXPECT_TRUE(facility->closed());
}

TEST_F(Reload, ClosedQueueEndsTheLoop) {
  start();
  // The end of the event queue counts as a normal end, so Start returns success without a call to
  // Stop.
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
  // A failed Start leaves the manager usable: the same one is started again and now gets as far as
  // adding the folder.
  st = m->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "config: watch dir " + dir.path() + ": no such folder");
  // The watcher had been created by the time adding the folder failed, so Start has to close it
  // before returning the error.
  EXPECT_TRUE(facility->closed());
}

}  // namespace
