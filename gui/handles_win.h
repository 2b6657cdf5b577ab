// Owners of the window-system handles the panel holds: GDI objects (fonts), windows,
// device contexts and the shell's item-id lists.
#pragma once

#include <windows.h>

#include <shlobj.h>

#include "common/handle.h"

namespace gui::win {

// A GDI object the program created (CreateFontIndirectW, ...). It must not be
// selected into a device context when it is closed.
template <class T>
struct GdiObjectTraits {
  using type = T;
  static T invalid() noexcept { return nullptr; }
  static bool close(T h) noexcept { return DeleteObject(h) != 0; }
};
using Font = common::Owned<GdiObjectTraits<HFONT>>;

// A window created by this thread. Its owner destroys it unless the window has
// destroyed itself first (closed), in which case the owner is told by release().
struct WindowTraits {
  using type = HWND;
  static HWND invalid() noexcept { return nullptr; }
  static bool close(HWND h) noexcept { return DestroyWindow(h) != 0; }
};
using Window = common::Owned<WindowTraits>;

// A device context of a window from GetDC, which ReleaseDC gives back to it.
struct WindowDcTraits {
  struct type {
    HWND window = nullptr;
    HDC dc = nullptr;
    bool operator==(const type&) const = default;
  };
  static type invalid() noexcept { return {}; }
  static bool valid(type h) noexcept { return h.dc != nullptr; }
  static bool close(type h) noexcept { return ReleaseDC(h.window, h.dc) != 0; }
};
using WindowDc = common::Owned<WindowDcTraits>;

// An item-id list the shell allocated for the caller (SHBrowseForFolderW).
struct PidlTraits {
  using type = PIDLIST_ABSOLUTE;
  static PIDLIST_ABSOLUTE invalid() noexcept { return nullptr; }
  static bool close(PIDLIST_ABSOLUTE p) noexcept {
    CoTaskMemFree(p);
    return true;
  }
};
using Pidl = common::Owned<PidlTraits>;

}  // namespace gui::win
