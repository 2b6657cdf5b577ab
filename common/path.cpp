/*
 * Cleans a path purely as text: the volume prefix is split off first, so that ".." cannot remove
 * it, then the remaining elements go onto a stack and are joined again.
 */
#include "common/path.h"

#include <vector>

namespace common {
namespace {

bool isSep(char c) {
  return c == '\\' || c == '/';
}

// Length of the volume part: "C:" for a drive, "\\host\share" for a UNC path.
size_t volumeLength(std::string_view p) {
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
      // A kept ".." is not popped by the next one, so "a\..\..\b" becomes "..\b". Under a root
      // there is nothing to climb to and the ".." is dropped: "C:\..\a" becomes "C:\a".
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
  // Reached by an empty path or one that cancels out, such as "a\.."; a bare "C:" stays "C:".
  if (out.empty()) out = ".";
  return out;
}

}  // namespace common
