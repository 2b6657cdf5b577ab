#include "common/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "common/fs.h"
#include "tests/test_util.h"

namespace {

using common::log::formatLine;
using common::log::LocalTime;

TEST(LogFormat, LayoutOfFileAndFallbackLines) {
  const LocalTime t{2026, 3, 7, 9, 5, 1};
  EXPECT_EQ(formatLine(t, "/src/watcher/worker.cpp", 42, true, "watcher: x"),
            "2026/03/07 09:05:01 worker.cpp:42: watcher: x\n");
  EXPECT_EQ(formatLine(t, "C:\\src\\main.cpp", 7, true, "main: y"),
            "2026/03/07 09:05:01 main.cpp:7: main: y\n");
  // Standard-error fallback: date and time only.
  EXPECT_EQ(formatLine(t, "main.cpp", 7, false, "main: y"), "2026/03/07 09:05:01 main: y\n");
  // A message ending with a line feed gets no second one.
  EXPECT_EQ(formatLine(t, "a.cpp", 1, true, "m\n"), "2026/03/07 09:05:01 a.cpp:1: m\n");
  EXPECT_EQ(formatLine({2026, 12, 31, 23, 59, 59}, "a.cpp", 1, true, ""),
            "2026/12/31 23:59:59 a.cpp:1: \n");
}

TEST(Log, PrintNamesTheCallingSourceLine) {
  std::vector<std::string> got;
  {
    common::log::ScopedCapture capture([&](std::string_view l) { got.emplace_back(l); });
    common::log::print("main: hello");
  }
  const unsigned line = __LINE__ - 2;
  ASSERT_EQ(got.size(), 1u);
  std::regex re(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} log_test\.cpp:)" +
                std::to_string(line) + ": main: hello\n");
  EXPECT_TRUE(std::regex_match(got[0], re)) << got[0];
}

TEST(Log, CatJoinsTextAndNumbers) {
  EXPECT_EQ(common::cat("watcher: uploading ", std::string("a.air"), " (", 1048576, " bytes)"),
            "watcher: uploading a.air (1048576 bytes)");
  EXPECT_EQ(common::cat('x', -3, std::string_view("y"), 0u), "x-3y0");
}

// Many threads appending through one AppendFile: every line arrives whole.
TEST(AppendFile, ConcurrentWritesStayWhole) {
  testutil::TempDir dir;
  auto file = common::fs::AppendFile::open(dir.file("a.log"));
  ASSERT_TRUE(file.has_value()) << file.error().text();
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = "t" + std::to_string(t) + " " + std::to_string(i) + " " +
                           std::string(static_cast<size_t>(i * 13 % 700), 'x') + "\n";
        ASSERT_TRUE((*file)->write(line).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  file->reset();

  std::map<int, int> next;
  auto all = testutil::lines(testutil::readAll(dir.fsPath() / "a.log"));
  ASSERT_EQ(all.size(), size_t{kThreads * kLines});
  for (const auto& l : all) {
    const size_t sp1 = l.find(' '), sp2 = l.find(' ', sp1 + 1);
    ASSERT_TRUE(l.size() > 1 && l[0] == 't' && sp1 != std::string::npos && sp2 != std::string::npos)
        << l.substr(0, 80);
    const int t = std::stoi(l.substr(1, sp1 - 1)), i = std::stoi(l.substr(sp1 + 1, sp2 - sp1 - 1));
    EXPECT_EQ(i, next[t]++) << "lines of one writer out of order";
    EXPECT_EQ(l.substr(sp2 + 1), std::string(static_cast<size_t>(i * 13 % 700), 'x'));
  }
}

TEST(AppendFile, OpenFailsForADirectory) {
  testutil::TempDir dir;
  auto file = common::fs::AppendFile::open(dir.path());
  ASSERT_FALSE(file.has_value());
  EXPECT_THAT(file.error().text(), ::testing::StartsWith("open " + dir.path() + ": "));
}

}  // namespace
