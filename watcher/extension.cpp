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

}  // namespace watcher
