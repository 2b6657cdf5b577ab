// The administration panel as its operator meets it: the product executable started
// from a copy in a fresh folder with a config.json of the test's making, its window
// driven from this process through the window messages a person's clicks and keys
// turn into (tests/support/gui_driver.h). Each case starts its own panel and ends it.
#include <windows.h>

#include <commctrl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>

#include "common/handles_win.h"
#include "common/win.h"
#include "tests/support/gui_driver.h"
#include "tests/support/process.h"

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace testutil::gui;
using common::win::fromWide;
using common::win::toWide;

// Shared by all the cases: the window cases hand it to ProductFolder, while the resource cases
// read the built file where it lies, without starting it.
const std::string kProductExe = testutil::winBuildPath(KFW_PRODUCT_EXE);

// Compared as a whole with the text of the box, so any change of wording or of the line break in
// the panel has to be made here too.
const std::string kSavedText =
    "Settings saved.\nIf the service is running, changes will be applied immediately (live "
    "reload).";

// A `folders` of nullopt leaves the member out, while an empty vector writes an empty array; the
// cases need both forms. configJson("k", std::nullopt) gives {"api_key":"k"}, and an empty vector
// adds "watch_folders":[].
std::string configJson(std::string_view key, std::optional<std::vector<std::string>> folders) {
  nlohmann::json j;
  j["api_key"] = key;
  if (folders) j["watch_folders"] = *folders;
  return j.dump();
}

// parse throws on text that is not whole, valid JSON, so a damaged file ends the case as a failure
// instead of yielding some default value.
nlohmann::json readConfig(const ProductFolder& folder) {
  return nlohmann::json::parse(folder.configText());
}

// What the log gained after it held `before` bytes.
std::string logSince(const ProductFolder& folder, size_t before) {
  // Read once, so that the size check and the cut see the same text even while another process
  // appends. With `before` at 100 and a log of 130 bytes the last 30 come back; a log that has not
  // grown gives an empty string, and substr is never asked for a start past the end.
  const std::string all = folder.logText();
  return all.size() > before ? all.substr(before) : std::string();
}

// Used wherever a path is compared with what the panel lists, shows or logs, so that the expected
// spelling comes from one place.
std::string windowsPath(const std::filesystem::path& p) {
  return testutil::utf8(p);
}

// Works byte by byte on its own copy of the text. The lambda takes unsigned char because
// std::toupper is undefined for negative values, which the bytes of a non-ASCII character would be
// as plain char.
std::string upper(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Work the panel queued for its UI thread (the list box's rebuild after an edit)
// has run once a browser opened by a click posted now is up: the UI thread takes its
// posted messages in order. The browser is cancelled again.
void drainQueuedUpdates(Panel& panel) {
  panel.postClick(kAddFolder);
  HWND browser = waitForFolderBrowser(panel.pid());
  pressButton(browser, IDCANCEL);
  // A failed ASSERT leaves only this helper; the calling case carries on with its next line.
  ASSERT_TRUE(waitGone(browser)) << "the folder browser stays open after Cancel";
}

// Ids come in the order of children(). Comparing the result with ElementsAre(IDOK) therefore
// demands exactly one button on show: an extra Cancel would fail. Hidden buttons are skipped,
// since a dialog may hold controls that it does not display.
std::vector<int> visibleButtons(HWND dialog) {
  std::vector<int> ids;
  for (HWND c : children(dialog)) {
    if (className(c) == "Button" && IsWindowVisible(c)) ids.push_back(GetDlgCtrlID(c));
  }
  return ids;
}

// ---------------------------------------------------------------------------------
// The window and its controls

TEST(PanelWindow, ControlsInReadingOrderWithTheirCaptions) {
  ProductFolder folder(kProductExe, configJson("k", std::vector<std::string>{}));
  Panel panel(folder);

  EXPECT_EQ(windowText(panel.window()), fromWide(kPanelTitle));
  const auto style = static_cast<DWORD>(GetWindowLongW(panel.window(), GWL_STYLE));
  // WS_OVERLAPPEDWINDOW is several style bits together. Comparing the masked value with the whole
  // constant requires every one of them; a plain non-zero test would pass with a single bit set.
  EXPECT_EQ(style & WS_OVERLAPPEDWINDOW, static_cast<DWORD>(WS_OVERLAPPEDWINDOW))
      << "title bar, system menu, minimise and maximise boxes, sizing border";
  EXPECT_EQ(GetMenu(panel.window()), nullptr);

  // One expected child window. Its place in the table counts as well, because child i is compared
  // with row i.
  struct Row {
    const char* cls;
    int id;
    const char* text;  // nullptr: not compared here
    // Defaults to false so that only the group box rows have to name it.
    bool group = false;
  };
  const Row rows[] = {
      {"Button", 201, "Service status", true},
      {"Static", kStatusLabel, nullptr},
      {"Button", kRefresh, "\u21BB  Refresh"},
      {"Button", 202, "Service control", true},
      {"Button", kInstall, "\u2B07  Install"},
      {"Button", kStart, "\u25B6  Start"},
      {"Button", kStop, "\u25A0  Stop"},
      {"Button", kUninstall, "\u2716  Uninstall"},
      {"Button", 203, "API Key", true},
      {"Edit", kKeyEdit, nullptr},
      {"Button", 204, "Watched folders", true},
      {"ListBox", kFolderList, nullptr},
      {"Button", kAddFolder, "\u2795  Add folder\u2026"},
      {"Button", kRemoveFolder, "\u2796  Remove selected"},
      {"Button", kSave, "\U0001F4BE  Save settings"},
  };
  const auto kids = children(panel.window());
  // Has to stop the case on a mismatch: the loop runs over the children found and uses the same
  // index into `rows`, so one child too many would read past the end of the table.
  ASSERT_EQ(kids.size(), std::size(rows));
  for (size_t i = 0; i < kids.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE("child " + std::to_string(i) + " (id " + std::to_string(row.id) + ")");
    HWND c = kids[i];
    EXPECT_EQ(className(c), row.cls);
    EXPECT_EQ(GetDlgCtrlID(c), row.id);
    // The rows without a text are covered elsewhere: the status label by its prefix further down,
    // the key field and the folder list by cases of their own.
    if (row.text) {
      EXPECT_EQ(windowText(c), row.text);
    }
    EXPECT_TRUE(IsWindowVisible(c));
    const auto s = static_cast<DWORD>(GetWindowLongW(c, GWL_STYLE));
    if (row.group) {
      // The button type is a number in the low bits, not a set of flags. BS_GROUPBOX is 7, so
      // testing `s & BS_GROUPBOX` would also accept a check box, whose type is 2; the type has to
      // be masked out and compared.
      EXPECT_EQ(s & BS_TYPEMASK, static_cast<DWORD>(BS_GROUPBOX));
    } else if (row.id != kStatusLabel) {
      EXPECT_TRUE(s & WS_TABSTOP) << "reachable with Tab";
    }
  }
  // The label shows the service status; what the query finds is not this test's.
  EXPECT_THAT(panel.text(kStatusLabel), StartsWith("Status: "));
  // With neither bit set the list box holds at most one selected row, which is what the removal
  // cases build on when they select a row and expect exactly that one to go.
  const auto listStyle = static_cast<DWORD>(GetWindowLongW(panel.control(kFolderList), GWL_STYLE));
  EXPECT_EQ(listStyle & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL), 0u) << "single selection";
  // Install, Start, Stop and Uninstall are not in this list; this case makes no claim about
  // whether they are enabled.
  for (int id : {kRefresh, kAddFolder, kRemoveFolder, kSave}) {
    EXPECT_TRUE(IsWindowEnabled(panel.control(id))) << id;
  }
  EXPECT_EQ(panel.close(), 0u);
}

TEST(PanelWindow, KeyFieldShowsOneAsteriskPerCharacter) {
  // The keys cover a plain one, one with outer spaces that trimming would shorten, one with
  // characters outside ASCII, and none at all. Each gets a folder and a panel of its own, as the
  // configured key is what the panel starts with.
  for (std::string key : {"s3cr3t", "  spaces around  ", "sl\u00E9utel-\u20AC", ""}) {
    SCOPED_TRACE("key \"" + key + "\"");
    ProductFolder folder(kProductExe, configJson(key, std::nullopt));
    Panel panel(folder);
    HWND edit = panel.control(kKeyEdit);
    EXPECT_TRUE(GetWindowLongW(edit, GWL_STYLE) & ES_PASSWORD);
    // The style alone does not settle the character: version 6 of the common controls masks with a
    // black circle by default, so the asterisk is asked for separately.
    EXPECT_EQ(static_cast<wchar_t>(sendMessage(edit, EM_GETPASSWORDCHAR, 0, 0)), L'*');
    // The field counts UTF-16 units, so the key is converted before it is measured. The third key
    // is 12 bytes in UTF-8, with two for the accented letter and three for the euro sign, but 9
    // units here, hence 9 asterisks.
    EXPECT_EQ(textLength(edit), toWide(key).size());
    EXPECT_EQ(panel.close(), 0u);
  }
}

TEST(PanelWindow, FolderListShowsTheConfiguredFoldersExactlyAsStored) {
  struct Row {
    const char* name;
    std::optional<std::string> config;  // nullopt: no config.json at all
    std::vector<std::string> rows;
  };
  // Spellings that a tidying step would alter: forward slashes, mixed case with a trailing
  // backslash, and a network share. The last entry would come first if the list were sorted, so
  // the order is tested as well.
  const std::vector<std::string> stored = {"D:/Data/Upload", "c:\\Mixed\\CASE\\",
                                           "\\\\server\\share\\in", "C:\\z\\later\\a"};
  const Row table[] = {
      {"in configured order", configJson("k", stored), stored},
      {"absent list", configJson("k", std::nullopt), {}},
      {"empty list", configJson("k", std::vector<std::string>{}), {}},
      {"no file", std::nullopt, {}},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    ProductFolder folder(kProductExe, row.config);
    Panel panel(folder);
    EXPECT_EQ(panel.folderRows(), row.rows);
    EXPECT_EQ(panel.close(), 0u);
  }
}

TEST(PanelWindow, CannotBeMadeSmallerThanItsMinimumAtEitherResolution) {
  // Coordinates of the panel's window as they are, not scaled for this process.
  SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // The smallest outer size expected at each resolution. The second row is the first scaled by
  // 144/96 = 1.5: 680 becomes 1020 and 520 becomes 780.
  struct Row {
    DWORD dpi;
    LONG width, height;
  };
  // Filled by the 96 DPI row and used by the 144 DPI one, so the rows have to run in that order.
  LONG saveHeightAt96 = 0;
  for (const Row row : {Row{96, 680, 520}, Row{144, 1020, 780}}) {
    SCOPED_TRACE(std::to_string(row.dpi) + " DPI");
    // The prefix's resolution, read by each process as it starts.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0,
                            KEY_QUERY_VALUE | KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    DWORD old = 0, size = sizeof old, type = 0;
    // `had` is true only if a DWORD was there to put back. Otherwise the restoring step below
    // deletes the value, so that the changed resolution does not stay behind for later processes.
    const bool had = RegQueryValueExW(key, L"LogPixels", nullptr, &type,
                                      reinterpret_cast<BYTE*>(&old), &size) == ERROR_SUCCESS &&
                     type == REG_DWORD;
    // The panel has to start between this write and the restoring one, because a process takes the
    // resolution as it starts.
    ASSERT_EQ(RegSetValueExW(key, L"LogPixels", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&row.dpi), sizeof row.dpi),
              ERROR_SUCCESS);
    ProductFolder folder(kProductExe, configJson("k", std::nullopt));
    // Held in an optional so that the panel can be constructed inside the try block and still be
    // in use after it.
    std::optional<Panel> panel;
    // An exception from the constructor is swallowed here so that the registry is restored in any
    // event; the empty optional then fails the has_value check below.
    try {
      panel.emplace(folder);
    } catch (...) {
    }
    // Put the resolution back before anything else can fail.
    if (had) {
      RegSetValueExW(key, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&old),
                     sizeof old);
    } else {
      RegDeleteValueW(key, L"LogPixels");
    }
    RegCloseKey(key);
    ASSERT_TRUE(panel.has_value()) << "the panel did not open";

    // Under Wine GetDpiForWindow reports the caller's resolution for another
    // process's window; that the panel runs at `row.dpi` shows in its controls,
    // which scale with it from their size at 96 DPI.
    RECT save{};
    ASSERT_TRUE(GetWindowRect(panel->control(kSave), &save));
    if (row.dpi == 96) {
      saveHeightAt96 = save.bottom - save.top;
    } else {
      // At 144 DPI a button 42 pixels high counts as 42 * 96 / 144 = 28. The tolerance of one
      // pixel allows for sizes being rounded to whole pixels.
      EXPECT_NEAR((save.bottom - save.top) * 96.0 / row.dpi, saveHeightAt96, 1.0)
          << "the Save button's height, scaled back to 96 DPI";
    }
    // Asks for far less than the minimum. The return value does not tell which size the window
    // took, so the rectangle is read back. Position, stacking order and activation are left alone.
    ASSERT_TRUE(SetWindowPos(panel->window(), nullptr, 0, 0, 100, 100,
                             SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE));
    RECT r{};
    ASSERT_TRUE(GetWindowRect(panel->window(), &r));
    // GetWindowRect gives the outer size, so the expected numbers include the title bar and the
    // borders.
    EXPECT_EQ(r.right - r.left, row.width);
    EXPECT_EQ(r.bottom - r.top, row.height);
    EXPECT_EQ(panel->close(), 0u);
  }
}

// ---------------------------------------------------------------------------------
// Editing the folder list

TEST(PanelFolders, RemoveDoesNothingWithoutSelectionAndRemovesExactlyTheSelectedRow) {
  const std::vector<std::string> stored = {"C:\\one", "C:\\two", "C:\\three"};
  ProductFolder folder(kProductExe, configJson("k", stored));
  // Kept to show at the end that the file is still the same byte for byte.
  const std::string config = folder.configText();
  Panel panel(folder);
  ASSERT_EQ(panel.folderRows(), stored);

  panel.selectRow(-1);
  panel.click(kRemoveFolder);
  // Polling cannot prove that nothing happens, since the unchanged list would satisfy it at once.
  // The drain lets a rebuild, had one been queued by mistake, reach the list before the
  // comparison.
  drainQueuedUpdates(panel);
  EXPECT_EQ(panel.folderRows(), stored);

  // The last row goes first, then the first. After the first removal the list is one, two, so row
  // 0 is "C:\one" and "C:\two" has to remain; an index that was off or out of date would leave
  // another row.
  panel.selectRow(2);
  panel.click(kRemoveFolder);
  // The list is rebuilt by a queued message, so the new count is awaited first; the exact rows are
  // compared after that, which also shows the contents when the wait fails.
  EXPECT_TRUE(waitUntil([&] { return panel.folderRows().size() == 2; }, 5s));
  EXPECT_THAT(panel.folderRows(), ElementsAre("C:\\one", "C:\\two"));

  panel.selectRow(0);
  panel.click(kRemoveFolder);
  EXPECT_TRUE(waitUntil([&] { return panel.folderRows().size() == 1; }, 5s));
  EXPECT_THAT(panel.folderRows(), ElementsAre("C:\\two"));

  // Removing is an edit, not a save.
  EXPECT_EQ(folder.configText(), config);
  EXPECT_EQ(panel.close(), 0u);
}

TEST(PanelFolders, BrowserOpensWithItsInstructionAndCancelChangesNothing) {
  const std::vector<std::string> stored = {"C:\\one"};
  ProductFolder folder(kProductExe, configJson("k", stored));
  Panel panel(folder);
  const std::string logBefore = folder.logText();

  // Posted, so that this case can go on to find and answer the browser while the panel is still
  // busy with the click that opened it.
  panel.postClick(kAddFolder);
  HWND browser = waitForFolderBrowser(panel.pid());
  // "#32770" is the class name that Windows gives its standard dialogs.
  EXPECT_EQ(className(browser), "#32770");
  HWND instruction = GetDlgItem(browser, kBrowserInstruction);
  ASSERT_NE(instruction, nullptr);
  EXPECT_EQ(windowText(instruction), "Select a folder to watch");
  // No owner: the main window stays usable meanwhile.
  EXPECT_EQ(GetWindow(browser, GW_OWNER), nullptr);
  EXPECT_TRUE(IsWindowEnabled(panel.window()));

  pressButton(browser, IDCANCEL);
  ASSERT_TRUE(waitGone(browser));
  // Opens and cancels a second browser, so that any list update caused by the first has been
  // handled before the rows are compared.
  drainQueuedUpdates(panel);
  EXPECT_EQ(panel.folderRows(), stored);
  // Cancelling is not an error: there is to be no message box and, as the next check shows, no new
  // line in the log.
  EXPECT_THAT(ownedBoxes(panel.window()), IsEmpty());
  EXPECT_EQ(folder.logText(), logBefore);
  EXPECT_EQ(panel.close(), 0u);
}

TEST(PanelFolders, ChosenFolderIsAppended) {
  // Starts without a config.json because the folder to be picked lies inside the one made here,
  // whose path is known only now. The file is then written before the panel starts and reads it.
  ProductFolder folder(kProductExe, std::nullopt);
  const auto pick = folder.dir() / "Pick Me";
  std::filesystem::create_directory(pick);
  testutil::writeAll(folder.config(), configJson("k", std::vector<std::string>{"C:\\first"}));
  const std::string config = folder.configText();
  Panel panel(folder);

  panel.postClick(kAddFolder);
  HWND browser = waitForFolderBrowser(panel.pid());
  chooseFolder(browser, pick.wstring());
  ASSERT_TRUE(waitGone(browser));
  EXPECT_TRUE(waitUntil([&] { return panel.folderRows().size() == 2; }, 5s));
  EXPECT_THAT(panel.folderRows(), ElementsAre("C:\\first", windowsPath(pick)));
  // Adding a folder changes the list on screen only; the file stays as it was until Save.
  EXPECT_EQ(folder.configText(), config);
  EXPECT_EQ(panel.close(), 0u);
}

TEST(PanelFolders, ChosenFolderMatchesListedOnesIgnoringCaseOnly) {
  struct Row {
    const char* name;
    std::function<std::string(const std::string&)> listed;
    bool added;
  };
  const Row table[] = {
      {"listed in capitals", [](const std::string& p) { return upper(p); }, false},
      {"listed with a trailing backslash", [](const std::string& p) { return p + "\\"; }, true},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    ProductFolder folder(kProductExe, std::nullopt);
    const auto pick = folder.dir() / "Already Here";
    std::filesystem::create_directory(pick);
    const std::string listed = row.listed(windowsPath(pick));
    testutil::writeAll(folder.config(), configJson("k", std::vector<std::string>{listed}));
    Panel panel(folder);
    const std::string logBefore = folder.logText();

    panel.postClick(kAddFolder);
    HWND browser = waitForFolderBrowser(panel.pid());
    chooseFolder(browser, pick.wstring());
    ASSERT_TRUE(waitGone(browser));
    // In the row where nothing is added there is no change to wait for, so the queue is drained
    // before the list is judged.
    drainQueuedUpdates(panel);
    if (row.added) {
      EXPECT_THAT(panel.folderRows(), ElementsAre(listed, windowsPath(pick)));
    } else {
      EXPECT_THAT(panel.folderRows(), ElementsAre(listed));
    }
    // A folder that is already listed is passed over silently, with neither a box nor a log line.
    EXPECT_THAT(ownedBoxes(panel.window()), IsEmpty());
    EXPECT_EQ(folder.logText(), logBefore);
    EXPECT_EQ(panel.close(), 0u);
  }
}

// ---------------------------------------------------------------------------------
// Saving

TEST(PanelSave, WritesTheEditsAndConfirmsWithTheSavedBox) {
  ProductFolder folder(kProductExe, configJson("old", std::vector<std::string>{"C:\\only"}));
  Panel panel(folder);
  panel.selectRow(0);
  panel.click(kRemoveFolder);
  ASSERT_TRUE(waitUntil([&] { return panel.folderRows().empty(); }, 5s));
  // The outer spaces show that the key is stored as typed and not trimmed.
  const std::string key = "  key with spaces  ";
  panel.setKey(key);
  // Measured just before the click, so that lines from the start of the panel and from the edits
  // do not count as results of the save.
  const size_t logBefore = folder.logText().size();

  panel.postClick(kSave);
  HWND box = waitForBox(panel.window());
  EXPECT_EQ(windowText(box), "Saved");
  EXPECT_EQ(boxText(box), kSavedText);
  EXPECT_THAT(visibleButtons(box), ElementsAre(IDOK));
  EXPECT_FALSE(IsWindowEnabled(panel.window())) << "the box is modal to the window";

  // Written before the box shows: the key as typed, the empty list present.
  const auto saved = readConfig(folder);
  EXPECT_EQ(saved.at("api_key"), key);
  // Checked before at() is used, which would throw on a missing member. An emptied list has to be
  // written as an empty array, not left out.
  ASSERT_TRUE(saved.contains("watch_folders"));
  EXPECT_TRUE(saved.at("watch_folders").is_array());
  EXPECT_TRUE(saved.at("watch_folders").empty());
  const std::string log = logSince(folder, logBefore);
  EXPECT_THAT(log, HasSubstr(": gui: config saved\n"));
  // The key must not reach the log. The search text leaves out the outer spaces, so a trimmed key
  // would be found too.
  EXPECT_THAT(log, Not(HasSubstr("key with spaces")));

  pressButton(box, IDOK);
  ASSERT_TRUE(waitGone(box));
  EXPECT_TRUE(waitUntil([&] { return IsWindowEnabled(panel.window()) != 0; }, 5s));
  // After saving the panel shows what it saved.
  EXPECT_THAT(panel.folderRows(), IsEmpty());
  // The length is what is compared here: 15 characters and four spaces make 19. The size in bytes
  // will do because this key is plain ASCII.
  EXPECT_EQ(textLength(panel.control(kKeyEdit)), key.size());
  EXPECT_EQ(panel.close(), 0u);
}

TEST(PanelSave, RunningServiceReloadsTheSavedFile) {
  ProductFolder folder(kProductExe, std::nullopt);
  const auto watched = folder.dir() / "in";
  std::filesystem::create_directory(watched);
  testutil::writeAll(folder.config(),
                     configJson("first", std::vector<std::string>{windowsPath(watched)}));
  // Runs from the same folder as the panel, so that both processes use the same config.json and
  // the same log.
  testutil::Background service(testutil::utf8(folder.exe()), {"--service=run"});
  // The save has to come after the service has begun to watch; a change made before that would not
  // be noticed as one, and the case would depend on timing.
  ASSERT_TRUE(waitUntil(
      [&] { return folder.logText().find(": config: watching ") != std::string::npos; }, 30s))
      << "the service did not start watching its configuration:\n"
      << folder.logText();

  Panel panel(folder);
  // The folder is removed on purpose: only then does the reloaded configuration give the service a
  // watcher to stop, which is the second log line awaited below.
  panel.selectRow(0);
  panel.click(kRemoveFolder);
  ASSERT_TRUE(waitUntil([&] { return panel.folderRows().empty(); }, 5s));
  panel.setKey("second");
  const size_t logBefore = folder.logText().size();
  panel.postClick(kSave);
  HWND box = waitForBox(panel.window());
  EXPECT_EQ(windowText(box), "Saved");
  pressButton(box, IDOK);
  ASSERT_TRUE(waitGone(box));

  // The service's watch loop reloads the file and its watcher lets the folder go.
  EXPECT_TRUE(waitUntil(
      [&] {
        const std::string log = logSince(folder, logBefore);
        // Both lines have to be there, in any order. The reload line alone would show that the
        // change was seen, but not that the new folder list took effect.
        return log.find(": config: change detected (WRITE), reloading\n") != std::string::npos &&
               log.find(": watcher: stopped watching ") != std::string::npos;
      },
      15s))
      << logSince(folder, logBefore);
  EXPECT_EQ(panel.close(), 0u);
}

TEST(PanelSave, UnwritableFileShowsTheErrorAndKeepsTheEdits) {
  ProductFolder folder(kProductExe,
                       configJson("old", std::vector<std::string>{"C:\\keep", "C:\\drop"}));
  const std::string config = folder.configText();
  Panel panel(folder);
  panel.selectRow(1);
  panel.click(kRemoveFolder);
  ASSERT_TRUE(waitUntil([&] { return panel.folderRows().size() == 1; }, 5s));
  panel.setKey("new key");

  // The read-only attribute does not stop root under Wine (it maps to Unix
  // permissions); a holder that shares the file for reading only does.
  std::optional<common::win::UniqueHandle> holder;
  // While this handle is open, any attempt to open the file for writing fails with
  // ERROR_SHARING_VIOLATION, though reading still works. It is taken after the panel has started
  // and made its edits, so only the save is affected.
  holder.emplace(CreateFileW(folder.config().wstring().c_str(), GENERIC_READ, FILE_SHARE_READ,
                             nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(holder->valid());
  const size_t logBefore = folder.logText().size();
  panel.postClick(kSave);
  HWND box = waitForBox(panel.window());
  EXPECT_EQ(windowText(box), "Error");
  EXPECT_THAT(visibleButtons(box), ElementsAre(IDOK));
  const std::string text = boxText(box);
  // The beginning is fixed and the end is the system's message for the error code; what stands
  // between the two is left open.
  const std::string prefix = "Save failed\n\nconfig: write " + windowsPath(folder.config()) + ": ";
  EXPECT_THAT(text, StartsWith(prefix));
  EXPECT_THAT(text, EndsWith(common::win::errorText(ERROR_SHARING_VIOLATION)));
  // Cuts off the 13 characters of "Save failed" and its blank line to get the bare error, which
  // the log is to repeat. std::min keeps substr from throwing if the box held a shorter text; the
  // checks above report that case.
  const std::string error =
      text.substr(std::min(text.size(), std::string("Save failed\n\n").size()));
  EXPECT_THAT(logSince(folder, logBefore),
              HasSubstr(": gui error \u2014 Save failed: " + error + "\n"));
  EXPECT_THAT(logSince(folder, logBefore), Not(HasSubstr("gui: config saved")));
  pressButton(box, IDOK);
  ASSERT_TRUE(waitGone(box));
  // Closes the handle, without which the second save would fail just like the first.
  holder.reset();

  // The edits are still there: once the file can be written they save.
  EXPECT_EQ(folder.configText(), config);
  EXPECT_THAT(panel.folderRows(), ElementsAre("C:\\keep"));
  EXPECT_EQ(textLength(panel.control(kKeyEdit)), 7u);
  // The window is disabled while the box is up, so the second click waits until it takes input
  // again.
  EXPECT_TRUE(waitUntil([&] { return IsWindowEnabled(panel.window()) != 0; }, 5s));
  panel.postClick(kSave);
  box = waitForBox(panel.window());
  EXPECT_EQ(windowText(box), "Saved");
  pressButton(box, IDOK);
  ASSERT_TRUE(waitGone(box));
  const auto saved = readConfig(folder);
  EXPECT_EQ(saved.at("api_key"), "new key");
  EXPECT_EQ(saved.at("watch_folders"), nlohmann::json::array({"C:\\keep"}));
  EXPECT_EQ(panel.close(), 0u);
}

TEST(PanelSave, ClosingAfterEditsWritesNothingAndAsksNothing) {
  // Spacing of the file's own: a rewrite would show.
  ProductFolder folder(
      kProductExe, "{ \"api_key\" : \"k\",\n  \"watch_folders\": [ \"C:\\\\a\", \"C:\\\\b\" ] }\n");
  const std::string config = folder.configText();
  Panel panel(folder);
  panel.selectRow(0);
  panel.click(kRemoveFolder);
  ASSERT_TRUE(waitUntil([&] { return panel.folderRows().size() == 1; }, 5s));
  panel.setKey("edited");

  // A question would keep the process alive past the wait.
  EXPECT_EQ(panel.close(5s), 0u);
  EXPECT_EQ(folder.configText(), config);
  // The folder is fresh, so the whole log belongs to this panel and can be searched without a
  // starting point.
  EXPECT_THAT(folder.logText(), Not(HasSubstr("gui: config saved")));
}

// ---------------------------------------------------------------------------------
// A settings file the panel could not read

const std::string kWarningTitle = "Settings not loaded";

// Where the panel is expected to put the old bytes before it replaces the file. The cases also
// place things at this path beforehand, to see them replaced or standing in the way.
std::filesystem::path keptCopy(const ProductFolder& folder) {
  return folder.dir() / "config.json.unreadable";
}

// A config.json cut off in the middle: the operator's key and folder are in it.
const std::string kTruncated =
    "{\n  \"api_key\": \"operator-k3y\",\n  \"watch_folders\": [\n    \"C:\\\\data\"";

// Takes the warning that the panel shows at start for such a file.
void dismissWarning(const Panel& panel) {
  // Has to come before any other dealings with the window, which stays disabled until this box is
  // answered; hence the wait at the end for it to be enabled again.
  HWND box = waitForBox(panel.window());
  ASSERT_EQ(windowText(box), kWarningTitle);
  pressButton(box, IDOK);
  ASSERT_TRUE(waitGone(box));
  ASSERT_TRUE(waitUntil([&] { return IsWindowEnabled(panel.window()) != 0; }, 5s));
}

// Clicks Save, once the window can be clicked, and takes the "Saved" box that must
// follow.
void saveExpectingSaved(Panel& panel) {
  ASSERT_TRUE(waitUntil([&] { return IsWindowEnabled(panel.window()) != 0; }, 5s));
  panel.postClick(kSave);
  HWND box = waitForBox(panel.window());
  EXPECT_EQ(windowText(box), "Saved");
  pressButton(box, IDOK);
  ASSERT_TRUE(waitGone(box));
}

// Clicks Save and takes the "Error" box that must follow; returns its text.
std::string saveExpectingError(Panel& panel) {
  // Does not wait for the window to be enabled, unlike saveExpectingSaved, so callers have to have
  // taken the warning before.
  panel.postClick(kSave);
  HWND box = waitForBox(panel.window());
  EXPECT_EQ(windowText(box), "Error");
  const std::string text = boxText(box);
  pressButton(box, IDOK);
  // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and so do
  // not compile in a function that returns one.
  EXPECT_TRUE(waitGone(box));
  return text;
}

TEST(PanelUnreadableSettings, WarningNamesTheFileAndTheErrorAndSaysThatSavingReplacesIt) {
  // What the warning says of the file's present content: a copy is kept unless the
  // file may not be read at all (access denied, as for a directory of that name).
  const std::string kept =
      "\n\nThe panel shows empty settings. Saving will replace the file; its present content is "
      "then kept beside it as config.json.unreadable.";
  const std::string noCopy =
      "\n\nThe panel shows empty settings. Saving will replace the file; it may not be read, so "
      "no copy of its present content can be kept.";
  // `make` puts something at the path of config.json before the panel starts. `error` is only the
  // beginning, since the rest depends on the parser or the system, while `ending` is compared in
  // full.
  struct Row {
    const char* name;
    std::function<void(const std::filesystem::path& config)> make;
    const char* error;  // how the error begins
    std::string ending;
  };
  const Row rows[] = {
      {"a raw NUL inside a string",
       [](const auto& c) {
         // Joined from pieces because the literal is taken as a C string, which would end at a NUL
         // written inside it.
         testutil::writeAll(
             c, std::string("{\"api_key\": \"operator-k3y") + '\0' + "\", \"watch_folders\": []}");
       },
       "parse: ", kept},
      {"a truncated file", [](const auto& c) { testutil::writeAll(c, kTruncated); },
       "parse: ", kept},
      {"a byte-order mark",
       [](const auto& c) {
         // Valid JSON but for the three bytes in front. The escape \xBF ends at the brace, which
         // is not a hexadecimal digit; a letter from a to f there would be read as part of it.
         testutil::writeAll(c,
                            "\xEF\xBB\xBF{\"api_key\": \"operator-k3y\", \"watch_folders\": []}");
       },
       "parse: ", kept},
      {"a directory of that name", [](const auto& c) { std::filesystem::create_directory(c); },
       "read: open ", noCopy},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProductFolder folder(kProductExe, std::nullopt);
    row.make(folder.config());
    Panel panel(folder);

    HWND box = waitForBox(panel.window());
    EXPECT_EQ(windowText(box), kWarningTitle);
    EXPECT_THAT(visibleButtons(box), ElementsAre(IDOK));
    EXPECT_FALSE(IsWindowEnabled(panel.window())) << "the box is owned by the main window";
    const std::string text = boxText(box);
    const std::string head =
        "The settings file could not be read:\n" + windowsPath(folder.config()) + "\n\n";
    EXPECT_THAT(text, StartsWith(head + row.error));
    EXPECT_THAT(text, EndsWith(row.ending));
    // Three of the files contain the key, and a parser's message may quote its input; the warning
    // must not show it.
    EXPECT_THAT(text, Not(HasSubstr("operator-k3y")));
    // The error is the one the start-up line of the log gives.
    const size_t end = text.find("\n\nThe panel shows");
    if (text.starts_with(head) && end != std::string::npos) {
      EXPECT_THAT(folder.logText(), HasSubstr(" (" + text.substr(head.size(), end - head.size()) +
                                              "); using empty defaults\n"));
    }
    pressButton(box, IDOK);
    ASSERT_TRUE(waitGone(box));
    EXPECT_TRUE(waitUntil([&] { return IsWindowEnabled(panel.window()) != 0; }, 5s));
    EXPECT_THAT(panel.folderRows(), IsEmpty());
    EXPECT_EQ(textLength(panel.control(kKeyEdit)), 0u);
    // Nothing is written before a save.
    EXPECT_FALSE(std::filesystem::exists(keptCopy(folder)));
    EXPECT_EQ(panel.close(), 0u);
  }
}

TEST(PanelUnreadableSettings, AMissingFileShowsNoWarningAndSavesWithoutACopy) {
  ProductFolder folder(kProductExe, std::nullopt);
  Panel panel(folder);
  // The warning would be up before the browser that this opens and closes again.
  drainQueuedUpdates(panel);
  EXPECT_THAT(ownedBoxes(panel.window()), IsEmpty());

  // With no file there are no old bytes to save, so this first save goes straight to writing; the
  // checks after it look for both the copy and its log line.
  panel.setKey("k");
  saveExpectingSaved(panel);
  EXPECT_EQ(readConfig(folder).at("api_key"), "k");
  EXPECT_FALSE(std::filesystem::exists(keptCopy(folder)));
  EXPECT_THAT(folder.logText(), Not(HasSubstr("gui: kept")));
  EXPECT_EQ(panel.close(), 0u);
}

TEST(PanelUnreadableSettings, FirstSaveKeepsTheOldBytesBesideTheFile) {
  ProductFolder folder(kProductExe, kTruncated);
  // Puts something at the copy's path beforehand, so that the later comparison proves the file was
  // overwritten rather than kept or added to.
  testutil::writeAll(keptCopy(folder), "an older copy");  // replaced
  Panel panel(folder);
  dismissWarning(panel);
  panel.setKey("new key");
  const size_t logBefore = folder.logText().size();

  saveExpectingSaved(panel);
  EXPECT_EQ(testutil::readAll(keptCopy(folder)), kTruncated);
  EXPECT_EQ(readConfig(folder).at("api_key"), "new key");
  const std::string log = logSince(folder, logBefore);
  const std::string kept =
      ": gui: kept the unreadable settings file as " + windowsPath(keptCopy(folder)) + "\n";
  EXPECT_THAT(log, HasSubstr(kept));
  // The copy has to be made before the file is replaced, since afterwards the old bytes are gone;
  // the order of the two log lines reflects this.
  EXPECT_LT(log.find(kept), log.find(": gui: config saved\n"));

  // Only the first save keeps a copy: the next one leaves it as it is.
  panel.setKey("newer key");
  saveExpectingSaved(panel);
  EXPECT_EQ(testutil::readAll(keptCopy(folder)), kTruncated);
  EXPECT_EQ(readConfig(folder).at("api_key"), "newer key");
  const std::string all = logSince(folder, logBefore);
  // The first and the last occurrence are at the same position only if the line appears once.
  EXPECT_EQ(all.find(kept), all.rfind(kept)) << "one copy, one line";
  EXPECT_EQ(panel.close(), 0u);
}

TEST(PanelUnreadableSettings, ACopyThatCannotBeWrittenStopsTheSave) {
  ProductFolder folder(kProductExe, kTruncated);
  // A directory in the copy's place: no account can open it as a file.
  std::filesystem::create_directory(keptCopy(folder));
  Panel panel(folder);
  dismissWarning(panel);
  panel.setKey("new key");
  const size_t logBefore = folder.logText().size();

  // Ends at "open: " because the system's own message follows. The log line is checked against the
  // same text.
  const std::string error =
      "keep a copy of the unreadable settings as " + windowsPath(keptCopy(folder)) + ": open: ";
  EXPECT_THAT(saveExpectingError(panel), StartsWith("Save failed\n\n" + error));
  // Replacing the file without a copy would lose the operator's only version, so a failed copy has
  // to leave it untouched byte for byte.
  EXPECT_EQ(folder.configText(), kTruncated) << "the save was not made";
  const std::string log = logSince(folder, logBefore);
  EXPECT_THAT(log, HasSubstr(": gui error \u2014 Save failed: " + error));
  EXPECT_THAT(log, Not(HasSubstr("gui: config saved")));
  EXPECT_THAT(log, Not(HasSubstr("gui: kept")));

  // Once the copy can be written, the next save keeps it and goes through.
  std::filesystem::remove(keptCopy(folder));
  // The failed attempt must not count as the first save: the copy is still due, and it has to hold
  // the old bytes, not the edited settings.
  saveExpectingSaved(panel);
  EXPECT_EQ(testutil::readAll(keptCopy(folder)), kTruncated);
  EXPECT_EQ(readConfig(folder).at("api_key"), "new key");
  EXPECT_EQ(panel.close(), 0u);
}

// A settings file this account may write but not read cannot be copied, and the save
// goes on without a copy (it would otherwise refuse every save, Install's and Start's
// first among them). Wine as root reads every file, so a directory in its place is
// the file that may not be read here; the save then fails at the write itself.
TEST(PanelUnreadableSettings, AFileThatMayNotBeReadGetsNoCopyAndTheSaveGoesOn) {
  ProductFolder folder(kProductExe, std::nullopt);
  std::filesystem::create_directory(folder.config());
  Panel panel(folder);
  dismissWarning(panel);
  panel.setKey("new key");
  const size_t logBefore = folder.logText().size();

  // The error names the write of config.json and not the copy, which shows that the save got past
  // the copying step.
  const std::string error = "config: write " + windowsPath(folder.config()) + ": open: ";
  EXPECT_THAT(saveExpectingError(panel), StartsWith("Save failed\n\n" + error));
  const std::string log = logSince(folder, logBefore);
  EXPECT_THAT(log, HasSubstr(": gui: no copy of the unreadable settings file could be kept: open " +
                             windowsPath(folder.config()) + ": "));
  EXPECT_THAT(log, HasSubstr(": gui error \u2014 Save failed: " + error));
  EXPECT_FALSE(std::filesystem::exists(keptCopy(folder)));
  // Neither the log line about the copy nor the one about the failed save may give away the key
  // that was typed.
  EXPECT_THAT(log, Not(HasSubstr("new key")));
  EXPECT_EQ(panel.close(), 0u);
}

// ---------------------------------------------------------------------------------
// The executable's resources

// The version block carries the project version X.Y.Z as X.Y.Z.0, in numbers and text.
TEST(PanelResources, VersionBlock) {
  // The numbers come from the build, so this case follows a change of version without being
  // edited. They are DWORDs to match the fields that the shifted values are compared with below.
  constexpr DWORD kMajor = KFW_PROJECT_VERSION_MAJOR, kMinor = KFW_PROJECT_VERSION_MINOR,
                  kPatch = KFW_PROJECT_VERSION_PATCH;
  const std::string version =
      std::to_string(kMajor) + "." + std::to_string(kMinor) + "." + std::to_string(kPatch) + ".0";
  const std::wstring exe = toWide(kProductExe);
  // GetFileVersionInfoSizeW requires this argument but only sets it to zero.
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version block";
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, block.data()));

  // The layout of one translation entry: two 16-bit words, language first, four bytes together.
  // The length check below thereby demands exactly one entry.
  struct Translation {
    WORD language, codePage;
  };
  void* value = nullptr;
  UINT len = 0;
  // VerQueryValueW returns a pointer into `block`, not a copy, so the vector has to outlive every
  // use of `value`.
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &len));
  ASSERT_EQ(len, sizeof(Translation)) << "one translation";
  const auto* t = static_cast<const Translation*>(value);
  // 0x0413 is Dutch (Netherlands) and 0x04B0, decimal 1200, is the Unicode code page.
  EXPECT_EQ(t->language, 0x0413);
  EXPECT_EQ(t->codePage, 0x04B0);

  const std::map<std::wstring, std::string> strings = {
      {L"CompanyName", "Korrindale"},
      {L"FileDescription", "KorrindaleFileWatcher"},
      {L"InternalName", "KorrindaleFileWatcher"},
      {L"ProductName", "KorrindaleFileWatcher"},
      {L"OriginalFilename", "KorrindaleFileWatcher.exe"},
      {L"FileVersion", version},
      {L"ProductVersion", version},
  };
  for (const auto& [name, expected] : strings) {
    // The name of the string table is the language and the code page as eight hexadecimal digits:
    // 0413 and 04B0 make 041304b0.
    const std::wstring path = L"\\StringFileInfo\\041304b0\\" + name;
    ASSERT_TRUE(VerQueryValueW(block.data(), path.c_str(), &value, &len)) << fromWide(name);
    // The length counts the terminating zero.
    EXPECT_EQ(
        fromWide(std::wstring_view(static_cast<const wchar_t*>(value), len > 0 ? len - 1 : 0)),
        expected)
        << fromWide(name);
  }

  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &len));
  ASSERT_EQ(len, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  // The fixed signature by which a VS_FIXEDFILEINFO is recognised.
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Two 16-bit parts share each DWORD, the earlier one in the high half. Version 1.2.3 gives
  // 0x00010002 here and 0x00030000 in the lower pair, whose last part is 0.
  EXPECT_EQ(fixed->dwFileVersionMS, kMajor << 16 | kMinor);
  EXPECT_EQ(fixed->dwFileVersionLS, kPatch << 16);
  EXPECT_EQ(fixed->dwProductVersionMS, kMajor << 16 | kMinor);
  EXPECT_EQ(fixed->dwProductVersionLS, kPatch << 16);
  // VOS_NT_WINDOWS32; the next value, 1, is VFT_APP, an application rather than a library.
  EXPECT_EQ(fixed->dwFileOS, 0x40004u);
  EXPECT_EQ(fixed->dwFileType, 1u);
  // The mask marks all the defined flag bits as valid, so the zero that follows states that none
  // of them, such as debug or prerelease, is set.
  EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
  EXPECT_EQ(fixed->dwFileFlags, 0u);
}

using common::win::Module;

// Looks only for id 1, in the given language. The result is a copy and may outlive the module,
// whereas the locked memory belongs to the module and needs no freeing. Every failure gives an
// empty string, which callers have to check for.
std::string resourceBytes(HMODULE m, LPCWSTR type, WORD language) {
  HRSRC r = FindResourceExW(m, type, MAKEINTRESOURCEW(1), language);
  if (r == nullptr) return {};
  HGLOBAL g = LoadResource(m, r);
  const void* p = g ? LockResource(g) : nullptr;
  return p ? std::string(static_cast<const char*>(p), SizeofResource(m, r)) : std::string();
}

// The attributes of every element `name` (with or without a namespace prefix).
std::vector<std::map<std::string, std::string>> elements(const std::string& xml,
                                                         const std::string& name) {
  std::vector<std::map<std::string, std::string>> out;
  // The prefix is optional, so <supportedOS Id="x"/> and <v1:supportedOS Id="x"/> both give {Id:
  // x}. Closing tags do not match because of their slash, and \b keeps a name from matching the
  // start of a longer one.
  const std::regex element("<(?:[A-Za-z0-9]+:)?" + name + "\\b([^>]*)>");
  // The raw string needs a delimiter of its own, since the pattern contains a closing parenthesis
  // followed by a quote, which would end a plain one. Only values in double quotes are found.
  const std::regex attribute(R"re(([A-Za-z:]+)\s*=\s*"([^"]*)")re");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), element);
       it != std::sregex_iterator(); ++it) {
    std::map<std::string, std::string> attrs;
    // A named copy, because the iterators of the inner loop point into the string they search and
    // a temporary would be gone by then.
    const std::string body = (*it)[1];
    for (auto a = std::sregex_iterator(body.begin(), body.end(), attribute);
         a != std::sregex_iterator(); ++a) {
      attrs[(*a)[1]] = (*a)[2];
    }
    out.push_back(attrs);
  }
  return out;
}

// The texts of every element `name`.
std::vector<std::string> elementTexts(const std::string& xml, const std::string& name) {
  std::vector<std::string> out;
  // Captures the text up to the next tag, so an element with children yields only what stands
  // before the first of them. Thanks to \b, a search for dpiAware skips dpiAwareness, and the two
  // can be checked apart.
  const std::regex element("<(?:[A-Za-z0-9]+:)?" + name + "\\b[^>]*>([^<]*)<");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), element);
       it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST(PanelResources, ApplicationManifest) {
  // Mapped as data, so none of the program's code runs; the flags still allow its resources to be
  // looked up.
  Module exe(LoadLibraryExW(toWide(kProductExe).c_str(), nullptr,
                            LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  ASSERT_TRUE(exe.valid()) << common::win::errorText(GetLastError());
  EXPECT_FALSE(resourceBytes(exe.get(), RT_VERSION, 0x0413).empty()) << "version block in Dutch";
  // Id 1 is where Windows looks for the manifest of an executable. The manifest is filed under US
  // English, unlike the version block, which is filed under Dutch.
  const std::string xml = resourceBytes(exe.get(), RT_MANIFEST, 0x0409);
  ASSERT_FALSE(xml.empty()) << "no manifest with id 1 in US English";

  const auto identities = elements(xml, "assemblyIdentity");
  // In document order the first is the program's own identity and the second that of the library
  // it depends on. The case has to stop here on any other count, as both are indexed below.
  ASSERT_EQ(identities.size(), 2u) << xml;
  const std::map<std::string, std::string> own = {{"type", "win32"},
                                                  {"name", "KorrindaleFileWatcher"},
                                                  {"version", "1.0.0.0"},
                                                  {"processorArchitecture", "*"}};
  for (const auto& [k, v] : own)
    EXPECT_EQ(identities[0].contains(k) ? identities[0].at(k) : "<none>", v) << k;
  // Asks for version 6 of the common controls, the one that draws with visual styles; without this
  // dependency Windows loads the older version 5.
  const std::map<std::string, std::string> controls = {
      {"name", "Microsoft.Windows.Common-Controls"},
      {"version", "6.0.0.0"},
      {"processorArchitecture", "*"},
      {"publicKeyToken", "6595b64144ccf1df"},
      {"language", "*"}};
  for (const auto& [k, v] : controls) {
    EXPECT_EQ(identities[1].contains(k) ? identities[1].at(k) : "<none>", v) << k;
  }
  EXPECT_EQ(elements(xml, "dependentAssembly").size(), 1u);

  EXPECT_THAT(elementTexts(xml, "description"),
              ElementsAre("KorrindaleFileWatcher Beheerpaneel en Windows Service"));
  const auto os = elements(xml, "supportedOS");
  ASSERT_EQ(os.size(), 1u);
  // The id by which a manifest declares support for Windows 10 and later.
  EXPECT_EQ(os[0].contains("Id") ? os[0].at("Id") : "", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}");
  EXPECT_THAT(elementTexts(xml, "dpiAware"), ElementsAre("true"));
  // Newer Windows reads this element and takes the first entry it knows, here per-monitor scaling
  // before system scaling; older systems ignore it and use dpiAware.
  EXPECT_THAT(elementTexts(xml, "dpiAwareness"), ElementsAre("permonitorv2,system"));
  const auto level = elements(xml, "requestedExecutionLevel");
  ASSERT_EQ(level.size(), 1u);
  // The panel starts with the rights of whoever launches it and brings up no elevation prompt,
  // which would also get in the way of the cases that start it from this process.
  EXPECT_EQ(level[0].contains("level") ? level[0].at("level") : "", "asInvoker");
  EXPECT_EQ(level[0].contains("uiAccess") ? level[0].at("uiAccess") : "", "false");
}

}  // namespace
