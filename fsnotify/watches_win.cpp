// The set of watches: their directory handles, their reads, and who uses them.
#include "fsnotify/win_watcher.h"

#include "common/handles_win.h"
#include "common/log.h"
#include "common/path.h"
#include "common/process_win.h"
#include "common/win.h"
#include "fsnotify/decode.h"

namespace fsnotify::internal {

// Upper-case form used to compare paths and names the way Windows does.
std::wstring fold(std::wstring_view s) {
  if (s.empty()) return {};
  const int len = static_cast<int>(s.size());
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, s.data(), len, nullptr, 0, nullptr,
                        nullptr, 0);
  if (n <= 0) return std::wstring(s);
  std::wstring out(static_cast<size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, s.data(), len, out.data(), n, nullptr,
                nullptr, 0);
  return out;
}

std::wstring keyOf(std::string_view cleaned) {
  return fold(common::win::toWide(cleaned));
}

// The folder that holds a (cleaned) path, and the entry's name in it.
std::pair<std::string, std::string> splitParent(const std::string& cleaned) {
  const size_t vol = cleaned.size() >= 2 && cleaned[1] == ':' ? 2 : 0;
  size_t sep = cleaned.rfind('\\');
  if (sep == std::string::npos || sep < vol) {
    std::string parent = vol != 0 ? cleaned.substr(0, vol) : ".";
    return {parent, cleaned.substr(vol)};
  }
  // A root keeps its separator: the parent of "C:\a" is "C:\".
  std::string parent = cleaned.substr(0, sep == vol || sep == 0 ? sep + 1 : sep);
  return {parent, cleaned.substr(sep + 1)};
}

// Errors with which the system says that a watched folder is gone for good.
bool folderGone(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_DELETE_PENDING:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_NETNAME_DELETED:
      return true;
    default:
      return false;
  }
}

namespace {

FolderId reportedIdentity(HANDLE h) {
  FolderId id;
  BY_HANDLE_FILE_INFORMATION bi{};
  const bool basic = GetFileInformationByHandle(h, &bi) != 0;
  id.folder = basic && (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  FILE_ID_INFO info{};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) {
    id.volume = info.VolumeSerialNumber;
    static_assert(sizeof info.FileId.Identifier == sizeof id.file);
    std::memcpy(id.file.data(), info.FileId.Identifier, id.file.size());
    return id;
  }
  // Older systems and some file systems have no 128-bit ID: the 64-bit index then.
  if (basic) {
    id.volume = bi.dwVolumeSerialNumber;
    const uint64_t index = (uint64_t(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
    std::memcpy(id.file.data(), &index, sizeof index);
  }
  return id;
}

}  // namespace

FolderId identityOf(HANDLE h) {
  return withVolumeConfirmed(reportedIdentity(h),
                             [h] { return common::win::systemVolumeSerial(h); });
}

Status cancelAndClose(UniqueHandle h) {
  if (!h.valid()) return {};
  Status st;
  // Every read on the handle; ERROR_NOT_FOUND: none is outstanding (it has just
  // completed, and its packet is on its way to the reader).
  if (!CancelIoEx(h.get(), nullptr)) {
    const DWORD err = GetLastError();
    if (err != ERROR_NOT_FOUND) st = std::unexpected(common::win::sysError("CancelIoEx", err));
  }
  if (!h.reset() && st) st = std::unexpected(common::win::lastError("CloseHandle"));
  return st;
}

void WinWatcher::cancelAndCloseAside(UniqueHandle h) {
  if (!h.valid()) return;
  auto owned = std::make_shared<UniqueHandle>(std::move(h));
  auto work = [owned] {
    if (Status st = cancelAndClose(std::move(*owned)); !st) {
      common::log::print(common::cat("changewire: ", st.error().text()));
    }
  };
  // Without a thread of its own the handle is closed here: better a late reader than
  // a handle left open on the folder.
  if (!aside_.submit(work)) work();
}

// One directory handle and its read. A folder is watched either as a whole, or for
// some of its entries only (when files inside it were added), or both.

bool Watch::wants(const Event& e) const {
  if (!wholeAs.empty()) return true;
  if ((e.ops & (Write | Remove | Rename)) == 0) return false;
  size_t prefix = folder.size() + (folder.back() == '\\' ? 0 : 1);
  return files.contains(fold(common::win::toWide(std::string_view(e.path).substr(prefix))));
}

Status WinWatcher::startRead(Watch& w) {
  w.ov = OVERLAPPED{};
  if (!ReadDirectoryChangesW(w.dir.get(), w.buf.data(), kBufferBytes, FALSE,
                             w.names ? kNamesFilter : kFilter, nullptr, &w.ov, nullptr) &&
      GetLastError() != ERROR_IO_PENDING) {
    return std::unexpected(common::win::lastError("ReadDirectoryChangesW"));
  }
  w.pending = true;
  return {};
}

common::Result<FolderId> identityAt(const std::string& path) {
  UniqueHandle h(CreateFileW(common::win::toWide(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::unexpected(common::win::lastError("CreateFileW"));
  return identityOf(h.get());
}

// On the caller's thread: the calls that wait for the file system.
Status WinWatcher::prepareAdd(Command& cmd) {
  cmd.cleaned = common::cleanPath(cmd.path);
  // A device (CON, \\.\COM1, ...) is no folder, and has none to be watched through.
  if (common::isDeviceName(cmd.cleaned)) return common::fail(kNotAFolderText, ERROR_DIRECTORY);
  DWORD attrs = GetFileAttributesW(common::win::toWide(cmd.cleaned).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    if (common::inDeviceNamespace(cmd.cleaned)) {
      return common::fail(kNotAFolderText, ERROR_DIRECTORY);
    }
    return std::unexpected(common::win::lastError("GetFileAttributesW"));
  }
  cmd.folder = cmd.cleaned;
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 && cmd.names) {
    return common::fail(kNotAFolderText, ERROR_DIRECTORY);  // a file has no subfolders
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    if (common::inDeviceNamespace(cmd.cleaned)) {
      return common::fail(kNotAFolderText, ERROR_DIRECTORY);
    }
    std::tie(cmd.folder, cmd.file) = splitParent(cmd.cleaned);
    // The file's own identity tells it from a folder made at its path later.
    if (auto id = identityAt(cmd.cleaned)) cmd.fileId = *id;
  }
  // FILE_READ_ATTRIBUTES for the identity (Windows checks it; Wine does not).
  cmd.dir.reset(CreateFileW(
      common::win::toWide(cmd.folder).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!cmd.dir.valid()) return std::unexpected(common::win::lastError("CreateFileW"));
  cmd.id = identityOf(cmd.dir.get());
  return {};
}

common::Result<std::unique_ptr<Watch>> WinWatcher::watchOn(Command& cmd, const std::wstring& key) {
  auto w = std::make_unique<Watch>();
  w->names = cmd.names;
  w->folder = cmd.folder;
  w->key = key;
  w->id = cmd.id;
  if (CreateIoCompletionPort(cmd.dir.get(), port_raw_, reinterpret_cast<ULONG_PTR>(w.get()), 0) ==
      nullptr) {
    return std::unexpected(common::win::lastError("CreateIoCompletionPort"));
  }
  w->dir = std::move(cmd.dir);
  // No read was issued when this fails, so no completion will come: the caller may
  // close the handle at once.
  if (Status st = startRead(*w); !st) {
    cmd.dir = std::move(w->dir);
    return std::unexpected(std::move(st.error()));
  }
  return w;
}

Status WinWatcher::doAdd(Command& cmd) {
  if (closing()) return common::fail(kClosedText);
  std::wstring key = keyOf(cmd.folder);
  auto it = live_.find(key);
  if (it == live_.end()) {
    auto w = watchOn(cmd, key);
    if (!w) return std::unexpected(std::move(w.error()));
    it = live_.emplace(key, std::move(*w)).first;
  } else if (it->second->id.differsFrom(cmd.id)) {
    // Another folder has taken the path (the old one was renamed away or deleted and
    // a new one made): every user of the path means the folder there now.
    auto w = watchOn(cmd, key);
    if (!w) return std::unexpected(std::move(w.error()));
    Watch& old = *it->second;
    (*w)->wholeAs = std::move(old.wholeAs);
    (*w)->files = std::move(old.files);
    if (!(*w)->wholeAs.empty()) (*w)->folder = (*w)->wholeAs.front();
    cancelAndCloseAside(retire(live_, it));
    it = live_.emplace(key, std::move(*w)).first;
  }
  Watch& w = *it->second;
  if (cmd.file.empty()) {
    w.wholeAs.push_back(cmd.cleaned);
    cmd.watched = w.id;
  } else {
    Watch::FileUse& use = w.files[fold(common::win::toWide(cmd.file))];
    if (use.users++ == 0) use.name = cmd.file;
    cmd.watched = cmd.fileId;
  }
  return {};
}

Status WinWatcher::doRemove(Command& cmd) {
  if (closing()) return {};
  const std::string& cleaned = cmd.cleaned;
  const std::wstring key = keyOf(cleaned);
  auto [parent, name] = splitParent(cleaned);
  const std::wstring parentKey = keyOf(parent);
  const std::wstring nameKey = fold(common::win::toWide(name));

  // Drops one user of the folder's own watch (asWhole) or of the entry's; ends the
  // watch once nothing is left to watch through it, handing its handle to the caller.
  // False when there was no such watch.
  auto drop = [&](const std::wstring& k, bool asWhole) {
    auto it = live_.find(k);
    if (it == live_.end()) return false;
    Watch& w = *it->second;
    if (asWhole) {
      if (w.wholeAs.empty()) return false;
      auto same = std::find(w.wholeAs.begin(), w.wholeAs.end(), cleaned);
      w.wholeAs.erase(same != w.wholeAs.end() ? same : w.wholeAs.end() - 1);
      if (!w.wholeAs.empty()) w.folder = w.wholeAs.front();
    } else {
      auto f = w.files.find(nameKey);
      if (f == w.files.end()) return false;
      if (--f->second.users == 0) w.files.erase(f);
    }
    if (w.wholeAs.empty() && w.files.empty()) cmd.toClose = retire(live_, it);
    return true;
  };

  if (cmd.statusError) {
    // A watch on something that is gone is of no use: it goes too.
    if (!drop(key, true)) drop(parentKey, false);
    return std::unexpected(std::move(*cmd.statusError));
  }
  if (!drop(key, true) && !drop(parentKey, false)) return common::fail(kNoWatchText + cmd.path);
  return {};
}

Status WinWatcher::doAddNames(Command& cmd) {
  if (closing()) return common::fail(kClosedText);
  const std::wstring key = keyOf(cmd.folder);
  auto it = names_.find(key);
  if (it == names_.end() || it->second->id.differsFrom(cmd.id)) {
    // None yet, or another folder has taken the path: the users mean the one there now.
    auto w = watchOn(cmd, key);
    if (!w) return std::unexpected(std::move(w.error()));
    if (it != names_.end()) {
      (*w)->nameUsers = it->second->nameUsers;
      cancelAndCloseAside(retire(names_, it));
    }
    it = names_.emplace(key, std::move(*w)).first;
  }
  ++it->second->nameUsers;
  cmd.watched = it->second->id;
  return {};
}

Status WinWatcher::doRemoveNames(Command& cmd) {
  if (closing()) return {};
  auto it = names_.find(keyOf(cmd.cleaned));
  if (it == names_.end()) return common::fail(kNoWatchText + cmd.path);
  if (--it->second->nameUsers <= 0) cmd.toClose = retire(names_, it);
  return {};
}

UniqueHandle WinWatcher::retire(WatchSet& set, WatchSet::iterator it) {
  std::unique_ptr<Watch> w = std::move(it->second);
  set.erase(it);
  UniqueHandle dir = std::move(w->dir);
  if (w->pending) {
    w->retired = true;
    retired_.push_back(std::move(w));
  }
  return dir;
}

}  // namespace fsnotify::internal

namespace fsnotify {

common::Result<FolderId> folderIdentity(const std::string& path) {
  return internal::identityAt(common::cleanPath(path));
}

}  // namespace fsnotify
