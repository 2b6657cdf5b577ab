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
  using common::CaseMapping;
  for (std::string_view allowed : {".ama", ".air", ".sik"}) {
    if (common::equalsAsciiIgnoringCase(ext, allowed, CaseMapping::kSimpleLowercase)) return true;
  }
  return false;
}

bool hasAllowedExtension(std::string_view path) {
  // Every path of every event passes here. An allowed extension is a dot and three
  // letters; when the last four bytes are ASCII, the dot is the first of them and the
  // letters compare in ASCII (| 0x20 makes exactly the capitals of these letters
  // small). Beyond ASCII the whole rule decides (the Kelvin sign and the capital I with
  // dot above map onto letters of the extensions).
  if (path.size() >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(path.data() + path.size() - 4);
    if ((p[0] | p[1] | p[2] | p[3]) < 0x80) {
      if (p[0] != '.') return false;
      const int a = p[1] | 0x20, b = p[2] | 0x20, c = p[3] | 0x20;
      return (a == 'a' && b == 'm' && c == 'a') || (a == 'a' && b == 'i' && c == 'r') ||
             (a == 's' && b == 'i' && c == 'k');
    }
  }
  return isAllowedExtension(extensionOf(path));
}

}  // namespace watcher
