// Reads a config.json as the service reads its own, for scripts/package.sh before it
// bakes the file into a site's package:
//   config_check FILE
// Exit 0 when the service would take the file; otherwise exit 1 with the reader's error
// ("read: ..." or "parse: ...") on standard error, the text the service's log would show.
#include <cstdio>
#include <string>

#include "common/log_hooks.h"
#include "config/config.h"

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
  return 0;
}
