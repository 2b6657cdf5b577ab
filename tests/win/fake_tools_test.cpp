// The fake sc and powershell (tests/win/fake_tools) run through the process runner
// with their folder first on PATH, as the panel's tests run them.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/process_win.h"
#include "tests/support/process.h"
#include "tests/support/test_util.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The buffer has 32767 characters, the largest size of a variable, so one call is enough. The
// string is then cut to the returned length, which is 0 for a variable that is not set.
std::wstring env(const wchar_t* name) {
  std::wstring v(32767, L'\0');
  v.resize(GetEnvironmentVariableW(name, v.data(), static_cast<DWORD>(v.size())));
  return v;
}

// googletest builds a new fixture for each test, so savedPath is read before SetUp changes PATH.
struct FakeTools : ::testing::Test {
  testutil::TempDir control;  // KFW_FAKE_TOOLS_DIR
  std::filesystem::path bin = testutil::fromUtf8(testutil::winBuildPath(KFW_FAKE_TOOLS_BIN));
  std::wstring savedPath = env(L"PATH");

  void SetUp() override {
    // The fakes' folder has to come first, or a search of PATH could find the real sc and
    // powershell.
    SetEnvironmentVariableW(L"PATH", (bin.wstring() + L";" + savedPath).c_str());
    SetEnvironmentVariableW(L"KFW_FAKE_TOOLS_DIR", control.fsPath().c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"PATH", savedPath.c_str());
    SetEnvironmentVariableW(L"KFW_FAKE_TOOLS_DIR", nullptr);
  }

  // The file name picks the call: "sc.2.exit" answers only the second call of sc, "sc.exit" those
  // without a numbered file.
  void tell(const std::string& file, const std::string& text) {
    testutil::writeAll(control.fsPath() / file, text);
  }
  // A tool that has not started yet has no record; that gives an empty list, on which the
  // held-tool test polls.
  std::vector<std::string> record(const std::string& tool) {
    const auto path = control.fsPath() / (tool + ".record");
    if (!std::filesystem::exists(path)) return {};
    return testutil::lines(testutil::readAll(path));
  }
  // "(none)" tells a file that was not written from one that is empty.
  std::string result(const std::string& file) {
    const auto path = control.fsPath() / file;
    return std::filesystem::exists(path) ? testutil::readAll(path) : "(none)";
  }
  static std::string exeOf(const std::string& tool) {
    return testutil::utf8(std::filesystem::path(testutil::winBuildPath(KFW_FAKE_TOOLS_BIN)) /
                          (tool + ".exe"));
  }
};

// The fake matches this text as a whole, so it must agree character for character. Both parameters
// come already quoted, with argList's literals separated by commas without spaces.
std::string elevatedStart(const std::string& exeLiteral, const std::string& argList) {
  return "Start-Process -FilePath " + exeLiteral + " -ArgumentList " + argList +
         " -Verb RunAs -Wait -WindowStyle Hidden";
}
// With the program name these five arguments make the argc of 6 that the fake asks for.
std::vector<std::string> powershellArgs(const std::string& command) {
  return {"-NoProfile", "-WindowStyle", "Hidden", "-Command", command};
}

TEST_F(FakeTools, ScAnswersEachCallAsToldAndRecordsItsCommandLine) {
  // With no sc.1.out and no sc.exit, the first call falls back to sc.out and ends with 0.
  tell("sc.out", "SERVICE_NAME: KorrindaleFileWatcher\r\n  STATE : 4  RUNNING\r\n");
  tell("sc.2.out", "[SC] OpenService FAILED 1060:\r\n");
  tell("sc.2.err", "on standard error");
  tell("sc.2.exit", "1060");

  auto first = common::win::runProgram("sc", {"query", "KorrindaleFileWatcher"});
  ASSERT_TRUE(first.status) << first.status.error().text();
  EXPECT_EQ(first.output, "SERVICE_NAME: KorrindaleFileWatcher\r\n  STATE : 4  RUNNING\r\n");

  auto second = common::win::runProgram("sc", {"query", "Other Name"});
  ASSERT_FALSE(second.status);
  EXPECT_EQ(second.status.error().text(), "exit status 1060");
  // The runner's output holds both streams; the fake writes "out" before "err".
  EXPECT_EQ(second.output, "[SC] OpenService FAILED 1060:\r\non standard error");

  const auto lines = record("sc");
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_EQ(lines[0], exeOf("sc") + " query KorrindaleFileWatcher");
  EXPECT_EQ(lines[1], exeOf("sc") + " query \"Other Name\"");
}

TEST_F(FakeTools, PowerShellStartsTheExecutableOfAnElevatedStartAndWaitsForIt) {
  // A path with a space and an apostrophe, as a folder of the operator's may have.
  const auto dir = control.fsPath() / "O'Brien's tools";
  std::filesystem::create_directories(dir);
  const auto child = dir / "child.exe";
  std::filesystem::copy_file(testutil::fromUtf8(testutil::winBuildPath(KFW_PROCESS_CHILD_EXE)),
                             child);
  std::string exeLiteral = "'";
  // An apostrophe is doubled inside the literal: O'Brien's becomes O''Brien''s, which the fake's
  // unquote turns back.
  for (char c : testutil::utf8(child))
    exeLiteral += c == '\'' ? std::string("''") : std::string(1, c);
  exeLiteral += "'";
  // Only the existence of this file counts, so it can be empty.
  tell("powershell.launch", "");

  auto run = common::win::runProgram(
      "powershell", powershellArgs(elevatedStart(exeLiteral, "'args','--service','stop'")));
  ASSERT_TRUE(run.status) << run.status.error().text() << " " << run.output;
  EXPECT_EQ(result("powershell.1.launched.out"), "--service\nstop\n");
  EXPECT_EQ(result("powershell.1.launched.exit"), "0");

  // The elevated process's own exit status does not reach PowerShell's.
  auto failing = common::win::runProgram(
      "powershell", powershellArgs(elevatedStart(exeLiteral, "'exit','0x10'")));
  // No powershell.exit is written, so the fake ends with 0, while the child's 0x10 is left as
  // decimal 16 under call number 2.
  EXPECT_TRUE(failing.status);
  EXPECT_EQ(result("powershell.2.launched.exit"), "16");

  const auto lines = record("powershell");
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_THAT(lines[0],
              StartsWith(exeOf("powershell") +
                         " -NoProfile -WindowStyle Hidden -Command \"Start-Process -FilePath '"));
}

TEST_F(FakeTools, PowerShellAnswersADeclinedPromptAsTold) {
  tell("powershell.out",
       "Start-Process : This command cannot be run due to the error: The "
       "operation was canceled by the user.");
  tell("powershell.exit", "1");
  auto run = common::win::runProgram(
      "powershell", powershellArgs(elevatedStart("'C:\\x.exe'", "'--service','install'")));
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().text(), "exit status 1");
  EXPECT_THAT(run.output, HasSubstr("canceled by the user"));
  // Without powershell.launch nothing is started, so C:\x.exe need not exist and no result file
  // appears.
  EXPECT_EQ(result("powershell.1.launched.exit"), "(none)");
}

TEST_F(FakeTools, PowerShellRefusesAnyOtherCommand) {
  // The first command lacks -ArgumentList, the second has too few arguments before it, and the
  // third has a space after the comma in its list.
  for (const auto& args :
       {powershellArgs("Start-Process -FilePath 'C:\\x.exe'"),
        std::vector<std::string>{"-Command", elevatedStart("'C:\\x.exe'", "'a'")},
        powershellArgs(elevatedStart("'C:\\x.exe'", "'a', 'b'"))}) {
    auto run = common::win::runProgram("powershell", args);
    ASSERT_FALSE(run.status) << args.back();
    EXPECT_EQ(run.status.error().text(), "exit status 1");
    // A declined prompt can also end with 1, so the message is what shows the refusal.
    EXPECT_THAT(run.output, HasSubstr("fake powershell")) << args.back();
  }
}

TEST_F(FakeTools, AHeldToolAnswersOnlyOnceReleased) {
  tell("sc.hold", "");
  tell("sc.out", "STATE : 1  STOPPED");
  // Atomic because this thread reads it while the other may be writing; run is read only after the
  // join.
  std::atomic<bool> done{false};
  common::win::ProcessRun run;
  std::thread t([&] {
    run = common::win::runProgram("sc", {"query", "KorrindaleFileWatcher"});
    done = true;
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The tool appends its record before it waits, so a line here means that call 1 has started.
  while (record("sc").empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_THAT(record("sc"), SizeIs(1));
  // Gives a tool that ignored "hold" the time to answer, so that an unset flag means it is
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done);
  // The new file wakes the wait of call 1. It must come before the join, which would otherwise
  // last until the tool gives up after 120 seconds.
  tell("sc.1.release", "");
  t.join();
  ASSERT_TRUE(run.status) << run.status.error().text();
  EXPECT_EQ(run.output, "STATE : 1  STOPPED");
}

TEST_F(FakeTools, WithoutItsControlFolderAToolFails) {
  // Takes back what SetUp set; the tool then ends in Tool's constructor, before it records or
  // answers anything.
  SetEnvironmentVariableW(L"KFW_FAKE_TOOLS_DIR", nullptr);
  auto run = common::win::runProgram("sc", {"query", "KorrindaleFileWatcher"});
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().text(), "exit status 97");
  EXPECT_THAT(run.output, HasSubstr("KFW_FAKE_TOOLS_DIR"));
}

}  // namespace
