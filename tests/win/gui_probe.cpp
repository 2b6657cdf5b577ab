// What a shell script that drives the panel with X input needs to know from the
// Windows side: where a control is on the screen, which control has the focus,
// which message box is open. The panel is the one whose executable is EXE.
//
//   gui_probe EXE wait-window      waits for the panel's window
//   gui_probe EXE rect ID          "left top width height" of control ID, screen pixels
//   gui_probe EXE length ID        the length of control ID's text
//   gui_probe EXE focus            the control id of the control with the focus (0: none)
//   gui_probe EXE rows             the rows of the folder list, one a line
//   gui_probe EXE wait-box TITLE   waits for a message box owned by the window with
//                                  that title; prints its text and whether it is
//                                  the active window
//   gui_probe EXE wait-no-box      waits until no box is open and the window is enabled
//   gui_probe EXE close            WM_CLOSE, then waits for the process to end
//
// Exit status 0 when done, 1 when a wait ran out or the panel is not there, 2 for
// a wrong command line.
#include <windows.h>

#include <cstdio>
#include <string>

#include "common/handles_win.h"
#include "common/win.h"
#include "tests/support/gui_driver.h"

namespace {

using common::win::fromWide;
using common::win::toWide;
namespace gui = testutil::gui;
using namespace std::chrono_literals;

std::wstring imagePath(DWORD pid) {
  common::win::UniqueHandle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!p) return {};
  wchar_t buf[MAX_PATH * 2];
  DWORD n = MAX_PATH * 2;
  if (!QueryFullProcessImageNameW(p.get(), 0, buf, &n)) return {};
  return std::wstring(buf, n);
}

// The panel window of the process running `exe`.
HWND findPanel(const std::wstring& exe) {
  struct Search {
    const std::wstring* exe;
    HWND found;
  } search{&exe, nullptr};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(p);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        const std::wstring image = imagePath(pid);
        if (CompareStringOrdinal(image.c_str(), -1, s.exe->c_str(), -1, TRUE) != CSTR_EQUAL) {
          return TRUE;
        }
        try {
          if (gui::windowText(w) != fromWide(gui::kPanelTitle) || !IsWindowVisible(w)) return TRUE;
        } catch (const std::runtime_error&) {
          return TRUE;
        }
        s.found = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND controlOf(HWND window, int id) {
  for (HWND c : gui::children(window)) {
    if (GetDlgCtrlID(c) == id) return c;
  }
  return nullptr;
}

int run(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const std::wstring exe = argv[1];
  const std::wstring cmd = argv[2];
  HWND window = nullptr;
  gui::waitUntil([&] { return (window = findPanel(exe)) != nullptr; },
                 cmd == L"wait-window" ? 30s : 5s);
  if (window == nullptr) {
    std::fprintf(stderr, "gui_probe: no panel window of %s\n", fromWide(exe).c_str());
    return 1;
  }

  if (cmd == L"wait-window") {
    std::printf("ok\n");
  } else if (cmd == L"rect" && argc == 4) {
    HWND c = controlOf(window, _wtoi(argv[3]));
    RECT r{};
    if (c == nullptr || !GetWindowRect(c, &r)) return 1;
    std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
  } else if (cmd == L"length" && argc == 4) {
    HWND c = controlOf(window, _wtoi(argv[3]));
    if (c == nullptr) return 1;
    std::printf("%zu\n", gui::textLength(c));
  } else if (cmd == L"rows") {
    HWND list = controlOf(window, gui::kFolderList);
    if (list == nullptr) return 1;
    for (const std::string& row : gui::listRows(list)) std::printf("%s\n", row.c_str());
  } else if (cmd == L"focus") {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info)) return 1;
    const bool ours = info.hwndFocus != nullptr && GetParent(info.hwndFocus) == window;
    std::printf("%d\n", ours ? GetDlgCtrlID(info.hwndFocus) : 0);
  } else if (cmd == L"wait-box" && argc == 4) {
    HWND box = nullptr;
    gui::waitUntil(
        [&] {
          for (HWND b : gui::ownedBoxes(window)) {
            if (gui::windowText(b) == fromWide(argv[3])) box = b;
          }
          return box != nullptr;
        },
        10s);
    if (box == nullptr) return 1;
    // Ready for keys once it is the active window of its thread.
    const bool active = gui::waitUntil(
        [&] {
          GUITHREADINFO info{};
          info.cbSize = sizeof info;
          return GetGUIThreadInfo(GetWindowThreadProcessId(box, nullptr), &info) &&
                 info.hwndActive == box;
        },
        5s);
    std::printf("%s\n%s\n", gui::boxText(box).c_str(), active ? "active" : "inactive");
  } else if (cmd == L"wait-no-box") {
    const bool closed = gui::waitUntil(
        [&] { return gui::ownedBoxes(window).empty() && IsWindowEnabled(window); }, 10s);
    return closed ? 0 : 1;
  } else if (cmd == L"close") {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    common::win::UniqueHandle p(OpenProcess(SYNCHRONIZE, FALSE, pid));
    PostMessageW(window, WM_CLOSE, 0, 0);
    if (!p || WaitForSingleObject(p.get(), 10000) != WAIT_OBJECT_0) return 1;
  } else {
    return 2;
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gui_probe: %s\n", e.what());
    return 1;
  }
}
