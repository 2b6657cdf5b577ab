// Folder editing, saving and the error display of the panel, through a fake window and
// a real configuration manager on a temporary file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/panel_state.h"
#include "tests/support/log_lines.h"
#include "tests/support/manager_peer.h"
#include "tests/support/panel_fakes.h"
#include "tests/support/test_util.h"

namespace {

using testing::StartsWith;

constexpr unsigned kErrorBoxFlags = gui::kBoxOk | gui::kBoxIconError;

// A panel whose window is the fake view, over "config.json" in a temporary folder.
class PanelTest : public testing::Test {
 protected:
  // Tests with several cases call this once per case. The manager, file and panel are new each
  // time, but the view and `list_` live on and keep what they recorded, so such tests clear the
  // list or compare with counts taken beforehand.
  void open(std::string_view json) {
    mgr_ = fakes::managerWithFile(dir_, json);
    p_ = gui::newPanel(mgr_.get(), &world_.sys);
    p_->mw = &world_.view;
    p_->folderModel->subscribe(&list_);
  }
  std::vector<std::string> folders() const {
    // Tasks may change the list from other threads, so it is copied under the panel's own lock.
    std::lock_guard lock(p_->mu);
    return p_->folders;
  }
  std::string fileText() const { return testutil::readAll(dir_.fsPath() / "config.json"); }
  fakes::PanelView& view() { return world_.view; }
  // Holds for each test here: whatever a test does, the view must have seen no call that broke its
  // thread rule.
  void TearDown() override { EXPECT_TRUE(view().uiThreadViolations().empty()); }

  testutil::TempDir dir_;
  fakes::PanelWorld world_;
  // Declared before the panel, so it is destroyed after it; the panel keeps only a raw pointer to
  // its manager.
  std::unique_ptr<config::Manager> mgr_;
  std::unique_ptr<gui::panel> p_;
  fakes::ListListener list_;
};

// One folder ends in a backslash and the other does not, which the tests on comparing and saving
// rely on.
constexpr std::string_view kTwoFolders =
    R"({"api_key": "key", "watch_folders": ["C:\\Data\\In", "D:\\Scans\\"]})";

// --- pickFolder ---

TEST_F(PanelTest, PickAppendsTheFolderAndQueuesOneRedraw) {
  open(kTwoFolders);
  fakes::LogLines log;
  // Sets the answer the next folder dialog gives; no real dialog opens.
  view().scriptBrowse(std::string("E:\\Nieuw"));
  p_->pickFolder();

  EXPECT_EQ(view().browseInstructions(), (std::vector<std::string>{"Select a folder to watch"}));
  EXPECT_EQ(folders(), (std::vector<std::string>{"C:\\Data\\In", "D:\\Scans\\", "E:\\Nieuw"}));
  EXPECT_TRUE(list_.calls.empty()) << "the list is redrawn after the click handler";
  // Updates queued by the panel run only when the test drains them, which stands for the message
  // loop getting its turn after the click.
  EXPECT_EQ(view().drainUpdates(), 1u);
  EXPECT_EQ(list_.calls, (std::vector<std::string>{"reset"}));
  EXPECT_EQ(p_->folderModel->ItemCount(), 3);
  EXPECT_EQ(p_->folderModel->Value(2), "E:\\Nieuw");
  EXPECT_TRUE(log.all().empty());
  EXPECT_TRUE(view().boxes().empty());
  EXPECT_EQ(fileText().find("Nieuw"), std::string::npos) << "nothing is saved by adding";
}

TEST_F(PanelTest, PickOfAListedFolderInOtherLetterCaseAddsNothing) {
  open(R"({"api_key": "", "watch_folders": ["C:\\Data\\In", "D:\\Kelvin"]})");
  // The last pick spells the K as U+212A, the Kelvin sign, which folds to "k". Folding ASCII
  // letters alone would take it for a new folder.
  for (const char* picked : {"c:\\DATA\\in", "C:\\Data\\In", "d:\\\u212Aelvin"}) {
    fakes::LogLines log;
    view().scriptBrowse(std::string(picked));
    p_->pickFolder();
    EXPECT_EQ(folders(), (std::vector<std::string>{"C:\\Data\\In", "D:\\Kelvin"})) << picked;
    EXPECT_TRUE(log.all().empty()) << picked;
  }
  // Nothing changed, so not even a redraw is queued.
  EXPECT_EQ(view().queuedUpdates(), 0u);
  EXPECT_TRUE(view().boxes().empty());
}

TEST_F(PanelTest, PickAddsWhatDiffersBeyondLetterCase) {
  open(kTwoFolders);
  // The browser gives no trailing backslash; forward slashes and a longer path are
  // other texts too.
  const std::vector<std::string> picks = {"D:\\Scans", "C:/Data/In", "C:\\Data\\In2"};
  for (const auto& picked : picks) {
    view().scriptBrowse(picked);
    p_->pickFolder();
  }
  EXPECT_EQ(folders(), (std::vector<std::string>{"C:\\Data\\In", "D:\\Scans\\", "D:\\Scans",
                                                 "C:/Data/In", "C:\\Data\\In2"}));
  // Each folder added queues its own redraw, so three picks give three.
  EXPECT_EQ(view().drainUpdates(), picks.size());
}

// Only an error whose complete text is "Cancelled" counts as the user backing out. Another letter
// case, a full stop or a wrapped "browse: Cancelled" is shown like any other failure.
TEST_F(PanelTest, PickCancelledIsSilentOtherBrowserErrorsAreShown) {
  const struct {
    common::Error error;
    bool shown;
  } cases[] = {{common::Error("Cancelled"), false},
               {common::Error("cancelled"), true},
               {common::Error("Cancelled."), true},
               {common::Error::wrap("browse", common::Error("Cancelled")), true},
               {common::Error("SHGetPathFromIDListW failed", 5), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text());
    open(kTwoFolders);
    fakes::LogLines log;
    // The view keeps the boxes of earlier cases, so this case is judged by how many it adds.
    const size_t boxesBefore = view().boxes().size();
    view().scriptBrowse(common::Result<std::string>(std::unexpected(c.error)));
    p_->pickFolder();
    EXPECT_EQ(folders(), (std::vector<std::string>{"C:\\Data\\In", "D:\\Scans\\"}));
    // Error boxes are queued, not opened on the spot, so they have to be drained before they can
    // be counted.
    view().drainUpdates();
    EXPECT_TRUE(list_.calls.empty());
    const auto boxes = view().boxes();
    if (!c.shown) {
      EXPECT_TRUE(log.all().empty());
      EXPECT_EQ(boxes.size(), boxesBefore);
      continue;
    }
    EXPECT_EQ(log.all(), (std::vector<std::string>{"gui error \u2014 Map selecteren mislukt: " +
                                                   c.error.text()}));
    ASSERT_EQ(boxes.size(), boxesBefore + 1);
    EXPECT_EQ(boxes.back().title, "Error");
    EXPECT_EQ(boxes.back().text, "Map selecteren mislukt\n\n" + c.error.text());
    EXPECT_EQ(boxes.back().flags, kErrorBoxFlags);
  }
}

// --- removeSelectedFolder ---

TEST_F(PanelTest, RemoveSelectedTakesOutThatRowOnly) {
  // A negative selection means no row and ends the call without a redraw. A row past the end (3 or
  // 7 of three folders) also removes nothing, but its redraw is still queued.
  const struct {
    int selection;
    std::vector<std::string> left;
    size_t redraws;
  } cases[] = {
      {-1, {"A", "B", "C"}, 0}, {-5, {"A", "B", "C"}, 0}, {0, {"B", "C"}, 1},
      {1, {"A", "C"}, 1},       {2, {"A", "B"}, 1},       {3, {"A", "B", "C"}, 1},
      {7, {"A", "B", "C"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selection);
    open(R"({"api_key": "", "watch_folders": ["A", "B", "C"]})");
    list_.calls.clear();
    fakes::LogLines log;
    const size_t queuedBefore = view().queuedUpdates();
    view().setSelection(c.selection);
    p_->removeSelectedFolder();
    EXPECT_EQ(folders(), c.left);
    EXPECT_EQ(view().queuedUpdates() - queuedBefore, c.redraws);
    view().drainUpdates();
    EXPECT_EQ(list_.calls.size(), c.redraws);
    EXPECT_TRUE(log.all().empty());
    EXPECT_TRUE(view().boxes().empty());
  }
}

// --- saveConfig ---

TEST_F(PanelTest, SaveConfigWritesTheEditsAndLogs) {
  open(kTwoFolders);
  // The spaces and the tab must come back unchanged, which shows that the key is not trimmed on
  // its way to the file.
  view().setApiKey("  spaced key\t ");
  view().setSelection(0);
  p_->removeSelectedFolder();
  view().scriptBrowse(std::string("E:\\Nieuw"));
  p_->pickFolder();
  fakes::LogLines log;
  ASSERT_TRUE(p_->saveConfig().has_value());

  const config::Config saved = mgr_->Current();
  EXPECT_EQ(saved.APIKey, "  spaced key\t ");
  EXPECT_EQ(saved.WatchFolders, (std::vector<std::string>{"D:\\Scans\\", "E:\\Nieuw"}));
  // Compares the file byte for byte: two-space indent, the tab written as \t, each backslash
  // doubled and no line break at the end.
  EXPECT_EQ(fileText(),
            "{\n  \"api_key\": \"  spaced key\\t \",\n  \"watch_folders\": [\n"
            "    \"D:\\\\Scans\\\\\",\n    \"E:\\\\Nieuw\"\n  ]\n}");
  EXPECT_EQ(log.all(), (std::vector<std::string>{"gui: config saved"}));
  // Saving neither resets nor re-reads the edits.
  EXPECT_EQ(folders(), (std::vector<std::string>{"D:\\Scans\\", "E:\\Nieuw"}));
}

TEST_F(PanelTest, SaveConfigWritesAnEmptyListNotAnAbsentOne) {
  // An empty file, a null list and a list whose only folder is then removed. In the first two,
  // removing row 0 finds nothing to take out, yet all three must save as [].
  for (const char* json : {"", R"({"api_key": "", "watch_folders": null})",
                           R"({"api_key": "", "watch_folders": ["A"]})"}) {
    SCOPED_TRACE(json);
    // Takes in whatever opening the file logs, so that `log` below sees only the lines of the
    // save.
    fakes::LogLines quiet;
    open(json);
    view().setSelection(0);
    p_->removeSelectedFolder();
    fakes::LogLines log;
    ASSERT_TRUE(p_->saveConfig().has_value());
    EXPECT_EQ(fileText(), "{\n  \"api_key\": \"\",\n  \"watch_folders\": []\n}");
    const auto current = mgr_->Current().WatchFolders;
    // The list is optional in the record, so an absent list and an empty one are different values.
    ASSERT_TRUE(current.has_value());
    EXPECT_TRUE(current->empty());
    EXPECT_EQ(log.count("gui: config saved"), 1u);
  }
}

// A manager whose file cannot be written: its folder does not exist.
std::unique_ptr<config::Manager> unwritableManager(const testutil::TempDir& dir) {
  fakes::LogLines quiet;  // the warning about the missing file
  // A missing file does not stop the manager from being made; the failure appears only when Save
  // tries to write.
  return config::Manager::newManagerAt(dir.file("missing") + "/config.json");
}

TEST_F(PanelTest, SaveConfigReturnsTheSaveErrorUnchangedAndLogsNothing) {
  open(kTwoFolders);
  auto broken = unwritableManager(dir_);
  p_->cfgMgr = broken.get();
  const common::Status direct = broken->Save(std::make_shared<config::Config>());
  ASSERT_FALSE(direct.has_value());

  view().setApiKey("secret-key-text");
  fakes::LogLines log;
  const common::Status st = p_->saveConfig();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), direct.error().text());
  EXPECT_THAT(st.error().text(), StartsWith(common::cat("config: write ", broken->Path(), ": ")));
  EXPECT_EQ(st.error().code(), direct.error().code());
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->text(), direct.error().cause()->text());
  EXPECT_TRUE(log.all().empty());
  EXPECT_EQ(st.error().text().find("secret-key-text"), std::string::npos);
}

// --- saving over a settings file that could not be read at start ---

// The system's codes for a refused read and for another holder of the file.
#ifdef _WIN32
constexpr uint32_t kDeniedCode = 5;    // ERROR_ACCESS_DENIED
constexpr uint32_t kSharingCode = 32;  // ERROR_SHARING_VIOLATION
#else
constexpr uint32_t kDeniedCode = EACCES;
constexpr uint32_t kSharingCode = EWOULDBLOCK;
#endif

// A config.json cut off in the middle: the operator's key is in it.
constexpr std::string_view kTruncated = "{\"api_key\": \"operator-k3y\", \"watch_folders\": [";

// A panel over such a file, whose reading and writing of the copy go through the
// test's file system: `read` answers for config.json (by default the real bytes),
// `write` for the copy (by default the real write).
class UnreadablePanelTest : public PanelTest {
 protected:
  // `deniedAtStart`: the start-up read was refused (access denied) rather than the
  // file being unparsable.
  void openUnreadable(bool deniedAtStart) {
    fakes::LogLines quiet;  // the manager's start-up line
    open(kTruncated);
    ASSERT_TRUE(mgr_->LoadError().has_value());
    if (deniedAtStart) {
      config::ManagerPeer::setLoadError(*mgr_, denied("read: open " + mgr_->Path()));
    }
    p_->files.read = [this](const std::string& path) -> common::Result<std::string> {
      ++reads;
      if (path != mgr_->Path()) return common::fail("read of another file: " + path);
      if (read) return read(path);
      return common::fs::readFile(path);
    };
    p_->files.write = [this](const std::string& path, std::string_view data) -> common::Status {
      if (write) return write(path, data);
      return common::fs::writeFileInPlace(path, data);
    };
  }
  static common::Error denied(const std::string& prefix) {
    return common::Error(prefix + ": Permission denied", kDeniedCode);
  }
  std::string copyPath() const { return dir_.file("config.json.unreadable"); }
  bool copyExists() const { return std::filesystem::exists(testutil::fromUtf8(copyPath())); }

  std::function<common::Result<std::string>(const std::string&)> read;
  std::function<common::Status(const std::string&, std::string_view)> write;
  int reads = 0;
};

TEST_F(UnreadablePanelTest, TheFirstSaveKeepsACopyOrGoesOnWithoutOneOnlyWhenNoneCanBeMade) {
  ASSERT_TRUE(common::fs::isAccessDenied(common::Error("x", kDeniedCode)));
  const std::string open = "open " + dir_.file("config.json");
  const auto answer = [](common::Error e) {
    return [e](const std::string&) -> common::Result<std::string> { return std::unexpected(e); };
  };
  struct Row {
    const char* what;
    bool deniedAtStart;
    std::function<common::Result<std::string>(const std::string&)> read;        // null: the file
    std::function<common::Status(const std::string&, std::string_view)> write;  // null: real
    bool saved, copyKept;
    std::string line;  // the log line before "gui: config saved", or the error's start
  };
  const std::string kept = "gui: kept the unreadable settings file as " + copyPath();
  const std::string keepFailed = "keep a copy of the unreadable settings as " + copyPath() + ": ";
  const Row rows[] = {
      {"unparsable: the copy is kept", false, nullptr, nullptr, true, true, kept},
      {"may be written but not read: saved without a copy, and said so", true, answer(denied(open)),
       nullptr, true, false,
       "gui: no copy of the unreadable settings file could be kept: " + open +
           ": Permission denied"},
      {"denied at start, readable now: the copy is kept", true, nullptr, nullptr, true, true, kept},
      {"unparsable at start, denied now: the copy that was promised cannot be made", false,
       answer(denied(open)), nullptr, false, false, keepFailed + open + ": Permission denied"},
      {"denied at start, held by another now: it may be read later", true,
       answer(common::Error(open + ": in use", kSharingCode)), nullptr, false, false,
       keepFailed + open + ": in use"},
      {"the copy cannot be written", false, nullptr,
       [](const std::string&, std::string_view) -> common::Status {
         return common::fail("open: disk full");
       },
       false, false, keepFailed + "open: disk full"},
      {"gone since the start: nothing to keep", true,
       answer(common::Error(open + ": No such file or directory", ENOENT)), nullptr, true, false,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(testutil::fromUtf8(copyPath()));
    openUnreadable(row.deniedAtStart);
    read = row.read;
    write = row.write;
    reads = 0;
    view().setApiKey("new key");
    fakes::LogLines log;
    const common::Status st = p_->saveConfig();
    EXPECT_EQ(st.has_value(), row.saved) << (st ? "" : st.error().text());
    EXPECT_EQ(copyExists(), row.copyKept);
    if (row.copyKept) {
      EXPECT_EQ(testutil::readAll(testutil::fromUtf8(copyPath())), kTruncated);
    }
    if (row.saved) {
      std::vector<std::string> want;
      if (!row.line.empty()) want.push_back(row.line);
      want.push_back("gui: config saved");
      EXPECT_EQ(log.all(), want);
      EXPECT_EQ(mgr_->Current().APIKey, "new key");
      // Once a copy is made, or known to be impossible, later saves do not read again.
      ASSERT_TRUE(p_->saveConfig().has_value());
      EXPECT_EQ(reads, 1);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_THAT(st.error().text(), StartsWith(row.line));
      EXPECT_EQ(fileText(), kTruncated) << "nothing is saved over the file";
      EXPECT_TRUE(log.all().empty());
    }
    for (const std::string& line : log.all()) {
      EXPECT_EQ(line.find("new key"), std::string::npos) << line;
      EXPECT_EQ(line.find("operator-k3y"), std::string::npos) << line;
    }
  }
}

TEST_F(UnreadablePanelTest, TheWarningSaysWhetherACopyCanBeKept) {
  struct Row {
    bool deniedAtStart;
    std::string error, ending;
  };
  const Row rows[] = {
      {false, "parse: ",
       "The panel shows empty settings. Saving will replace the file; its present content is "
       "then kept beside it as config.json.unreadable."},
      {true, "read: open " + dir_.file("config.json") + ": Permission denied",
       "The panel shows empty settings. Saving will replace the file; it may not be read, so no "
       "copy of its present content can be kept."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    openUnreadable(row.deniedAtStart);
    const size_t before = view().boxes().size();
    p_->warnUnreadableConfig();
    const auto boxes = view().boxes();
    ASSERT_EQ(boxes.size(), before + 1);
    const fakes::ShownBox& box = boxes.back();
    EXPECT_EQ(box.title, "Settings not loaded");
    EXPECT_EQ(box.flags, gui::kBoxOk | gui::kBoxIconWarning);
    EXPECT_THAT(box.text, StartsWith("The settings file could not be read:\n" + mgr_->Path() +
                                     "\n\n" + row.error));
    EXPECT_THAT(box.text, testing::EndsWith("\n\n" + row.ending));
    EXPECT_EQ(box.text.find("operator-k3y"), std::string::npos);
  }
}

// --- save ---

TEST_F(PanelTest, SaveShowsTheSavedBoxBeforeItReturns) {
  open(kTwoFolders);
  view().setApiKey("new key");
  fakes::LogLines log;
  p_->save();
  const auto boxes = view().boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Saved");
  EXPECT_EQ(boxes[0].text,
            "Settings saved.\nIf the service is running, changes will be applied immediately "
            "(live reload).");
  EXPECT_EQ(boxes[0].flags, gui::kBoxOk | gui::kBoxIconInformation);
  // Unlike an error, the "Saved" box opens inside save() itself, so nothing is left in the queue.
  EXPECT_EQ(view().pendingUpdates(), 0u);
  EXPECT_EQ(mgr_->Current().APIKey, "new key");
  EXPECT_EQ(log.all(), (std::vector<std::string>{"gui: config saved"}));
}

TEST_F(PanelTest, SaveFailureShowsTheErrorAndKeepsTheEdits) {
  open(kTwoFolders);
  auto broken = unwritableManager(dir_);
  p_->cfgMgr = broken.get();
  view().setApiKey("edited");
  view().scriptBrowse(std::string("E:\\Nieuw"));
  p_->pickFolder();
  view().drainUpdates();
  fakes::LogLines log;
  p_->save();
  // The failure is already logged here; only its box is pending.
  EXPECT_TRUE(view().boxes().empty()) << "the error box waits for the click handler to end";
  view().drainUpdates();

  const std::string writePrefix = common::cat("config: write ", broken->Path(), ": ");
  const auto lines = log.all();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("gui error \u2014 Save failed: " + writePrefix));
  const auto boxes = view().boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Error");
  EXPECT_THAT(boxes[0].text, StartsWith("Save failed\n\n" + writePrefix));
  // Log line and box begin differently, so both are cut at the start of the error text and must
  // agree from there on.
  EXPECT_EQ(lines[0].substr(lines[0].find(writePrefix)),
            boxes[0].text.substr(boxes[0].text.find(writePrefix)));
  EXPECT_EQ(boxes[0].flags, kErrorBoxFlags);

  EXPECT_EQ(folders(), (std::vector<std::string>{"C:\\Data\\In", "D:\\Scans\\", "E:\\Nieuw"}));
  EXPECT_EQ(view().apiKeyText(), "edited");
  EXPECT_EQ(mgr_->Current().APIKey, "key");
}

// --- saves from two threads ---

// Holds the first "gui: config saved" line (written while its save still runs) until
// released; the log reaches the capture on the writing thread.
class HoldFirstSaveLine {
 public:
  HoldFirstSaveLine()
      : capture_([this](std::string_view line) {
          if (line.find("gui: config saved") == std::string_view::npos) return;
          std::unique_lock lock(mu_);
          // Only the first matching line is held. The wait gives up `mu_`, so waitLines() and
          // release() can take it meanwhile, and later lines pass straight through.
          if (++lines_ == 1) {
            cv_.notify_all();
            cv_.wait(lock, [&] { return released_; });
          }
          cv_.notify_all();
        }) {}
  // If a test ends early on a failed assertion, the writing thread would otherwise stay blocked in
  // the capture for good.
  ~HoldFirstSaveLine() { release(); }
  // Gives false when the lines have not come within the limit, so a save that hangs fails the test
  // instead of blocking it.
  bool waitLines(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, fakes::kPanelWaitLimit, [&] { return lines_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int lines_ = 0;
  bool released_ = false;
  // Must stay last: its callback uses the mutex, the condition and the counters, which have to
  // exist before the first line arrives and outlast the last one.
  testutil::ScopedLogCapture capture_;
};

TEST_F(PanelTest, SavesFromTheUiThreadAndATaskRunOneAtATime) {
  open(kTwoFolders);
  HoldFirstSaveLine hold;
  view().setApiKey("from the task");
  world_.sys.startTask([&] { EXPECT_TRUE(p_->saveConfig().has_value()); });
  ASSERT_TRUE(hold.waitLines(1));  // the task's save is written and still running

  // The first save has already read its key, so this text can reach only the second.
  view().setApiKey("from the window");
  std::thread click([&] { p_->save(); });
  // The second save has its key and now waits for the first. Had it gone ahead, the
  // manager would hold its record within this time.
  ASSERT_TRUE(fakes::eventually([&] { return view().apiKeyReads() == 2; }));
  EXPECT_FALSE(fakes::eventually([&] { return mgr_->Current().APIKey == "from the window"; },
                                 std::chrono::milliseconds(200)));
  EXPECT_EQ(mgr_->Current().APIKey, "from the task");

  // Has to come before the joins: the click waits for the task's save, and that save is stuck in
  // its log line until released.
  hold.release();
  click.join();
  world_.sys.joinAll();
  // The saves ran one after the other, so the later one decides both the record and the file.
  EXPECT_EQ(mgr_->Current().APIKey, "from the window");
  EXPECT_NE(fileText().find("from the window"), std::string::npos);
  // The task called saveConfig(), which opens no box; only the click went through save().
  EXPECT_EQ(view().boxes().size(), 1u);  // "Saved"
}

// --- showError ---

TEST_F(PanelTest, ShowErrorLogsAtOnceAndQueuesItsBox) {
  open(kTwoFolders);
  fakes::LogLines log;
  p_->showError("Titel", common::Error("step: cause"));
  EXPECT_EQ(log.all(), (std::vector<std::string>{"gui error \u2014 Titel: step: cause"}));
  EXPECT_TRUE(view().boxes().empty());
  EXPECT_EQ(view().pendingUpdates(), 1u);
  view().drainUpdates();
  const auto boxes = view().boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Error");
  EXPECT_EQ(boxes[0].text, "Titel\n\nstep: cause");
  EXPECT_EQ(boxes[0].flags, kErrorBoxFlags);
  // The box must open on the UI thread, whichever thread reported the error.
  EXPECT_EQ(boxes[0].thread, view().uiThread());
}

TEST_F(PanelTest, ShowErrorFromATaskReturnsWithoutWaitingForTheBox) {
  open(kTwoFolders);
  fakes::LogLines log;
  // The first box stays open until released, like one the user has not yet answered.
  auto firstBox = view().scriptBlockingAnswer(gui::kAnswerOk);
  std::atomic<bool> firstReturned{false};
  world_.sys.startTask([&] {
    p_->showError("First", common::Error("one"));
    firstReturned = true;
  });
  // Nothing has been drained yet, so the task can only have returned if showError() does not wait
  // for its box.
  EXPECT_TRUE(fakes::eventually([&] { return firstReturned.load(); }));
  EXPECT_FALSE(firstBox->entered()) << "the box waits for the UI thread";
  EXPECT_EQ(log.count("gui error \u2014 First: one"), 1u);

  // The UI thread opens the first box and stays in it; more errors arrive meanwhile.
  std::thread ui([&] { view().drainUpdates(); });
  ASSERT_TRUE(firstBox->waitEntered());
  std::atomic<bool> moreReturned{false};
  world_.sys.startTask([&] {
    p_->showError("Second", common::Error("two"));
    p_->showError("Third", common::Error("three"));
    moreReturned = true;
  });
  EXPECT_TRUE(fakes::eventually([&] { return moreReturned.load(); }));
  // The UI thread is still inside the first box, so the two later errors are queued but not shown.
  EXPECT_EQ(view().boxes().size(), 1u);

  // Release before joining: the `ui` thread cannot leave drainUpdates() while its box is open.
  firstBox->release();
  ui.join();
  // Opens whatever the first drain left behind. The boxes must appear in the order the errors were
  // reported.
  view().drainUpdates();
  std::vector<std::string> texts;
  for (const auto& b : view().boxes()) texts.push_back(b.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"First\n\none", "Second\n\ntwo", "Third\n\nthree"}));
}

}  // namespace
