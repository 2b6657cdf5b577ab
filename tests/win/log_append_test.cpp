// Several processes append to one log file at once; every line must arrive whole.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "common/handles_win.h"
#include "tests/support/process.h"
#include "tests/support/test_util.h"

namespace {

TEST(LogAppend, ParallelProcessesNeverInterleave) {
  testutil::TempDir dir;
  const std::string log = dir.file("kdwatcher.log");
  constexpr int kWriters = 6, kLines = 400;
  std::vector<std::thread> threads;
  std::vector<testutil::ProcessResult> results(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      results[w] = testutil::runProcess(testutil::winBuildPath(KFW_LOG_WRITER_EXE),
                                        {log, std::to_string(w), std::to_string(kLines)});
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) ASSERT_EQ(r.exitCode, 0u);

  // libstdc++'s regex recurses per character, so only the head of a line goes
  // through it and the long tail of 'x' is checked by hand.
  const std::regex head(
      R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} log_writer_helper\.cpp:[0-9]+: writer ([0-9]+) line ([0-9]+) )");
  auto all = testutil::lines(testutil::readAll(testutil::fromUtf8(log)));
  ASSERT_EQ(all.size(), size_t{kWriters * kLines});
  std::map<int, int> next;
  for (const auto& l : all) {
    std::smatch m;
    const std::string start = l.substr(0, 100);
    ASSERT_TRUE(std::regex_search(start, m, head) && m.position(0) == 0) << start;
    const int w = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(i, next[w]++);
    const std::string tail = l.substr(static_cast<size_t>(m.length(0)));
    EXPECT_EQ(tail, std::string(static_cast<size_t>((i * 37) % 5000), 'x'));
  }
}

// The log file is opened for appending only, without read access: a log the
// service may append to but not read still takes its lines. Wine does not enforce
// a file's access list for root, so a holder that denies read sharing stands in
// for it; an open that asks for read access fails against it with a sharing
// violation.
TEST(LogAppend, OpensWithoutReadAccess) {
  testutil::TempDir dir;
  const std::string log = dir.file("kdwatcher.log");
  {
    common::win::UniqueHandle holder(
        CreateFileW(testutil::fromUtf8(log).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                    FILE_SHARE_WRITE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder.valid()) << GetLastError();
    auto r = testutil::runProcess(testutil::winBuildPath(KFW_LOG_WRITER_EXE), {log, "0", "3"});
    ASSERT_EQ(r.exitCode, 0u) << "exit 3: the log file did not open";
  }
  auto all = testutil::lines(testutil::readAll(testutil::fromUtf8(log)));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_THAT(all[2], ::testing::EndsWith(": writer 0 line 2 " + std::string(74, 'x')));
}

}  // namespace
