// Lexical rules for Windows path text (platform-free).
#pragma once

#include <string>
#include <string_view>

namespace common {

// Lexical cleaning of a Windows path: every separator becomes a backslash,
// repeated separators collapse, "." and ".." elements are resolved, and a trailing
// separator is dropped except at a root such as "C:\". A UNC volume (\\host\share)
// is kept as it stands.
std::string cleanPath(std::string_view path);

}  // namespace common
