// Running child processes on Windows: the command line as the system splits it, and the
// runner: lookup on PATH, the current-directory rule, output, exit status and handles.
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/handles_win.h"
#include "common/process_text.h"
#include "common/process_win.h"
#include "common/win.h"
#include "tests/support/argument_cases.h"
#include "tests/support/process.h"
#include "tests/support/test_util.h"

namespace {

using common::win::fromWide;
using common::win::toWide;
using ::testing::HasSubstr;

// On failure the returned list holds one string with the system's error text, so the comparison in
// the test fails and shows the reason. CommandLineToArgvW allocates the argument array with
// LocalAlloc, hence the LocalMemory owner.
std::vector<std::string> systemSplit(const std::string& line) {
  int n = 0;
  common::win::LocalMemory<LPWSTR> argv(CommandLineToArgvW(toWide(line).c_str(), &n));
  std::vector<std::string> out;
  if (!argv) return {"CommandLineToArgvW failed: " + common::win::errorText(GetLastError())};
  for (int i = 0; i < n; ++i) out.push_back(fromWide(argv.get()[i]));
  return out;
}

TEST(ChildCommandLine, TheSystemSplitsItBackIntoTheSameArguments) {
  // The second path contains a space and must still come back as one argument.
  for (const char* program : {"C:\\Windows\\system32\\sc.exe", "C:\\Program Files\\x\\sc.exe"}) {
    for (const auto& c : testutil::argumentCases()) {
      const std::string line = common::commandLine(program, c.args);
      // CommandLineToArgvW returns the program as element 0, so it heads the expected list too.
      std::vector<std::string> want{program};
      want.insert(want.end(), c.args.begin(), c.args.end());
      EXPECT_EQ(systemSplit(line), want) << c.what << ": " << line;
    }
  }
}

// The runner against a child of its own (process_child.cpp), copied as "kfwchild.exe"
// into a folder that is all of PATH, with another folder as the current directory.
struct ChildRun : ::testing::Test {
  // Declared first, because the paths below are built from it and it must outlive them.
  testutil::TempDir root;
  std::filesystem::path toolDir = root.fsPath() / "tool dir";  // with a space in the path
  std::filesystem::path cwdDir = root.fsPath() / "cwd";
  std::filesystem::path tool = toolDir / "kfwchild.exe";
  std::wstring savedPath = env(L"PATH");
  std::wstring savedPathext = env(L"PATHEXT");
  // env() returns an empty string both for a variable that is not set and for one set to nothing.
  // The size query tells them apart: it counts the terminator, so it gives 1 for an empty value
  // and 0 for a missing one.
  bool hadPathext = GetEnvironmentVariableW(L"PATHEXT", nullptr, 0) != 0;
  std::wstring savedCwd = std::filesystem::current_path().wstring();

  static std::wstring env(const wchar_t* name) {
    // 32767 characters is the system's limit for a variable, terminator included. The call returns
    // the length without the terminator, so the resize cuts the buffer to the value, or to nothing
    // when the variable is missing.
    std::wstring v(32767, L'\0');
    v.resize(GetEnvironmentVariableW(name, v.data(), static_cast<DWORD>(v.size())));
    return v;
  }

  void SetUp() override {
    std::filesystem::create_directories(toolDir);
    std::filesystem::create_directories(cwdDir);
    std::filesystem::copy_file(testutil::fromUtf8(testutil::winBuildPath(KFW_PROCESS_CHILD_EXE)),
                               tool);
    setPath(toolDir.wstring());
    ASSERT_TRUE(SetCurrentDirectoryW(cwdDir.c_str()));
  }
  void TearDown() override {
    // Leaves the temporary folder before root is destroyed; Windows does not delete a folder that
    // is a process's current directory.
    SetCurrentDirectoryW(savedCwd.c_str());
    SetEnvironmentVariableW(L"PATH", savedPath.c_str());
    // A null value deletes the variable, which restores "not set" rather than "set but empty".
    SetEnvironmentVariableW(L"PATHEXT", hadPathext ? savedPathext.c_str() : nullptr);
  }
  // Changes the environment of the test process itself, where the runner does its lookup. TearDown
  // puts the old value back.
  static void setPath(const std::wstring& value) {
    SetEnvironmentVariableW(L"PATH", value.c_str());
  }

  // The default name has no extension, so a run with it also depends on PATHEXT.
  static common::win::ProcessRun run(const std::vector<std::string>& args,
                                     std::string_view name = "kfwchild") {
    return common::win::runProgram(name, args);
  }
  static std::string pattern(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('0' + i % 10);
    return out;
  }
};

TEST_F(ChildRun, LargeOutputOfBothStreamsIsReadWhileTheChildRuns) {
  // Far more than a pipe buffer holds on either stream: a runner that waited for the
  // child before reading would hang here.
  auto r = run({"out", "4000000", "err", "3000000", "out", "7"});
  ASSERT_TRUE(r.status) << r.status.error().text();
  // 4000000 + 3000000 + 7 bytes.
  ASSERT_EQ(r.output.size(), 7000007u);
  // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(r.output == pattern(4000000) + pattern(3000000) + pattern(7));
}

TEST_F(ChildRun, StandardOutputAndErrorShareOnePipeInTheOrderWritten) {
  // The child adds no separators; the spaces in the result belong to the arguments "one " and "two
  // ".
  auto r = run({"say", "one ", "warn", "two ", "say", "three"});
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.output, "one two three");
}

TEST_F(ChildRun, ExitStatusOtherThanZeroFailsWithItsText) {
  struct Row {
    const char* code;
    const char* want;
  };
  // Codes up to 65535 are expected in decimal, and from 0x10000 on in lower-case hexadecimal. The
  // child parses the code with base 0, so it accepts both notations.
  const Row rows[] = {
      {"1", "exit status 1"},
      {"1060", "exit status 1060"},
      {"65535", "exit status 65535"},
      {"0x10000", "exit status 0x10000"},
      {"0xC0000005", "exit status 0xc0000005"},
  };
  for (const Row& row : rows) {
    auto r = run({"say", "before the end", "exit", row.code});
    ASSERT_FALSE(r.status) << row.code;
    EXPECT_EQ(r.status.error().text(), row.want);
    // Output written before the failing exit is still handed back along with the error.
    EXPECT_EQ(r.output, "before the end") << row.code;
  }
  auto ok = run({"exit", "0"});
  EXPECT_TRUE(ok.status);
}

TEST_F(ChildRun, ProgramNotOnPathFails) {
  auto r = run({}, "kfw-no-such-tool");
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().text(), HasSubstr("kfw-no-such-tool"));
  EXPECT_THAT(r.status.error().text(), HasSubstr("PATH"));
  EXPECT_EQ(r.output, "");
}

TEST_F(ChildRun, ExtensionsComeFromPathext) {
  struct Row {
    const char* what;
    const wchar_t* pathext;  // nullptr: not set
    const char* name;
    bool found;
  };
  // With ".COM;.BAT;.CMD" the file kfwchild.exe lies on PATH but no listed extension leads to it.
  // The last row finds it although .EXE is not listed, because the name is already complete.
  const Row rows[] = {
      {"not set: the standard list", nullptr, "kfwchild", true},
      {".EXE listed", L".COM;.EXE;.BAT", "kfwchild", true},
      {"lower case, no dot", L"com;exe", "kfwchild", true},
      {".EXE not listed", L".COM;.BAT;.CMD", "kfwchild", false},
      {"the name has its extension", L".COM", "kfwchild.exe", true},
  };
  for (const Row& row : rows) {
    SetEnvironmentVariableW(L"PATHEXT", row.pathext);
    auto r = run({"say", "ran"}, row.name);
    EXPECT_EQ(bool(r.status), row.found) << row.what;
    EXPECT_EQ(r.output, row.found ? "ran" : "") << row.what;
  }
}

TEST_F(ChildRun, FoldersOfPathAreSearchedInOrder) {
  const auto empty = root.fsPath() / "empty";
  const auto second = root.fsPath() / "second";
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(second);
  // A quoted folder without the program, an empty entry, then two folders that hold it:
  // the first of these is the one run.
  std::filesystem::copy_file(tool, second / "kfwchild.exe");
  setPath(L"\"" + empty.wstring() + L"\";;" + second.wstring() + L";" + toolDir.wstring());
  // Both copies are the same program and would print the same text, so the path from findProgram
  // is what shows which folder won.
  auto found = common::win::findProgram("kfwchild");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(std::filesystem::path(*found), second / "kfwchild.exe");
  auto r = run({"say", "ran"});
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.output, "ran");
}

TEST_F(ChildRun, CopyInTheCurrentDirectoryIsNeverRun) {
  struct Row {
    const char* what;
    std::function<void(ChildRun&)> arrange;
    bool runs;
    const char* errorPart;
  };
  const Row rows[] = {
      {"only the current directory holds it",
       [](ChildRun& t) {
         std::filesystem::copy_file(t.tool, t.cwdDir / "kfwchild.exe");
         setPath((t.root.fsPath() / "nowhere").wstring());
       },
       false, "only the current directory"},
      {"\".\" on PATH does not make it a PATH folder",
       [](ChildRun& t) {
         std::filesystem::copy_file(t.tool, t.cwdDir / "kfwchild.exe");
         setPath(L".;" + (t.root.fsPath() / "nowhere").wstring());
       },
       false, "only the current directory"},
      {"the current directory holds another copy",
       [](ChildRun& t) { std::filesystem::copy_file(t.tool, t.cwdDir / "kfwchild.exe"); }, false,
       "another copy"},
      {"the current directory is the PATH folder",
       [](ChildRun& t) { ASSERT_TRUE(SetCurrentDirectoryW(t.toolDir.c_str())); }, true, ""},
      {"the current directory holds a hard link to the PATH copy",
       [](ChildRun& t) {
         ASSERT_TRUE(CreateHardLinkW((t.cwdDir / "kfwchild.exe").c_str(), t.tool.c_str(), nullptr))
             << GetLastError();
       },
       true, ""},
  };
  for (const Row& row : rows) {
    std::filesystem::remove(cwdDir / "kfwchild.exe");
    ASSERT_TRUE(SetCurrentDirectoryW(cwdDir.c_str()));
    setPath(toolDir.wstring());
    row.arrange(*this);
    auto r = run({"say", "ran"});
    EXPECT_EQ(bool(r.status), row.runs)
        << row.what << ": " << (r.status ? std::string("ran") : r.status.error().text());
    if (row.runs) {
      EXPECT_EQ(r.output, "ran") << row.what;
    } else {
      EXPECT_EQ(r.output, "") << row.what;
      EXPECT_THAT(r.status.error().text(), HasSubstr(row.errorPart)) << row.what;
      EXPECT_THAT(r.status.error().text(), HasSubstr("kfwchild")) << row.what;
    }
    ASSERT_TRUE(SetCurrentDirectoryW(cwdDir.c_str()));
  }
}

// Whether the copy in the current directory is the file found on PATH rests on both
// files' volume serial numbers. A volume that does not say its number (Wine's mount
// manager while it is not serving) leaves that unknown: the lookup fails and says so,
// for a hard link to the PATH copy as much as for another copy, and even when no
// volume answers (two unknown numbers are no equal ones).
TEST_F(ChildRun, CopyThatCannotBeToldApartFromThePathCopyIsRefused) {
  struct Row {
    const char* what;
    bool hardLink;                // else another copy
    std::vector<int> unanswered;  // the reads that fail: 1 the PATH copy's, 2 the other's
  };
  const Row rows[] = {
      {"hard link, the PATH copy's volume does not answer", true, {1}},
      {"hard link, the current directory's volume does not answer", true, {2}},
      {"hard link, no volume answers", true, {1, 2}},
      {"another copy, the PATH copy's volume does not answer", false, {1}},
      {"another copy, no volume answers", false, {1, 2}},
  };
  const auto cwdCopy = cwdDir / "kfwchild.exe";
  for (const Row& row : rows) {
    std::filesystem::remove(cwdCopy);
    if (row.hardLink) {
      ASSERT_TRUE(CreateHardLinkW(cwdCopy.c_str(), tool.c_str(), nullptr)) << GetLastError();
    } else {
      std::filesystem::copy_file(tool, cwdCopy);
    }
    int reads = 0;
    auto found = common::win::findProgram("kfwchild", [&](void* file) -> common::Result<uint32_t> {
      ++reads;
      if (std::ranges::find(row.unanswered, reads) != row.unanswered.end()) {
        return common::fail("the volume did not answer", ERROR_INVALID_FUNCTION);
      }
      return common::win::systemVolumeSerial(file);
    });
    ASSERT_FALSE(found) << row.what << ": " << fromWide(*found);
    const std::string& text = found.error().text();
    EXPECT_THAT(text, HasSubstr("find kfwchild: cannot tell whether the copy in the current "
                                "directory (" +
                                testutil::utf8(cwdCopy) + ") is the one found on PATH (" +
                                testutil::utf8(tool) + ")"))
        << row.what;
    EXPECT_THAT(text, HasSubstr("the volume did not answer")) << row.what;
    EXPECT_EQ(found.error().code(), uint32_t{ERROR_INVALID_FUNCTION}) << row.what;
  }
  // Volumes that answer tell the hard link for the PATH copy itself.
  std::filesystem::remove(cwdCopy);
  ASSERT_TRUE(CreateHardLinkW(cwdCopy.c_str(), tool.c_str(), nullptr)) << GetLastError();
  auto found = common::win::findProgram("kfwchild", common::win::systemVolumeSerial);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(std::filesystem::path(*found), tool);
  // The PATH folder as the current directory is one file by its name alone.
  ASSERT_TRUE(SetCurrentDirectoryW(toolDir.c_str()));
  auto same = common::win::findProgram("kfwchild", [](void*) -> common::Result<uint32_t> {
    return common::fail("the volume did not answer", ERROR_INVALID_FUNCTION);
  });
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(std::filesystem::path(*same), tool);
}

TEST_F(ChildRun, WindowHiddenAndInputFromTheNullDevice) {
  // The "say" between the two commands writes the space that parts their results. "stdin" reads to
  // end of file, which the null device reports at once, giving 0 bytes.
  auto r = run({"startup", "say", " ", "stdin"});
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.output, "show=1 window=0 stdin=0");  // SW_HIDE is 0
}

TEST_F(ChildRun, ChildInheritsNoOtherHandle) {
  // The child can only say whether a handle value is valid in it, so the inheritable
  // event takes a value far above those the child opens for itself (which made the
  // answer "open" whenever the two met): the system hands out the lowest free value,
  // and fillers hold the ones below while the event is made.
  std::vector<common::win::UniqueHandle> fillers;
  for (int i = 0; i < 1024; ++i) fillers.emplace_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  common::win::UniqueHandle event(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  fillers.clear();
  const std::string value = std::to_string(reinterpret_cast<uintptr_t>(event.get()));
  auto r = run({"handle", value});
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.output, "closed");
}

TEST_F(ChildRun, HandlesAreClosedAfterEveryRun) {
  (void)run({"say", "warm up"});  // the first run loads what stays loaded
  const size_t before = testutil::openHandleCount();
  // The runs cover a success, a failing exit status and, after the loop, a program that is not
  // found. The first list spells out its type, from which the type of the second follows.
  for (const auto& args : {std::vector<std::string>{"out", "100000"}, {"exit", "3"}}) {
    (void)run(args);  // only the handles are looked at here
  }
  (void)run({}, "kfw-no-such-tool");
  EXPECT_EQ(testutil::openHandleCount(), before);
}

TEST_F(ChildRun, ArgumentsReachTheChildUnchanged) {
  for (const auto& c : testutil::argumentCases()) {
    // "args" makes the child print what follows instead of obeying it, so an argument that spells
    // a command such as "exit" is plain text here.
    std::vector<std::string> args{"args"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    ASSERT_TRUE(r.status) << c.what << ": " << r.status.error().text();
    std::string want;
    // The child ends each argument with a newline: {"a", ""} gives "a\n\n", so an empty argument
    // still shows, and an empty list gives no output.
    for (const auto& a : c.args) want += a + "\n";
    EXPECT_EQ(r.output, want) << c.what;
  }
}

}  // namespace
