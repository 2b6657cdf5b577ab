#include "common/path.h"

#include <vector>

namespace common {
namespace {

bool isSep(char c) {
  return c == '\\' || c == '/';
}

// Length of the volume part: "C:" for a drive, "\\host\share" for a UNC path,
// "\\.\C:" or "\\.\CON" for a path in the device namespace.
size_t volumeLength(std::string_view p) {
  if (p.size() >= 4 && isSep(p[0]) && isSep(p[1]) && p[2] == '.' && isSep(p[3])) {
    size_t end = 4;
    while (end < p.size() && !isSep(p[end])) ++end;
    return end;
  }
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]) && p[2] != '.') {
    size_t host = 2;
    while (host < p.size() && !isSep(p[host])) ++host;
    if (host + 1 < p.size() && !isSep(p[host + 1])) {
      size_t share = host + 1;
      while (share < p.size() && !isSep(p[share])) ++share;
      return share;
    }
  }
  return 0;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  // The system takes such a path as it stands: no separator is changed, no element
  // resolved.
  if (path.starts_with(kVerbatimPrefix)) return std::string(path);
  const size_t vol = volumeLength(path);
  std::string out;
  for (char c : path.substr(0, vol)) out += c == '/' ? '\\' : c;
  std::string_view rest = path.substr(vol);
  const bool rooted = !rest.empty() && isSep(rest[0]);

  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !isSep(rest[i])) ++i;
    std::string_view elem = rest.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(elem);
  }

  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

bool inDeviceNamespace(std::string_view path) {
  return path.starts_with(kVerbatimPrefix) ||
         (path.size() >= 4 && isSep(path[0]) && isSep(path[1]) && path[2] == '.' && isSep(path[3]));
}

bool isDeviceName(std::string_view path) {
  std::string_view name = baseName(path);
  // The system ignores an extension and trailing blanks: "nul.txt" and "COM1 " are
  // devices too.
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  std::string up;
  for (char c : name) up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' &&
         up[3] <= '9';
}

}  // namespace common
