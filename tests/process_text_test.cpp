/*
 * Checks how a child's command line is put together and how its exit status is worded. The quoting
 * is tested both ways: against fixed texts, and by splitting the finished line back into
 * arguments.
 */
#include "common/process_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/argument_cases.h"
#include "tests/support/command_line_split.h"

namespace {

using testutil::splitCommandLine;

TEST(ChildCommandLine, SplitsBackIntoTheSameArguments) {
  for (const char* program : {"C:\\Windows\\system32\\sc.exe", "C:\\Program Files\\x\\sc.exe"}) {
    for (const auto& c : testutil::argumentCases()) {
      const std::string line = common::commandLine(program, c.args);
      std::vector<std::string> want{program};
      want.insert(want.end(), c.args.begin(), c.args.end());
      EXPECT_EQ(splitCommandLine(line), want) << c.what << ": " << line;
    }
  }
}

TEST(ChildCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Row {
    std::string arg;
    std::string want;
  };
  const Row rows[] = {
      {"query", "query"},
      {"--service", "--service"},
      {"C:\\dir\\", "C:\\dir\\"},  // backslashes before nothing stay single
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a\"b", "a\\\"b"},  // a quote alone does not need the enclosing quotes
      {"a\\\"b", "a\\\\\\\"b"},
      {"a b\\", "\"a b\\\\\""},
      {"a b\\\\", "\"a b\\\\\\\\\""},
      {"'--service','stop'", "'--service','stop'"},
  };
  for (const Row& r : rows) EXPECT_EQ(common::quoteArgument(r.arg), r.want) << r.arg;
}

// An empty argument still needs its pair of quotes, or it would vanish from the line.
TEST(ChildCommandLine, ProgramIsEnclosedOnlyWhenItHasBlanks) {
  EXPECT_EQ(common::commandLine("C:\\w\\sc.exe", {"query", "X"}), "C:\\w\\sc.exe query X");
  EXPECT_EQ(common::commandLine("C:\\Program Files\\p.exe", {}), "\"C:\\Program Files\\p.exe\"");
  EXPECT_EQ(common::commandLine("C:\\a\tb\\p.exe", {""}), "\"C:\\a\tb\\p.exe\" \"\"");
}

TEST(ExitStatus, DecimalBelow65536AndHexadecimalFromThere) {
  struct Row {
    uint32_t status;
    const char* want;
  };
  // The switch lies between 65535 and 65536. Hexadecimal is in lower case without padding.
  const Row rows[] = {
      {1, "exit status 1"},
      {2, "exit status 2"},
      {1060, "exit status 1060"},
      {65535, "exit status 65535"},
      {65536, "exit status 0x10000"},
      {0xC0000005, "exit status 0xc0000005"},
      {0xC000013A, "exit status 0xc000013a"},
      {0xFFFFFFFF, "exit status 0xffffffff"},
  };
  for (const Row& r : rows) EXPECT_EQ(common::exitStatusText(r.status), r.want) << r.status;
}

}  // namespace
