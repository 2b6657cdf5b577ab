// Running child processes on Windows: the command line as the system splits it.
#include <shellapi.h>
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/process_text.h"
#include "common/win.h"
#include "tests/support/argument_cases.h"

namespace {

using common::win::fromWide;
using common::win::toWide;

std::vector<std::string> systemSplit(const std::string& line) {
  int n = 0;
  common::win::LocalMemory<LPWSTR> argv(CommandLineToArgvW(toWide(line).c_str(), &n));
  std::vector<std::string> out;
  if (!argv) return {"CommandLineToArgvW failed: " + common::win::errorText(GetLastError())};
  for (int i = 0; i < n; ++i) out.push_back(fromWide(argv.get()[i]));
  return out;
}

TEST(ChildCommandLine, TheSystemSplitsItBackIntoTheSameArguments) {
  for (const char* program : {"C:\\Windows\\system32\\sc.exe", "C:\\Program Files\\x\\sc.exe"}) {
    for (const auto& c : testutil::argumentCases()) {
      const std::string line = common::commandLine(program, c.args);
      std::vector<std::string> want{program};
      want.insert(want.end(), c.args.begin(), c.args.end());
      EXPECT_EQ(systemSplit(line), want) << c.what << ": " << line;
    }
  }
}

}  // namespace
