// Decoding of the system's change records into events (pure: tested with crafted buffers).
#include "fsnotify/decode.h"

#include <algorithm>
#include <cstddef>

#include "common/utf8.h"

namespace fsnotify::internal {

namespace {

// Fields are read byte by byte: nothing guarantees that a bad offset keeps them aligned.
uint32_t readField(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string nameText(const unsigned char* p, size_t bytes) {
  std::u16string name(bytes / 2, u'\0');
  for (size_t i = 0; i < name.size(); ++i) {
    name[i] = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
  }
  return common::utf16ToUtf8(name);
}

}  // namespace

std::string joinName(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '\\') out += '\\';  // a drive root already ends in one
  out += name;
  return out;
}

namespace {

template <class Out>
bool decodeInto(const void* buf, size_t size, std::string_view folder, std::string& pendingOld,
                Out& out) {
  const auto* base = static_cast<const unsigned char*>(buf);
  size_t off = 0;
  for (;;) {
    if (size < kRecordHeader || off > size - kRecordHeader) return false;
    const uint32_t next = readField(base + off + kRecordNextOffset);
    const uint32_t action = readField(base + off + kRecordAction);
    const uint32_t nameBytes = readField(base + off + kRecordNameLength);
    if (nameBytes > size - off - kRecordHeader) return false;

    Event e{joinName(folder, nameText(base + off + kRecordHeader, nameBytes)), 0, {}};
    switch (action) {
      case kActionAdded:
        e.ops = Create;
        break;
      case kActionModified:
        e.ops = Write;
        break;
      case kActionRemoved:
        e.ops = Remove;
        break;
      case kActionRenamedOldName:
        e.ops = Rename;
        break;
      case kActionRenamedNewName:
        e.ops = Create;
        e.renamedFrom = std::move(pendingOld);
        break;
      default:
        break;  // an action this system does not know yet: no event
    }
    pendingOld = action == kActionRenamedOldName ? e.path : std::string();
    if (e.ops != 0) out.push_back(std::move(e));

    if (next == 0) return true;
    // The next record starts after this one's name, inside the data.
    if (next < kRecordHeader + nameBytes || next > size - off) return false;
    off += next;
  }
}

}  // namespace

bool decodeRecords(const void* buf, size_t size, std::string_view folder, std::string& pendingOld,
                   std::vector<Event>& out) {
  return decodeInto(buf, size, folder, pendingOld, out);
}

bool decodeRecords(const void* buf, size_t size, std::string_view folder, std::string& pendingOld,
                   std::deque<Event>& out) {
  return decodeInto(buf, size, folder, pendingOld, out);
}

std::vector<Event> endedEvents(const std::vector<std::string>& wholeAs, const FolderId& folder,
                               std::string_view folderPath,
                               const std::vector<std::string>& fileNames) {
  std::vector<Event> gone;
  for (const std::string& as : wholeAs) {
    const bool named =
        std::any_of(gone.begin(), gone.end(), [&](const Event& e) { return e.path == as; });
    if (!named) gone.push_back(Event{as, Remove, {}, true, folder});
  }
  for (const std::string& name : fileNames) {
    gone.push_back(Event{joinName(folderPath, name), Remove, {}, true, {}});
  }
  return gone;
}

FolderId withVolumeConfirmed(FolderId reported,
                             const std::function<common::Result<uint32_t>()>& askVolume) {
  if (reported.volume != 0 || !reported.known()) return reported;
  auto volume = askVolume();
  if (!volume) {
    FolderId unknown;
    unknown.folder = reported.folder;
    return unknown;
  }
  reported.volume = *volume;
  return reported;
}

}  // namespace fsnotify::internal
