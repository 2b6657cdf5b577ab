// The set of watched folders, through the watcher and the fakes of its world: one
// call per folder at a time, the loop that runs while a change waits, many folders
// that go at once, and where each line comes from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "tests/support/bounded.h"
#include "tests/support/watcher_fakes.h"
#include "tests/support/watcher_peer.h"
#include "watcher/filewatcher.h"
#include "watcher/folder_set.h"

namespace {

using namespace std::chrono_literals;
using fakes::eventually;
using fsnotify::Create;
using fsnotify::Remove;
using fsnotify::Write;

// Threads of this process now; -1 where the system does not tell.
int threadCount() {
#ifdef __linux__
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
#endif
  return -1;
}

struct FolderSetTest : ::testing::Test {
  fakes::LogLines log;
  // On the heap, so that a test that finds the code under test stuck can leave the
  // world to its stuck threads for good and fail at once.
  std::unique_ptr<fakes::World> owned = std::make_unique<fakes::World>();
  fakes::World& world = *owned;
  std::unique_ptr<watcher::FileWatcher> fw;
  common::Thread loop;  // the event loop; a stuck one keeps its owner for good (abandon)
  std::vector<std::shared_ptr<fakes::Gate>> gates;  // opened at the end, so nothing stays held
  bool abandoned = false;

  void TearDown() override {
    if (abandoned) return;
    for (auto& g : gates) g->open();
    if (fw) fw->Stop();
    if (loop.joinable()) loop.join();
  }
  void abandon() {
    (void)owned.release();
    (void)fw.release();
    // Neither joined nor detached: the owner goes with the rest that is left behind.
    if (loop.joinable()) (void)new common::Thread(std::move(loop));
    abandoned = true;
  }
  std::shared_ptr<fakes::Gate> slow(const std::string& path) {
    auto g = std::make_shared<fakes::Gate>();
    gates.push_back(g);
    fakes::Facility* f = world.facility != nullptr ? world.facility : world.pendingFacility.get();
    f->setSlow(path, g);
    return g;
  }
  // Waits for `call` (New or UpdateConfig), letting its wait for slow folders run out
  // on the watcher's clock; false when it has not returned after that.
  // The clock moves on only while a call is held at one of the test's gates: a change
  // whose folders all answer returns on their answers, however slow the machine, and
  // writes their lines before it does.
  bool waitedOut(testutil::Detached& call) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      if (call.waitFor(20ms)) return true;
      if (held()) world.timers.advance(watcher::kPromptFolderWait);
    }
    return call.waitFor(0ms);
  }
  bool held() const {
    return std::any_of(gates.begin(), gates.end(), [](const auto& g) { return g->waiting() > 0; });
  }
  // Waits until the identity of `path` has been read `n` times in all: a look at it that
  // is under way has read what it will compare.
  bool checked(const std::string& path, size_t n = 1) {
    return eventually([&] { return world.facility->checkCount(path) >= n; }, 2s);
  }
  bool waitedOut(std::function<void()> fn) {
    testutil::Detached call(std::move(fn));
    return waitedOut(call);
  }
  // New with `folders`, its wait for slow ones run out.
  void start(const std::vector<std::string>& folders) {
    auto made = std::make_shared<std::unique_ptr<watcher::FileWatcher>>();
    if (!waitedOut([&w = world, folders, made] {
          auto r = watcher::FileWatcher::New("key-1", folders, w.deps());
          if (r) *made = std::move(*r);
        })) {
      ADD_FAILURE() << "New did not return";
      return abandon();
    }
    ASSERT_TRUE(*made);
    fw = std::move(*made);
    ASSERT_TRUE(loop.start("the event loop", [w = fw.get()] { w->Run(); }));
  }
  void update(const std::vector<std::string>& folders) {
    watcher::FileWatcher* w = fw.get();
    if (!waitedOut([w, folders] { w->UpdateConfig("key-2", folders); })) {
      ADD_FAILURE() << "UpdateConfig did not return";
      abandon();
    }
  }
  // The facility holds `users` watches of the names of `parent`.
  bool parentWatched(const std::string& parent, int users = 1) {
    return eventually(
        [&] {
          auto names = world.facility->namesHeld();
          auto it = names.find(parent);
          return it != names.end() && it->second == users;
        },
        2s);
  }
  bool line(const std::string& msg, size_t times = 1) {
    return eventually([&] { return log.count(msg) >= times; }, 2s);
  }
};

// ---- one call per folder ----

// A folder whose file system does not answer, removed and configured again 30 times:
// one call stays under way, the threads do not grow, and its answer, when it comes,
// settles the folder as the last change wants it.
struct HungFolderTest : FolderSetTest, ::testing::WithParamInterface<bool> {};

TEST_P(HungFolderTest, HasOneCallUnderWayWhateverTheChanges) {
  const bool hungInRemove = GetParam();
  const std::string hung = "C:\\hung";
  std::shared_ptr<fakes::Gate> gate;
  if (!hungInRemove) gate = slow(hung);
  start({"C:\\ok", hung});
  if (abandoned) return;
  if (hungInRemove) {
    ASSERT_TRUE(line("watcher: watching " + hung));
    // The parent's watch, once in place, has the folder looked at once: that look is
    // past the file system before the gate holds the removal alone.
    ASSERT_TRUE(parentWatched("C:\\"));
    ASSERT_TRUE(checked(hung));
    gate = slow(hung);
    update({"C:\\ok"});  // its remove hangs
    if (abandoned) return;
  }
  ASSERT_TRUE(gate->waitForWaiting(1));
  const int threadsBefore = threadCount();

  for (int i = 0; i < 30 && !abandoned; ++i) {
    update({"C:\\ok", hung});
    update({"C:\\ok"});
  }
  if (abandoned) return;
  update({"C:\\ok", hung});
  if (abandoned) return;
  EXPECT_EQ(gate->waiting(), 1) << "calls under way on the hung folder";
  if (threadsBefore > 0) {
    EXPECT_LE(threadCount(), threadsBefore + 2);
  }
  EXPECT_EQ(world.facility->callCount("add C:\\ok"), 1u);

  gate->open();
  if (hungInRemove) {
    ASSERT_TRUE(line("watcher: stopped watching " + hung));
    ASSERT_TRUE(line("watcher: watching " + hung, 2));
  } else {
    ASSERT_TRUE(line("watcher: watching " + hung));
  }
  EXPECT_TRUE(world.facility->isWatched(hung));
  std::this_thread::sleep_for(50ms);  // a second call would have answered by now
  EXPECT_EQ(world.facility->callCount("add " + hung), hungInRemove ? 2u : 1u);
  EXPECT_EQ(log.count("watcher: watching " + hung), hungInRemove ? 2u : 1u);
  EXPECT_EQ(log.countPrefix("watcher: add "), 0u);
}

INSTANTIATE_TEST_SUITE_P(Folders, HungFolderTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InRemove" : "InAdd"; });

// A tick while a folder's add hangs starts no second call; a removal and a re-add
// meanwhile take the hung add's answer, a failure included. (A folder beside it keeps
// their parent watched: a parent's watch that comes while an add is under way looks
// at the folder once more after the answer.)
TEST_F(FolderSetTest, AReAddTakesTheAnswerOfTheAddUnderWay) {
  auto gate = slow("C:\\late");
  start({"C:\\stay", "C:\\late"});
  if (abandoned) return;
  world.timers.advance(300s);
  update({"C:\\stay"});
  update({"C:\\stay", "C:\\late"});
  if (abandoned) return;
  world.facility->setFailAdd("C:\\late", true);
  gate->open();
  ASSERT_TRUE(line("watcher: add C:\\late: no such folder"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(world.facility->callCount("add C:\\late"), 1u);
  EXPECT_EQ(log.countPrefix("watcher: add C:\\late"), 1u);
}

// ---- the loop while a change waits ----

// Files written beside a slow folder at the start are debounced from the moment
// their events arrive, while the start still waits for that folder.
TEST_F(FolderSetTest, TheStartTakesEventsWhileItWaitsForASlowFolder) {
  slow("C:\\slow");
  world.putFile("C:\\ok\\a.air", 10);
  world.putFile("C:\\ok\\b.air", 10);
  auto made = std::make_shared<std::unique_ptr<watcher::FileWatcher>>();
  testutil::Detached begin([&w = world, made] {
    auto r = watcher::FileWatcher::New("key-1", {"C:\\ok", "C:\\slow"}, w.deps());
    if (r) *made = std::move(*r);
  });
  // Until New returns, a failure leaves the world to it.
  auto fail = [&](const char* what) {
    ADD_FAILURE() << what;
    abandon();
  };
  if (!line("watcher: watching C:\\ok")) return fail("the healthy folder was not watched");
  fakes::Facility& f = *world.facility;
  f.send("C:\\ok\\a.air", Create);
  if (!eventually([&] { return f.ev.size() == 0; }, 2s)) {
    return fail("the first event was not taken while the start waits");
  }
  std::this_thread::sleep_for(50ms);  // and stamped
  world.timers.advance(1s);
  f.send("C:\\ok\\b.air", Create);
  if (!eventually([&] { return f.ev.size() == 0; }, 2s)) {
    return fail("the second event was not taken while the start waits");
  }
  std::this_thread::sleep_for(50ms);  // and stamped
  world.timers.advance(500ms);
  EXPECT_TRUE(line("watcher: upload successful: a.air")) << "a.air was not sent 1.5 s after it";
  EXPECT_EQ(log.count("watcher: upload successful: b.air"), 0u);
  EXPECT_FALSE(begin.waitFor(0ms)) << "the start no longer waits for the slow folder";
  world.timers.advance(500ms);
  if (!begin.waitFor(2s)) return fail("New did not return");
  ASSERT_TRUE(*made);
  fw = std::move(*made);
  ASSERT_TRUE(loop.start("the event loop", [w = fw.get()] { w->Run(); }));
  world.timers.advance(500ms);
  EXPECT_TRUE(line("watcher: upload successful: b.air")) << "b.air was not sent 1.5 s after it";
  EXPECT_EQ(log.countPrefix("watcher: upload queue full"), 0u);
  for (const std::string& l : log.all()) EXPECT_EQ(l.find("key-1"), std::string::npos) << l;
}

// An update that waits for a slow folder ends its wait on Stop, and one after Stop
// does not wait.
TEST_F(FolderSetTest, AWaitForASlowFolderEndsOnStop) {
  start({"C:\\ok", "C:\\later"});
  if (abandoned) return;
  ASSERT_TRUE(line("watcher: watching C:\\later"));
  slow("C:\\slow");
  watcher::FileWatcher* w = fw.get();
  testutil::Detached u([w] { w->UpdateConfig("key-2", {"C:\\ok", "C:\\later", "C:\\slow"}); });
  ASSERT_TRUE(eventually([&] { return world.facility->callCount("add C:\\slow") == 1; }, 2s));
  EXPECT_FALSE(u.waitFor(50ms));
  std::thread stopper([w] { w->Stop(); });
  const bool returned = u.waitFor(2s);
  stopper.join();
  if (!returned) {
    ADD_FAILURE() << "UpdateConfig kept waiting after Stop";
    return abandon();
  }
  // The removal of a folder whose file system does not answer, after Stop.
  slow("C:\\later");
  if (!testutil::returnsWithin(2s, [w] { w->UpdateConfig("key-3", {"C:\\ok"}); })) {
    ADD_FAILURE() << "UpdateConfig after Stop waited for a slow folder";
    return abandon();
  }
}

// ---- many folders at once ----

#if defined(__SANITIZE_THREAD__)
// Under TSan each thread start costs about half a millisecond more.
constexpr auto kManyFoldersLimit = 4s;
#else
constexpr auto kManyFoldersLimit = 2s;
#endif

// 2,000 folders go at once, within 2 s, and the folders that stay or come with the
// same change are watched when it returns.
TEST_F(FolderSetTest, ThousandsOfFoldersGoWithinTwoSeconds) {
  std::vector<std::string> many;
  for (int i = 0; i < 2000; ++i) many.push_back("C:\\many\\f" + std::to_string(i));
  many.push_back("C:\\keep");
  start(many);
  if (abandoned) return;
  ASSERT_TRUE(eventually([&] { return log.countPrefix("watcher: watching ") == 2001; }, 5s));

  const auto began = std::chrono::steady_clock::now();
  watcher::FileWatcher* w = fw.get();
  testutil::Detached u([w] { w->UpdateConfig("key-2", {"C:\\keep", "C:\\new"}); });
  if (!u.waitFor(5s)) {  // the watcher's clock stands still: it waits for every answer
    ADD_FAILURE() << "UpdateConfig did not return";
    return abandon();
  }
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, kManyFoldersLimit)
      << "removing 2,000 folders took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(log.countPrefix("watcher: stopped watching C:\\many\\f"), 2000u);
  EXPECT_EQ(log.count("watcher: watching C:\\new"), 1u);
  EXPECT_TRUE(world.facility->isWatched("C:\\new"));
  EXPECT_TRUE(world.facility->isWatched("C:\\keep"));
  EXPECT_EQ(world.facility->callCount("add C:\\keep"), 1u);
}

// A removal that does not answer holds back neither the folders that come with the
// same change nor the next change.
TEST_F(FolderSetTest, AHungRemovalHoldsBackNoOtherChange) {
  start({"C:\\a", "C:\\b", "C:\\gone"});
  if (abandoned) return;
  ASSERT_TRUE(line("watcher: watching C:\\gone"));
  auto gate = slow("C:\\gone");
  watcher::FileWatcher* w = fw.get();
  testutil::Detached u([w] { w->UpdateConfig("key-2", {"C:\\a", "C:\\new"}); });
  EXPECT_TRUE(eventually([&] { return world.facility->isWatched("C:\\new"); }, 2s))
      << "the added folder waits for the hung removal";
  EXPECT_TRUE(eventually([&] { return !world.facility->isWatched("C:\\b"); }, 2s))
      << "the other removal waits for the hung one";
  if (!waitedOut(u)) {
    ADD_FAILURE() << "UpdateConfig did not return";
    return abandon();
  }
  EXPECT_EQ(log.count("watcher: watching C:\\new"), 1u);
  EXPECT_EQ(log.count("watcher: stopped watching C:\\b"), 1u);

  update({"C:\\a", "C:\\new", "C:\\later"});
  if (abandoned) return;
  EXPECT_EQ(log.count("watcher: watching C:\\later"), 1u);
  gate->open();
  EXPECT_TRUE(line("watcher: stopped watching C:\\gone"));
}

// ---- folders that come and go, between the reviews ----

// Folders whose parent cannot be watched (as a share's root, or a folder without
// rights). Moves the watcher's clock on by one look at the folders and waits for
// `done`.
struct FolderRecheckTest : FolderSetTest {
  FolderRecheckTest() { world.pendingFacility->setFailNames("C:\\", true); }
  // The look's calls have answered, too: a call still under way would have the next
  // look pass over its folder.
  bool afterALook(const std::function<bool()>& done) {
    world.timers.advance(watcher::kFolderRecheck);
    return eventually(
        [&] { return done() && watcher::FileWatcherPeer::folderCallsUnderWay(*fw) == 0; }, 2s);
  }
  static std::string ended(const std::string& path) {
    return "watcher: watch on " + path + " ended (folder deleted or no longer accessible)";
  }
};

// A folder replaced at its path, by another folder or by a file and then a folder,
// or deleted and made again, is watched anew at the next look, with one line for the
// watch that ended and one for the new one.
TEST_F(FolderRecheckTest, AFolderReplacedAtItsPathIsWatchedAnewAtTheNextLook) {
  const std::string in = "C:\\in";
  world.pendingFacility->setId(in, 1);
  start({in});
  if (abandoned) return;
  ASSERT_TRUE(line("watcher: watching " + in));
  const struct {
    const char* what;
    uint8_t id;    // of what is at the path now; 0: nothing
    bool ends;     // the watch there was ends at this look
    bool watched;  // a new watch is made at this look
  } steps[] = {
      {"another folder", 2, true, true},
      {"a file", 3, true, true},  // watched through its folder, as a configured file is
      {"a folder again", 4, true, true},
      {"deleted", 0, true, false},
      {"still missing", 0, false, false},
      {"made again", 5, false, true},
  };
  size_t watching = 1, endings = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    const bool deleted = st.id == 0;
    world.deleteFolder(in, deleted);
    if (!deleted) world.facility->setId(in, st.id);
    if (st.ends) ++endings;
    if (st.watched) ++watching;
    // Every step's look ends in a try to watch what is at the path: a step whose lines
    // stay as they were has had its look once that try has been made.
    const size_t tries = world.facility->callCount("add " + in);
    ASSERT_TRUE(afterALook([&] {
      return log.count(ended(in)) == endings && log.count("watcher: watching " + in) == watching &&
             world.facility->callCount("add " + in) > tries;
    })) << "ended "
        << log.count(ended(in)) << ", watching " << log.count("watcher: watching " + in);
  }
  EXPECT_EQ(log.countPrefix("watcher: add "), 0u) << "a line for a folder that stays missing";
  EXPECT_TRUE(world.facility->isWatched(in));
}

// A folder missing at the start is watched at the first look after it is made, with
// no line for the looks that still miss it.
TEST_F(FolderRecheckTest, AFolderMissingAtTheStartIsWatchedOnceItIsThere) {
  world.deleteFolder("C:\\later");
  start({"C:\\later"});
  if (abandoned) return;
  ASSERT_EQ(log.count("watcher: add C:\\later: no such folder"), 1u);
  for (int i = 0; i < 3; ++i) {
    const size_t tries = world.facility->callCount("add C:\\later");
    ASSERT_TRUE(afterALook([&] { return world.facility->callCount("add C:\\later") > tries; }))
        << "the look did not try the missing folder";
  }
  world.deleteFolder("C:\\later", false);
  ASSERT_TRUE(afterALook([&] { return log.count("watcher: watching C:\\later") == 1; }))
      << "not watched at the look after it was made";
  EXPECT_EQ(log.countPrefix("watcher: add C:\\later"), 1u) << "a repeated failure line";
}

// A folder whose identity check does not answer has one check under way, however
// many looks pass meanwhile.
TEST_F(FolderRecheckTest, ASlowIdentityCheckIsNotStartedTwice) {
  world.pendingFacility->setId("C:\\share", 9);
  start({"C:\\ok", "C:\\share"});
  if (abandoned) return;
  ASSERT_TRUE(line("watcher: watching C:\\share"));
  auto gate = slow("C:\\share");
  for (int i = 0; i < 10; ++i) world.timers.advance(watcher::kFolderRecheck);
  ASSERT_TRUE(gate->waitForWaiting(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate->waiting(), 1) << "identity checks under way";
  gate->open();
  EXPECT_TRUE(afterALook([&] { return gate->waiting() == 0; }));
  EXPECT_EQ(log.countPrefix("watcher: watch on "), 0u);
}

// ---- a parent's names ----

// Folders whose parents are watched for the names of their subfolders.
struct ParentNamesTest : FolderRecheckTest {
  ParentNamesTest() { world.pendingFacility->setFailNames("C:\\", false); }
};

// A subfolder of the parent made, removed or renamed under a configured folder's name
// has exactly that folder looked at again, at once (the clock stands still): the other
// folder of the parent, replaced meanwhile without a word, is left alone, and a name
// that is no configured folder's changes nothing.
TEST_F(ParentNamesTest, ANameChangeLooksAgainAtExactlyThatFolder) {
  const std::string a = "C:\\in\\a", b = "C:\\in\\b";
  world.pendingFacility->setId(a, 1);
  world.pendingFacility->setId(b, 1);
  start({a, b});
  if (abandoned) return;
  ASSERT_TRUE(line("watcher: watching " + a));
  ASSERT_TRUE(line("watcher: watching " + b));
  ASSERT_TRUE(parentWatched("C:\\in"));
  // The parent's watch, once in place, has each of its folders looked at once; those
  // looks read the identities before the test changes them.
  ASSERT_TRUE(checked(a));
  ASSERT_TRUE(checked(b));
  const struct {
    const char* what;
    std::string path;  // of the event
    uint32_t ops;
    uint8_t id;    // of what is at a's path now; 0: nothing
    bool ends;     // a's watch ends
    bool watched;  // a new watch on a is made
  } steps[] = {
      {"renamed away, another made", a, fsnotify::Rename, 2, true, true},
      {"deleted", a, Remove, 0, true, false},
      {"made again", a, Create, 3, false, true},
      {"replaced, in another letter case", "C:\\IN\\A", Create, 4, true, true},
      {"another folder of the parent", "C:\\in\\other", Create, 5, false, false},
  };
  size_t watching = 1, endings = 0;
  uint8_t bId = 1;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    world.facility->setId(b, ++bId);  // b is replaced too, without an event
    world.deleteFolder(a, st.id == 0);
    if (st.id != 0) world.facility->setId(a, st.id);
    if (st.ends) ++endings;
    if (st.watched) ++watching;
    ASSERT_NE(world.facility->sendName(st.path, st.ops), 0u);
    ASSERT_TRUE(eventually(
        [&] {
          return log.count(ended(a)) == endings && log.count("watcher: watching " + a) == watching;
        },
        2s))
        << "ended " << log.count(ended(a)) << ", watching " << log.count("watcher: watching " + a);
  }
  std::this_thread::sleep_for(50ms);  // a look at b would have answered by now
  EXPECT_EQ(log.count(ended(b)), 0u) << "a name change of a looked at b";
  EXPECT_EQ(log.count("watcher: watching " + b), 1u);
  EXPECT_EQ(log.countPrefix("watcher: add "), 0u) << "a line for a folder that stays missing";
  EXPECT_TRUE(world.facility->isWatched(a));
}

// Folders of one parent share one watch of its names, which goes with the last of
// them; the watches of names write no line.
TEST_F(ParentNamesTest, FoldersOfOneParentShareOneWatch) {
  start({"C:\\p\\a", "C:\\p\\b", "C:\\q\\c"});
  if (abandoned) return;
  ASSERT_TRUE(parentWatched("C:\\p"));
  ASSERT_TRUE(parentWatched("C:\\q"));
  EXPECT_EQ(world.facility->nameCallCount("names C:\\p"), 1u);
  update({"C:\\p\\b", "C:\\q\\c"});
  if (abandoned) return;
  EXPECT_EQ(world.facility->nameCallCount("unnames C:\\p"), 0u) << "b still needs it";
  update({"C:\\q\\c"});
  if (abandoned) return;
  EXPECT_TRUE(eventually([&] { return world.facility->nameCallCount("unnames C:\\p") == 1; }, 2s));
  EXPECT_EQ(world.facility->namesHeld(), (std::map<std::string, int>{{"C:\\q", 1}}));
  for (const std::string& l : log.all()) {
    EXPECT_EQ(l.find("C:\\p\\"), l.find("C:\\p")) << "a line about a parent: " << l;
    EXPECT_EQ(l.find("C:\\q\\"), l.find("C:\\q")) << "a line about a parent: " << l;
  }
}

// While every parent is watched, nothing of the set runs until something happens:
// the loop does not wake, no timer but the loop's 5-minute one is armed, and a folder
// replaced without a name change is found by the review only.
TEST_F(ParentNamesTest, NothingRunsWhileIdle) {
  const std::string a = "C:\\in\\a";
  world.pendingFacility->setId(a, 1);
  start({a});
  if (abandoned) return;
  ASSERT_TRUE(line("watcher: watching " + a));
  EXPECT_TRUE(parentWatched("C:\\in"));
  // The look of the parent's coming has read a's identity, and its answer is handled.
  ASSERT_TRUE(checked(a));
  ASSERT_TRUE(
      eventually([&] { return watcher::FileWatcherPeer::folderCallsUnderWay(*fw) == 0; }, 2s));
  world.facility->setId(a, 2);
  const uint64_t woken = watcher::FileWatcherPeer::loopWakeups(*fw);
  for (int i = 0; i < 59; ++i) world.timers.advance(5s);  // 295 s
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(watcher::FileWatcherPeer::loopWakeups(*fw), woken) << "wake-ups of an idle loop";
  EXPECT_EQ(world.timers.pendingCount(), 1u) << "timers armed while idle";
  EXPECT_EQ(log.count(ended(a)), 0u);
  world.timers.advance(5s);  // the review
  EXPECT_TRUE(line(ended(a)));
  EXPECT_TRUE(line("watcher: watching " + a, 2));
}

// A parent that cannot be watched has its folders looked at every kFolderRecheck until
// a look finds it can be; then the looks stop. One that goes away (its watch ended by
// the facility) has them looked at again from then on.
TEST_F(ParentNamesTest, FoldersOfAParentThatCannotBeWatchedAreLookedAtUntilItCan) {
  const std::string a = "C:\\in\\a";
  world.pendingFacility->setId(a, 1);
  world.pendingFacility->setId("C:\\in", 7);
  world.pendingFacility->setFailNames("C:\\in", true);
  start({a});
  if (abandoned) return;
  ASSERT_TRUE(line("watcher: watching " + a));
  world.facility->setId(a, 2);
  ASSERT_TRUE(afterALook([&] { return log.count("watcher: watching " + a) == 2; }))
      << "not looked at while its parent cannot be watched";
  EXPECT_EQ(log.count(ended(a)), 1u);

  world.facility->setFailNames("C:\\in", false);
  // This look checks a and tries the parent again; the parent's watch, once in place,
  // has a looked at once more. Both read a's identity before the test changes it.
  const size_t checks = world.facility->checkCount(a);
  ASSERT_TRUE(afterALook([&] { return !world.facility->namesHeld().empty(); }));
  ASSERT_TRUE(parentWatched("C:\\in"));
  ASSERT_TRUE(checked(a, checks + 2));
  ASSERT_TRUE(eventually([&] { return world.timers.pendingCount() == 1; }, 2s))
      << "the looks go on once the parent is watched";
  world.facility->setId(a, 3);
  world.timers.advance(watcher::kFolderRecheck);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.count(ended(a)), 1u) << "looked at with its parent watched";

  fsnotify::Event gone{"C:\\in", Remove, {}, true, world.facility->idOf("C:\\in")};
  gone.names = true;
  ASSERT_NE(world.facility->send(gone), 0u);
  ASSERT_TRUE(line(ended(a), 2)) << "not looked at when its parent went away";
  ASSERT_TRUE(line("watcher: watching " + a, 3));
  world.facility->setFailNames("C:\\in", true);  // and stays away
  world.facility->setId(a, 4);
  ASSERT_TRUE(afterALook([&] { return log.count(ended(a)) == 2 + 1; }))
      << "not looked at after its parent went away";
  EXPECT_EQ(log.countPrefix("watcher: add "), 0u);
  EXPECT_EQ(log.countPrefix("watcher: watch on C:\\in "), 0u) << "a line about the parent";
}

// ---- lines ----

// Each folder line carries the source position of the statement that asks for it:
// lines of different kinds come from different statements.
TEST_F(FolderSetTest, EachKindOfLineCarriesThePositionOfItsOwnStatement) {
  world.pendingFacility->setFailAdd("C:\\missing", true);
  world.pendingFacility->setId("C:\\in", 1);
  start({"C:\\in", "C:\\out", "C:\\missing", "bad?name"});
  if (abandoned) return;
  update({"C:\\in"});
  if (abandoned) return;
  world.facility->send({"C:\\in", Remove, {}, true, world.facility->idOf("C:\\in")});
  ASSERT_TRUE(line("watcher: watch on C:\\in ended (folder deleted or no longer accessible)"));

  const std::vector<std::string> kinds = {"watcher: watching ", "watcher: add ",
                                          "watcher: resolve path ", "watcher: stopped watching ",
                                          "watcher: watch on "};
  std::map<std::string, std::set<std::string>> where;  // kind -> source positions
  for (const std::string& whole : log.whole()) {
    // "YYYY/MM/DD HH:MM:SS file.cpp:NN: message"
    const size_t end = whole.find(": ", 20);
    ASSERT_NE(end, std::string::npos) << whole;
    const std::string source = whole.substr(20, end - 20);
    const std::string msg = whole.substr(end + 2);
    for (const std::string& k : kinds) {
      if (msg.rfind(k, 0) == 0) where[k].insert(source);
    }
  }
  std::set<std::string> all;
  for (const std::string& k : kinds) {
    ASSERT_EQ(where[k].size(), 1u) << k;
    EXPECT_THAT(*where[k].begin(), ::testing::StartsWith("folder_set.cpp:")) << k;
    all.insert(*where[k].begin());
  }
  EXPECT_EQ(all.size(), kinds.size()) << "kinds of line written by one statement";
}

}  // namespace
