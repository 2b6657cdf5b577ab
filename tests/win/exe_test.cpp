// The product executable, run as a child process from a copy in a fresh folder so
// that its "kdwatcher.log" and "config.json" lie in that folder.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "cmdline.h"
#include "tests/support/process.h"
#include "tests/support/test_util.h"

namespace {

using ::testing::HasSubstr;
using testutil::lines;
using testutil::readAll;

const std::regex kLogLine(
    R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [A-Za-z_]+\.cpp:[0-9]+: .*)");
const std::regex kStderrLine(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [a-z]+: .*)");

struct ExeTest : ::testing::Test {
  testutil::TempDir dir;
  std::filesystem::path exe = dir.fsPath() / "KorrindaleFileWatcher.exe";

  void SetUp() override {
    std::filesystem::copy_file(testutil::fromUtf8(testutil::winBuildPath(KFW_PRODUCT_EXE)), exe);
  }

  testutil::ProcessResult run(const std::vector<std::string>& args) {
    auto r = testutil::runProcess(testutil::utf8(exe), args);
    EXPECT_FALSE(r.timedOut);
    return r;
  }
  std::vector<std::string> logLines() {
    auto all = lines(readAll(dir.fsPath() / "kdwatcher.log"));
    for (const auto& l : all) EXPECT_TRUE(std::regex_match(l, kLogLine)) << l;
    return all;
  }
  std::string usage() { return usageText(testutil::utf8(exe)); }
};

TEST_F(ExeTest, HelpPrintsUsageAndExitsZero) {
  for (auto args : {std::vector<std::string>{"-h"}, {"--help"}, {"-help=yes"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 0u) << args[0];
    EXPECT_EQ(r.err, usage()) << args[0];
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(logLines().empty());
}

TEST_F(ExeTest, CommandLineErrorsExitTwoAndLogNothing) {
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  const Row rows[] = {
      {{"--service"}, "flag needs an argument: -service"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"---service=run"}, "bad flag syntax: ---service=run"},
  };
  for (const Row& row : rows) {
    auto r = run(row.args);
    EXPECT_EQ(r.exitCode, 2u) << row.message;
    EXPECT_EQ(r.err, row.message + "\n" + usage());
  }
  EXPECT_TRUE(logLines().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.fsPath() / "config.json"));
}

TEST_F(ExeTest, EveryFormOfTheOptionNamesTheSameAction) {
  // "uninstall" with nothing installed: an action that leaves the SCM as it was.
  for (auto args : {std::vector<std::string>{"--service=uninstall"},
                    {"-service", "uninstall"},
                    {"--service", "uninstall"}}) {
    std::filesystem::remove(dir.fsPath() / "kdwatcher.log");
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 1u);
    auto log = logLines();
    ASSERT_EQ(log.size(), 2u);
    // No configuration file yet: the warning, and the file is not created.
    EXPECT_THAT(log[0], HasSubstr(": config: could not read " +
                                  testutil::utf8(dir.fsPath() / "config.json") + " (read: open "));
    EXPECT_THAT(log[0], HasSubstr("); using empty defaults"));
    EXPECT_THAT(log[1], HasSubstr(" main.cpp:"));
    EXPECT_THAT(log[1], HasSubstr(": main: service uninstall: Failed to uninstall Korrindale "
                                  "File Watcher: service KorrindaleFileWatcher is not installed"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.fsPath() / "config.json"));
}

TEST_F(ExeTest, PanelRoleEndsWithOneFatalLineNamingIt) {
  testutil::writeAll(dir.fsPath() / "config.json", "{\"api_key\":\"secret\"}");
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> messages;
  };
  const std::vector<std::string> gui = {
      "main: starting in GUI mode",
      "gui: the administration panel is not available in this version"};
  const Row rows[] = {
      // Started from a shell, not by the SCM: every value that names no action
      // opens the panel.
      {{}, gui},
      {{"--service=Install"}, gui},
      {{"--service", "restart"}, gui},
      {{"--service=status"}, gui},
      {{"first", "--service", "stop"}, gui},
  };
  for (const Row& row : rows) {
    std::filesystem::remove(dir.fsPath() / "kdwatcher.log");
    auto r = run(row.args);
    EXPECT_EQ(r.exitCode, 1u);
    auto log = logLines();
    ASSERT_EQ(log.size(), row.messages.size());
    for (size_t i = 0; i < log.size(); ++i) {
      EXPECT_THAT(log[i], ::testing::EndsWith(": " + row.messages[i]));
    }
  }
}

TEST_F(ExeTest, UnwritableLogFallsBackToStandardErrorWithoutSourcePositions) {
  // A folder in the log file's place cannot be opened for appending.
  std::filesystem::create_directory(dir.fsPath() / "kdwatcher.log");
  auto r = run({"--service=stop"});
  EXPECT_EQ(r.exitCode, 1u);
  auto err = lines(r.err);
  ASSERT_EQ(err.size(), 2u) << r.err;
  for (const auto& l : err) EXPECT_TRUE(std::regex_match(l, kStderrLine)) << l;
  EXPECT_THAT(err[0], HasSubstr(" config: could not read "));
  EXPECT_THAT(err[1], HasSubstr(" main: service stop: "));
}

}  // namespace
