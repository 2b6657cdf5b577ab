// Decoding of the system's change records into events (pure: tested with crafted buffers).
#include "fsnotify/decode_win.h"

#include <windows.h>

#include <cstddef>
#include <cstring>

#include "common/win.h"

namespace fsnotify::internal {

std::string joinName(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '\\') out += '\\';  // a drive root already ends in one
  out += name;
  return out;
}

bool decodeRecords(const void* buf, size_t size, std::string_view folder, std::string& pendingOld,
                   std::vector<Event>& out) {
  constexpr size_t kHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);
  const auto* base = static_cast<const std::byte*>(buf);
  size_t off = 0;
  for (;;) {
    // Fields are copied out: nothing guarantees that a bad offset keeps them aligned.
    DWORD next = 0, action = 0, nameBytes = 0;
    if (size < kHeader || off > size - kHeader) return false;
    std::memcpy(&next, base + off + offsetof(FILE_NOTIFY_INFORMATION, NextEntryOffset),
                sizeof next);
    std::memcpy(&action, base + off + offsetof(FILE_NOTIFY_INFORMATION, Action), sizeof action);
    std::memcpy(&nameBytes, base + off + offsetof(FILE_NOTIFY_INFORMATION, FileNameLength),
                sizeof nameBytes);
    if (nameBytes > size - off - kHeader) return false;

    std::wstring name(nameBytes / sizeof(wchar_t), L'\0');
    std::memcpy(name.data(), base + off + kHeader, name.size() * sizeof(wchar_t));
    Event e{joinName(folder, common::win::fromWide(name)), 0, {}};
    switch (action) {
      case FILE_ACTION_ADDED:
        e.ops = Create;
        break;
      case FILE_ACTION_MODIFIED:
        e.ops = Write;
        break;
      case FILE_ACTION_REMOVED:
        e.ops = Remove;
        break;
      case FILE_ACTION_RENAMED_OLD_NAME:
        e.ops = Rename;
        break;
      case FILE_ACTION_RENAMED_NEW_NAME:
        e.ops = Create;
        e.renamedFrom = std::move(pendingOld);
        break;
      default:
        break;  // an action this system does not know yet: no event
    }
    pendingOld = action == FILE_ACTION_RENAMED_OLD_NAME ? e.path : std::string();
    if (e.ops != 0) out.push_back(std::move(e));

    if (next == 0) return true;
    if (next > size - off) return false;
    off += next;
  }
}

}  // namespace fsnotify::internal
