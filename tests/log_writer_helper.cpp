// Test helper: appends numbered lines to a log file through the shared log.
// Usage: log_writer_helper <log file> <writer id> <line count>
#include <string>

#include "common/log.h"
#include "common/win.h"

int wmain(int argc, wchar_t* argv[]) {
  if (argc != 4) return 2;
  const std::string path = common::win::fromWide(argv[1]);
  const std::string id = common::win::fromWide(argv[2]);
  const int count = std::stoi(common::win::fromWide(argv[3]));
  if (!common::log::openFile(path)) return 3;
  for (int i = 0; i < count; ++i) {
    // Varying lengths, some longer than a pipe or sector buffer.
    common::log::print(common::cat("writer ", id, " line ", i, " ",
                                   std::string(static_cast<size_t>((i * 37) % 5000), 'x')));
  }
  return 0;
}
