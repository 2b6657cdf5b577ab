// Pure parts of the Windows facility, reachable by its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fsnotify/fsnotify.h"

namespace fsnotify::internal {

// `folder` joined with an entry's name by one backslash (a drive root has it already).
std::string joinName(std::string_view folder, std::string_view name);

// Appends one event per record of a completed ReadDirectoryChangesW buffer.
// `pendingOld` carries the old path of a rename to the record that follows it, even
// into the next buffer. Returns false when a record runs past `size`; the events
// before it are kept.
bool decodeRecords(const void* buf, size_t size, std::string_view folder, std::string& pendingOld,
                   std::vector<Event>& out);

}  // namespace fsnotify::internal
