// Reads a config.json as the service reads its own, for scripts/package.sh before it
// bakes the file into a site's package:
//   config_check FILE
// Exit 1 with the reader's error ("read: ..." or "parse: ...") on standard error, the
// text the service's log would show, when the service would not take the file.
// Otherwise exit 0, with one line on standard output for each thing that the service
// takes but that cannot work on a Windows machine: an empty key, no folders, a folder
// that is not an absolute Windows path.
#include <cstdio>
#include <string>
#include <string_view>

#include "common/log_hooks.h"
#include "common/text.h"
#include "config/config.h"

namespace {

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}
bool isLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// "C:\..." (a drive and its root) or "\\server\share..." (UNC). "C:x" is relative to the
// drive's current folder and "\x" to the current drive: neither names one folder.
bool isAbsoluteWindowsPath(std::string_view p) {
  if (p.size() >= 3 && isLetter(p[0]) && p[1] == ':' && isSeparator(p[2])) return true;
  if (p.size() < 5 || !isSeparator(p[0]) || !isSeparator(p[1])) return false;
  const size_t server = p.find_first_of("\\/", 2);
  return server != std::string_view::npos && server > 2 && server + 1 < p.size() &&
         !isSeparator(p[server + 1]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: config_check FILE\n");
    return 2;
  }
  // The manager logs its own line about a file it cannot read; the error is printed below.
  (void)common::log::exchangeSink([](std::string_view) {});
  auto manager = config::Manager::newManagerAt(argv[1]);
  if (const auto& err = manager->LoadError()) {
    std::fprintf(stderr, "%s\n", err->text().c_str());
    return 1;
  }
  const config::Config cfg = manager->Current();
  if (cfg.APIKey.empty()) {
    std::printf("the api_key is empty: the service sends nothing until one is set\n");
  }
  if (!cfg.WatchFolders || cfg.WatchFolders->empty()) {
    std::printf("watch_folders names no folder: the service watches nothing until one is set\n");
  } else {
    for (const auto& folder : *cfg.WatchFolders) {
      if (isAbsoluteWindowsPath(folder)) continue;
      std::printf(
          "the folder %s is not an absolute Windows path (C:\\... or \\\\server\\share\\...)\n",
          common::quote(folder).c_str());
    }
  }
  return 0;
}
