// Path text rules of the watcher (platform-free).
#pragma once

#include <string>
#include <string_view>

namespace watcher {

// Lexical cleaning of a Windows path: every separator becomes a backslash,
// repeated separators collapse, "." and ".." elements are resolved, and a trailing
// separator is dropped except at a root such as "C:\". A UNC volume (\\host\share)
// is kept as it stands.
std::string cleanPath(std::string_view path);

// The extension of a path: from the last "." after the last separator to the end,
// dot included; empty when the last element has no dot.
std::string_view extensionOf(std::string_view path);

// True for ".ama", ".air" and ".sik" after mapping each character to its Unicode
// simple lower-case form.
bool isAllowedExtension(std::string_view ext);

}  // namespace watcher
