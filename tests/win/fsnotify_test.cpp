// The Windows notification facility against the real system (Wine in CI). Files are
// changed from this process; every wait is bounded, and "nothing else happened" is
// shown by a marker file created last in a watched folder: events of one folder
// arrive in order, so everything the action caused comes before the marker's Create.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/handles_win.h"
#include "common/win.h"
#include "fsnotify/decode.h"
#include "fsnotify/fsnotify.h"
#include "tests/support/bounded.h"
#include "tests/support/chan_wait.h"
#include "tests/support/process.h"
#include "tests/support/test_util.h"

namespace fsnotify {

// Lets the matchers compare events; it stands in the namespace of Event so that they find it by
// argument-dependent lookup. The `names` flag is not compared, so a test that cares about it has
// to check it separately.
bool operator==(const Event& a, const Event& b) {
  return a.path == b.path && a.ops == b.ops && a.renamedFrom == b.renamedFrom;
}
// GoogleTest finds this by the same lookup and uses it in failure messages, so a mismatch shows
// kinds and paths instead of raw bytes.
void PrintTo(const Event& e, std::ostream* os) {
  *os << opText(e.ops) << " " << e.path;
  if (!e.renamedFrom.empty()) *os << " (from " << e.renamedFrom << ")";
}

}  // namespace fsnotify

namespace {

namespace cw = fsnotify;
using namespace std::chrono_literals;
using common::win::toWide;
using common::win::UniqueHandle;
using cw::Event;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// An upper limit for something that is expected to happen, not a pause: a wait ends as soon as the
// event is there.
constexpr auto kWait = 5s;
constexpr const char* kClosedText = "changewire: watcher already closed";
// The path follows exactly as the caller of remove spelled it.
constexpr const char* kNoWatchText = "changewire: can't remove non-existent watch: ";

// --- changing files from this process ---

void touch(const std::string& path) {
  // CREATE_NEW fails on an existing name, so a passing call really made a new entry. Nothing is
  // written, which spares the tests that expect a lone Create from having to deal with data
  // writes.
  UniqueHandle h(
      CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  // A fatal assertion in a helper leaves only the helper: the test is marked failed but its next
  // line still runs. The same goes for the other helpers here that use ASSERT.
  ASSERT_TRUE(h.valid()) << path << ": " << GetLastError();
}

void append(const std::string& path, std::string_view data) {
  // OPEN_EXISTING keeps this from creating the file, so an append to a missing file shows up as a
  // failure and not as an unexpected Create.
  UniqueHandle h(CreateFileW(toWide(path).c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr));
  ASSERT_TRUE(h.valid()) << path << ": " << GetLastError();
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h.get(), data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
}

void write(const std::string& path, std::string_view data) {
  testutil::writeAll(testutil::fromUtf8(path), data);
}

void move(const std::string& from, const std::string& to) {
  // With no flags the move neither replaces an existing target nor copies to another volume. The
  // tests that move between two temporary folders thus rely on both being on one volume.
  ASSERT_TRUE(MoveFileExW(toWide(from).c_str(), toWide(to).c_str(), 0))
      << from << " -> " << to << ": " << GetLastError();
}

void del(const std::string& path) {
  ASSERT_TRUE(DeleteFileW(toWide(path).c_str())) << path << ": " << GetLastError();
}

void mkdir(const std::string& path) {
  ASSERT_TRUE(CreateDirectoryW(toWide(path).c_str(), nullptr)) << path << ": " << GetLastError();
}

std::string upper(std::string s) {
  // The cast matters because toupper is undefined for negative values, which bytes of a UTF-8 name
  // can have as plain char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// --- reading the queues ---

bool isMarker(const Event& e) {
  // Matches by the start of the name, so both "~mark3" and the folder "~markdir" count. Other test
  // entries must not begin this way, or their events would be dropped from the results.
  return e.path.find("\\~mark") != std::string::npos;
}

// Events until one matches `stop` (included), leaving markers out; fails after kWait.
std::vector<Event> eventsUntil(cw::Watcher& w, const std::function<bool(const Event&)>& stop) {
  std::vector<Event> out;
  // One deadline covers the whole call, so a steady stream of unrelated events cannot extend the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    std::optional<Event> e;
    auto left = deadline - std::chrono::steady_clock::now();
    // A closed queue ends the wait as well as a timeout. What was collected so far is returned, so
    // the caller's own comparison still has something to show.
    if (left <= 0s || testutil::popWithin(w.events(), e, left) != common::Take::item) {
      ADD_FAILURE() << "the awaited event did not come; got " << ::testing::PrintToString(out);
      return out;
    }
    // `stop` sees each event once and in order, markers included, before the filter below. A
    // caller may therefore wait for a marker, or keep count inside `stop`.
    bool last = stop(*e);
    if (last || !isMarker(*e)) out.push_back(std::move(*e));
    if (last) return out;
  }
}

// Creates a marker file in the watched `folder` and returns the events before it.
std::vector<Event> upToMarker(cw::Watcher& w, const std::string& folder) {
  // Shared by all tests in the process, so that no marker name comes twice: the first call makes
  // "~mark0", the next "~mark1". A repeated name in one folder would make CREATE_NEW fail.
  static int counter = 0;
  const std::string marker = folder + "\\~mark" + std::to_string(counter++);
  touch(marker);
  auto out =
      eventsUntil(w, [&](const Event& e) { return e.path == marker && e.ops == cw::Create; });
  // The marker is last only if it arrived; after a timeout the last element is an ordinary event
  // and must stay in the result.
  if (!out.empty() && out.back().path == marker) out.pop_back();
  return out;
}

// Whatever else arrives until the queue has been quiet for `quiet` (markers left out):
// for events a second handle on the same folder would report in its own time.
std::vector<Event> lateEvents(cw::Watcher& w, std::chrono::milliseconds quiet) {
  std::vector<Event> out;
  std::optional<Event> e;
  // The quiet time starts anew with each event taken, markers included, so the whole call can last
  // longer than `quiet`.
  while (testutil::popWithin(w.events(), e, quiet) == common::Take::item) {
    if (!isMarker(*e)) out.push_back(std::move(*e));
  }
  return out;
}

// A system may report one write as several: repeated writes of one entry count once.
std::vector<Event> collapseWrites(std::vector<Event> in) {
  std::vector<Event> out;
  for (auto& e : in) {
    // Only a Write equal to the one just kept is dropped. Create a, Write a, Write a becomes
    // Create a, Write a; but Write a, Write b, Write a stays as it is, since order between entries
    // matters.
    if (e.ops == cw::Write && !out.empty() && out.back() == e) continue;
    out.push_back(std::move(e));
  }
  return out;
}

// Returns null after a failed create, with the failure already recorded; callers assert on the
// pointer before using it.
std::unique_ptr<cw::Watcher> newWatcher() {
  auto r = cw::create();
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? std::move(*r) : nullptr;
}

// A hung close would hang the whole run: end it with a clear message instead.
// Runs `op` on the facility on a thread of its own and waits at most `limit` for it.
// A call that does not return fails the test at once: the facility is then left, for
// good, to the stuck call (`w` gives it up), so that the tests after it still run.
template <class Op>
auto callWithin(std::unique_ptr<cw::Watcher>& w, std::chrono::milliseconds limit, Op op)
    -> std::optional<decltype(op(*w))> {
  // The result lives in a shared box and `op` is copied into the thread, because a stuck call may
  // outlive this function. For the same reason an `op` should capture by value what it uses, as
  // the callers below do with their paths.
  auto box = std::make_shared<std::optional<decltype(op(*w))>>();
  cw::Watcher* facility = w.get();
  testutil::Detached call([box, facility, op] { box->emplace(op(*facility)); });
  if (!call.waitFor(limit)) {
    (void)w.release();
    return std::nullopt;
  }
  // Read only after waitFor has reported the call as ended, so the thread is no longer filling the
  // box.
  return std::move(*box);
}

void closeWithin(std::unique_ptr<cw::Watcher>& w, std::chrono::seconds limit) {
  auto st = callWithin(w, limit, [](cw::Watcher& f) { return f.close(); });
  // After a timeout `w` is null, because callWithin has given it up; a test must not use it again.
  ASSERT_TRUE(st) << "close did not return within " << limit.count() << " s";
  EXPECT_TRUE(st->has_value()) << st->error().text();
}

// Waits (bounded) until the event queue holds `n` items.
bool queueReaches(cw::Watcher& w, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Looks at the size without taking anything, so the queue is still as full afterwards. An `n`
  // above the queue's capacity could only time out.
  while (w.events().size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A template because the calls checked with it return different values: add gives an identity,
// while the other results carry nothing the tests read.
template <class T>
void expectOk(const common::Result<T>& st, const std::string& what) {
  EXPECT_TRUE(st.has_value()) << what << ": " << st.error().text();
}

// Builds an expected event; `from` is the old path of a rename and stays empty otherwise.
Event ev(std::string path, uint32_t ops, std::string from = {}) {
  return Event{std::move(path), ops, std::move(from)};
}

// Members are destroyed in reverse order, so the watcher goes first and the folders it watches are
// deleted after it.
struct Fsnotify : ::testing::Test {
  testutil::TempDir dir;
  testutil::TempDir outside;  // never watched
  std::unique_ptr<cw::Watcher> w = newWatcher();

  void SetUp() override { ASSERT_NE(w, nullptr); }
  std::string at(std::string_view name) const { return dir.file(name); }
};

// --- events of a watched folder ---

TEST_F(Fsnotify, EachActionGivesItsEvents) {
  // `prepare` runs before the watch is added and its changes must not be reported; `act` runs
  // after it. `expected` is a function because the folders' names are known only once the row
  // runs.
  struct Row {
    const char* what;
    std::function<void(const testutil::TempDir&d, const testutil::TempDir&out)> prepare, act;
    std::function<std::vector<Event>(const testutil::TempDir& d, const testutil::TempDir& out)>
        expected;
  };
  auto none = [](const testutil::TempDir&, const testutil::TempDir&) {};
  // A move across the edge of the folder shows just the side that is watched: moving in is a plain
  // Create without an old path, moving out is a Remove. Only a rename inside the folder gives the
  // pair of Rename and Create.
  const Row rows[] = {
      {"create and write", none, [](auto& d, auto&) { write(d.file("a.air"), "data"); },
       [](auto& d, auto&) {
         return std::vector{ev(d.file("a.air"), cw::Create), ev(d.file("a.air"), cw::Write)};
       }},
      {"append", [](auto& d, auto&) { write(d.file("a.air"), "data"); },
       [](auto& d, auto&) { append(d.file("a.air"), "more"); },
       [](auto& d, auto&) { return std::vector{ev(d.file("a.air"), cw::Write)}; }},
      {"rename inside", [](auto& d, auto&) { write(d.file("a.air"), "data"); },
       [](auto& d, auto&) { move(d.file("a.air"), d.file("b.air")); },
       [](auto& d, auto&) {
         return std::vector{ev(d.file("a.air"), cw::Rename),
                            ev(d.file("b.air"), cw::Create, d.file("a.air"))};
       }},
      {"move in", [](auto&, auto& o) { write(o.file("x.sik"), "data"); },
       [](auto& d, auto& o) { move(o.file("x.sik"), d.file("x.sik")); },
       [](auto& d, auto&) { return std::vector{ev(d.file("x.sik"), cw::Create)}; }},
      {"move out", [](auto& d, auto&) { write(d.file("a.air"), "data"); },
       [](auto& d, auto& o) { move(d.file("a.air"), o.file("a.air")); },
       [](auto& d, auto&) { return std::vector{ev(d.file("a.air"), cw::Remove)}; }},
      {"delete", [](auto& d, auto&) { write(d.file("a.air"), "data"); },
       [](auto& d, auto&) { del(d.file("a.air")); },
       [](auto& d, auto&) { return std::vector{ev(d.file("a.air"), cw::Remove)}; }},
      {"new subfolder", none, [](auto& d, auto&) { mkdir(d.file("sub")); },
       [](auto& d, auto&) { return std::vector{ev(d.file("sub"), cw::Create)}; }},
      {"rename subfolder", [](auto& d, auto&) { mkdir(d.file("sub")); },
       [](auto& d, auto&) { move(d.file("sub"), d.file("sub2")); },
       [](auto& d, auto&) {
         return std::vector{ev(d.file("sub"), cw::Rename),
                            ev(d.file("sub2"), cw::Create, d.file("sub"))};
       }},
      {"non-ASCII name", none, [](auto& d, auto&) { write(d.file("Prüfung µ €.ama"), "data"); },
       [](auto& d, auto&) {
         return std::vector{ev(d.file("Prüfung µ €.ama"), cw::Create),
                            ev(d.file("Prüfung µ €.ama"), cw::Write)};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets new folders and a new watcher, so events left over from one row cannot reach
    // the next.
    testutil::TempDir d, o;
    auto watcher = newWatcher();
    ASSERT_NE(watcher, nullptr);
    row.prepare(d, o);
    expectOk(watcher->add(d.path()), "add");
    row.act(d, o);
    EXPECT_THAT(collapseWrites(upToMarker(*watcher, d.path())),
                ElementsAreArray(row.expected(d, o)));
    closeWithin(watcher, 10s);
  }
}

// A watch of a folder's names reports its subfolders made, renamed and removed, and
// nothing of its files or of what lies inside the subfolders; it ends with its last
// user.
TEST_F(Fsnotify, NamesWatchReportsOnlyTheNamesOfItsSubfolders) {
  mkdir(at("keep"));
  expectOk(w->addNames(dir.path()), "addNames");
  // Counts as a second user of the same watch, which is why two removeNames calls succeed further
  // down and the third fails.
  expectOk(w->addNames(upper(dir.path())), "addNames in another letter case");
  mkdir(at("a"));
  write(at("f.air"), "data");
  // "keep" existed before the watch, so a change inside it has no Create of its own to hide
  // behind: nothing about it may appear.
  write(at("keep\\inner.air"), "data");
  move(at("a"), at("b"));
  ASSERT_TRUE(RemoveDirectoryW(toWide(at("b")).c_str())) << GetLastError();
  // The end mark has to be a folder here; the file that upToMarker creates would not be reported
  // by this watch.
  mkdir(at("~markdir"));
  std::vector<Event> got =
      eventsUntil(*w, [&](const Event& e) { return e.path == at("~markdir"); });
  // Checked one by one because comparing events leaves this flag out.
  for (const Event& e : got) EXPECT_TRUE(e.names) << ::testing::PrintToString(e);
  EXPECT_THAT(got, ElementsAre(ev(at("a"), cw::Create), ev(at("a"), cw::Rename),
                               ev(at("b"), cw::Create, at("a")), ev(at("b"), cw::Remove),
                               ev(at("~markdir"), cw::Create)));
  expectOk(w->removeNames(dir.path()), "removeNames");
  expectOk(w->removeNames(upper(dir.path())), "the second removeNames");
  auto again = w->removeNames(dir.path());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), kNoWatchText + dir.path());
  auto file = w->addNames(at("f.air"));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().text(), "not a folder");
}

TEST_F(Fsnotify, EventsOfOneFolderKeepTheirOrder) {
  expectOk(w->add(dir.path()), "add");
  std::vector<Event> expected;
  for (int i = 0; i < 30; ++i) {
    std::string p = at("f" + std::to_string(100 + i) + ".air");
    // The offset keeps all names equally long, from f100.air to f129.air. Each file is only
    // created, so exactly one event per file is expected, in the order of creation.
    touch(p);
    expected.push_back(ev(p, cw::Create));
  }
  EXPECT_THAT(upToMarker(*w, dir.path()), ElementsAreArray(expected));
}

TEST_F(Fsnotify, PlacesNotWatchedGiveNothing) {
  mkdir(at("sub"));
  expectOk(w->add(dir.path()), "add");
  write(outside.file("a.air"), "data");
  write(at("sub\\inner.air"), "data");
  mkdir(at("sub\\deeper"));
  // The subfolder's own entry may be reported as written; what lies inside it is not.
  for (const Event& e : upToMarker(*w, dir.path())) {
    // No event at all passes too; the loop only rejects events that name something other than the
    // subfolder itself.
    EXPECT_THAT(e.path, Eq(at("sub"))) << ::testing::PrintToString(e);
  }
}

TEST_F(Fsnotify, EventPathIsTheCleanedPathAsGiven) {
  std::string slashes = dir.path();
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  mkdir(at("sub"));
  const struct {
    std::string given, folder;
  } rows[] = {
      {dir.path(), dir.path()},
      {dir.path() + "\\", dir.path()},
      {slashes + "/", dir.path()},
      {dir.path() + "\\\\.\\", dir.path()},
      {dir.path() + "\\sub\\..", dir.path()},
      {upper(dir.path()), upper(dir.path())},
      {dir.path() + "/sub//", at("sub")},
  };
  // Separators, "." and ".." are cleaned away, while the letter case is kept: the folder given in
  // capitals is reported in capitals.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.given);
    auto watcher = newWatcher();
    ASSERT_NE(watcher, nullptr);
    expectOk(watcher->add(row.given), "add");
    // The row's index makes the name, f0.air to f6.air. Most rows name the same folder on disk,
    // where touching one name twice would fail.
    const std::string name = "f" + std::to_string(&row - rows) + ".air";
    touch(testutil::utf8(testutil::fromUtf8(row.folder) / name));
    EXPECT_THAT(upToMarker(*watcher, row.folder),
                ElementsAre(ev(row.folder + "\\" + name, cw::Create)));
  }
}

TEST_F(Fsnotify, AddingTheSameFolderAgainGivesNoDuplicates) {
  expectOk(w->add(dir.path()), "add");
  for (const std::string& again :
       {dir.path(), dir.path() + "\\", upper(dir.path()), dir.path() + "\\.\\"}) {
    expectOk(w->add(again), "add " + again);
  }
  touch(at("f.air"));
  // Reported once, under the spelling of the first add.
  EXPECT_THAT(upToMarker(*w, dir.path()), ElementsAre(ev(at("f.air"), cw::Create)));
  // A second watch on the folder would have its own order of events, so its duplicate could come
  // after the marker; hence this extra wait for silence.
  EXPECT_THAT(lateEvents(*w, 200ms), IsEmpty());
}

TEST_F(Fsnotify, AddOfAMissingPathFailsAndWatchesNothing) {
  expectOk(w->add(dir.path()), "add");
  for (const std::string& missing :
       {at("missing"), at("missing\\deeper"), at("missing\\file.air")}) {
    SCOPED_TRACE(missing);
    auto st = w->add(missing);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().text(), StartsWith("GetFileAttributesW: "));
    // Which code comes depends on what is absent: the last part of the path gives
    // ERROR_FILE_NOT_FOUND, a folder on the way to it ERROR_PATH_NOT_FOUND.
    EXPECT_THAT(st.error().code(),
                AnyOf(Eq(uint32_t{ERROR_FILE_NOT_FOUND}), Eq(uint32_t{ERROR_PATH_NOT_FOUND})));
  }
  // The paths that could not be added are now made. Had a failed add left a watch behind, the
  // changes inside "missing" would be reported here.
  mkdir(at("missing"));
  mkdir(at("missing\\deeper"));
  write(at("missing\\file.air"), "data");
  write(at("missing\\deeper\\x.air"), "data");
  for (const Event& e : upToMarker(*w, dir.path())) {
    EXPECT_THAT(e.path, Eq(at("missing"))) << ::testing::PrintToString(e);
  }
}

// --- a file's own watch ---

TEST_F(Fsnotify, FilePathWatchesOnlyThatEntry) {
  const std::string target = at("target.air"), sibling = at("sibling.air");
  write(target, "data");
  write(sibling, "data");
  expectOk(w->add(target), "add");

  // Changes to the sibling and a new file come first, so that anything wrongly reported for them
  // would stand before the target's events.
  append(sibling, "more");
  write(at("new.air"), "data");
  append(target, "more");
  move(target, at("t2.air"));
  move(at("t2.air"), target);  // the entry's Create is not reported
  del(sibling);
  // The watch goes by name: after being renamed away and back, the file is still followed, and its
  // deletion is reported.
  del(target);
  // A marker file would not be seen by this watch, so the target's own Remove serves as the end.
  auto got =
      eventsUntil(*w, [&](const Event& e) { return e.path == target && e.ops == cw::Remove; });
  EXPECT_THAT(collapseWrites(got),
              ElementsAre(ev(target, cw::Write), ev(target, cw::Rename), ev(target, cw::Remove)));
}

TEST_F(Fsnotify, FileAndItsFolderWatchedTogether) {
  const std::string target = at("target.air"), sibling = at("sibling.air");
  write(target, "data");
  write(sibling, "data");
  expectOk(w->add(dir.path()), "add folder");
  expectOk(w->add(target), "add file");

  append(target, "more");
  // Both watches cover this file, yet the write is expected once and not once for each watch.
  EXPECT_THAT(collapseWrites(upToMarker(*w, dir.path())), ElementsAre(ev(target, cw::Write)));

  // Without the folder's watch, the file's remains.
  expectOk(w->remove(dir.path()), "remove folder");
  append(sibling, "more");
  touch(at("other.air"));
  append(target, "more");
  // The wait ends at the first event of the target, so the changes to the other two files just
  // before it would show up in front if they were reported.
  auto got = eventsUntil(*w, [&](const Event& e) { return e.path == target; });
  EXPECT_THAT(got, ElementsAre(ev(target, cw::Write)));

  expectOk(w->remove(target), "remove file");
  auto again = w->remove(target);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), kNoWatchText + target);
}

// --- remove ---

TEST_F(Fsnotify, RemoveStopsEventsAndTheFolderCanBeAddedAgain) {
  expectOk(w->add(dir.path()), "add");
  expectOk(w->add(outside.path()), "add outside");
  touch(at("f1.air"));
  // Takes the first event out of the queue, so that the check after the removal starts from an
  // empty one.
  eventsUntil(*w, [&](const Event& e) { return e.path == at("f1.air"); });

  expectOk(w->remove(dir.path()), "remove");
  touch(at("f2.air"));
  // The marker goes into the other folder, because the one just removed can no longer report it.
  EXPECT_THAT(upToMarker(*w, outside.path()), IsEmpty());

  expectOk(w->add(dir.path()), "add again");
  touch(at("f3.air"));
  // Also shows that f2.air, made while the folder was not watched, is not reported after the
  // second add.
  EXPECT_THAT(upToMarker(*w, dir.path()), ElementsAre(ev(at("f3.air"), cw::Create)));
}

TEST_F(Fsnotify, RemoveFindsTheWatchByCleanedPathWithoutCase) {
  std::string slashes = dir.path();
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  for (const std::string& spelling :
       {dir.path(), dir.path() + "\\", upper(dir.path()), slashes + "//", dir.path() + "\\x\\.."}) {
    SCOPED_TRACE(spelling);
    // Added anew for each spelling, since the round before ended with the watch removed. The
    // spelling with "\x\.." works although no "x" exists: the path is cleaned as text.
    expectOk(w->add(dir.path()), "add");
    expectOk(w->remove(spelling), "remove");
    // A second remove must fail, which shows that the other spelling ended this very watch and did
    // not merely succeed without effect.
    auto again = w->remove(dir.path());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), kNoWatchText + dir.path());
  }
}

// Two spellings of one folder share the system's watch; it lasts until both are
// removed, whichever goes first.
TEST_F(Fsnotify, SpellingsInOtherLetterCaseShareTheWatchUntilEachIsRemoved) {
  const std::string spellings[] = {dir.path(), upper(dir.path())};
  // The first round removes the spelling as given and keeps the one in capitals; the second round
  // does the opposite.
  for (int first = 0; first < 2; ++first) {
    SCOPED_TRACE(spellings[first]);
    const std::string& gone = spellings[first];
    const std::string& kept = spellings[1 - first];
    expectOk(w->add(spellings[0]), "add");
    expectOk(w->add(spellings[1]), "add other case");
    expectOk(w->remove(gone), "remove one");
    const std::string name = "s" + std::to_string(first) + ".air";
    touch(at(name));
    // The marker has to be named through the remaining spelling: upToMarker compares paths
    // exactly, and events are expected under that spelling.
    auto got = upToMarker(*w, kept);
    ASSERT_EQ(got.size(), 1u) << "the folder is no longer watched";
    EXPECT_EQ(upper(got[0].path), upper(at(name)));
    // Named by a spelling that is still configured.
    EXPECT_EQ(got[0].path, kept + "\\" + name);

    expectOk(w->remove(kept), "remove the other");
    touch(at("after" + name));
    // With no watch left there is no folder for a marker, so silence for a while has to do.
    EXPECT_THAT(lateEvents(*w, 200ms), IsEmpty());
    auto again = w->remove(kept);
    EXPECT_FALSE(again.has_value());
  }
}

TEST_F(Fsnotify, RemoveOfAnExistingPathWithoutAWatchNamesIt) {
  write(at("f.air"), "data");
  mkdir(at("only-file-watched"));
  write(at("only-file-watched\\f.air"), "data");
  // Watching a file does not make its folder count as watched: removing "only-file-watched" below
  // must still fail.
  expectOk(w->add(at("only-file-watched\\f.air")), "add file");
  mkdir(at("removed-before"));
  expectOk(w->add(at("removed-before")), "add");
  expectOk(w->remove(at("removed-before")), "remove");

  for (const std::string& path :
       {dir.path(), at("f.air"), at("only-file-watched"), at("removed-before")}) {
    auto st = w->remove(path);
    ASSERT_FALSE(st.has_value()) << path;
    EXPECT_EQ(st.error().text(), kNoWatchText + path);
  }
}

TEST_F(Fsnotify, RemoveOfAPathThatIsGoneFailsWithTheSystemError) {
  mkdir(at("watched"));
  expectOk(w->add(at("watched")), "add");
  // The watch was added and never removed, but its path no longer exists. Remove looks at the path
  // first, so the system's error comes back and not the text about a missing watch.
  move(at("watched"), at("moved-away"));

  for (const std::string& path : {at("watched"), at("never-existed")}) {
    SCOPED_TRACE(path);
    auto st = w->remove(path);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().text(), StartsWith("GetFileAttributesW: "));
    EXPECT_THAT(st.error().code(),
                AnyOf(Eq(uint32_t{ERROR_FILE_NOT_FOUND}), Eq(uint32_t{ERROR_PATH_NOT_FOUND})));
  }
}

// --- a watched folder that disappears ---

TEST_F(Fsnotify, DeletedWatchedFolderEndsItsWatch) {
  mkdir(at("sub"));
  expectOk(w->add(at("sub")), "add");
  ASSERT_TRUE(RemoveDirectoryW(toWide(at("sub")).c_str())) << GetLastError();
  // Windows reports the folder itself as removed; Wine reports nothing.
  std::optional<Event> e;
  // Both outcomes are accepted: no event within the time, or exactly one Remove for the folder
  // itself.
  if (testutil::popWithin(w->events(), e, 300ms) == common::Take::item) {
    EXPECT_EQ(*e, ev(at("sub"), cw::Remove));
  }
  // Under Wine the folder lasts until the watch's handle is closed, so remove may
  // still find it; once the watch is gone, so is the folder.
  auto st = w->remove(at("sub"));
  // Success is fine as well; what is ruled out is a failure with some other text.
  if (!st) {
    EXPECT_THAT(st.error().text(), StartsWith("GetFileAttributesW: "));
  }
  // By now no handle of the watch may keep the folder alive, or it would still have attributes.
  EXPECT_EQ(GetFileAttributesW(toWide(at("sub")).c_str()), INVALID_FILE_ATTRIBUTES);
  closeWithin(w, 10s);
}

// --- close ---

// The identity add gives and the check reads tell what is at a path: a folder's, a
// configured file's own, and another folder made at the path has another one; an add
// then moves the watch to the folder there now.
TEST_F(Fsnotify, IdentitiesTellWhatIsAtThePath) {
  const std::string sub = at("sub"), single = at("single.ama");
  mkdir(sub);
  write(single, "x");
  const auto folder = w->add(sub);
  const auto file = w->add(single);
  ASSERT_TRUE(folder.has_value()) << folder.error().text();
  ASSERT_TRUE(file.has_value()) << file.error().text();
  ASSERT_TRUE(folder->known());
  ASSERT_TRUE(file->known()) << "a configured file's add gives no identity";
  EXPECT_TRUE(folder->differsFrom(*file));
  // Reading the identity afresh must agree with what add returned, for the folder and for the file
  // alike.
  for (const auto& [path, id] : {std::pair{sub, *folder}, std::pair{single, *file}}) {
    const auto now = cw::folderIdentity(path);
    ASSERT_TRUE(now.has_value()) << path << ": " << now.error().text();
    EXPECT_FALSE(now->differsFrom(id)) << path;
    // Where the system hands a deleted file's number to the next folder (Wine does),
    // only this tells them apart.
    EXPECT_EQ(now->folder, path == sub) << path << ": a file taken for a folder, or not";
  }

  // The old folder is moved and not deleted, so it still exists and keeps its identity; the system
  // cannot give the same one to the folder made next.
  move(sub, at("sub.old"));
  mkdir(sub);
  const auto anew = cw::folderIdentity(sub);
  ASSERT_TRUE(anew.has_value()) << anew.error().text();
  EXPECT_TRUE(anew->differsFrom(*folder)) << "the folder made anew has the old one's identity";
  const auto moved = w->add(sub);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_FALSE(moved->differsFrom(*anew)) << "the add did not move the watch to the new folder";
  // Written first into the old folder: a watch that still followed it would report this file, and
  // only the new folder's events are expected.
  write(at("sub.old") + "\\old.air", "x");
  write(sub + "\\new.air", "x");
  EXPECT_THAT(collapseWrites(upToMarker(*w, sub)),
              ElementsAre(ev(sub + "\\new.air", cw::Create), ev(sub + "\\new.air", cw::Write)));

  del(single);
  // The path stays the same while its kind changes from file to folder, and the identity must tell
  // the two apart.
  mkdir(single);
  const auto dirNow = cw::folderIdentity(single);
  ASSERT_TRUE(dirNow.has_value()) << dirNow.error().text();
  EXPECT_TRUE(dirNow->differsFrom(*file)) << "a folder in the file's place reads as the file";
  EXPECT_FALSE(cw::folderIdentity(at("nothing")).has_value());
}

// A device is not a folder, whichever way it is named; a folder named through the
// device namespace is watched, and its events keep the prefix.
TEST_F(Fsnotify, DevicesAreNotFoldersButDevicePathsOfFoldersWork) {
  write(at("f.air"), "x");
  // The last two entries name an ordinary file and nothing at all through the device prefix. They
  // too give "not a folder", whereas a missing path without the prefix fails with the error of
  // GetFileAttributesW.
  for (const std::string& device :
       {std::string("CON"), std::string("nul"), std::string("\\\\.\\NUL"),
        std::string("\\\\.\\COM1"), at("aux.txt"), at("LPT1"), "\\\\?\\" + at("f.air"),
        "\\\\?\\" + at("none")}) {
    const auto r = w->add(device);
    ASSERT_FALSE(r.has_value()) << device;
    EXPECT_EQ(r.error().text(), "not a folder") << device;
  }
  for (const std::string prefix : {"\\\\?\\", "\\\\.\\"}) {
    SCOPED_TRACE(prefix);
    const std::string folder = prefix + dir.path();
    const auto r = w->add(folder);
    ASSERT_TRUE(r.has_value()) << folder << ": " << r.error().text();
    // The third character tells the prefixes apart, giving v1.air for "\\?\" and v0.air for
    // "\\.\". Both rounds use one folder, and a name used twice would bring no second Create.
    const std::string name = folder + "\\v" + std::to_string(prefix[2] == '?') + ".air";
    write(name, "x");
    EXPECT_THAT(collapseWrites(upToMarker(*w, folder)),
                ElementsAre(ev(name, cw::Create), ev(name, cw::Write)));
    expectOk(w->remove(folder), folder);
  }
}

TEST_F(Fsnotify, ClosedInstance) {
  expectOk(w->add(dir.path()), "add");
  touch(at("f.air"));
  // Makes sure the event is in the queue before close, because the test later expects to find it
  // there.
  ASSERT_TRUE(queueReaches(*w, 1));
  closeWithin(w, 10s);
  closeWithin(w, 1s);  // the second close returns at once

  auto add = w->add(dir.path());
  ASSERT_FALSE(add.has_value());
  EXPECT_EQ(add.error().text(), kClosedText);
  // After close, remove succeeds without regard to the path: even one that never existed gives no
  // error.
  expectOk(w->remove(dir.path()), "remove after close");
  expectOk(w->remove(at("never-existed")), "remove after close");

  // What was queued before close is still there, then the queue reports closed.
  std::optional<Event> e;
  EXPECT_EQ(w->events().tryPop(e), common::Take::item);
  EXPECT_EQ(e->path, at("f.air"));
  // One change may have queued more than one event, so the rest is taken out before the closed
  // state can be seen.
  while (w->events().tryPop(e) == common::Take::item) {
  }
  EXPECT_EQ(w->events().tryPop(e), common::Take::closed);
  std::optional<common::Error> err;
  EXPECT_EQ(w->errors().tryPop(err), common::Take::closed);
}

// Nobody takes events: add, remove and close are still carried out at once, and
// what the reader held back meanwhile is delivered once there is room.
TEST_F(Fsnotify, CommandsAreCarriedOutWhileTheQueueIsFull) {
  const std::string second = outside.file("second");
  mkdir(second);
  expectOk(w->add(dir.path()), "add");
  expectOk(w->add(second), "add second");
  // Twenty more than the queue holds, so the reader is left with events it cannot hand over.
  const size_t files = cw::kEventQueueCapacity + 20;
  for (size_t i = 0; i < files; ++i) touch(at("f" + std::to_string(i) + ".air"));
  ASSERT_TRUE(queueReaches(*w, cw::kEventQueueCapacity));

  auto add = callWithin(w, kWait, [p = outside.path()](cw::Watcher& f) { return f.add(p); });
  ASSERT_TRUE(add) << "add waited for the consumer";
  expectOk(*add, "add while full");
  auto remove = callWithin(w, kWait, [second](cw::Watcher& f) { return f.remove(second); });
  ASSERT_TRUE(remove) << "remove waited for the consumer";
  expectOk(*remove, "remove while full");

  touch(outside.file("o.air"));
  std::set<std::string> want = {outside.file("o.air")};
  for (size_t i = 0; i < files; ++i) want.insert(at("f" + std::to_string(i) + ".air"));
  // The predicate strikes each reported path off the list and stops at the empty set. Order is not
  // checked, since the events come from different folders.
  eventsUntil(*w, [&](const Event& e) {
    want.erase(e.path);
    return want.empty();
  });
  EXPECT_THAT(want, IsEmpty()) << "held-back events were lost";

  // Full again: close does not wait for the consumer either.
  for (size_t i = 0; i < files; ++i) touch(at("g" + std::to_string(i) + ".air"));
  ASSERT_TRUE(queueReaches(*w, cw::kEventQueueCapacity));
  closeWithin(w, 10s);
  size_t drained = 0;
  std::optional<Event> e;
  while (w->events().tryPop(e) == common::Take::item) ++drained;
  // Exactly the queue's content survives the close; the events the reader was still holding back
  // are not delivered afterwards.
  EXPECT_EQ(drained, cw::kEventQueueCapacity);
  EXPECT_EQ(w->events().tryPop(e), common::Take::closed);
}

TEST_F(Fsnotify, StalledReaderReportsOverflow) {
  expectOk(w->add(dir.path()), "add");
  // The loop runs once more than the capacity, so that one event finds no room and the reader
  // stalls.
  for (size_t i = 0; i <= cw::kEventQueueCapacity; ++i) touch(at("f" + std::to_string(i)));
  ASSERT_TRUE(queueReaches(*w, cw::kEventQueueCapacity));
  // Far more than a 64 KiB buffer holds while nobody reads.
  const std::string longName(100, 'n');
  // Each record takes 12 bytes plus two per character, rounded up to four: 216 bytes for names of
  // 101 or 102 characters, 220 for 103. The 700 creations come to 153,600 bytes.
  for (int i = 0; i < 700; ++i) touch(at(longName + std::to_string(i)));

  // One notifier serves both queues, so the loop below can wait for whichever gets something
  // first.
  common::Notifier wake;
  // Takes the notifier off again however the test ends. `listen` is declared after `wake` and so
  // destroyed before it; the queues belong to the fixture's watcher, which outlives both and must
  // not keep a pointer to `wake`.
  struct Listen {
    cw::Watcher& w;
    common::Notifier& n;
    Listen(cw::Watcher& w, common::Notifier& n) : w(w), n(n) {
      w.events().setNotifier(&n);
      w.errors().setNotifier(&n);
    }
    ~Listen() {
      w.events().setNotifier(nullptr);
      w.errors().setNotifier(nullptr);
    }
  } listen(*w, wake);
  std::optional<common::Error> err;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!err && std::chrono::steady_clock::now() < deadline) {
    std::optional<Event> e;
    // Events are thrown away to make room: the reader has to get moving again before it can come
    // upon the overflow.
    while (w->events().tryPop(e) == common::Take::item) {
    }
    if (w->errors().tryPop(err) == common::Take::item) break;
    // Bounded, so that the loop returns to its deadline even if nothing wakes it.
    wake.waitFor(100ms);
  }
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "changewire: queue or buffer overflow");
}

// --- resources ---

TEST_F(Fsnotify, NoHandlesLeakOverManyCycles) {
  write(at("f.air"), "data");
  auto count = [] { return testutil::openHandleCount(); };
  // One round first, so that lazily opened system handles are not counted.
  expectOk(w->add(dir.path()), "add");
  expectOk(w->remove(dir.path()), "remove");
  const size_t before = count();
  for (int i = 0; i < 200; ++i) {
    // Switches between a folder and a file, which gives each kind of watch 100 rounds.
    const std::string path = i % 2 == 0 ? dir.path() : at("f.air");
    ASSERT_TRUE(w->add(path).has_value()) << i;
    ASSERT_TRUE(w->remove(path).has_value()) << i;
  }
  // These instances are not closed by hand but destroyed with their watch still in place, so the
  // destructor has to release everything.
  for (int i = 0; i < 20; ++i) {
    auto other = newWatcher();
    ASSERT_NE(other, nullptr);
    expectOk(other->add(dir.path()), "add");
  }
  // The margin of five allows for handles the process opens for other reasons. One handle lost per
  // round would exceed it, with 100 rounds for each kind of watch and 20 for the instances.
  EXPECT_LE(count(), before + 5);

  // And the instance still works.
  expectOk(w->add(dir.path()), "add");
  touch(at("g.air"));
  EXPECT_THAT(upToMarker(*w, dir.path()), ElementsAre(ev(at("g.air"), cw::Create)));
}

// --- the pure parts ---
// (Malformed buffers have their one table in tests/decode_test.cpp, which core_tests
// runs natively and under Wine.)

struct Rec {
  DWORD action;
  std::wstring name;
};

// Records laid out as the system returns them, each padded to four bytes.
std::vector<std::byte> records(const std::vector<Rec>& recs) {
  // Twelve bytes: the three DWORD fields that stand before the name.
  constexpr size_t kHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);
  std::vector<std::byte> out;
  for (size_t i = 0; i < recs.size(); ++i) {
    const size_t nameBytes = recs[i].name.size() * sizeof(wchar_t);
    // Rounds up to a multiple of four. "a.air" has 10 bytes of UTF-16, so 12 + 10 + 3 = 25,
    // divided by four and multiplied again gives 24.
    const size_t len = (kHeader + nameBytes + 3) / 4 * 4;
    const size_t off = out.size();
    // The new bytes are zero, so the padding after a name has a known content.
    out.resize(off + len);
    // The fields in the system's order: the distance from this record to the next, the action, and
    // the name's length in bytes. A distance of 0 marks the last record; the name has no
    // terminating zero, so its length is what bounds it.
    DWORD fields[3] = {i + 1 < recs.size() ? static_cast<DWORD>(len) : 0, recs[i].action,
                       static_cast<DWORD>(nameBytes)};
    std::memcpy(out.data() + off, fields, sizeof fields);
    std::memcpy(out.data() + off + kHeader, recs[i].name.data(), nameBytes);
  }
  return out;
}

TEST(FsnotifyDecode, ActionsBecomeOneKindEach) {
  const std::string f = "C:\\w";
  const struct {
    const char* what;
    std::vector<Rec> recs;
    std::vector<Event> events;
  } rows[] = {
      {"added", {{FILE_ACTION_ADDED, L"a.air"}}, {ev("C:\\w\\a.air", cw::Create)}},
      {"modified", {{FILE_ACTION_MODIFIED, L"a"}}, {ev("C:\\w\\a", cw::Write)}},
      {"removed", {{FILE_ACTION_REMOVED, L"a"}}, {ev("C:\\w\\a", cw::Remove)}},
      {"rename pair",
       {{FILE_ACTION_RENAMED_OLD_NAME, L"a"}, {FILE_ACTION_RENAMED_NEW_NAME, L"b"}},
       {ev("C:\\w\\a", cw::Rename), ev("C:\\w\\b", cw::Create, "C:\\w\\a")}},
      {"new name alone", {{FILE_ACTION_RENAMED_NEW_NAME, L"b"}}, {ev("C:\\w\\b", cw::Create)}},
      {"old name not just before",
       {{FILE_ACTION_RENAMED_OLD_NAME, L"a"},
        {FILE_ACTION_MODIFIED, L"c"},
        {FILE_ACTION_RENAMED_NEW_NAME, L"b"}},
       {ev("C:\\w\\a", cw::Rename), ev("C:\\w\\c", cw::Write), ev("C:\\w\\b", cw::Create)}},
      {"unknown action skipped",
       {{FILE_ACTION_ADDED, L"a"}, {99, L"x"}, {FILE_ACTION_REMOVED, L"a"}},
       {ev("C:\\w\\a", cw::Create), ev("C:\\w\\a", cw::Remove)}},
      {"UTF-16 to UTF-8",
       {{FILE_ACTION_ADDED, L"\u00fc\u20ac\U0001F600.air"}},
       {ev("C:\\w\\\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80.air", cw::Create)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto buf = records(row.recs);
    // Empty for each row, so an old name left over from one row cannot become the source of a
    // rename in the next. Within a row it links the two halves only if they are neighbours: the
    // record for "c" in between makes "b" a plain Create.
    std::string pendingOld;
    std::vector<Event> out;
    EXPECT_TRUE(cw::internal::decodeRecords(buf.data(), buf.size(), f, pendingOld, out));
    EXPECT_THAT(out, ElementsAreArray(row.events));
  }
}

TEST(FsnotifyDecode, NamesReadAsTheSystemConvertsThem) {
  // Unpaired surrogates included: names on NTFS are not checked UTF-16.
  const std::wstring names[] = {
      L"plain.air",
      std::wstring{L'a', wchar_t{0xD800}, L'b'},
      std::wstring{wchar_t{0xDC00}},
      std::wstring{wchar_t{0xD83D}, wchar_t{0xD83D}, wchar_t{0xDE00}},
      std::wstring{L'x', wchar_t{0xDBFF}},
  };
  for (const std::wstring& name : names) {
    auto buf = records({{FILE_ACTION_ADDED, name}});
    std::string pendingOld;
    std::vector<Event> out;
    ASSERT_TRUE(cw::internal::decodeRecords(buf.data(), buf.size(), "C:\\w", pendingOld, out));
    // The expected name comes from the system's conversion in fromWide, so the decoder's treatment
    // of broken surrogates has to agree with it, whatever replacement it uses.
    EXPECT_THAT(out, ElementsAre(ev("C:\\w\\" + common::win::fromWide(name), cw::Create)));
  }
}

TEST(FsnotifyDecode, DriveRootGetsNoSecondSeparator) {
  auto buf = records({{FILE_ACTION_ADDED, L"a"}});
  std::string pendingOld;
  std::vector<Event> out;
  // The folder already ends in a separator here; joining blindly would give "C:\\a" with two of
  // them.
  ASSERT_TRUE(cw::internal::decodeRecords(buf.data(), buf.size(), "C:\\", pendingOld, out));
  EXPECT_THAT(out, ElementsAre(ev("C:\\a", cw::Create)));
}

TEST(FsnotifyDecode, RenameSplitOverTwoBuffersKeepsTheOldPath) {
  auto first = records({{FILE_ACTION_RENAMED_OLD_NAME, L"a"}});
  auto second = records({{FILE_ACTION_RENAMED_NEW_NAME, L"b"}});
  std::string pendingOld;
  std::vector<Event> out;
  ASSERT_TRUE(cw::internal::decodeRecords(first.data(), first.size(), "C:\\w", pendingOld, out));
  // The same `pendingOld` goes into both calls and carries the old path from one buffer to the
  // next. `out` is shared too: the second call adds to it and does not clear it.
  ASSERT_TRUE(cw::internal::decodeRecords(second.data(), second.size(), "C:\\w", pendingOld, out));
  EXPECT_THAT(out, ElementsAre(ev("C:\\w\\a", cw::Rename), ev("C:\\w\\b", cw::Create, "C:\\w\\a")));
}

}  // namespace
