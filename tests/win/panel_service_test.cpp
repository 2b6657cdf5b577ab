// The panel's service status and service buttons as the operator meets them: the
// product executable started from a copy in a fresh folder, its window driven from
// this process (tests/support/gui_driver.h), and the system tools it runs replaced
// by the stand-ins of tests/win/fake_tools, first on the PATH that the panel
// inherits from this process. The stand-ins record every command line and answer
// from the files a test leaves in their folder (KFW_FAKE_TOOLS_DIR).
//
// The last test runs the real thing: the real sc and the prefix's service control
// manager, with the stand-in powershell doing what an accepted elevation prompt
// does, and the service uploading to the local upload peer.
#include <windows.h>

#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/handles_win.h"
#include "common/win.h"
#include "tests/support/gui_driver.h"
#include "tests/support/process.h"
#include "tests/support/test_util.h"
#ifdef KFW_UPLOAD_PEER_DIR
#include "tests/win/peer_util.h"
#endif

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace testutil::gui;
using common::win::fromWide;
using common::win::toWide;
namespace fs = std::filesystem;

const std::string kProductExe = testutil::winBuildPath(KFW_PRODUCT_EXE);
const fs::path kFakeToolsBin = testutil::fromUtf8(testutil::winBuildPath(KFW_FAKE_TOOLS_BIN));

std::string configJson(std::string_view key, const std::vector<std::string>& folders) {
  nlohmann::json j;
  j["api_key"] = key;
  j["watch_folders"] = folders;
  return j.dump();
}

// What Windows' sc prints for a service in a given state.
std::string scState(std::string_view state) {
  return "\r\nSERVICE_NAME: KorrindaleFileWatcher \r\n        TYPE               : 10  "
         "WIN32_OWN_PROCESS  \r\n        STATE              : " +
         std::string(state) + "\r\n        WIN32_EXIT_CODE    : 0  (0x0)\r\n\r\n";
}
const std::string kMissingOutput =
    "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\nThe specified service does "
    "not exist as an installed service.\r\n\r\n";
const std::string kDeclined =
    "Start-Process : This command cannot be run due to the error: The operation was canceled "
    "by the user.\r\n";

std::wstring env(const wchar_t* name) {
  std::wstring v(32767, L'\0');
  v.resize(GetEnvironmentVariableW(name, v.data(), static_cast<DWORD>(v.size())));
  return v;
}

// A command line split as the child saw it.
std::vector<std::string> splitCommandLine(const std::string& line) {
  int n = 0;
  common::win::LocalMemory<LPWSTR> argv(CommandLineToArgvW(toWide(line).c_str(), &n));
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fromWide(argv.get()[i]));
  return out;
}

// The text of a PowerShell single-quoted literal: the apostrophe and the typographic
// single quotes U+2018, U+2019, U+201A, U+201B are each written twice.
std::string powershellLiteral(std::string_view text) {
  std::wstring out = L"'";
  for (wchar_t c : toWide(text)) {
    out += c;
    if (std::wstring_view(L"'\u2018\u2019\u201A\u201B").contains(c)) out += c;
  }
  return fromWide(out) + "'";
}

std::vector<std::string> elevatedCommand(const std::string& exe, std::string_view action) {
  return {"-NoProfile", "-WindowStyle", "Hidden", "-Command",
          "Start-Process -FilePath " + powershellLiteral(exe) + " -ArgumentList '--service','" +
              std::string(action) + "' -Verb RunAs -Wait -WindowStyle Hidden"};
}

// The service buttons that are enabled, in window order ("install start stop
// uninstall" at most).
std::string enabledButtons(const Panel& panel) {
  const std::pair<int, const char*> buttons[] = {
      {kInstall, "install"}, {kStart, "start"}, {kStop, "stop"}, {kUninstall, "uninstall"}};
  std::string out;
  for (const auto& [id, name] : buttons) {
    if (!IsWindowEnabled(panel.control(id))) continue;
    if (!out.empty()) out += ' ';
    out += name;
  }
  return out;
}

// Waits until the label reads `label` and exactly `buttons` are enabled.
::testing::AssertionResult shows(const Panel& panel, const std::string& label,
                                 const std::string& buttons,
                                 std::chrono::milliseconds limit = 20s) {
  if (waitUntil(
          [&] { return panel.text(kStatusLabel) == label && enabledButtons(panel) == buttons; },
          limit)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "wanted \"" << label << "\" with [" << buttons << "], the panel shows \""
         << panel.text(kStatusLabel) << "\" with [" << enabledButtons(panel) << "]";
}

// The panel's own PATH and the stand-ins' folder: set in this process for each test
// (the panel inherits them) and put back afterwards.
class ToolEnvironment {
 public:
  ToolEnvironment() : savedPath_(env(L"PATH")) {
    SetEnvironmentVariableW(L"KFW_FAKE_TOOLS_DIR", control_.fsPath().c_str());
  }
  ~ToolEnvironment() {
    // Held stand-ins may still wait; let them go before their folder is removed.
    tell("sc.release", "");
    tell("powershell.release", "");
    SetEnvironmentVariableW(L"PATH", savedPath_.c_str());
    SetEnvironmentVariableW(L"KFW_FAKE_TOOLS_DIR", nullptr);
  }
  ToolEnvironment(const ToolEnvironment&) = delete;
  ToolEnvironment& operator=(const ToolEnvironment&) = delete;

  // PATH is `folder` followed by the usual PATH, or `folder` alone.
  void pathFirst(const fs::path& folder) {
    SetEnvironmentVariableW(L"PATH", (folder.wstring() + L";" + savedPath_).c_str());
  }
  void pathOnly(const fs::path& folder) {
    SetEnvironmentVariableW(L"PATH", folder.wstring().c_str());
  }

  const fs::path& control() const { return control_.fsPath(); }
  void tell(const std::string& file, std::string_view text) const {
    const fs::path tmp = control() / (file + ".tmp");
    testutil::writeAll(tmp, text);
    MoveFileExW(tmp.c_str(), (control() / file).c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  // Empties the folder: records and answers of an earlier panel are gone.
  void forget() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(control(), ec)) fs::remove(e.path(), ec);
  }
  // The command lines `tool` was started with, in order (none when it never ran).
  std::vector<std::string> record(const std::string& tool) const {
    const fs::path path = control() / (tool + ".record");
    if (!fs::exists(path)) return {};
    return testutil::lines(testutil::readAll(path));
  }
  bool waitCalls(const std::string& tool, size_t n, std::chrono::milliseconds limit = 20s) const {
    return waitUntil([&] { return record(tool).size() >= n; }, limit);
  }
  // The arguments of call `n` (1, 2, ...) of `tool`, without the program.
  std::vector<std::string> args(const std::string& tool, size_t n) const {
    const auto lines = record(tool);
    if (lines.size() < n) return {"(no call " + std::to_string(n) + ")"};
    auto argv = splitCommandLine(lines[n - 1]);
    argv.erase(argv.begin());
    return argv;
  }

 private:
  testutil::TempDir control_;
  std::wstring savedPath_;
};

// The stand-ins of both tools first on PATH.
struct PanelService : ::testing::Test {
  ToolEnvironment tools;
  void SetUp() override { tools.pathFirst(kFakeToolsBin); }
};

// A box that must appear, its title and text; pressed away with `button`.
struct Box {
  std::string title;
  std::string text;
};
Box takeBox(const Panel& panel, int button) {
  HWND box = waitForBox(panel.window());
  Box b{windowText(box), boxText(box)};
  pressButton(box, button);
  EXPECT_TRUE(waitGone(box)) << b.title << " stays open";
  return b;
}

// Nothing that was not asked for: waits a while in which a stray refresh or prompt
// would have shown, then the stand-ins must still have been called only `sc` and
// `powershell` times.
void expectNoMoreCalls(const ToolEnvironment& tools, size_t sc, size_t powershell) {
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(tools.record("sc").size(), sc);
  EXPECT_EQ(tools.record("powershell").size(), powershell);
}

// ---------------------------------------------------------------------------------
// The status line and the buttons that fit it

TEST_F(PanelService, ChecksWithEveryButtonEnabledUntilScAnswers) {
  tools.tell("sc.hold", "");
  tools.tell("sc.out", scState("4  RUNNING"));
  ProductFolder folder(kProductExe, configJson("k", {}));
  Panel panel(folder);
  ASSERT_TRUE(tools.waitCalls("sc", 1));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(shows(panel, "Status: checking\u2026", "install start stop uninstall", 0ms));
  EXPECT_THAT(tools.args("sc", 1), ElementsAre("query", "KorrindaleFileWatcher"));

  tools.tell("sc.release", "");
  EXPECT_TRUE(shows(panel, "Status: Running \u2705", "stop"));
  EXPECT_EQ(panel.close(), 0u);
}

TEST_F(PanelService, EachStateShowsWithItsButtons) {
  const std::string paused =
      scState("7  PAUSED \r\n                                (STOPPABLE, PAUSABLE)");
  struct Row {
    const char* what;
    std::string out;
    const char* exit;
    std::string label;
    const char* buttons;
  };
  const Row rows[] = {
      {"running", scState("4  RUNNING"), "0", "Status: Running \u2705", "stop"},
      {"stopped", scState("1  STOPPED"), "0", "Status: Stopped \u23f9", "start uninstall"},
      {"starting", scState("2  START_PENDING"), "0", "Status: Starting\u2026 \u23f3",
       "start uninstall"},
      {"stopping", scState("3  STOP_PENDING"), "0", "Status: Stopping\u2026 \u23f3",
       "start uninstall"},
      {"paused: the whole output, trimmed, over several lines", paused, "0",
       "Status: SERVICE_NAME: KorrindaleFileWatcher \r\n        TYPE               : 10  "
       "WIN32_OWN_PROCESS  \r\n        STATE              : 7  PAUSED \r\n                  "
       "              (STOPPABLE, PAUSABLE)\r\n        WIN32_EXIT_CODE    : 0  (0x0)",
       "start uninstall"},
      {"not installed: Windows' text and exit status", kMissingOutput, "1060",
       "Status: Not installed", "install"},
      {"another failure", "[SC] OpenService FAILED 5:\r\n\r\nAccess is denied.\r\n", "5",
       "Status: error \u2014 sc query: exit status 5 \u2014 [SC] OpenService FAILED "
       "5:\r\n\r\nAccess is denied.\r\n",
       "start uninstall"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    tools.forget();
    tools.tell("sc.out", r.out);
    tools.tell("sc.exit", r.exit);
    ProductFolder folder(kProductExe, configJson("k", {}));
    Panel panel(folder);
    EXPECT_TRUE(shows(panel, r.label, r.buttons));
    EXPECT_EQ(panel.close(), 0u);
  }
}

TEST_F(PanelService, ScMissingFromPathIsAnErrorWithStartAndUninstall) {
  testutil::TempDir empty;
  tools.pathOnly(empty.fsPath());
  ProductFolder folder(kProductExe, configJson("k", {}));
  Panel panel(folder);
  ASSERT_TRUE(waitUntil([&] { return panel.text(kStatusLabel) != "Status: checking\u2026"; }, 20s));
  const std::string label = panel.text(kStatusLabel);
  EXPECT_THAT(label, StartsWith("Status: error \u2014 sc query: "));
  EXPECT_THAT(label, EndsWith(" \u2014 ")) << "no output to quote";
  EXPECT_TRUE(shows(panel, label, "start uninstall"));
  EXPECT_THAT(tools.record("sc"), IsEmpty());
  EXPECT_EQ(panel.close(), 0u);
}

TEST_F(PanelService, ScInTheCurrentDirectoryIsNeverRun) {
  tools.tell("sc.out", scState("4  RUNNING"));
  ProductFolder folder(kProductExe, configJson("k", {}));
  // The panel runs in its own folder: a copy of sc there is not the one on PATH.
  fs::copy_file(kFakeToolsBin / "sc.exe", folder.dir() / "sc.exe");
  Panel panel(folder);
  ASSERT_TRUE(waitUntil([&] { return panel.text(kStatusLabel) != "Status: checking\u2026"; }, 20s));
  EXPECT_THAT(panel.text(kStatusLabel), StartsWith("Status: error \u2014 sc query: "));
  EXPECT_THAT(tools.record("sc"), IsEmpty()) << "neither copy ran";
  EXPECT_EQ(panel.close(), 0u);
}

TEST_F(PanelService, OfTwoRefreshesTheLastToFinishIsShown) {
  tools.tell("sc.out", scState("1  STOPPED"));
  tools.tell("sc.2.hold", "");
  tools.tell("sc.2.out", scState("4  RUNNING"));
  tools.tell("sc.3.hold", "");
  tools.tell("sc.3.out", scState("2  START_PENDING"));
  ProductFolder folder(kProductExe, configJson("k", {}));
  Panel panel(folder);
  ASSERT_TRUE(shows(panel, "Status: Stopped \u23f9", "start uninstall"));

  // One click after the other, each query under way before the next click.
  panel.click(kRefresh);
  ASSERT_TRUE(tools.waitCalls("sc", 2));
  panel.click(kRefresh);
  ASSERT_TRUE(tools.waitCalls("sc", 3));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(shows(panel, "Status: Stopped \u23f9", "start uninstall", 0ms))
      << "nothing changes while both queries run";

  // The second click's query ends first, the first click's last.
  tools.tell("sc.3.release", "");
  EXPECT_TRUE(shows(panel, "Status: Starting\u2026 \u23f3", "start uninstall"));
  tools.tell("sc.2.release", "");
  EXPECT_TRUE(shows(panel, "Status: Running \u2705", "stop"));
  EXPECT_EQ(panel.close(), 0u);
}

// ---------------------------------------------------------------------------------
// The service actions

TEST_F(PanelService, InstallDeclinedShowsTheErrorAsksNoMoreAndRefreshes) {
  tools.tell("sc.out", kMissingOutput);
  tools.tell("sc.exit", "1060");
  tools.tell("powershell.out", kDeclined);
  tools.tell("powershell.exit", "1");
  ProductFolder folder(kProductExe, configJson("k", {}));
  Panel panel(folder);
  ASSERT_TRUE(shows(panel, "Status: Not installed", "install"));

  panel.postClick(kInstall);
  const Box box = takeBox(panel, IDOK);
  EXPECT_EQ(box.title, "Error");
  EXPECT_EQ(box.text, "Service action 'install' failed\n\nexit status 1 \u2014 " + kDeclined);
  EXPECT_THAT(tools.record("powershell"), ::testing::SizeIs(1));
  EXPECT_EQ(tools.args("powershell", 1), elevatedCommand(testutil::utf8(folder.exe()), "install"));
  EXPECT_TRUE(tools.waitCalls("sc", 2)) << "the status is asked again";
  EXPECT_TRUE(shows(panel, "Status: Not installed", "install"));
  expectNoMoreCalls(tools, 2, 1);
  EXPECT_THAT(folder.logText(), HasSubstr(": gui error \u2014 Service action 'install' failed: "
                                          "exit status 1 \u2014 Start-Process : "));
  EXPECT_EQ(panel.close(), 0u);
}

TEST_F(PanelService, InstallWhoseStartIsDeclinedNamesInstallAndShowsTheServiceStopped) {
  tools.tell("sc.out", kMissingOutput);
  tools.tell("sc.exit", "1060");
  tools.tell("sc.2.out", scState("1  STOPPED"));
  tools.tell("sc.2.exit", "0");
  tools.tell("powershell.2.out", kDeclined);
  tools.tell("powershell.2.exit", "1");
  ProductFolder folder(kProductExe, configJson("k", {}));
  Panel panel(folder);
  ASSERT_TRUE(shows(panel, "Status: Not installed", "install"));

  panel.postClick(kInstall);
  const Box box = takeBox(panel, IDOK);
  EXPECT_EQ(box.title, "Error");
  EXPECT_EQ(box.text, "Service action 'install' failed\n\nexit status 1 \u2014 " + kDeclined);
  const std::string exe = testutil::utf8(folder.exe());
  EXPECT_EQ(tools.args("powershell", 1), elevatedCommand(exe, "install"));
  EXPECT_EQ(tools.args("powershell", 2), elevatedCommand(exe, "start"));
  EXPECT_TRUE(shows(panel, "Status: Stopped \u23f9", "start uninstall"));
  expectNoMoreCalls(tools, 2, 2);
  EXPECT_EQ(panel.close(), 0u);
}

TEST_F(PanelService, ConfigThatCannotBeWrittenStopsInstallAndStartButNotStop) {
  struct Row {
    const char* action;
    int button;
    std::string state;
    const char* exit;
    std::string label;
    const char* buttons;
    bool saves;
  };
  const Row rows[] = {
      {"install", kInstall, kMissingOutput, "1060", "Status: Not installed", "install", true},
      {"start", kStart, scState("1  STOPPED"), "0", "Status: Stopped \u23f9", "start uninstall",
       true},
      {"stop", kStop, scState("4  RUNNING"), "0", "Status: Running \u2705", "stop", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.action);
    tools.forget();
    tools.tell("sc.out", r.state);
    tools.tell("sc.exit", r.exit);
    ProductFolder folder(kProductExe, configJson("k", {}));
    Panel panel(folder);
    ASSERT_TRUE(shows(panel, r.label, r.buttons));
    // A holder that shares the file for reading only keeps the panel from writing it.
    common::win::UniqueHandle holder(CreateFileW(folder.config().c_str(), GENERIC_READ,
                                                 FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                                 nullptr));
    ASSERT_TRUE(holder.valid());

    panel.postClick(r.button);
    if (r.saves) {
      const Box box = takeBox(panel, IDOK);
      EXPECT_EQ(box.title, "Error");
      EXPECT_THAT(box.text,
                  StartsWith("Cannot save config before service action\n\nconfig: write " +
                             testutil::utf8(folder.config()) + ": "));
      expectNoMoreCalls(tools, 1, 0);
    } else {
      // Stop saves nothing, so the file does not matter.
      EXPECT_TRUE(tools.waitCalls("powershell", 1));
      EXPECT_EQ(tools.args("powershell", 1), elevatedCommand(testutil::utf8(folder.exe()), "stop"));
      EXPECT_TRUE(tools.waitCalls("sc", 2));
      EXPECT_THAT(ownedBoxes(panel.window()), IsEmpty());
    }
    holder.reset();
    EXPECT_EQ(panel.close(), 0u);
  }
}

TEST_F(PanelService, UninstallAnsweredNoDoesNothingAtAll) {
  tools.tell("sc.out", scState("1  STOPPED"));
  ProductFolder folder(kProductExe, configJson("k", {}));
  Panel panel(folder);
  ASSERT_TRUE(shows(panel, "Status: Stopped \u23f9", "start uninstall"));
  const std::string config = folder.configText();
  const std::string log = folder.logText();

  panel.postClick(kUninstall);
  HWND box = waitForBox(panel.window());
  EXPECT_EQ(windowText(box), "Uninstall service");
  EXPECT_EQ(boxText(box), "Are you sure you want to uninstall the Windows Service?");
  EXPECT_FALSE(IsWindowEnabled(panel.window())) << "the question is modal to the window";
  pressButton(box, IDNO);
  ASSERT_TRUE(waitGone(box));

  expectNoMoreCalls(tools, 1, 0);
  EXPECT_FALSE(fs::exists(tools.control() / "powershell.record"));
  EXPECT_EQ(folder.configText(), config);
  EXPECT_EQ(folder.logText(), log);
  EXPECT_EQ(panel.close(), 0u);
}

TEST_F(PanelService, PathWithSingleQuotesReachesPowerShellIntact) {
  struct Row {
    const wchar_t* folder;
    const char* literal;  // how the folder's name stands in PowerShell's literal
  };
  // PowerShell takes U+2019 (as in "Jan’s") for a single quote as well.
  for (const Row& row : {Row{L"O'Brien's panel", "O''Brien''s panel"},
                         Row{L"Jan\u2019s panel", "Jan\u2019\u2019s panel"}}) {
    SCOPED_TRACE(row.literal);
    tools.forget();
    tools.tell("sc.out", scState("1  STOPPED"));
    ProductFolder folder(kProductExe, configJson("k", {}), row.folder);
    Panel panel(folder);
    ASSERT_TRUE(shows(panel, "Status: Stopped \u23f9", "start uninstall"));

    panel.click(kStart);
    ASSERT_TRUE(tools.waitCalls("powershell", 1));
    const auto args = tools.args("powershell", 1);
    const std::string exe = testutil::utf8(folder.exe());
    ASSERT_THAT(exe, HasSubstr(fromWide(row.folder)));
    EXPECT_EQ(args, elevatedCommand(exe, "start"));
    EXPECT_THAT(args.back(), HasSubstr(row.literal));
    EXPECT_TRUE(tools.waitCalls("sc", 2));
    EXPECT_EQ(panel.close(), 0u);
  }
}

// Windows PowerShell 5.1's Start-Process fails in a current directory whose name holds
// a "[" (it reads the name as a wildcard pattern); the panel, double-clicked, has its
// own folder as current directory. The tools start in the system directory instead.
TEST_F(PanelService, ToolsStartInTheSystemDirectory) {
  tools.tell("sc.out", scState("1  STOPPED"));
  ProductFolder folder(kProductExe, configJson("k", {}), L"panel [1]");
  Panel panel(folder);
  ASSERT_TRUE(shows(panel, "Status: Stopped \u23f9", "start uninstall"));
  panel.click(kStart);
  ASSERT_TRUE(tools.waitCalls("powershell", 1));
  EXPECT_TRUE(tools.waitCalls("sc", 2));

  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, static_cast<UINT>(MAX_PATH));
  // The directory as the tool saw it; the same folder whatever its letter case.
  auto sameFolder = [&](const std::string& tool) {
    const fs::path recorded = tools.control() / (tool + ".1.cwd");
    if (!fs::exists(recorded)) return ::testing::AssertionFailure() << tool << " recorded none";
    const std::string dir = testutil::readAll(recorded);
    if (CompareStringOrdinal(toWide(dir).c_str(), -1, system, static_cast<int>(n), TRUE) ==
        CSTR_EQUAL) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << tool << " started in " << dir;
  };
  EXPECT_TRUE(sameFolder("powershell"));
  EXPECT_TRUE(sameFolder("sc"));
  EXPECT_EQ(panel.close(), 0u);
}

#ifdef KFW_UPLOAD_PEER_DIR

// ---------------------------------------------------------------------------------
// The real service control manager, the real sc, the service uploading to the local
// upload peer; only the elevation prompt is a stand-in (accepted at once).

constexpr wchar_t kServiceName[] = L"KorrindaleFileWatcher";

bool serviceState(SC_HANDLE svc, DWORD state, std::chrono::milliseconds limit) {
  return waitUntil(
      [&] {
        SERVICE_STATUS st{};
        return QueryServiceStatus(svc, &st) && st.dwCurrentState == state;
      },
      limit);
}

// Stops the service if it runs and deletes it: before the test (a killed run may
// have left one) and after it, whatever its outcome (an automatic-start service
// would come up again whenever the prefix boots).
void removeService() {
  common::win::ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return;
  common::win::ScHandle svc(OpenServiceW(scm.get(), kServiceName, SERVICE_ALL_ACCESS));
  if (!svc) return;
  SERVICE_STATUS st{};
  if (ControlService(svc.get(), SERVICE_CONTROL_STOP, &st)) {
    (void)serviceState(svc.get(), SERVICE_STOPPED, 20s);
  }
  DeleteService(svc.get());
}

struct ServiceRemoval {
  ServiceRemoval() { removeService(); }
  ~ServiceRemoval() { removeService(); }
  ServiceRemoval(const ServiceRemoval&) = delete;
  ServiceRemoval& operator=(const ServiceRemoval&) = delete;
};

bool serviceInstalled() {
  common::win::ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  common::win::ScHandle svc(OpenServiceW(scm.get(), kServiceName, SERVICE_QUERY_STATUS));
  return svc.valid();
}

TEST(PanelServiceEndToEnd, InstallUploadStopAndUninstallFromThePanel) {
  ServiceRemoval removal;
  const std::string key = "panel-e2e-" + std::to_string(GetCurrentProcessId());
  fs::remove_all(peer::peerDir() / "records" / peer::tagOf(key));

  // Only powershell is a stand-in; sc is Wine's own.
  ToolEnvironment tools;
  testutil::TempDir bin;
  fs::copy_file(kFakeToolsBin / "powershell.exe", bin.fsPath() / "powershell.exe");
  tools.pathFirst(bin.fsPath());
  tools.tell("powershell.launch", "");

  ProductFolder folder(testutil::winBuildPath(KFW_LOCALPEER_EXE), configJson(key, {}));
  const fs::path watched = folder.dir() / "in";
  const fs::path staging = folder.dir() / "staging";
  fs::create_directory(watched);
  fs::create_directory(staging);
  auto logSince = [&](size_t from) {
    const std::string all = folder.logText();
    return all.size() > from ? all.substr(from) : std::string();
  };

  Panel panel(folder);
  // Wine's sc prints nothing for the missing service; the panel asks the SCM.
  ASSERT_TRUE(shows(panel, "Status: Not installed", "install"));

  // Install: two elevated starts of the executable, install then start.
  panel.click(kInstall);
  ASSERT_TRUE(shows(panel, "Status: Running \u2705", "stop", 60s)) << folder.logText();
  const std::string exe = testutil::utf8(folder.exe());
  EXPECT_EQ(tools.args("powershell", 1), elevatedCommand(exe, "install"));
  EXPECT_EQ(tools.args("powershell", 2), elevatedCommand(exe, "start"));
  EXPECT_THAT(tools.record("powershell"), ::testing::SizeIs(2));
  EXPECT_TRUE(serviceInstalled());

  // A folder through the folder browser, saved; the running service takes it up.
  const size_t beforeSave = folder.logText().size();
  panel.postClick(kAddFolder);
  HWND browser = waitForFolderBrowser(panel.pid());
  chooseFolder(browser, watched.wstring());
  ASSERT_TRUE(waitGone(browser));
  ASSERT_TRUE(waitUntil([&] { return panel.folderRows().size() == 1; }, 5s));
  EXPECT_THAT(panel.folderRows(), ElementsAre(testutil::utf8(watched)));
  panel.postClick(kSave);
  EXPECT_EQ(takeBox(panel, IDOK).title, "Saved");
  ASSERT_TRUE(waitUntil(
      [&] { return logSince(beforeSave).find(": watcher: watching ") != std::string::npos; }, 20s))
      << logSince(beforeSave);

  // A file dropped there (complete when it appears) reaches the upload peer.
  testutil::writeAll(staging / "x.air", "measurement from the panel's service");
  fs::rename(staging / "x.air", watched / "x.air");
  ASSERT_TRUE(waitUntil([&] { return peer::records(key).size() == 1; }, 20s)) << folder.logText();
  const auto rec = peer::records(key)[0];
  EXPECT_EQ(rec["query"], "id=" + key);
  EXPECT_EQ(rec["answer"], 200);
  EXPECT_TRUE(waitUntil(
      [&] {
        return folder.logText().find(": watcher: upload successful: x.air") != std::string::npos;
      },
      5s));

  // Stop: one elevated start of the executable.
  panel.click(kStop);
  ASSERT_TRUE(shows(panel, "Status: Stopped \u23f9", "start uninstall", 60s)) << folder.logText();
  EXPECT_EQ(tools.args("powershell", 3), elevatedCommand(exe, "stop"));

  // Uninstall, once the question is answered Yes.
  panel.postClick(kUninstall);
  EXPECT_EQ(takeBox(panel, IDYES).title, "Uninstall service");
  ASSERT_TRUE(shows(panel, "Status: Not installed", "install", 60s)) << folder.logText();
  EXPECT_EQ(tools.args("powershell", 4), elevatedCommand(exe, "uninstall"));
  EXPECT_FALSE(serviceInstalled());

  // The key reached the peer but never the log, of the panel or of the service.
  EXPECT_THAT(folder.logText(), Not(HasSubstr(key)));
  EXPECT_EQ(panel.close(), 0u);
}

#endif

}  // namespace
