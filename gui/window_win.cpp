/*
 * Builds the panel's main window from one table of controls and connects it to the panel, its
 * folder model and the UI work queue. Creation goes in a fixed order: window, font, controls,
 * measured sizes, queue, model subscription, first layout. After that, window messages drive the
 * work: a click starts a background task or calls the panel directly, and background tasks hand
 * their results back through the queue, which a posted message drains on the UI thread. Layout
 * rests on the measured sizes, so a change of text, font or DPI is followed by measuring, growing
 * the window if needed, and placing the controls again.
 */
#include "gui/window_win.h"

#include <commctrl.h>
#include <shlobj.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/win.h"

namespace gui {

namespace {

using common::win::toWide;
using layout::Box;
using layout::Direction;
using layout::Insets;
using layout::Size;
using layout::Widget;

constexpr wchar_t kClassName[] = L"KorrindaleFileWatcherPanel";
constexpr char kTitle[] = "KorrindaleFileWatcher — Administration Panel";
// Posted to the window when queued work is due.
constexpr UINT kDrainMessage = WM_APP + 1;

// The smallest window, frame included, in device-independent pixels.
constexpr int kMinWidthDip = 680;
constexpr int kMinHeightDip = 520;

// Used both to create the window and to work out its frame in minMaxInfo; if the two differed, the
// minimum size would be computed for the wrong frame.
constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kWindowExStyle = 0;

// One row of the table below. Creation, font changes and measuring all walk that table, so a
// control added there also needs a place in buildLayout, and in measure if its size does not
// simply follow its text.
struct controlSpec {
  int id;
  const wchar_t* cls;
  const char* text;  // UTF-8
  DWORD style;
  DWORD exStyle = 0;
};

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
constexpr DWORD kButton = kChild | WS_TABSTOP | BS_PUSHBUTTON;
constexpr DWORD kGroup = kChild | BS_GROUPBOX;

// Every control, in reading order: creation order is z-order is Tab order.
const controlSpec kControls[] = {
    {kStatusGroupId, L"BUTTON", "Service status", kGroup},
    {kStatusLabelId, L"STATIC", "Status: checking…", kChild | SS_LEFTNOWORDWRAP | SS_NOPREFIX},
    {kRefreshId, L"BUTTON", "↻  Refresh", kButton},
    {kControlGroupId, L"BUTTON", "Service control", kGroup},
    {kInstallId, L"BUTTON", "⬇  Install", kButton},
    {kStartId, L"BUTTON", "▶  Start", kButton},
    {kStopId, L"BUTTON", "■  Stop", kButton},
    {kUninstallId, L"BUTTON", "✖  Uninstall", kButton},
    {kKeyGroupId, L"BUTTON", "API Key", kGroup},
    {kApiKeyId, L"EDIT", "", kChild | WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD, WS_EX_CLIENTEDGE},
    {kFoldersGroupId, L"BUTTON", "Watched folders", kGroup},
    {kFolderListId, L"LISTBOX", "",
     kChild | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT,
     WS_EX_CLIENTEDGE},
    {kAddFolderId, L"BUTTON", "➕  Add folder…", kButton},
    {kRemoveFolderId, L"BUTTON", "➖  Remove selected", kButton},
    {kSaveId, L"BUTTON", "💾  Save settings", kButton},
};

// Relies on the numbering of the ids: 102 to 106 and 109 to 111 are push buttons, while 107 (key
// field) and 108 (folder list) in the gap are not. A new id inside either range counts as a button
// for sizing, for Enter and for clicks.
bool isButton(int id) {
  return (id >= kRefreshId && id <= kUninstallId) || (id >= kAddFolderId && id <= kSaveId);
}

// The buffer has one place more than the reported length, because GetWindowTextW counts the
// terminating zero in its limit. For "Stop" that is 5 places, of which 4 are kept. A failed or
// empty read gives an empty string.
std::wstring windowText(HWND w) {
  const int n = GetWindowTextLengthW(w);
  std::wstring text(static_cast<size_t>(std::max(0, n)) + 1, L'\0');
  const int got = GetWindowTextW(w, text.data(), n + 1);
  text.resize(static_cast<size_t>(std::max(0, got)));
  return text;
}

// The extent of `text` (several lines where it has line breaks) in the DC's font.
Size textExtent(HDC dc, const std::wstring& text) {
  RECT r{0, 0, 0, 0};
  // Empty text is measured as one space, so that an empty label still gets the height of a line
  // instead of collapsing to nothing.
  const std::wstring measured = text.empty() ? std::wstring(L" ") : text;
  // DT_CALCRECT only computes the rectangle and draws nothing. DT_NOPREFIX counts an ampersand as
  // an ordinary character.
  DrawTextW(dc, measured.c_str(), static_cast<int>(measured.size()), &r,
            DT_CALCRECT | DT_NOPREFIX | DT_LEFT | DT_EXPANDTABS);
  return {static_cast<int>(r.right - r.left), static_cast<int>(r.bottom - r.top)};
}

// Tells the browser's caller that the dialog did open, so that a NULL result means
// the operator cancelled it rather than that it could not be shown.
int CALLBACK browseCallback(HWND, UINT msg, LPARAM, LPARAM data) {
  // `data` is the address browseForFolder put in lParam; the flag lives on that function's stack,
  // which is valid because the dialog is modal.
  if (msg == BFFM_INITIALIZED) *reinterpret_cast<bool*>(data) = true;
  return 0;
}

}  // namespace

// The caller gets either a complete, visible window or an error. On an error after the window
// exists, destroying `w` destroys the window too.
common::Result<std::unique_ptr<mainWindow>> mainWindow::create(panel& p, std::string_view apiKey) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES};
  (void)InitCommonControlsEx(&icc);  // the standard classes are there without it too

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  // Redrawn whole on every resize: the group boxes leave stale frames otherwise.
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &mainWindow::windowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // Windows takes a system colour number plus one in place of a brush handle here, and such a
  // brush need not be freed.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kClassName;
  // A class left registered by an earlier call in the same process is used again, so that case
  // does not count as a failure.
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return std::unexpected(common::win::lastError("register window class"));
  }

  // On the heap from the start, because the window keeps this object's raw address in its user
  // data and the address must not change.
  std::unique_ptr<mainWindow> w(new mainWindow(p));
  const std::wstring title = toWide(kTitle);
  // windowProc already runs inside this call: WM_NCCREATE stores the handle in `w`, so window_ is
  // set by the time the call returns.
  HWND hwnd = CreateWindowExW(kWindowExStyle, kClassName, title.c_str(), kWindowStyle,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                              nullptr, instance, w.get());
  if (hwnd == nullptr) return std::unexpected(common::win::lastError("CreateWindowExW"));
  // From here on the owner destroys the window should a later step fail.
  if (auto st = w->createControls(apiKey); !st) return std::unexpected(st.error());

  w->queue_ = std::make_unique<uiQueue>([hwnd] {
    // Fails only once the window is gone, when nothing is run any more anyway.
    (void)PostMessageW(hwnd, kDrainMessage, 0, 0);
  });
  p.folderModel->subscribe(w.get());
  w->rebuildList();

  // Done before the window is shown, so that it does not appear too small and then jump. The
  // relayout that follows is needed even if the size was already enough, since then no WM_SIZE
  // arrives.
  w->enforceMinimumSize();
  w->relayout();
  ShowWindow(hwnd, SW_SHOWDEFAULT);
  UpdateWindow(hwnd);
  SetFocus(w->control(kRefreshId));
  return w;
}

mainWindow::~mainWindow() {
  // A window still open (creation failed half way) goes first, while every member it
  // uses is still there.
  (void)owner_.reset();
  // WM_DESTROY does this as well, but it is not sent when CreateWindowExW failed before there was
  // a window. The model must not keep a pointer to this object.
  panel_.folderModel->subscribe(nullptr);
}

// The DPI comes first because the font depends on it, and measuring comes last because it needs
// each control with its text and font.
common::Status mainWindow::createControls(std::string_view apiKey) {
  dpi_ = static_cast<int>(GetDpiForWindow(window_));
  if (dpi_ <= 0) dpi_ = USER_DEFAULT_SCREEN_DPI;
  if (auto st = makeFont(dpi_); !st) return st;

  HINSTANCE instance = GetModuleHandleW(nullptr);
  for (const controlSpec& c : kControls) {
    const std::wstring text = toWide(c.text);
    // Created with no size at all; relayout gives each control its place later. For a child window
    // the menu argument carries the control's id, by which control() finds it.
    HWND h =
        CreateWindowExW(c.exStyle, c.cls, text.c_str(), c.style, 0, 0, 0, 0, window_,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)), instance, nullptr);
    if (h == nullptr) {
      return std::unexpected(common::win::lastError(common::win::fromWide(c.cls) + " control"));
    }
    // The control only borrows the font, so font_ has to outlive its use there.
    SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), FALSE);
  }
  HWND edit = control(kApiKeyId);
  // Visual-style edit controls mask with a dot unless told otherwise.
  SendMessageW(edit, EM_SETPASSWORDCHAR, L'*', 0);
  {
    // The lock must be released before the SetWindowTextW below: EN_CHANGE arrives on this same
    // thread during that call and takes keyMu_ again, which would deadlock with a non-recursive
    // mutex.
    std::lock_guard lock(keyMu_);
    keyText_ = std::string(apiKey);
  }
  // EN_CHANGE, which this raises, keeps keyText_ as it is.
  SetWindowTextW(edit, toWide(apiKey).c_str());
  measure();
  return {};
}

// font_ is replaced only once the new font exists, so a failure leaves it untouched.
common::Status mainWindow::makeFont(int dpi) {
  NONCLIENTMETRICSW ncm{};
  ncm.cbSize = sizeof ncm;
  if (!SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0,
                                  static_cast<UINT>(dpi))) {
    return std::unexpected(common::win::lastError("SystemParametersInfoForDpi"));
  }
  common::win::Font font(CreateFontIndirectW(&ncm.lfMessageFont));
  if (!font) return std::unexpected(common::win::lastError("CreateFontIndirectW"));
  font_ = std::move(font);
  return {};
}

// The natural and minimum size of every control, from its text in the window's font
// at the window's DPI.
void mainWindow::measure() {
  common::win::WindowDc dc({window_, GetDC(window_)});
  // Without a DC the earlier sizes stay in force. During creation there are none, and relayout
  // then does nothing.
  if (!dc) return;
  HGDIOBJ old = SelectObject(dc.get().handle, font_.get());
  auto px = [this](int dip) { return layout::scale(dip, dpi_); };
  textHeight_ = textExtent(dc.get().handle, L"Ag").h;

  sizes_.clear();
  for (const controlSpec& c : kControls) {
    const Size text = textExtent(dc.get().handle, windowText(control(c.id)));
    Widget w{c.id, text};
    if (isButton(c.id)) {
      // A button has room around its text but never goes below a common size. At 96 DPI, text of
      // 40 by 15 pixels gives 88 by 25 (64 is under the minimum width), and text 100 wide gives
      // 124.
      w.natural = {std::max(px(88), text.w + px(24)), std::max(px(25), text.h + px(10))};
    } else if (c.id == kStatusLabelId) {
      // A long status (a tool's whole output) is cut off rather than widen the window.
      w.minimum = {std::min(text.w, px(200)), text.h};
    } else if (c.id == kApiKeyId) {
      // Sized by fixed widths and not by its content, so that typing or a long key does not move
      // the layout.
      w.natural = {px(240), textHeight_ + px(8)};
      w.minimum = {px(120), w.natural.h};
      w.stretch = 1;
    } else if (c.id == kFolderListId) {
      w.natural = {px(360), px(160)};
      w.minimum = {px(160), px(72)};
      w.stretch = 1;
      w.fillCross = true;
    }
    sizes_[c.id] = w;
  }
  // The DC gets its original font back before it is released, as GDI expects; font_ could not be
  // deleted properly while still selected.
  SelectObject(dc.get().handle, old);
}

// Builds the tree anew from sizes_ on each call, so it cannot go stale after measure(). Needs
// measure() to have filled sizes_, as at() throws for an unknown id; both callers return early
// while the map is empty.
layout::Box mainWindow::buildLayout() const {
  auto px = [this](int dip) { return layout::scale(dip, dpi_); };
  // The frame line runs through the middle of the title.
  const Insets frame{px(1), textHeight_, px(1), px(1)};
  auto item = [this](int id) {
    layout::Widget w = sizes_.at(id);
    return w;
  };

  Box status = Box::framed(Direction::horizontal, kStatusGroupId, frame);
  // The spacer takes the spare width and so pushes Refresh to the right edge.
  status.add(item(kStatusLabelId)).addSpacer().add(item(kRefreshId));

  Box control = Box::framed(Direction::horizontal, kControlGroupId, frame);
  control.add(item(kInstallId)).add(item(kStartId)).add(item(kStopId)).add(item(kUninstallId));
  control.addSpacer();

  Box key = Box::framed(Direction::horizontal, kKeyGroupId, frame);
  key.add(item(kApiKeyId));

  Box folders = Box::framed(Direction::vertical, kFoldersGroupId, frame);
  folders.add(item(kFolderListId));
  Box folderButtons = Box::row();
  folderButtons.add(item(kAddFolderId)).add(item(kRemoveFolderId)).addSpacer();
  folders.add(std::move(folderButtons));

  Box save = Box::row();
  save.addSpacer().add(item(kSaveId));

  Box outer = Box::column();
  outer.margins(layout::kMarginDip);
  outer.add(std::move(status)).add(std::move(control)).add(std::move(key));
  // The folders box is the one given a stretch factor here, so extra window height goes to the
  // list.
  outer.add(std::move(folders), 1).add(std::move(save));
  return outer;
}

void mainWindow::relayout() {
  if (sizes_.empty()) return;  // WM_SIZE during creation
  RECT client;
  GetClientRect(window_, &client);
  const auto placements = buildLayout().arrange(
      {0, 0, static_cast<int>(client.right), static_cast<int>(client.bottom)}, dpi_);
  // The moves are gathered in a batch and applied together at the end, which reduces flicker. If
  // no batch can be started, each control is moved on its own.
  HDWP defer = BeginDeferWindowPos(static_cast<int>(placements.size()));
  for (const layout::Placement& p : placements) {
    HWND h = control(p.id);
    if (defer != nullptr) {
      defer = DeferWindowPos(defer, h, nullptr, p.rect.x, p.rect.y, p.rect.w, p.rect.h,
                             SWP_NOZORDER | SWP_NOACTIVATE);
    } else {
      SetWindowPos(h, nullptr, p.rect.x, p.rect.y, p.rect.w, p.rect.h,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }
  if (defer != nullptr) EndDeferWindowPos(defer);
  RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

layout::Size mainWindow::minimumClientSize() const {
  if (sizes_.empty()) return {0, 0};
  return buildLayout().minimumSize(dpi_);
}

// Takes the larger of the fixed minimum and what the contents need with the frame. At 96 DPI,
// contents 700 wide with a frame of 16 give 716, above the fixed 680; contents 600 wide give 616,
// so 680 holds.
void mainWindow::minMaxInfo(MINMAXINFO* info) const {
  const Size content = minimumClientSize();
  RECT r{0, 0, content.w, content.h};
  // The rectangle grows outwards from the client area, so left and top turn negative and the size
  // has to be taken as a difference.
  AdjustWindowRectExForDpi(&r, kWindowStyle, FALSE, kWindowExStyle, static_cast<UINT>(dpi_));
  info->ptMinTrackSize.x = std::max<LONG>(layout::scale(kMinWidthDip, dpi_), r.right - r.left);
  info->ptMinTrackSize.y = std::max<LONG>(layout::scale(kMinHeightDip, dpi_), r.bottom - r.top);
}

// Grows the window when it is smaller than its minimum (the system's default size,
// or contents that grew).
void mainWindow::enforceMinimumSize() {
  MINMAXINFO info{};
  minMaxInfo(&info);
  RECT r;
  GetWindowRect(window_, &r);
  // Never smaller than the present size: a window the operator has enlarged is not shrunk when the
  // contents need less.
  const LONG w = std::max(r.right - r.left, info.ptMinTrackSize.x);
  const LONG h = std::max(r.bottom - r.top, info.ptMinTrackSize.y);
  if (w != r.right - r.left || h != r.bottom - r.top) {
    SetWindowPos(window_, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

void mainWindow::onDpiChanged(int dpi, const RECT& suggested) {
  dpi_ = dpi;
  // Keeps the old font alive until this function returns, by which time the controls have been
  // switched to the new one.
  common::win::Font old = std::move(font_);
  if (auto st = makeFont(dpi); !st) {
    font_ = std::move(old);  // keep the old font rather than none
  } else {
    for (const controlSpec& c : kControls) {
      SendMessageW(control(c.id), WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), FALSE);
    }
  }
  measure();
  // Windows suggests a rectangle that suits the new DPI and keeps the window on the intended
  // monitor. The minimum is checked afterwards, since the contents may need more than that.
  SetWindowPos(window_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
               suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
  enforceMinimumSize();
  relayout();
}

// Refills the list from the model. Clearing the list also clears its selection, so after any model
// change currentSelection() gives -1 until a row is picked again.
void mainWindow::rebuildList() {
  HWND list = control(kFolderListId);
  // Drawing is off while rows are added, to avoid flicker, and must be turned on again below or
  // the list would stay unpainted.
  SendMessageW(list, WM_SETREDRAW, FALSE, 0);
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
  const folderListModel& model = *panel_.folderModel;
  int widest = 0;
  common::win::WindowDc dc({list, GetDC(list)});
  // A fresh DC holds the system font, so the window's font has to be selected for the widths to
  // match what the list shows.
  HGDIOBJ old = dc ? SelectObject(dc.get().handle, font_.get()) : nullptr;
  const int n = model.ItemCount();
  for (int i = 0; i < n; ++i) {
    const std::wstring row = toWide(model.Value(i));
    // The list box has no sorting style, so rows are appended and a row's index equals its index
    // in the model. Removing the selected folder depends on this.
    SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row.c_str()));
    SIZE s{};
    if (dc &&
        GetTextExtentPoint32W(dc.get().handle, row.c_str(), static_cast<int>(row.size()), &s)) {
      widest = std::max(widest, static_cast<int>(s.cx));
    }
  }
  if (dc) SelectObject(dc.get().handle, old);
  // Long paths can be scrolled to sideways.
  SendMessageW(list, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(widest + layout::scale(8, dpi_)),
               0);
  SendMessageW(list, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(list, nullptr, TRUE);
}

void mainWindow::runMessageLoop() {
  MSG msg;
  // GetMessageW returns 0 for WM_QUIT, posted by WM_DESTROY, and -1 on an error; either ends the
  // loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Tab and Shift+Tab move between the controls.
    if (IsWindow(window_) && IsDialogMessageW(window_, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Ties the window handle to its object, then passes messages to handle().
LRESULT CALLBACK mainWindow::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<mainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    self->window_ = hwnd;
    (void)self->owner_.reset(hwnd);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<mainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Some messages, WM_GETMINMAXINFO among them, arrive before WM_NCCREATE, when no object is
  // attached yet.
  if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  if (msg == WM_NCDESTROY) {
    // This is the last message a window gets. Detaching the object here, and giving up ownership
    // below, keeps the destructor from destroying the handle a second time.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    (void)self->owner_.release();  // the window is gone by itself
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  return self->handle(msg, wp, lp);
}

LRESULT mainWindow::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SIZE:
      relayout();
      return 0;
    case WM_GETMINMAXINFO:
      minMaxInfo(reinterpret_cast<MINMAXINFO*>(lp));
      return 0;
    case WM_DPICHANGED:
      onDpiChanged(HIWORD(wp), *reinterpret_cast<const RECT*>(lp));
      return 0;
    case WM_COMMAND:
      onCommand(LOWORD(wp), HIWORD(wp), reinterpret_cast<HWND>(lp));
      return 0;
    case WM_ACTIVATE:
      // Remembers the focused control when the window is deactivated and restores it on return.
      // IsChild rejects a handle that no longer belongs to this window. Returning 0 skips the
      // default handling, which would put the focus on the main window itself.
      if (LOWORD(wp) == WA_INACTIVE) {
        focus_ = GetFocus();
      } else if (focus_ != nullptr && IsChild(window_, focus_)) {
        SetFocus(focus_);
        return 0;
      }
      break;
    case kDrainMessage:
      // No queue exists until create() has made the controls, so messages before that find a null
      // pointer.
      if (queue_) queue_->drain();
      return 0;
    case WM_DESTROY:
      // Work queued from now on is dropped; the list is no longer shown.
      if (queue_) queue_->close();
      panel_.folderModel->subscribe(nullptr);
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window_, msg, wp, lp);
}

void mainWindow::onCommand(int id, int code, HWND from) {
  if (id == kApiKeyId) {
    if (code == EN_CHANGE) {
      // The text is read and converted before the lock is taken, so a task calling apiKeyText()
      // waits only for a move.
      std::string text = common::win::fromWide(windowText(from));
      std::lock_guard lock(keyMu_);
      keyText_ = std::move(text);
    }
    return;
  }
  // Enter (which the dialog manager reports as IDOK) presses the focused button and
  // nothing else; Escape (IDCANCEL) does nothing.
  if (id == IDOK && from == nullptr) {
    HWND focus = GetFocus();
    // Gives 0, which isButton rejects, when nothing has the focus or it lies outside this window's
    // direct children.
    const int focusId = focus != nullptr && GetParent(focus) == window_ ? GetDlgCtrlID(focus) : 0;
    if (isButton(focusId) && IsWindowEnabled(focus)) onCommand(focusId, BN_CLICKED, focus);
    return;
  }
  if (code != BN_CLICKED || !isButton(id)) return;
  panel& p = panel_;
  // The tasks below capture the panel by reference and do not keep it alive, so it must outlive
  // them. Status queries and service actions go to the background to keep the window responsive,
  // while folder changes and saving are called here on the UI thread.
  panelSystem& sys = *p.sys;
  switch (id) {
    case kRefreshId:
      sys.startTask([&p] { p.refreshStatus(); });
      break;
    case kInstallId:
      sys.startTask([&p] { p.runSCM("install"); });
      break;
    case kStartId:
      sys.startTask([&p] { p.runSCM("start"); });
      break;
    case kStopId:
      sys.startTask([&p] { p.runSCM("stop"); });
      break;
    case kUninstallId:
      sys.startTask([&p] { p.confirmUninstall(); });
      break;
    case kAddFolderId:
      p.pickFolder();
      break;
    case kRemoveFolderId:
      p.removeSelectedFolder();
      break;
    case kSaveId:
      p.save();
      break;
    default:
      break;
  }
}

void mainWindow::queueUpdate(std::function<void()> work) {
  // Needs the queue, so it may be called only once create() has got that far.
  queue_->post(std::move(work));
}

// The text goes into the control first because measure() reads it back from there.
void mainWindow::setStatusText(std::string_view text) {
  SetWindowTextW(control(kStatusLabelId), toWide(text).c_str());
  // The label's size follows its text; the window grows when the text needs more room
  // than the window has (a status of several lines).
  measure();
  enforceMinimumSize();
  relayout();
}

void mainWindow::setButtonEnabled(serviceButton button, bool enabled) {
  int id = kInstallId;
  switch (button) {
    case serviceButton::install:
      id = kInstallId;
      break;
    case serviceButton::start:
      id = kStartId;
      break;
    case serviceButton::stop:
      id = kStopId;
      break;
    case serviceButton::uninstall:
      id = kUninstallId;
      break;
  }
  HWND h = control(id);
  // A button that loses the keyboard focus this way hands it on, as Tab would.
  if (!enabled && GetFocus() == h) SetFocus(GetNextDlgTabItem(window_, h, FALSE));
  EnableWindow(h, enabled ? TRUE : FALSE);
}

int mainWindow::currentSelection() {
  // LB_GETCURSEL answers LB_ERR, which is -1, when no row is selected, so the value needs no
  // translation.
  return static_cast<int>(SendMessageW(control(kFolderListId), LB_GETCURSEL, 0, 0));
}

common::Result<std::string> mainWindow::browseForFolder(std::string_view instruction) {
  const std::wstring title = toWide(instruction);
  bool opened = false;
  BROWSEINFOW bi{};
  bi.hwndOwner = nullptr;  // the main window stays usable
  bi.pidlRoot = nullptr;   // the desktop
  bi.lpszTitle = title.c_str();
  // The new dialog style relies on OLE being initialised on this thread. The other flag limits the
  // choice to file-system folders.
  bi.ulFlags = BIF_NEWDIALOGSTYLE | BIF_RETURNONLYFSDIRS;
  bi.lpfn = &browseCallback;
  bi.lParam = reinterpret_cast<LPARAM>(&opened);
  common::win::Pidl pidl(SHBrowseForFolderW(&bi));
  if (!pidl) {
    if (opened) return common::fail("Cancelled");
    return common::fail("folder browser: the dialog could not be shown");
  }
  // Large enough for paths well beyond MAX_PATH (260); the unused rest is cut off at the
  // terminating zero below.
  std::wstring path(32768, L'\0');
  if (!SHGetPathFromIDListEx(pidl.get(), path.data(), static_cast<DWORD>(path.size()),
                             GPFIDL_DEFAULT)) {
    return common::fail("folder browser: the chosen item has no file-system path");
  }
  path.resize(wcslen(path.c_str()));
  return common::win::fromWide(path);
}

std::string mainWindow::apiKeyText() {
  // Returns a copy made under the lock, so the caller can use it while the operator goes on
  // typing.
  std::lock_guard lock(keyMu_);
  return keyText_;
}

int mainWindow::messageBox(std::string_view title, std::string_view text, unsigned flags) {
  // Flags and answer pass through unchanged, since the constants in view.h have Windows' own
  // values. When called on the UI thread, the box runs its own message loop, so queued work is
  // still drained while it is open.
  return MessageBoxW(window_, toWide(text).c_str(), toWide(title).c_str(), flags);
}

}  // namespace gui
