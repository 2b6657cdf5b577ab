#include "common/process_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/argument_cases.h"

namespace {

// Splits a command line the way CommandLineToArgvW does: the program name ends at
// the first space or tab (or, when it starts with a quote, at the next quote) and has
// no escapes; then arguments separated by spaces and tabs, in which 2n backslashes
// before a quote give n backslashes and a quote that opens or closes a quoted part,
// 2n+1 give n backslashes and a literal quote, a doubled quote inside a quoted part is
// one literal quote, and backslashes before anything else stay as they are.
std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
  }
  out.push_back(program);

  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool inQuotes = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!inQuotes && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (inQuotes && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        inQuotes = !inQuotes;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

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
