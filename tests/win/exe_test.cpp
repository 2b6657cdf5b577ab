// The product executable, run as a child process from a copy in a fresh folder so
// that its "kdwatcher.log" and "config.json" lie in that folder.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "cmdline.h"
#include "common/handles_win.h"
#include "common/win.h"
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

// Runs the executable, and when it opens its panel window closes that window as its
// close box would (WM_CLOSE). Returns the exit code, or nullopt when the process did
// not end within 60 s (it is then terminated). `opened` tells whether the window was seen.
std::optional<DWORD> runAndClosePanel(const std::filesystem::path& exe,
                                      const std::vector<std::string>& args, bool& opened) {
  std::wstring cmd = testutil::quoteArg(exe.wstring());
  for (const auto& a : args) cmd += L" " + testutil::quoteArg(common::win::toWide(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    ADD_FAILURE() << "CreateProcessW: " << common::win::errorText(GetLastError());
    return std::nullopt;
  }
  common::win::UniqueHandle process(pi.hProcess), thread(pi.hThread);
  const std::wstring title = common::win::toWide("KorrindaleFileWatcher — Administration Panel");
  opened = false;
  for (int i = 0; i < 1200; ++i) {
    if (WaitForSingleObject(process.get(), 50) == WAIT_OBJECT_0) break;
    // Other tests may have a panel open at the same time: only this process's counts.
    for (HWND w = FindWindowW(nullptr, title.c_str()); w != nullptr;
         w = FindWindowExW(nullptr, w, nullptr, title.c_str())) {
      DWORD pid = 0;
      GetWindowThreadProcessId(w, &pid);
      if (pid == pi.dwProcessId) {
        opened = true;
        PostMessageW(w, WM_CLOSE, 0, 0);
      }
    }
  }
  if (WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 99);
    WaitForSingleObject(process.get(), INFINITE);
    return std::nullopt;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  return code;
}

// Whether processes of this session can make windows at all: under Wine that is decided
// by whether the prefix's desktop got an X display when its server started, whatever
// this process's DISPLAY says. A hidden window of this process tells.
bool windowsCanBeMade() {
  HWND w = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  if (w == nullptr) return false;
  DestroyWindow(w);
  return true;
}

TEST_F(ExeTest, EveryValueThatNamesNoActionOpensThePanel) {
  const std::string config = "{\"api_key\":\"secret\"}";
  testutil::writeAll(dir.fsPath() / "config.json", config);
  // Started from a shell, not by the SCM: every value that names no action opens the
  // panel. With a display its window opens, and closing it ends the process with
  // status 0 and nothing more in the log; without one, the window cannot be made and
  // the panel's fatal line names that.
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"--service=Install"},
      {"--service", "restart"},
      {"--service=status"},
      {"first", "--service", "stop"},
  };
  for (const auto& args : rows) {
    const std::string name = args.empty() ? "(none)" : args[0];
    std::filesystem::remove(dir.fsPath() / "kdwatcher.log");
    bool opened = false;
    auto code = runAndClosePanel(exe, args, opened);
    ASSERT_TRUE(code.has_value()) << name << ": the panel did not end";
    auto log = logLines();
    ASSERT_FALSE(log.empty()) << name;
    EXPECT_THAT(log[0], ::testing::EndsWith(": main: starting in GUI mode")) << name;
    if (windowsCanBeMade()) {
      EXPECT_TRUE(opened) << name;
      EXPECT_EQ(*code, 0u) << name;
      EXPECT_EQ(log.size(), 1u) << name;
    } else {
      EXPECT_FALSE(opened) << name;
      EXPECT_EQ(*code, 1u) << name;
      ASSERT_EQ(log.size(), 2u) << name;
      EXPECT_THAT(log[1], HasSubstr(" panel.cpp:")) << name;
      EXPECT_THAT(log[1], HasSubstr(": gui: create window: ")) << name;
    }
    // Closing asks nothing and saves nothing.
    EXPECT_EQ(readAll(dir.fsPath() / "config.json"), config) << name;
    // The key never reaches the log.
    for (const auto& l : log) EXPECT_THAT(l, ::testing::Not(HasSubstr("secret"))) << name;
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
