/*
 * Drives the windows of a separately started program from the test process, using window messages
 * for nearly everything. Messages that need an answer go through send, which turns silence into an
 * exception, while actions whose effect may outlast the call are posted and then observed by
 * polling with waitUntil. A Panel is started from the copy of the program in a ProductFolder, and
 * its process id is what later finds its windows. Reading the folder browser's tree additionally
 * needs memory inside the other process, which RemoteTree manages. Failures surface as
 * std::runtime_error with a description of what was on screen.
 */
#include "tests/support/gui_driver.h"

#include <commctrl.h>

#include <stdexcept>
#include <thread>

#include "common/handles_win.h"
#include "common/win.h"
#include "tests/support/process.h"

namespace testutil::gui {

using common::win::fromWide;
using common::win::toWide;
using common::win::UniqueHandle;

namespace {

// The failure text in send spells this limit out as "5 s", so the two have to change together.
constexpr UINT kSendTimeoutMs = 5000;

std::runtime_error failure(const std::string& what) {
  return std::runtime_error("gui driver: " + what);
}

std::string hex(const void* p) {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// SendMessage with a time limit: a window that does not answer within 5 s is a
// failure of the test, not a hang.
LRESULT send(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  // The message's own answer arrives here, apart from the call's success. An answer of 0, such as
  // the length of an empty text, is therefore not taken for a failure.
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(w, msg, wp, lp, SMTO_ABORTIFHUNG, kSendTimeoutMs, &result)) {
    throw failure("message 0x" + std::to_string(msg) + " to window " + hex(w) +
                  " got no answer within 5 s (" + common::win::errorText(GetLastError()) + ")");
  }
  return static_cast<LRESULT>(result);
}

// Returns as soon as the message is queued, so success says nothing about whether the window has
// handled it. Callers have to wait for the effect themselves.
void post(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (!PostMessageW(w, msg, wp, lp)) {
    throw failure("PostMessage to window " + hex(w) +
                  " failed: " + common::win::errorText(GetLastError()));
  }
}

// Gives class, control id and text, for example: Button 7 "Stop". It reads the text through send,
// so it can throw on its own when the window does not answer.
std::string describe(HWND w) {
  return className(w) + " " + std::to_string(GetDlgCtrlID(w)) + " \"" + windowText(w) + "\"";
}

// Memory in another process, for messages whose arguments the system does not
// carry across processes.
using common::win::RemoteMemory;

// Reads tree-view items of a window in another process.
class RemoteTree {
 public:
  // Opens the process that owns the tree and reserves one block there, which every text() call
  // reuses. The tree resolves the pointers it is handed in its own address space, so a buffer of
  // the test process would mean nothing to it.
  explicit RemoteTree(HWND tree) : tree_(tree) {
    DWORD pid = 0;
    GetWindowThreadProcessId(tree, &pid);
    process_.reset(
        OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid));
    if (!process_) {
      throw failure("OpenProcess for the folder browser failed: " +
                    common::win::errorText(GetLastError()));
    }
    memory_.reset({process_.get(), VirtualAllocEx(process_.get(), nullptr, kBlockSize,
                                                  MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)});
    if (!memory_) {
      throw failure("VirtualAllocEx in the folder browser's process failed: " +
                    common::win::errorText(GetLastError()));
    }
  }

  HTREEITEM next(HTREEITEM item, UINT how) const {
    return reinterpret_cast<HTREEITEM>(
        send(tree_, TVM_GETNEXTITEM, how, reinterpret_cast<LPARAM>(item)));
  }
  // Siblings are linked, so the list is collected by taking the first child and following
  // TVGN_NEXT until null. An item without children gives an empty vector.
  std::vector<HTREEITEM> childrenOf(HTREEITEM item) const {
    // Expanding lists the folder's subfolders: the shell fills them in while
    // handling the expansion.
    send(tree_, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(item));
    std::vector<HTREEITEM> out;
    for (HTREEITEM c = next(item, TVGN_CHILD); c != nullptr; c = next(c, TVGN_NEXT)) {
      out.push_back(c);
    }
    return out;
  }
  std::vector<HTREEITEM> roots() const {
    std::vector<HTREEITEM> out;
    for (HTREEITEM c = next(nullptr, TVGN_ROOT); c != nullptr; c = next(c, TVGN_NEXT)) {
      out.push_back(c);
    }
    return out;
  }
  // Works in three steps: write a request into the remote block, let the tree fill in the text
  // behind it, and copy that text back. The structure is copied byte for byte, pointer included,
  // so both processes need the same pointer size.
  std::wstring text(HTREEITEM item) const {
    auto* remote = static_cast<char*>(memory_.get().handle);
    TVITEMW tv{};
    tv.mask = TVIF_TEXT | TVIF_HANDLE;
    tv.hItem = item;
    // This address is valid in the other process only. It points just past the structure, where
    // kBlockSize leaves room for kTextChars characters.
    tv.pszText = reinterpret_cast<wchar_t*>(remote + sizeof(TVITEMW));
    tv.cchTextMax = kTextChars;
    SIZE_T done = 0;
    if (!WriteProcessMemory(process_.get(), remote, &tv, sizeof tv, &done) || done != sizeof tv) {
      throw failure("WriteProcessMemory failed: " + common::win::errorText(GetLastError()));
    }
    if (!send(tree_, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(remote))) {
      throw failure("TVM_GETITEMW failed for item " + hex(item));
    }
    std::wstring buf(kTextChars, L'\0');
    if (!ReadProcessMemory(process_.get(), remote + sizeof(TVITEMW), buf.data(),
                           kTextChars * sizeof(wchar_t), &done)) {
      throw failure("ReadProcessMemory failed: " + common::win::errorText(GetLastError()));
    }
    // Cuts the buffer at the terminator. The bounded length keeps this within the buffer even if
    // no terminator was copied, and a longer item text arrives shortened.
    buf.resize(wcsnlen(buf.c_str(), kTextChars));
    return buf;
  }
  // Quotes and joins the item texts for failure messages, for example "Desktop", "Documents", or
  // the bare word nothing for an empty list.
  std::string names(const std::vector<HTREEITEM>& items) const {
    std::string out;
    for (HTREEITEM i : items) out += (out.empty() ? "\"" : ", \"") + fromWide(text(i)) + "\"";
    return out.empty() ? "nothing" : out;
  }

 private:
  static constexpr int kTextChars = 520;
  static constexpr SIZE_T kBlockSize = sizeof(TVITEMW) + kTextChars * sizeof(wchar_t);
  HWND tree_;
  UniqueHandle process_;
  // Declared after process_, so it is destroyed first, while the process handle it was given is
  // still open.
  RemoteMemory memory_;
};

// Ordinal comparison does not depend on the user's locale, so the same two names compare alike on
// every machine.
bool sameTextIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool endsWithIgnoringCase(std::wstring_view text, std::wstring_view tail) {
  return text.size() >= tail.size() &&
         sameTextIgnoringCase(text.substr(text.size() - tail.size()), tail);
}

}  // namespace

LRESULT sendMessage(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  return send(w, msg, wp, lp);
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// a change during the last sleep still counts. The limit does not interrupt done(): a call that
// sends messages can overrun it.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string windowText(HWND w) {
  // The text can change between the two messages. The buffer size caps a text that grew, and the
  // count returned by WM_GETTEXT shortens one that shrank; the extra character is for the
  // terminator.
  const auto n = static_cast<size_t>(send(w, WM_GETTEXTLENGTH, 0, 0));
  std::wstring buf(n + 1, L'\0');
  const auto got =
      static_cast<size_t>(send(w, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data())));
  buf.resize(std::min(got, n));
  return fromWide(buf);
}

size_t textLength(HWND w) {
  return static_cast<size_t>(send(w, WM_GETTEXTLENGTH, 0, 0));
}

std::string className(HWND w) {
  wchar_t buf[256];
  const int n = GetClassNameW(w, buf, 256);
  return n > 0 ? fromWide(std::wstring_view(buf, n)) : std::string();
}

std::vector<HWND> children(HWND parent) {
  std::vector<HWND> out;
  for (HWND c = GetWindow(parent, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
    out.push_back(c);
  }
  return out;
}

// An empty title or class matches anything. Both are converted once to UTF-8, because className
// and windowText return UTF-8.
std::vector<HWND> topLevelWindows(DWORD pid, std::wstring_view title, std::wstring_view cls) {
  struct Search {
    DWORD pid;
    std::string title;
    std::string cls;
    std::vector<HWND> found;
  } search{pid, fromWide(title), fromWide(cls), {}};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner != s.pid) return TRUE;
        // The class is compared first because reading it sends no message. Only windows that pass
        // can cost the wait for an answer that windowText may need.
        if (!s.cls.empty() && className(w) != s.cls) return TRUE;
        // A window that no longer answers is simply not one of them.
        try {
          if (!s.title.empty() && windowText(w) != s.title) return TRUE;
        } catch (const std::runtime_error&) {
          // Returning TRUE moves on to the next window; FALSE would end the enumeration. Catching
          // here also keeps the exception from travelling through the system's EnumWindows.
          return TRUE;
        }
        s.found.push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// An empty name puts the program directly into dir_, any other name into a subfolder of it.
// Without configJson no configuration file is written, which differs from writing an empty one.
ProductFolder::ProductFolder(const std::string& productExe,
                             std::optional<std::string_view> configJson, std::wstring_view name)
    : path_(name.empty() ? dir_.fsPath() : dir_.fsPath() / name) {
  std::filesystem::create_directories(path_);
  std::filesystem::copy_file(fromUtf8(productExe), exe());
  if (configJson) writeAll(config(), *configJson);
}

// A missing log reads as empty, so Panel can quote it in a failure even when the program ended
// before writing one.
std::string ProductFolder::logText() const {
  return std::filesystem::exists(log()) ? readAll(log()) : std::string();
}

std::string ProductFolder::configText() const {
  return readAll(config());
}

// Returns only once the panel's window is visible; otherwise it throws with the log attached.
Panel::Panel(const ProductFolder& folder, std::chrono::milliseconds timeout) {
  const std::wstring exe = folder.exe().wstring();
  // CreateProcessW may write into its command line, so this has to be a modifiable string rather
  // than a constant.
  std::wstring cmd = quoteArg(exe);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder.dir().wstring().c_str(), &si, &pi)) {
    throw failure("cannot start the panel " + fromWide(exe) + ": " +
                  common::win::errorText(GetLastError()));
  }
  UniqueHandle thread(pi.hThread);
  process_.reset(pi.hProcess);
  pid_ = pi.dwProcessId;

  const bool shown = waitUntil(
      [&] {
        // An ended process stops the wait early. So shown being true with window_ still null means
        // the panel exited, and false means it is running without a usable window; the failure
        // text relies on this.
        if (!running()) return true;
        auto found = topLevelWindows(pid_, kPanelTitle);
        if (found.size() == 1 && IsWindowVisible(found[0])) window_ = found[0];
        return window_ != nullptr;
      },
      timeout);
  if (window_ == nullptr) {
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    const std::string state =
        shown ? "ended with exit code " + std::to_string(code) : "showed no window";
    throw failure("the panel " + state + " within " + std::to_string(timeout.count()) +
                  " ms; its log:\n" + folder.logText());
  }
}

// Uses PostMessageW directly because post() throws, and an exception leaving a destructor would
// end the whole test program. A panel that ignores WM_CLOSE for 5 s is terminated.
Panel::~Panel() {
  if (!running()) return;
  PostMessageW(window_, WM_CLOSE, 0, 0);
  if (WaitForSingleObject(process_.get(), 5000) != WAIT_OBJECT_0) {
    TerminateProcess(process_.get(), 99);
    WaitForSingleObject(process_.get(), 5000);
  }
}

bool Panel::running() const {
  return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
}

HWND Panel::control(int id) const {
  for (HWND c : children(window_)) {
    if (GetDlgCtrlID(c) == id) return c;
  }
  throw failure("the panel window has no control with id " + std::to_string(id));
}

namespace {

// BM_CLICK goes straight to the button, so these checks stand in for what would stop a user's
// mouse. The window itself counts too: it is disabled while a modal box is open over it.
void checkClickable(HWND window, HWND button) {
  if (!IsWindowVisible(button)) throw failure("cannot click hidden " + describe(button));
  if (!IsWindowEnabled(button)) throw failure("cannot click disabled " + describe(button));
  if (!IsWindowEnabled(window)) {
    throw failure("cannot click " + describe(button) + ": its window is disabled");
  }
}

}  // namespace

// Returns after the button's handler has finished. A handler that opens a modal box does not
// finish until the box closes, so send would time out; use postClick for those buttons.
void Panel::click(int id) {
  HWND b = control(id);
  checkClickable(window_, b);
  send(b, BM_CLICK, 0, 0);
}

void Panel::postClick(int id) {
  HWND b = control(id);
  checkClickable(window_, b);
  post(b, BM_CLICK, 0, 0);
}

std::vector<std::string> Panel::folderRows() const {
  return listRows(control(kFolderList));
}

std::vector<std::string> listRows(HWND list) {
  // The panel rebuilds the list after an edit, and may do so between two of these
  // messages: a row that is gone by the time it is read means reading them all again.
  for (int attempt = 0;; ++attempt) {
    const auto n = send(list, LB_GETCOUNT, 0, 0);
    if (n == LB_ERR) throw failure("LB_GETCOUNT failed");
    std::vector<std::string> rows;
    for (LRESULT i = 0; i < n; ++i) {
      const auto len = send(list, LB_GETTEXTLEN, i, 0);
      // If three rows were counted and the last has vanished, the loop stops with two, the sizes
      // differ, and the whole list is read again.
      if (len == LB_ERR) break;
      std::wstring buf(static_cast<size_t>(len) + 1, L'\0');
      const auto got = send(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(buf.data()));
      if (got == LB_ERR) break;
      buf.resize(static_cast<size_t>(got));
      rows.push_back(fromWide(buf));
    }
    if (rows.size() == static_cast<size_t>(n)) return rows;
    if (attempt == 10) {
      throw failure("the folder list changed while it was read, 10 times running (" +
                    std::to_string(rows.size()) + " of " + std::to_string(n) + " rows)");
    }
  }
}

void Panel::selectRow(int row) {
  const auto r = send(control(kFolderList), LB_SETCURSEL, static_cast<WPARAM>(row), 0);
  // Row -1 clears the selection, and LB_SETCURSEL answers that with LB_ERR although nothing went
  // wrong. Only real rows are checked against the answer.
  if (row >= 0 && r != row) throw failure("LB_SETCURSEL " + std::to_string(row) + " failed");
}

void Panel::setKey(std::string_view key) {
  const std::wstring w = toWide(key);
  if (!send(control(kKeyEdit), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w.c_str()))) {
    throw failure("WM_SETTEXT on the key field failed");
  }
}

// Returns the exit code, also when the panel had already ended before the call. After a timeout
// the process is terminated before the exception is thrown, so it does not outlive the test.
uint32_t Panel::close(std::chrono::milliseconds timeout) {
  if (running()) post(window_, WM_CLOSE, 0, 0);
  if (WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    TerminateProcess(process_.get(), 99);
    WaitForSingleObject(process_.get(), 5000);
    throw failure("the panel did not end within " + std::to_string(timeout.count()) +
                  " ms of WM_CLOSE");
  }
  DWORD code = 0;
  GetExitCodeProcess(process_.get(), &code);
  return code;
}

// #32770 is the system's window class for dialogs, message boxes included. The owner check leaves
// out dialogs that belong to another window of the same process.
std::vector<HWND> ownedBoxes(HWND owner) {
  DWORD pid = 0;
  GetWindowThreadProcessId(owner, &pid);
  std::vector<HWND> out;
  for (HWND w : topLevelWindows(pid, {}, L"#32770")) {
    if (GetWindow(w, GW_OWNER) == owner && IsWindowVisible(w)) out.push_back(w);
  }
  return out;
}

HWND waitForBox(HWND owner, std::chrono::milliseconds timeout) {
  // Keeps the result of the last poll, so the checks after the wait see the same boxes the wait
  // saw.
  std::vector<HWND> boxes;
  waitUntil(
      [&] {
        boxes = ownedBoxes(owner);
        // Shown and filled in: the text is there.
        return !boxes.empty() && GetDlgItem(boxes[0], kBoxText) != nullptr;
      },
      timeout);
  if (boxes.empty()) {
    throw failure("no message box appeared within " + std::to_string(timeout.count()) + " ms");
  }
  if (boxes.size() > 1) {
    std::string titles;
    for (HWND b : boxes) titles += " \"" + windowText(b) + "\"";
    throw failure(std::to_string(boxes.size()) + " message boxes are open:" + titles);
  }
  return boxes[0];
}

std::string boxText(HWND box) {
  HWND t = GetDlgItem(box, kBoxText);
  if (t == nullptr) throw failure("the box \"" + windowText(box) + "\" has no text");
  return windowText(t);
}

// Posted rather than sent: the click may close the dialog or open another one, and the caller does
// not have to wait inside it. Use waitGone to see the dialog close.
void pressButton(HWND dialog, int id) {
  HWND b = GetDlgItem(dialog, id);
  if (b == nullptr) {
    throw failure("the dialog \"" + windowText(dialog) + "\" has no button " + std::to_string(id));
  }
  if (!IsWindowEnabled(b)) throw failure("cannot press disabled " + describe(b));
  post(b, BM_CLICK, 0, 0);
}

bool waitGone(HWND w, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return !IsWindow(w); }, timeout);
}

// Matches the English dialog title, so it finds the browser only where the system shows that
// title.
HWND waitForFolderBrowser(DWORD pid, std::chrono::milliseconds timeout) {
  HWND browser = nullptr;
  waitUntil(
      [&] {
        auto found = topLevelWindows(pid, L"Browse for Folder", L"#32770");
        if (found.size() != 1 || !IsWindowVisible(found[0])) return false;
        HWND tree = GetDlgItem(found[0], kBrowserTree);
        // Ready once the tree holds its root.
        if (tree == nullptr || send(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0) == 0) return false;
        browser = found[0];
        return true;
      },
      timeout);
  if (browser == nullptr) {
    throw failure("no folder browser appeared within " + std::to_string(timeout.count()) + " ms");
  }
  return browser;
}

void chooseFolder(HWND browser, std::wstring_view windowsPath) {
  HWND treeWindow = GetDlgItem(browser, kBrowserTree);
  if (treeWindow == nullptr) throw failure("the folder browser has no tree");
  RemoteTree tree(treeWindow);

  std::vector<std::wstring> parts;
  // C:\Users\x gives C:, Users and x. Empty pieces are dropped, so doubled or trailing backslashes
  // do no harm, while \\server\share yields server first and is rejected below.
  for (size_t start = 0; start <= windowsPath.size();) {
    size_t end = windowsPath.find(L'\\', start);
    if (end == std::wstring_view::npos) end = windowsPath.size();
    if (end > start) parts.emplace_back(windowsPath.substr(start, end - start));
    start = end + 1;
  }
  if (parts.empty() || parts[0].size() != 2 || parts[0][1] != L':') {
    throw failure("not a path with a drive: " + fromWide(windowsPath));
  }

  // The drive shows as "<label> (C:)" under "My Computer", itself under the desktop.
  const std::wstring driveTail = L"(" + parts[0] + L")";
  HTREEITEM item = nullptr;
  std::function<HTREEITEM(const std::vector<HTREEITEM>&, int)> findDrive =
      [&](const std::vector<HTREEITEM>& items, int depth) -> HTREEITEM {
    // Compares a whole level before expanding any of it, since each expansion makes the shell list
    // folders.
    for (HTREEITEM i : items) {
      if (endsWithIgnoringCase(tree.text(i), driveTail)) return i;
    }
    if (depth == 0) return nullptr;
    for (HTREEITEM i : items) {
      if (HTREEITEM d = findDrive(tree.childrenOf(i), depth - 1)) return d;
    }
    return nullptr;
  };
  // Depth 2 reaches the roots, their children and their grandchildren, which is where the desktop,
  // My Computer and the drives sit.
  item = findDrive(tree.roots(), 2);
  if (item == nullptr) {
    throw failure("the folder browser shows no drive " + fromWide(parts[0]) +
                  "; the roots: " + tree.names(tree.roots()));
  }

  // Starts after the drive; for a bare C: the loop does not run and the drive itself is chosen.
  // Each step expands only the folder matched before it.
  for (size_t p = 1; p < parts.size(); ++p) {
    const auto kids = tree.childrenOf(item);
    HTREEITEM match = nullptr;
    for (HTREEITEM k : kids) {
      if (sameTextIgnoringCase(tree.text(k), parts[p])) match = k;
    }
    if (match == nullptr) {
      throw failure("the folder browser has no \"" + fromWide(parts[p]) + "\" under \"" +
                    fromWide(tree.text(item)) + "\"; it shows " + tree.names(kids));
    }
    item = match;
  }

  // Selecting the item is what makes the browser judge the folder, and OK may become enabled only
  // afterwards, hence the wait before pressing it.
  send(treeWindow, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
  HWND ok = GetDlgItem(browser, IDOK);
  if (ok == nullptr || !waitUntil([&] { return IsWindowEnabled(ok) != 0; }, 5s)) {
    throw failure("the folder browser's OK stays unavailable for " + fromWide(windowsPath));
  }
  pressButton(browser, IDOK);
}

}  // namespace testutil::gui
