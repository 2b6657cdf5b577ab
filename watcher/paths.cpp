#include "watcher/paths.h"

#include <array>
#include <vector>

#include "common/utf8.h"

namespace watcher {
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

std::string_view extensionOf(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (isSep(path[i])) return {};
    if (path[i] == '.') return path.substr(i);
  }
  return {};
}

bool isAllowedExtension(std::string_view ext) {
  // Only characters whose simple lower-case form is an ASCII letter can make a
  // match: the ASCII capitals, U+0130 (capital I with dot above, lower-cased to
  // "i") and U+212A (Kelvin sign, lower-cased to "k"). Every other character maps
  // to something outside ASCII or to itself, and so cannot match either way.
  std::string lowered;
  size_t i = 0;
  while (i < ext.size()) {
    const size_t n = common::utf8SequenceLength(ext, i);
    if (n == 0) return false;
    const std::string_view seq = ext.substr(i, n);
    i += n;
    if (n == 1) {
      char c = seq[0];
      lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (seq == "\xC4\xB0") {
      lowered += 'i';
    } else if (seq == "\xE2\x84\xAA") {
      lowered += 'k';
    } else {
      return false;
    }
    if (lowered.size() > 4) return false;
  }
  return lowered == ".ama" || lowered == ".air" || lowered == ".sik";
}

}  // namespace watcher
