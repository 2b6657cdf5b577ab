// The kinds of Windows handle the program and its tests hold, each an owner made
// from its close function (common/handle.h). A failed close reports false; for the
// calls that set it, its reason is left in GetLastError. A kind's close function is
// referenced only where an owner of that kind closes something, so including this
// header adds no DLL import of its own: a program imports what the kinds it uses do.
#pragma once

#include <windows.h>
// need windows.h first
#include <bcrypt.h>
#include <objbase.h>
#include <shtypes.h>
#include <wincrypt.h>
#include <winhttp.h>

#include "common/handle.h"

namespace common::win {

// Kernel handles (files, events, processes, threads, completion ports, toolhelp
// snapshots): creation calls report failure with either nullptr or
// INVALID_HANDLE_VALUE, depending on the call, so both count as "none".
inline bool isKernelHandle(HANDLE h) noexcept {
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}
using UniqueHandle = Owned<ClosedBy<HANDLE, &CloseHandle, closed::NonZero, &isKernelHandle>>;

// A private heap from HeapCreate; HeapDestroy frees all that was allocated in it.
using Heap = Owned<ClosedBy<HANDLE, &HeapDestroy>>;

// Memory the system allocated for the caller with LocalAlloc (FormatMessage's
// FORMAT_MESSAGE_ALLOCATE_BUFFER, for one).
template <class T>
using LocalMemory = Owned<ClosedBy<T*, &LocalFree, closed::Null>>;

// WinHTTP's handles: sessions, connections, requests.
using WinHttpHandle = Owned<ClosedBy<HINTERNET, &WinHttpCloseHandle>>;

// Handles from OpenSCManagerW, OpenServiceW and CreateServiceW.
using ScHandle = Owned<ClosedBy<SC_HANDLE, &CloseServiceHandle>>;

// Registry keys from RegCreateKeyExW and RegOpenKeyExW.
using RegKey = Owned<ClosedBy<HKEY, &RegCloseKey, closed::Zero>>;

// A hash object of BCrypt, which answers with an NTSTATUS.
using BCryptHash = Owned<ClosedBy<BCRYPT_HASH_HANDLE, &BCryptDestroyHash, closed::NotNegative>>;

// The attribute list that InitializeProcThreadAttributeList set up in its
// caller-provided buffer (the buffer itself belongs to the caller).
using AttributeList = Owned<ClosedBy<LPPROC_THREAD_ATTRIBUTE_LIST, &DeleteProcThreadAttributeList>>;

// A module loaded with LoadLibraryExW.
using Module = Owned<ClosedBy<HMODULE, &FreeLibrary>>;

// A certificate store from CertOpenStore, closed without forcing.
inline BOOL closeCertStore(HCERTSTORE store) noexcept {
  return CertCloseStore(store, 0);
}
using CertStore = Owned<ClosedBy<HCERTSTORE, &closeCertStore>>;

// A GDI object the program created (CreateFontIndirectW, ...). It must not be
// selected into a device context when it is closed.
template <class T>
using GdiObject = Owned<ClosedBy<T, &DeleteObject>>;
using Font = GdiObject<HFONT>;

// A window created by this thread. Its owner destroys it unless the window has
// destroyed itself first (closed), in which case the owner is told by release().
using Window = Owned<ClosedBy<HWND, &DestroyWindow>>;

// A device context of a window from GetDC, which ReleaseDC gives back to it.
using WindowDc = Owned<GivenBackTo<HWND, HDC, &ReleaseDC>>;

// An item-id list the shell allocated for the caller (SHBrowseForFolderW).
using Pidl = Owned<ClosedBy<PIDLIST_ABSOLUTE, &CoTaskMemFree>>;

// Memory allocated in another process with VirtualAllocEx, released whole.
inline BOOL releaseRemote(HANDLE process, void* at) noexcept {
  return VirtualFreeEx(process, at, 0, MEM_RELEASE);
}
using RemoteMemory = Owned<GivenBackTo<HANDLE, void*, &releaseRemote>>;

}  // namespace common::win
