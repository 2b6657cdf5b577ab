// Decoding of the system's directory-change records into events. Platform-free: the
// record layout is that of FILE_NOTIFY_INFORMATION, written out here, so that the
// decoding is tested and fuzzed on every platform with crafted buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fsnotify/fsnotify.h"

namespace fsnotify::internal {

// One record: three little-endian 32-bit fields, then the name in UTF-16 (not
// terminated), FileNameLength bytes long.
inline constexpr size_t kRecordNextOffset = 0;  // NextEntryOffset: 0 for the last record
inline constexpr size_t kRecordAction = 4;      // Action: one of the kAction* values
inline constexpr size_t kRecordNameLength = 8;  // FileNameLength, in bytes
inline constexpr size_t kRecordHeader = 12;     // offset of FileName

// The values of Action (FILE_ACTION_*).
inline constexpr uint32_t kActionAdded = 1;
inline constexpr uint32_t kActionRemoved = 2;
inline constexpr uint32_t kActionModified = 3;
inline constexpr uint32_t kActionRenamedOldName = 4;
inline constexpr uint32_t kActionRenamedNewName = 5;

// `folder` joined with an entry's name by one backslash (a drive root has it already).
std::string joinName(std::string_view folder, std::string_view name);

// The events of a watch that the facility ends by itself (its folder gone or refused):
// one for each distinct spelling the folder itself was added under, carrying the
// identity of the folder the watch was on (so that a word about a watch replaced since
// can be told from one about the watch at the path now), and one for each file watched
// in it, by its path, without one.
std::vector<Event> endedEvents(const std::vector<std::string>& wholeAs, const FolderId& folder,
                               std::string_view folderPath,
                               const std::vector<std::string>& fileNames);

// The identity of a file or folder as the system reported it, with the volume made
// sure of: a volume serial number of 0 may be a volume that did not answer (the
// file's own information still succeeds then, under Wine while its mount manager is
// not serving), so `askVolume` (the volume's own answer) is asked then. When the volume
// cannot tell, neither can the identity: it is returned unknown, never as a 0 beside
// the real number of the same volume, which would call one folder two.
FolderId withVolumeConfirmed(FolderId reported,
                             const std::function<common::Result<uint32_t>()>& askVolume);

// Appends one event per record of a completed ReadDirectoryChangesW buffer.
// `pendingOld` carries the old path of a rename to the record that follows it, even
// into the next buffer. Returns false when a record runs past `size` or the next one
// would start inside it; the events before it are kept.
bool decodeRecords(const void* buf, size_t size, std::string_view folder, std::string& pendingOld,
                   std::vector<Event>& out);
// The same, appending to a queue of events (no block as large as a whole buffer's).
bool decodeRecords(const void* buf, size_t size, std::string_view folder, std::string& pendingOld,
                   std::deque<Event>& out);

}  // namespace fsnotify::internal
