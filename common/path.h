// Path text: the parent, last element and joining with the platform's separators,
// and the lexical cleaning of Windows paths. Nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace common {

#ifdef _WIN32
inline constexpr char kSeparator = '\\';
inline constexpr std::string_view kSeparators = "\\/";
#else
inline constexpr char kSeparator = '/';
inline constexpr std::string_view kSeparators = "/";
#endif

// Everything before the last separator (either '\' or '/' on Windows).
inline std::string dirName(std::string_view path) {
  size_t pos = path.find_last_of(kSeparators);
  if (pos == std::string_view::npos) return ".";
  return std::string(path.substr(0, pos == 0 ? 1 : pos));
}

// dir + separator + name.
inline std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && kSeparators.find(out.back()) == std::string_view::npos) out += kSeparator;
  out += name;
  return out;
}

// The last element of a path: the text after the last backslash or slash.
inline std::string_view baseName(std::string_view path) {
  size_t pos = path.find_last_of("\\/");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

// The prefix of a path that the system takes as it stands (\\?\C:\Data).
inline constexpr std::string_view kVerbatimPrefix = "\\\\?\\";

// Lexical cleaning of a Windows path (on every platform): every separator becomes a
// backslash, repeated separators collapse, "." and ".." elements are resolved, and a
// trailing separator is dropped except at a root such as "C:\". A UNC volume
// (\\host\share) and a device volume (\\.\C:, \\.\CON) are kept as they stand; a
// path beginning \\?\ is returned unchanged, as the system takes it.
std::string cleanPath(std::string_view path);

// A path in the system's device namespace: beginning \\.\ or \\?\.
bool inDeviceNamespace(std::string_view path);
// A path whose last element is one of the reserved device names (CON, PRN, AUX, NUL,
// COM1-COM9, LPT1-LPT9, in any letter case, with or without an extension), which the
// system opens as that device wherever it stands.
bool isDeviceName(std::string_view path);

}  // namespace common
