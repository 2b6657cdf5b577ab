// The set of watches: their directory handles, their reads, and who uses them.
#include "fsnotify/win_watcher.h"

#include "common/path.h"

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
  if (!ReadDirectoryChangesW(w.dir.get(), w.buf.data(), kBufferBytes, FALSE, kFilter, nullptr,
                             &w.ov, nullptr) &&
      GetLastError() != ERROR_IO_PENDING) {
    return std::unexpected(common::win::lastError("ReadDirectoryChangesW"));
  }
  w.pending = true;
  return {};
}

Status WinWatcher::doAdd(const std::string& path) {
  if (closing()) return common::fail(kClosedText);
  const std::string cleaned = common::cleanPath(path);
  const std::wstring wide = common::win::toWide(cleaned);
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return std::unexpected(common::win::lastError("GetFileAttributesW"));
  }
  std::string folder = cleaned, file;
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) std::tie(folder, file) = splitParent(cleaned);

  std::wstring key = keyOf(folder);
  auto it = live_.find(key);
  if (it == live_.end()) {
    auto w = std::make_unique<Watch>();
    w->folder = folder;
    w->key = key;
    w->dir.reset(CreateFileW(common::win::toWide(folder).c_str(), FILE_LIST_DIRECTORY,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                             nullptr));
    if (!w->dir.valid()) {
      return std::unexpected(common::win::lastError("CreateFileW"));
    }
    if (CreateIoCompletionPort(w->dir.get(), port_raw_, reinterpret_cast<ULONG_PTR>(w.get()), 0) ==
        nullptr) {
      return std::unexpected(common::win::lastError("CreateIoCompletionPort"));
    }
    // No read was issued when this fails, so no completion will come and the
    // watch may go at once.
    if (Status st = startRead(*w); !st) return st;
    it = live_.emplace(key, std::move(w)).first;
  }
  Watch& w = *it->second;
  if (file.empty()) {
    w.wholeAs.push_back(cleaned);
  } else {
    Watch::FileUse& use = w.files[fold(common::win::toWide(file))];
    if (use.users++ == 0) use.name = file;
  }
  return {};
}

Status WinWatcher::doRemove(const std::string& path) {
  if (closing()) return {};
  const std::string cleaned = common::cleanPath(path);
  const std::wstring key = keyOf(cleaned);
  auto [parent, name] = splitParent(cleaned);
  const std::wstring parentKey = keyOf(parent);
  const std::wstring nameKey = fold(common::win::toWide(name));

  // Drops one user of the folder's own watch (asWhole) or of the entry's; ends the
  // handle once nothing is left to watch through it. False when there was no such
  // watch.
  Status ended;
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
    if (w.wholeAs.empty() && w.files.empty()) ended = retire(it);
    return true;
  };

  DWORD attrs = GetFileAttributesW(common::win::toWide(cleaned).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    Error e = common::win::lastError("GetFileAttributesW");
    // A watch on something that is gone is of no use: it goes too.
    if (!drop(key, true)) drop(parentKey, false);
    return std::unexpected(std::move(e));
  }
  if (!drop(key, true) && !drop(parentKey, false)) return common::fail(kNoWatchText + path);
  return ended;
}

Status WinWatcher::retire(std::map<std::wstring, std::unique_ptr<Watch>>::iterator it) {
  std::unique_ptr<Watch> w = std::move(it->second);
  live_.erase(it);
  Status st;
  if (w->pending && !CancelIoEx(w->dir.get(), &w->ov)) {
    DWORD err = GetLastError();
    // Not found: the read has just completed and its packet is on its way.
    if (err != ERROR_NOT_FOUND) st = std::unexpected(common::win::sysError("CancelIoEx", err));
  }
  if (!w->dir.reset() && st) st = std::unexpected(common::win::lastError("CloseHandle"));
  if (w->pending) {
    w->retired = true;
    retired_.push_back(std::move(w));
  }
  return st;
}

}  // namespace fsnotify::internal
