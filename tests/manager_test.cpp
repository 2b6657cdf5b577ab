// The configuration manager: loading and saving config.json, and the live reload
// (subscriptions and the watch loop, with a fake notification facility).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "common/handles_win.h"
#include "common/win.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "common/fs.h"
#include "common/log.h"
#include "common/path.h"
#include "config/config.h"
#include "tests/support/bounded.h"
#include "tests/support/log_capture.h"
#include "tests/support/manager_peer.h"
#include "tests/support/test_util.h"
#include "tests/support/watcher_fakes.h"

namespace {

using config::Config;
using config::Manager;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Builds a record by position, key first and then folders. std::nullopt and an empty vector are
// different values here: the first is saved as null, the second as [].
std::shared_ptr<Config> record(std::string key, std::optional<std::vector<std::string>> folders) {
  return std::make_shared<Config>(Config{std::move(key), std::move(folders)});
}

// Members are built in this order and destroyed in reverse. `path` needs `dir`, and `capture`
// writes into `logged`, so `logged` has to be declared before it and outlive it.
struct Fixture : ::testing::Test {
  testutil::TempDir dir;
  std::string path = dir.file("config.json");
  std::vector<std::string> logged;
  testutil::ScopedLogCapture capture{[this](std::string_view l) { logged.emplace_back(l); }};
};

using ManagerTest = Fixture;

// Only the path is compared, so the result does not depend on whether a config.json lies beside
// the test program.
TEST_F(ManagerTest, NewManagerUsesTheExecutablesDirectory) {
  auto m = config::NewManager();
  ASSERT_TRUE(m.has_value()) << m.error().text();
  auto exe = common::fs::executablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ((*m)->Path(), common::joinPath(common::dirName(*exe), "config.json"));
}

// A missing file is no failure for the caller: the manager is usable, holds an empty record and
// has logged one warning. Loading must not write, so the folder stays without the file.
TEST_F(ManagerTest, MissingFileGivesWarningAndEmptyRecordAndIsNotCreated) {
  auto m = Manager::newManagerAt(path);
  EXPECT_EQ(m->Current(), Config{});
  EXPECT_FALSE(m->Current().WatchFolders.has_value());
  ASSERT_EQ(logged.size(), 1u);
  // The line nests the load error in parentheses. The system's own wording sits between the two
  // checked parts and differs by platform, so it is left unchecked.
  EXPECT_THAT(logged[0], HasSubstr("config: could not read " + path + " (read: open " + path));
  EXPECT_THAT(logged[0], HasSubstr("); using empty defaults\n"));
  EXPECT_FALSE(std::filesystem::exists(dir.fsPath() / "config.json"));
}

// Member names match whatever their case, the unknown member "x" is skipped, and a null inside the
// folder list becomes an empty string instead of failing the load.
TEST_F(ManagerTest, LoadsAnExistingFile) {
  testutil::writeAll(dir.fsPath() / "config.json",
                     "{\"API_KEY\":\"k1\",\"Watch_Folders\":[\"C:\\\\a\",null],\"x\":1}");
  auto m = Manager::newManagerAt(path);
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(m->Current(), (Config{"k1", std::vector<std::string>{"C:\\a", ""}}));
}

TEST_F(ManagerTest, SaveWritesExactBytesAndBecomesCurrent) {
  auto m = Manager::newManagerAt(path);
  struct Row {
    std::shared_ptr<Config> cfg;
    std::string bytes;
  };
  // The rows are saved one after another over the same file. The second text is one byte shorter
  // than the first (null to [] takes two away, the key adds one), so a save that did not truncate
  // would leave a stray byte behind.
  const Row rows[] = {
      {record("", std::nullopt), "{\n  \"api_key\": \"\",\n  \"watch_folders\": null\n}"},
      {record("k", std::vector<std::string>{}),
       "{\n  \"api_key\": \"k\",\n  \"watch_folders\": []\n}"},
      {record("a&b", std::vector<std::string>{"C:\\data\\in", "D:\\x&y"}),
       "{\n  \"api_key\": \"a\\u0026b\",\n  \"watch_folders\": [\n    \"C:\\\\data\\\\in\",\n"
       "    \"D:\\\\x\\u0026y\"\n  ]\n}"},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(m->Save(r.cfg).has_value());
    EXPECT_EQ(testutil::readAll(dir.fsPath() / "config.json"), r.bytes);
    EXPECT_EQ(m->Current(), *r.cfg);
    // The file reads back to an equal record in a fresh manager.
    EXPECT_EQ(Manager::newManagerAt(path)->Current(), *r.cfg);
  }
}

// The change goes into the nested vector as well as the key, so a copy that shared the folder list
// with the manager would be caught.
TEST_F(ManagerTest, CurrentIsACopy) {
  auto m = Manager::newManagerAt(path);
  ASSERT_TRUE(m->Save(record("k", std::vector<std::string>{"C:\\a"})).has_value());
  Config copy = m->Current();
  copy.WatchFolders->push_back("C:\\b");
  copy.APIKey = "changed";
  EXPECT_EQ(m->Current(), (Config{"k", std::vector<std::string>{"C:\\a"}}));
}

// Loading keeps just what Config has fields for, so saving the loaded record drops "extra". The
// folder list, absent in the input, is written out as null.
TEST_F(ManagerTest, ExtraMemberIsLostOnTheNextSave) {
  testutil::writeAll(dir.fsPath() / "config.json", "{\"api_key\":\"k\",\"extra\":[1,2]}");
  auto m = Manager::newManagerAt(path);
  ASSERT_TRUE(m->Save(std::make_shared<Config>(m->Current())).has_value());
  EXPECT_EQ(testutil::readAll(dir.fsPath() / "config.json"),
            "{\n  \"api_key\": \"k\",\n  \"watch_folders\": null\n}");
}

// A reload has to read and parse the whole file before it replaces the record. If it filled the
// record in place, the later checks against `before` would fail.
TEST_F(ManagerTest, FailedReloadKeepsTheRecordInForce) {
  testutil::writeAll(dir.fsPath() / "config.json", "{\"api_key\":\"good\"}");
  auto m = Manager::newManagerAt(path);
  const Config before = m->Current();
  // In order: an empty file, a byte order mark before valid JSON, a number where a string belongs,
  // text after the closing brace, and an object that is not closed.
  const std::string bad[] = {"", "\xEF\xBB\xBF{\"api_key\":\"x\"}", "{\"api_key\":5}",
                             "{\"api_key\":\"x\"} x", "{\"api_key\":\"x\""};
  for (const std::string& content : bad) {
    testutil::writeAll(dir.fsPath() / "config.json", content);
    // Calls the reload directly through the peer, with no watch loop running, so its status can be
    // checked here.
    auto st = config::ManagerPeer::reload(*m);
    ASSERT_FALSE(st.has_value()) << content;
    EXPECT_THAT(st.error().text(), StartsWith("parse: ")) << content;
    EXPECT_EQ(m->Current(), before);
  }
  // With the file gone the failure comes from the read step, not the parser, which shows in the
  // prefix. The record stays in force here too.
  std::filesystem::remove(dir.fsPath() / "config.json");
  auto st = config::ManagerPeer::reload(*m);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), StartsWith("read: open " + path + ": "));
  EXPECT_EQ(m->Current(), before);
}

// The panel warns about a file that is there but could not be read, and says nothing
// about a missing one: the load error keeps the system's answer to tell them apart.
TEST_F(ManagerTest, LoadErrorTellsAMissingFileFromOneThatCouldNotBeRead) {
  struct Row {
    const char* name;
    std::function<std::string(const std::filesystem::path& dir)> prepare;  // gives the path
    const char* prefix;  // of the load error; nullptr: loaded, no error
    bool missing;
  };
  // Missing covers both an absent file and an absent folder on the way to it. A file that is
  // present but malformed, or a directory in its place, must not count as missing.
  const Row rows[] = {
      {"no file", [](const auto& d) { return testutil::utf8(d / "config.json"); }, "read: open ",
       true},
      {"no folder", [](const auto& d) { return testutil::utf8(d / "gone" / "config.json"); },
       "read: open ", true},
      {"a parse error",
       [](const auto& d) {
         testutil::writeAll(d / "config.json", "{\"api_key\": \"k\"");
         return testutil::utf8(d / "config.json");
       },
       "parse: ", false},
      {"a directory of that name",
       [](const auto& d) {
         // On POSIX a directory can be opened for reading and fails at the read itself, so the
         // expected prefix stops short of "open".
         std::filesystem::create_directory(d / "config.json");
         return testutil::utf8(d / "config.json");
       },
       "read: ", false},
      {"a good file",
       [](const auto& d) {
         testutil::writeAll(d / "config.json", "{\"api_key\": \"k\"}");
         return testutil::utf8(d / "config.json");
       },
       nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh folder for each row, so that the file or directory made by one row cannot change the
    // outcome of the next.
    testutil::TempDir here;
    auto m = Manager::newManagerAt(row.prepare(here.fsPath()));
    // A good load writes no start-up line, so this row must leave before the check of
    // logged.back(), which would see the line of an earlier row.
    if (row.prefix == nullptr) {
      EXPECT_FALSE(m->LoadError().has_value());
      continue;
    }
    ASSERT_TRUE(m->LoadError().has_value());
    EXPECT_THAT(m->LoadError()->text(), StartsWith(row.prefix));
    EXPECT_EQ(common::fs::isNotFound(*m->LoadError()), row.missing) << m->LoadError()->text();
    // The same error as the start-up line gives.
    EXPECT_THAT(logged.back(), HasSubstr(" (" + m->LoadError()->text() + "); using empty"));
  }
}

// A JSON null, blanks around it included, is a valid file and gives no warning. An empty file is
// different: that is a parse error.
TEST_F(ManagerTest, LiteralNullIsAnEmptyRecord) {
  testutil::writeAll(dir.fsPath() / "config.json", " null ");
  auto m = Manager::newManagerAt(path);
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(m->Current(), Config{});
}

// The file holds the user's key and the log may be passed on, so a parse error may give a position
// but none of the text around it.
TEST_F(ManagerTest, StartUpWarningForABrokenFileDoesNotQuoteIt) {
  const std::string key = "S3CRET-k3y-0042";
  // Three ways to break the file right at the key: a string that is not closed, an escape JSON
  // does not know, and a stray number after the value.
  const std::string files[] = {R"({"api_key":")" + key, R"({"api_key":")" + key + R"(\q"})",
                               R"({"api_key":")" + key + R"(" 5})"};
  for (const std::string& content : files) {
    SCOPED_TRACE(content);
    // The capture collects over the whole test, so it is emptied for each file to make the count
    // of one hold.
    logged.clear();
    testutil::writeAll(dir.fsPath() / "config.json", content);
    auto m = Manager::newManagerAt(path);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], HasSubstr("config: could not read " + path +
                                     " (parse: syntax error at line 1, column "));
    // Looks for the first six characters instead of the whole key, so that a shortened excerpt is
    // found too.
    EXPECT_THAT(logged[0], Not(HasSubstr(key.substr(0, 6))));
    EXPECT_EQ(m->Current(), Config{});
  }
}

// Each way makes the open for writing fail, also for root (as CI runs): a directory in the
// file's place, a file in the place of its directory, and a read-only file where the
// account honours that.
TEST_F(ManagerTest, SaveFailureNamesThePathAndChangesNothing) {
  struct Row {
    const char* name;
    std::function<std::string(const std::filesystem::path& dir)> prepare;  // gives the path
  };
  const Row rows[] = {
      {"directory named config.json",
       [](const std::filesystem::path& d) {
         std::filesystem::create_directory(d / "config.json");
         return testutil::utf8(d / "config.json");
       }},
      {"parent is a file",
       [](const std::filesystem::path& d) {
         testutil::writeAll(d / "parent", "x");
         return testutil::utf8(d / "parent" / "config.json");
       }},
      {"read-only file",
       [](const std::filesystem::path& d) {
         testutil::writeAll(d / "config.json", R"({"api_key":"old"})");
         std::filesystem::permissions(d / "config.json", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::group_read |
                                                             std::filesystem::perms::others_read);
         return testutil::utf8(d / "config.json");
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testutil::TempDir d;
    const std::string target = r.prepare(d.fsPath());
    // True just for the read-only row: the first row puts a directory at the target, and in the
    // second the target lies below a plain file and cannot exist.
    const bool hadFile = std::filesystem::is_regular_file(testutil::fromUtf8(target));
    // Windows will not delete a read-only file, so the directory's removal needs it writable.
    auto writableAgain = [&] {
      if (hadFile) {
        std::filesystem::permissions(testutil::fromUtf8(target),
                                     std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
      }
    };
    // Opening for append tests whether this account can write the file without truncating it, so
    // the old content is still there for the check after the save.
    if (hadFile && std::ofstream(testutil::fromUtf8(target), std::ios::app).good()) {
      writableAgain();
      continue;  // this account writes read-only files (root): the other rows cover the path
    }
    auto m = Manager::newManagerAt(target);
    const Config before = m->Current();
    // Subscribed before the save, so that a record delivered by mistake would be in the queue.
    auto q = m->Subscribe();
    // Drops the start-up warning that the rows without a readable file cause. What is logged from
    // here on comes from Save.
    logged.clear();
    auto st = m->Save(record("new", std::nullopt));
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().text(), StartsWith("config: write " + target + ": open: "));
    EXPECT_NE(st.error().code(), 0u) << "the system's error code is kept";
    // Save must write the file first and take over the record afterwards. In the other order the
    // manager would hold "new" while the disk does not.
    EXPECT_EQ(m->Current(), before);
    EXPECT_EQ(q->size(), 0u) << "a failed save notifies nobody";
    EXPECT_TRUE(logged.empty()) << "Save logs nothing on its own";
    if (hadFile) {
      EXPECT_EQ(testutil::readAll(testutil::fromUtf8(target)), R"({"api_key":"old"})");
    }
    writableAgain();
  }
}

}  // namespace

// ---- live reload ----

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

// Like record(), but gives a pointer to a const Config with no folder list, the type that travels
// through the subscriptions.
ConfigPtr rec(std::string key) {
  return std::make_shared<const Config>(Config{std::move(key), {}});
}

// Takes the next record without waiting. An empty result means the queue had none, so tests can
// also use it to check that nothing more was delivered.
std::optional<ConfigPtr> take(config::Subscription& q) {
  std::optional<ConfigPtr> v;
  q.tryPop(v);
  return v;
}

// Holds a file open the way a writer that shares nothing does: share mode 0 on Windows, an
// exclusive flock on POSIX (which the POSIX file adapter honours in the same way).
class ExclusiveHold {
 public:
  // The file must exist already, as neither branch creates it. A failed open or lock fails the
  // test here, since the reload under test would otherwise meet no obstacle.
  explicit ExclusiveHold(const std::string& path) {
#ifdef _WIN32
    // The zero after the access rights is the share mode: until the handle is closed, other opens
    // of the file fail with a sharing violation.
    h_ = common::win::UniqueHandle(CreateFileW(common::win::toWide(path).c_str(),
                                               GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                               OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(h_.valid()) << GetLastError();
#else
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    // LOCK_NB makes a lock held elsewhere an immediate failure instead of a test that hangs.
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
#endif
  }
  ~ExclusiveHold() {
    release();
  }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

  // May be called early and again by the destructor. Closing the descriptor also drops the lock,
  // and setting it to -1 keeps the second call from closing a number the system may have given to
  // another file by then.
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

// Runs a real Manager on a real file, with a fake notification facility and the watch loop on a
// thread of its own. Tests change the file, send the matching event by hand and then wait for a
// log line or a queued record, because the loop works concurrently with them.
struct Reload : ::testing::Test {
  fakes::LogLines log;
  testutil::TempDir dir;
  std::string path = dir.file("config.json");
  // On the heap, so that a loop that does not end can be left what it uses (abandon).
  std::unique_ptr<fakes::Facility> ownedFacility = std::make_unique<fakes::Facility>();
  // Bound when the fixture is built, so it must stay below ownedFacility.
  fakes::Facility& owned = *ownedFacility;
  fakes::Facility* facility = &owned;
  // Read whenever a loop asks for its watcher, so a test can switch it between two runs of the
  // same manager.
  bool failCreate = false;
  std::unique_ptr<config::Manager> m;
  std::optional<testutil::Detached> loop;
  // Shared with the loop's thread, so that a loop left behind after a timeout still has somewhere
  // valid to store its status.
  std::shared_ptr<common::Status> loopResult;
  common::Status result;

  // Pauses between tries of a reload that met a sharing violation: recorded, and each
  // hands the try number to `onPause` (when set); none of them waits.
  std::mutex pauseMu;
  // Guarded by pauseMu: the loop's thread appends while the test's thread reads.
  std::vector<std::chrono::milliseconds> pauses;
  // Runs on the loop's thread, so a test sets it before it sends the event. Returning true lets
  // the next try go ahead.
  std::function<bool(size_t)> onPause;

  // The file is written before the manager is made, so each test starts with "first" as the record
  // in force.
  void SetUp() override {
    testutil::writeAll(dir.fsPath() / "config.json", R"({"api_key":"first"})");
    m = makeManager([this](std::chrono::milliseconds d) {
      size_t n;
      {
        // The lock covers just the list. It is released before onPause runs, so that a hook could
        // call takenPauses() without blocking itself.
        std::lock_guard lock(pauseMu);
        pauses.push_back(d);
        n = pauses.size();
      }
      return onPause ? onPause(n) : true;
    });
  }
  // A null `pause` selects the manager's own waiting, which ends early on Stop. The manager
  // receives a Borrowed object made on the fixture's facility, so tests can still question
  // `facility` after the loop is over.
  std::unique_ptr<config::Manager> makeManager(config::RetryPause pause) {
    return config::Manager::newManagerAt(
        path,
        [this]() -> common::Result<std::unique_ptr<fsnotify::Watcher>> {
          if (failCreate) return common::fail("out of handles");
          return std::unique_ptr<fsnotify::Watcher>(std::make_unique<fakes::Borrowed>(owned));
        },
        std::move(pause));
  }
  // Returns a copy made under the lock, so the caller can compare it while the loop may still add
  // to the list.
  std::vector<std::chrono::milliseconds> takenPauses() {
    std::lock_guard lock(pauseMu);
    return pauses;
  }
  // Stop comes before the wait, as otherwise nothing would end the loop. The wait must finish
  // before the members go, because the loop's thread uses the manager and the facility.
  void TearDown() override {
    if (m == nullptr) return;  // abandoned
    m->Stop();
    // `loop` is empty when the test did not start one or has already waited for its end.
    if (loop) (void)loopEnds();
  }
  void start() {
    loopResult = std::make_shared<common::Status>();
    // The thread gets the bare manager pointer and its own share of the result, not `this`. A test
    // that wants another manager has to replace `m` before calling start().
    loop.emplace([r = loopResult, manager = m.get()] { *r = manager->RunWatchLoop(); });
    // This line in the log shows that the folder is being watched, so events sent after start()
    // find a loop to take them.
    ASSERT_TRUE(
        eventually([&] { return log.count("config: watching " + path + " for changes") == 1; }));
  }
  // Waits for the loop to end and takes its result. A loop that does not end within
  // 5 s fails the test at once and keeps, for good, the manager and the facility.
  bool loopEnds() {
    if (!loop->waitFor(5s)) {
      ADD_FAILURE() << "the watch loop did not end";
      (void)m.release();
      (void)ownedFacility.release();
      loop.reset();
      return false;
    }
    loop.reset();
    // Moved over after the loop has ended, so the two threads do not touch the status at the same
    // time.
    result = std::move(*loopResult);
    return true;
  }
  // Sends an event for a name in the watched folder and waits until the loop took it.
  void event(std::string_view name, uint32_t ops) {
    facility->send(common::joinPath(dir.path(), name), ops);
    ASSERT_TRUE(eventually([&] { return facility->ev.size() == 0; }));
    // An empty queue shows the event was taken, not that it was handled. The pause gives the loop
    // time to finish with it before a test checks that nothing happened. Tests that expect an
    // effect wait for that effect themselves.
    std::this_thread::sleep_for(5ms);
  }
};

// A subscriber who is slow should see the latest state, not a backlog: "b" takes the place of "a"
// in the queue, so the size stays 1 and a second take finds nothing.
TEST_F(Reload, NotifyKeepsOnlyTheNewestUntilTaken) {
  auto q = m->Subscribe();
  config::ManagerPeer::notify(*m, rec("a"));
  config::ManagerPeer::notify(*m, rec("b"));
  EXPECT_EQ(q->size(), 1u);
  EXPECT_EQ((*take(*q))->APIKey, "b");
  EXPECT_FALSE(take(*q).has_value());
}

// Unsubscribing takes the queue off the list but neither closes nor empties it. So `q` still
// yields "a", sent before, while `other` has had its "a" replaced by "b".
TEST_F(Reload, UnsubscribedQueueGetsNothingMoreButKeepsItsRecord) {
  auto q = m->Subscribe();
  auto other = m->Subscribe();
  config::ManagerPeer::notify(*m, rec("a"));
  m->Unsubscribe(q);
  m->Unsubscribe(q);  // not in the list any more: nothing changes
  config::ManagerPeer::notify(*m, rec("b"));
  EXPECT_FALSE(q->closed());
  EXPECT_EQ((*take(*q))->APIKey, "a");
  EXPECT_EQ((*take(*other))->APIKey, "b");
}

TEST_F(Reload, SaveDeliversTheSavedRecordItself) {
  auto q = m->Subscribe();
  auto cfg = rec("saved");
  ASSERT_TRUE(m->Save(cfg).has_value());
  // Compares addresses, not contents: subscribers share the very object that was passed to Save,
  // which is why records are const once handed over.
  EXPECT_EQ(take(*q)->get(), cfg.get());
}

TEST_F(Reload, WriteOrCreateOfTheFileReloadsAndNotifies) {
  auto q = m->Subscribe();
  start();
  // The watch is on the folder, not on the file itself, so a file replaced under the same name is
  // still noticed.
  EXPECT_THAT(facility->takeCalls(), ElementsAre("add " + dir.path()));

  // The new content must be on disk before the event goes out, because the loop reads the file
  // when it gets the event.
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
  // The file really changes, so a reload triggered by one of the events below would show up as
  // "changed" in the record.
  testutil::writeAll(dir.fsPath() / "config.json", R"({"api_key":"changed"})");
  event("kdwatcher.log", Write);
  // The name is compared exactly, upper and lower case included.
  event("CONFIG.JSON", Write);
  event("config.json.tmp", Create);
  // A removal or a rename away leaves nothing new to read. An editor that replaces the file causes
  // a create for the new one, and that is what reloads.
  event("config.json", Remove);
  event("config.json", Rename);
  EXPECT_TRUE(log.all().empty());
  EXPECT_EQ(q->size(), 0u);
  EXPECT_EQ(m->Current().APIKey, "first");
}

TEST_F(Reload, InvalidFileLogsTheReloadErrorAndKeepsTheRecord) {
  auto q = m->Subscribe();
  start();
  // Cut off in the middle, as a file may be when the event arrives while its writer is still at
  // work.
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
  // Beyond the start-up cases: a raw line break inside the string and a zero byte after a complete
  // object. The s suffix matters for the last, since a plain literal would end at the zero byte
  // and leave a valid file.
  const std::string files[] = {R"({"api_key":")" + key, R"({"api_key":")" + key + "\n\"}",
                               R"({"api_key":")" + key + R"(" 5})",
                               R"({"api_key":")" + key + "\"}\0x"s};
  // The log is not cleared between files, so the number of error lines has to grow by one with
  // each.
  size_t n = 0;
  for (const std::string& content : files) {
    testutil::writeAll(dir.fsPath() / "config.json", content);
    event("config.json", Write);
    ++n;
    ASSERT_TRUE(eventually([&] {
      return log.countPrefix("config: reload error: parse: syntax error at line 1, column ") == n;
    })) << content;
  }
  // Searches the complete log, so the lines about the detected change are covered as well as the
  // errors.
  for (const std::string& line : log.all())
    EXPECT_EQ(line.find("S3CRET"), std::string::npos) << line;
  EXPECT_EQ(m->Current().APIKey, "first");
}

TEST_F(Reload, FacilityErrorsAreLoggedAndTheLoopGoesOn) {
  auto q = m->Subscribe();
  start();
  std::thread t([&] { facility->err.push(common::Error("changewire: queue or buffer overflow")); });
  t.join();
  ASSERT_TRUE(eventually([&] {
    return log.count("config: watcher error: changewire: queue or buffer overflow") == 1;
  }));
  // The error itself must not end the loop: a normal change sent afterwards still has to be loaded
  // and delivered.
  testutil::writeAll(dir.fsPath() / "config.json", R"({"api_key":"after the error"})");
  event("config.json", Write);
  ASSERT_TRUE(eventually([&] { return q->size() == 1; }));
  EXPECT_EQ((*take(*q))->APIKey, "after the error");
}

TEST_F(Reload, FileHeldWithoutSharingIsReadOnceReleased) {
  auto q = m->Subscribe();
  start();
  testutil::writeAll(dir.fsPath() / "config.json", R"({"api_key":"second"})");
  // Taken after the write, since on Windows the hold would also shut out the test's own writing.
  auto hold = std::make_unique<ExclusiveHold>(path);
  onPause = [&](size_t n) {
    // The first three tries fail and each is followed by a pause. The third pause frees the file,
    // so the fourth try reads it, which gives three recorded pauses and no error line.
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
  // The retries are used up in full, with the same interval between them, and the failed tries in
  // between log nothing of their own.
  EXPECT_EQ(takenPauses(), std::vector(config::kReloadRetries, config::kReloadRetryInterval));
  EXPECT_EQ(q->size(), 0u);
  EXPECT_EQ(m->Current().APIKey, "first");
}

TEST_F(Reload, StopEndsTheWaitForAHeldFileAtOnce) {
  // Has to happen before start(), which hands the loop the manager that is current at that moment.
  m = makeManager(nullptr);  // the real pause, on the stop signal
  auto q = m->Subscribe();
  start();
  ExclusiveHold hold(path);
  event("config.json", Write);
  // Once this line is there the loop has begun the reload and is meeting the held file, so the
  // stop below falls into its waiting.
  ASSERT_TRUE(
      eventually([&] { return log.count("config: change detected (WRITE), reloading") == 1; }));
  std::this_thread::sleep_for(500ms);  // in the middle of its tries
  const auto stopped = std::chrono::steady_clock::now();
  m->Stop();
  ASSERT_TRUE(loopEnds());
  // Well before the tries would have run out (about four seconds).
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  EXPECT_TRUE(result.has_value());
  // A reload broken off by Stop is not a failed one, so it leaves no error line and delivers
  // nothing.
  EXPECT_EQ(log.countPrefix("config: reload error: "), 0u);
  EXPECT_EQ(q->size(), 0u);
}

TEST_F(Reload, StopEndsTheLoopClosesTheFacilityAndMayBeRepeated) {
  start();
  m->Stop();
  m->Stop();
  ASSERT_TRUE(loopEnds());
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(facility->closed());
}

// A stop that comes before the loop must stay in force. The loop is called on the test's own
// thread, so a forgotten stop would make the test hang here instead of returning.
TEST_F(Reload, StartAfterStopWatchesThenReturnsAtOnce) {
  m->Stop();
  EXPECT_TRUE(m->RunWatchLoop().has_value());
  EXPECT_EQ(log.count("config: watching " + path + " for changes"), 1u);
  EXPECT_TRUE(facility->closed());
}

// A facility that has ended closes its queues: the loop ends on either one, where it
// would otherwise find the closed queue ready at every look and spin.
struct ClosedQueue : Reload, ::testing::WithParamInterface<std::string> {};

TEST_P(ClosedQueue, EndsTheLoop) {
  start();
  if (GetParam() == "events") {
    facility->ev.close();
  } else {
    facility->err.close();
  }
  ASSERT_TRUE(loopEnds()) << "waited for the loop to end after its " << GetParam()
                          << " queue closed";
  EXPECT_TRUE(result.has_value());
}

INSTANTIATE_TEST_SUITE_P(Reload, ClosedQueue, ::testing::Values("events", "errors"),
                         [](const auto& info) { return info.param; });

// Both failures come before the loop starts to wait, so it can be called directly. The second run
// also shows that a manager whose loop could not start may be tried again.
TEST_F(Reload, SetUpFailures) {
  failCreate = true;
  auto st = m->RunWatchLoop();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "config: changewire: out of handles");

  failCreate = false;
  facility->failAdd = {dir.path()};
  st = m->RunWatchLoop();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "config: watch dir " + dir.path() + ": no such folder");
  // The watcher had been made when adding the folder failed, so the loop must close it on the way
  // out.
  EXPECT_TRUE(facility->closed());
}

}  // namespace
