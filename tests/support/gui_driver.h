// Drives the administration panel from a second Windows process, as the tests and
// the X-input helper do: starts the product in a folder of its own, finds its
// window and controls, reads and sets their text, clicks buttons, and answers the
// message boxes and the folder browser it opens.
//
// Under Wine only messages that the system marshals work across processes
// (WM_GETTEXT, WM_SETTEXT, LB_GETTEXT, BM_CLICK, ...); GetWindowTextW returns ""
// for another process's control, and the tree view's item texts are read through
// memory allocated in the target process. Every wait is bounded: a wait that runs
// out throws std::runtime_error with what was awaited and what was seen instead.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/handles_win.h"
#include "tests/support/test_util.h"

namespace testutil::gui {

using namespace std::chrono_literals;

// The main window's title (an em dash, U+2014, between the two parts).
inline constexpr std::wstring_view kPanelTitle =
    L"KorrindaleFileWatcher \u2014 Administration Panel";

// Control ids of the panel window.
inline constexpr int kStatusLabel = 101;
inline constexpr int kRefresh = 102;
inline constexpr int kInstall = 103;
inline constexpr int kStart = 104;
inline constexpr int kStop = 105;
inline constexpr int kUninstall = 106;
inline constexpr int kKeyEdit = 107;
inline constexpr int kFolderList = 108;
inline constexpr int kAddFolder = 109;
inline constexpr int kRemoveFolder = 110;
inline constexpr int kSave = 111;

// Ids inside the system's message box and folder browser.
inline constexpr int kBoxText = 0xFFFF;
inline constexpr int kBrowserTree = 14145;
inline constexpr int kBrowserInstruction = 14146;

// Polls `done` every 20 ms until it returns true (true) or `timeout` has passed
// (false).
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// SendMessage with a 5 s limit; throws when the window does not answer.
LRESULT sendMessage(HWND w, UINT msg, WPARAM wp, LPARAM lp);

// What a window shows, read across processes: its text through WM_GETTEXT (UTF-8),
// the length WM_GETTEXTLENGTH reports, its class name.
std::string windowText(HWND w);
size_t textLength(HWND w);
std::string className(HWND w);
// The direct children of `parent`, first to last (the order they were created in).
std::vector<HWND> children(HWND parent);
// Top-level windows of process `pid` whose title is `title` (any title when empty)
// and whose class is `cls` (any class when empty).
std::vector<HWND> topLevelWindows(DWORD pid, std::wstring_view title, std::wstring_view cls = {});

// A fresh folder with a copy of the product executable `productExe` (a Windows
// path) and, when given, its "config.json" (the executable reads both beside
// itself). With `name`, the folder is a subfolder of that name in a fresh folder
// (for names a test needs, such as one with an apostrophe). Removed on destruction.
class ProductFolder {
 public:
  ProductFolder(const std::string& productExe, std::optional<std::string_view> configJson,
                std::wstring_view name = {});
  const std::filesystem::path& dir() const { return path_; }
  std::filesystem::path exe() const { return dir() / "KorrindaleFileWatcher.exe"; }
  std::filesystem::path config() const { return dir() / "config.json"; }
  std::filesystem::path log() const { return dir() / "kdwatcher.log"; }
  // The whole log file; "" when there is none.
  std::string logText() const;
  std::string configText() const;

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

// One panel process with its window. The destructor ends the process if a test
// has not closed it (WM_CLOSE, then termination).
class Panel {
 public:
  // Starts the folder's executable without arguments and waits for its window.
  explicit Panel(const ProductFolder& folder, std::chrono::milliseconds timeout = 30s);
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  HWND window() const { return window_; }
  DWORD pid() const { return pid_; }
  HANDLE process() const { return process_.get(); }

  // The child with control id `id`; throws when there is none.
  HWND control(int id) const;
  std::string text(int id) const { return windowText(control(id)); }

  // A click as a person could make it: the button and the window must be enabled.
  // `click` sends BM_CLICK and returns when the click handler has returned;
  // `postClick` posts it, for buttons whose handler opens a modal box.
  void click(int id);
  void postClick(int id);

  // The folder list box: its rows (LB_GETCOUNT / LB_GETTEXT; read again when the panel
  // rebuilt the list in the middle), its selection
  // (LB_SETCURSEL; -1 clears it; no notification is sent).
  std::vector<std::string> folderRows() const;
  void selectRow(int row);
  // Replaces the key field's text (WM_SETTEXT).
  void setKey(std::string_view key);

  // Posts WM_CLOSE and waits for the process to end; returns its exit code. Throws
  // when it does not end within `timeout` (the process is then terminated).
  uint32_t close(std::chrono::milliseconds timeout = 10s);
  bool running() const;

 private:
  common::win::UniqueHandle process_;
  DWORD pid_ = 0;
  HWND window_ = nullptr;
};

// The rows of list box `list` (LB_GETCOUNT / LB_GETTEXT), from another process.
std::vector<std::string> listRows(HWND list);

// Message boxes (class #32770) owned by `owner`, from the owner's process.
std::vector<HWND> ownedBoxes(HWND owner);
// Waits for exactly one such box and returns it.
HWND waitForBox(HWND owner, std::chrono::milliseconds timeout = 10s);
// The message text of a box (its static with id 0xFFFF), line feeds kept.
std::string boxText(HWND box);
// Presses the button `id` of a dialog (posted BM_CLICK after checking that it is
// enabled).
void pressButton(HWND dialog, int id);
// Waits until `w` no longer exists; false when it still does after `timeout`.
bool waitGone(HWND w, std::chrono::milliseconds timeout = 10s);

// The folder browser ("Browse for Folder", class #32770) of process `pid`.
HWND waitForFolderBrowser(DWORD pid, std::chrono::milliseconds timeout = 10s);
// Selects `windowsPath` (for example "C:\\users\\x\\pick") in the browser's tree by
// expanding it element by element from the drive, and presses OK. Throws, naming
// the items it saw, when an element is not in the tree.
void chooseFolder(HWND browser, std::wstring_view windowsPath);

}  // namespace testutil::gui
