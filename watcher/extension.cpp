#include "watcher/extension.h"

#include "common/utf8.h"

namespace watcher {
namespace {

bool isSep(char c) {
  return c == '\\' || c == '/';
}

}  // namespace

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
