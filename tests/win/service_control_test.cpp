// The control actions of the product executable against Wine's service control
// manager: each test runs a copy of the executable from a fresh folder with
// --service=<action> and reads back what the SCM and the registry hold. Every test
// removes the service and its event-log source again, also when it fails.
#include <windows.h>

#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/fs.h"
#include "common/handles_win.h"
#include "common/path.h"
#include "common/win.h"
#include "service/control_win.h"
#include "service/svcconfig.h"
#include "tests/support/log_lines.h"
#include "tests/support/process.h"
#include "tests/support/test_util.h"
#include "tests/win/scm_inspect.h"

namespace {

using namespace std::chrono_literals;
using common::win::RegKey;
using common::win::ScHandle;
using common::win::toWide;
using service::kSvcConfig;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

using inspect::dword;
using inspect::eventLogKeyExists;
using inspect::kEventLogKey;
using inspect::kName;
using inspect::openScm;
using inspect::openService;
using inspect::queryConfig;
using inspect::queryDescription;
using inspect::readValue;
using inspect::RegValue;
using inspect::removeEverything;
using inspect::ServiceConfig;
using inspect::serviceState;
using inspect::text;

// Removes what a test installed when it ends, however it ends.
struct Cleanup {
  Cleanup() { removeEverything(); }
  ~Cleanup() { removeEverything(); }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
};

struct ServiceControl : ::testing::Test {
  testutil::TempDir dir;
  fs::path exeDir = dir.fsPath();
  fs::path exe;
  // Declared after the folder, so that the service is gone before its executable.
  Cleanup cleanup;

  void SetUp() override { placeExe(exeDir); }
  void placeExe(const fs::path& folder) {
    exeDir = folder;
    fs::create_directories(folder);
    exe = folder / "KorrindaleFileWatcher.exe";
    fs::copy_file(testutil::fromUtf8(testutil::winBuildPath(KFW_PRODUCT_EXE)), exe);
  }

  testutil::ProcessResult action(std::string_view name) {
    auto r = testutil::runProcess(testutil::utf8(exe), {common::cat("--service=", name)});
    EXPECT_FALSE(r.timedOut) << name;
    return r;
  }
  // The entry point's messages in the log, without date, time and source position
  // (the configuration manager's lines about a missing config.json are left out).
  std::vector<std::string> log() {
    std::vector<std::string> out;
    for (const auto& l : testutil::lines(testutil::readAll(exeDir / "kdwatcher.log"))) {
      size_t pos = l.find(": ", 20);
      std::string msg = pos == std::string::npos ? l : l.substr(pos + 2);
      if (msg.starts_with("main: ")) out.push_back(std::move(msg));
    }
    return out;
  }
  std::string lastLine() {
    auto all = log();
    return all.empty() ? std::string() : all.back();
  }
};

TEST_F(ServiceControl, InstallRegistersTheFixedDefinition) {
  // The install reads who may change the executable, config.json and their folder:
  // Wine's files allow only SYSTEM and the installing user, so no warning comes.
  testutil::writeAll(exeDir / "config.json", R"({"api_key":"k"})");
  auto r = action("install");
  ASSERT_EQ(r.exitCode, 0u) << lastLine();
  EXPECT_EQ(log(), std::vector<std::string>{"main: service action 'install' succeeded"});

  ScHandle scm = openScm();
  ASSERT_TRUE(scm) << GetLastError();
  ScHandle svc = openService(scm);
  ASSERT_TRUE(svc) << GetLastError();
  ServiceConfig want{.type = SERVICE_WIN32_OWN_PROCESS,
                     .startType = SERVICE_AUTO_START,
                     .errorControl = SERVICE_ERROR_IGNORE,
                     .tag = 0,
                     .path = testutil::utf8(exe),
                     .group = "",
                     .dependencies = "",
                     .account = "LocalSystem",
                     .displayName = std::string(kSvcConfig.displayName)};
  ServiceConfig got = queryConfig(svc);
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.startType, want.startType);
  EXPECT_EQ(got.errorControl, want.errorControl);
  EXPECT_EQ(got.tag, want.tag);
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(got.group, want.group);
  EXPECT_EQ(got.dependencies, want.dependencies);
  EXPECT_EQ(got.account, want.account);
  EXPECT_EQ(got.displayName, want.displayName);
  EXPECT_EQ(queryDescription(svc), kSvcConfig.description);
  EXPECT_EQ(serviceState(svc), static_cast<DWORD>(SERVICE_STOPPED)) << "install does not start it";

  auto custom = readValue(kEventLogKey, L"CustomSource");
  auto file = readValue(kEventLogKey, L"EventMessageFile");
  auto types = readValue(kEventLogKey, L"TypesSupported");
  ASSERT_TRUE(custom && file && types);
  EXPECT_EQ(custom->type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(dword(*custom), 1u);
  EXPECT_EQ(file->type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(text(*file), R"(%SystemRoot%\System32\EventCreate.exe)");
  EXPECT_EQ(types->type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(dword(*types), 7u);
}

// Wine keeps no descriptor on a file, so its files never warn: here the install is
// handed the descriptors it reads. It asks about exactly the executable, config.json
// beside it when that is there, and their folder, in that order, before the service
// exists, and warns about each of them; the install goes on. (In this process the
// executable is the test's own.)
TEST_F(ServiceControl, InstallAsksWhoCanChangeTheExecutableConfigAndTheirFolder) {
  auto self = common::fs::executablePath();
  ASSERT_TRUE(self) << self.error().text();
  const std::string folder = common::dirName(*self);
  const std::string config = common::joinPath(folder, "config.json");
  const std::string advice =
      "; the service runs as LocalSystem: keep its files in a folder that only administrators "
      "can change";
  const auto warning = [&](const std::string& path) {
    return "main: warning: " + path + " can be changed by BUILTIN\\Users" + advice;
  };
  struct Row {
    const char* what;
    bool configThere;
    std::vector<std::string> asked, warned;
  };
  const Row rows[] = {
      {"with config.json",
       true,
       {*self, config, folder},
       {warning(*self), warning(config), warning(folder)}},
      {"without config.json", false, {*self, config, folder}, {warning(*self), warning(folder)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    removeEverything();
    std::vector<std::string> asked;
    bool askedBeforeCreation = true;
    const service::DescriptorReader read =
        [&](const std::string& path) -> common::Result<std::vector<BYTE>> {
      asked.push_back(path);
      ScHandle scm = openScm();
      askedBeforeCreation = askedBeforeCreation && !openService(scm, SERVICE_QUERY_STATUS);
      if (path == config && !row.configThere) {
        return common::fail("File not found.", ERROR_FILE_NOT_FOUND);
      }
      // SYSTEM may do anything, Users may modify.
      common::win::LocalMemory<void> sd;
      EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:(A;;FA;;;SY)(A;;0x1301bf;;;BU)", SDDL_REVISION_1, sd.put(), nullptr));
      const auto* p = static_cast<const BYTE*>(sd.get());
      return std::vector<BYTE>(p, p + GetSecurityDescriptorLength(sd.get()));
    };
    fakes::LogLines lines;
    auto st = service::controlAction(kSvcConfig, "install", read);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(asked, row.asked);
    EXPECT_TRUE(askedBeforeCreation) << "the files are judged before the service is created";
    EXPECT_EQ(lines.all(), row.warned);
    ScHandle scm = openScm();
    EXPECT_TRUE(openService(scm)) << "the install goes on after its warnings";
  }
}

TEST_F(ServiceControl, TheStoredPathIsQuotedOnlyWithASpace) {
  struct Row {
    std::string folder;
    bool quoted;
  };
  for (const Row& row : {Row{"plain", false}, Row{"with space", true}}) {
    removeEverything();
    placeExe(dir.fsPath() / row.folder);
    ASSERT_EQ(action("install").exitCode, 0u) << lastLine();
    ScHandle scm = openScm();
    ScHandle svc = openService(scm);
    ASSERT_TRUE(svc) << GetLastError();
    const std::string path = testutil::utf8(exe);
    EXPECT_EQ(queryConfig(svc).path, row.quoted ? "\"" + path + "\"" : path);
  }
}

TEST_F(ServiceControl, InstallTwiceFailsAndLeavesTheEntryAsItWas) {
  ASSERT_EQ(action("install").exitCode, 0u) << lastLine();
  ScHandle scm = openScm();
  ServiceConfig before = queryConfig(openService(scm));

  // The second install comes from another folder: it would register another path.
  fs::path first = exeDir;
  placeExe(dir.fsPath() / "other");
  auto r = action("install");
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(log(), std::vector<std::string>{
                       "main: service install: Failed to install Korrindale File Watcher: "
                       "service KorrindaleFileWatcher already exists"});
  EXPECT_EQ(queryConfig(openService(scm)), before);
  EXPECT_THAT(before.path, HasSubstr(testutil::utf8(first)));
}

TEST_F(ServiceControl, InstallWithALeftOverEventLogSourceSucceedsAndKeepsIt) {
  {
    RegKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventLogKey.c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    const DWORD two = 2;
    ASSERT_EQ(RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&two), sizeof two),
              ERROR_SUCCESS);
  }
  EXPECT_EQ(action("install").exitCode, 0u) << lastLine();
  ScHandle scm = openScm();
  EXPECT_TRUE(openService(scm)) << "the service stays installed";
  // Nothing is written into a key that is there already.
  auto types = readValue(kEventLogKey, L"TypesSupported");
  ASSERT_TRUE(types);
  EXPECT_EQ(dword(*types), 2u);
  EXPECT_FALSE(readValue(kEventLogKey, L"CustomSource"));
}

TEST_F(ServiceControl, UninstallRemovesTheServiceAndItsEventLogSource) {
  ASSERT_EQ(action("install").exitCode, 0u) << lastLine();
  auto r = action("uninstall");
  EXPECT_EQ(r.exitCode, 0u) << lastLine();
  EXPECT_EQ(lastLine(), "main: service action 'uninstall' succeeded");
  ScHandle scm = openScm();
  EXPECT_TRUE(fakes::eventually([&] { return !openService(scm, SERVICE_QUERY_STATUS); }, 5s));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_FALSE(eventLogKeyExists());
}

TEST_F(ServiceControl, UninstallWithoutTheEventLogSourceFailsButTheServiceIsGone) {
  ASSERT_EQ(action("install").exitCode, 0u) << lastLine();
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventLogKey.c_str()), ERROR_SUCCESS);
  auto r = action("uninstall");
  EXPECT_EQ(r.exitCode, 1u);
  // The system's text for the missing key follows.
  EXPECT_THAT(lastLine(), StartsWith("main: service uninstall: Failed to uninstall Korrindale "
                                     "File Watcher: RemoveEventLogSource() failed: "));
  ScHandle scm = openScm();
  EXPECT_TRUE(fakes::eventually([&] { return !openService(scm, SERVICE_QUERY_STATUS); }, 5s));
}

TEST_F(ServiceControl, ActionsOnAServiceThatIsNotInstalledFail) {
  struct Row {
    std::string action, prefix;
    bool exact;
  };
  const Row rows[] = {
      {"uninstall",
       "main: service uninstall: Failed to uninstall Korrindale File Watcher: service "
       "KorrindaleFileWatcher is not installed",
       true},
      // The system's text for a service that does not exist follows.
      {"start", "main: service start: Failed to start Korrindale File Watcher: ", false},
      {"stop", "main: service stop: Failed to stop Korrindale File Watcher: ", false},
  };
  for (const Row& row : rows) {
    fs::remove(exeDir / "kdwatcher.log");
    EXPECT_EQ(action(row.action).exitCode, 1u) << row.action;
    auto all = log();
    ASSERT_EQ(all.size(), 1u) << row.action;
    if (row.exact) {
      EXPECT_EQ(all[0], row.prefix);
    } else {
      EXPECT_THAT(all[0], StartsWith(row.prefix));
      EXPECT_GT(all[0].size(), row.prefix.size()) << "the system's text follows";
    }
  }
}

// The system's service kill time for one test (Wine has no such value), put back as
// it was afterwards.
class KillTimeSetting {
 public:
  explicit KillTimeSetting(const std::wstring& ms) {
    previous_ = readValue(kControlKey, kValue);
    set(ms);
  }
  ~KillTimeSetting() {
    if (previous_) {
      set(std::wstring(reinterpret_cast<const wchar_t*>(previous_->data.data()),
                       previous_->data.size() / sizeof(wchar_t)));
    } else {
      (void)RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kControlKey, kValue);  // ours to remove
    }
  }
  KillTimeSetting(const KillTimeSetting&) = delete;
  KillTimeSetting& operator=(const KillTimeSetting&) = delete;

 private:
  static constexpr wchar_t kControlKey[] = L"SYSTEM\\CurrentControlSet\\Control";
  static constexpr wchar_t kValue[] = L"WaitToKillServiceTimeout";
  static void set(const std::wstring& text) {
    std::wstring data = text;
    data.resize(wcsnlen(data.c_str(), data.size()));
    EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kControlKey, kValue, REG_SZ, data.c_str(),
                              static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  std::optional<RegValue> previous_;
};

TEST_F(ServiceControl, StopOfAServiceThatTakesLongWaitsTheKillTimeAndAHundredMilliseconds) {
  KillTimeSetting killTime(L"500");
  ASSERT_EQ(action("install").exitCode, 0u) << lastLine();
  // The installed entry runs a stand-in that stays stop-pending for 5 s.
  const fs::path slow = exeDir / "slow_stop_service.exe";
  fs::copy_file(testutil::fromUtf8(testutil::winBuildPath(KFW_SLOW_STOP_EXE)), slow);
  const std::wstring command = toWide(testutil::utf8(slow)) + L" 5000";
  ScHandle scm = openScm();
  ScHandle svc = openService(scm);
  ASSERT_TRUE(svc) << GetLastError();
  ASSERT_TRUE(ChangeServiceConfigW(svc.get(), SERVICE_NO_CHANGE, SERVICE_DEMAND_START,
                                   SERVICE_NO_CHANGE, command.c_str(), nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr))
      << GetLastError();
  ASSERT_TRUE(StartServiceW(svc.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(fakes::eventually([&] { return serviceState(svc) == SERVICE_RUNNING; }, 10s));

  const auto before = std::chrono::steady_clock::now();
  auto r = action("stop");
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(r.exitCode, 0u) << lastLine();
  EXPECT_EQ(lastLine(), "main: service action 'stop' succeeded");
  EXPECT_EQ(serviceState(svc), static_cast<DWORD>(SERVICE_STOP_PENDING));
  // The wait itself is 600 ms; the rest is starting the process. It ends long before
  // the stand-in stops.
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 2500ms);
}

// "start" and "stop" through the executable, with the service run by the SCM.
struct ServiceStartStop : ServiceControl {
  ScHandle scm = openScm();
  ScHandle svc;

  void SetUp() override {
    ServiceControl::SetUp();
    // A configuration of its own, so that the service has nothing to complain about.
    testutil::writeAll(exeDir / "config.json", R"({"api_key":"k","folders":[]})");
    ASSERT_EQ(action("install").exitCode, 0u) << lastLine();
    svc = openService(scm);
    ASSERT_TRUE(svc) << GetLastError();
  }
  SERVICE_STATUS_PROCESS status() {
    SERVICE_STATUS_PROCESS sp{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO,
                                     reinterpret_cast<BYTE*>(&sp), sizeof sp, &needed))
        << GetLastError();
    return sp;
  }
  bool reaches(DWORD state, std::chrono::milliseconds limit = 10s) {
    return fakes::eventually([&] { return status().dwCurrentState == state; }, limit);
  }
  size_t count(std::string_view msg) {
    size_t n = 0;
    for (const auto& l : testutil::lines(testutil::readAll(exeDir / "kdwatcher.log"))) {
      n += l.ends_with(common::cat(": ", msg));
    }
    return n;
  }
};

TEST_F(ServiceStartStop, StartRunsTheServiceAndStopEndsItCleanly) {
  auto r = action("start");
  ASSERT_EQ(r.exitCode, 0u) << lastLine();
  EXPECT_EQ(lastLine(), "main: service action 'start' succeeded");
  ASSERT_TRUE(reaches(SERVICE_RUNNING));
  // The service writes into the same log beside the executable.
  EXPECT_TRUE(fakes::eventually(
      [&] { return count("main: non-interactive launch, starting service mode") == 1; }, 5s));

  // A second start is refused by the SCM; the system's text follows the prefix.
  r = action("start");
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_THAT(lastLine(),
              StartsWith("main: service start: Failed to start Korrindale File Watcher: "));
  EXPECT_EQ(status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  const auto before = std::chrono::steady_clock::now();
  r = action("stop");
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(r.exitCode, 0u) << lastLine();
  EXPECT_EQ(lastLine(), "main: service action 'stop' succeeded");
  // The action returns once the service has stopped, well before the kill time.
  auto st = status();
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  EXPECT_EQ(st.dwServiceSpecificExitCode, 0u);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(count("service: stopped"), 1u);
}

TEST_F(ServiceStartStop, StopOfAStoppedServiceFailsAtOnce) {
  const auto before = std::chrono::steady_clock::now();
  auto r = action("stop");
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_THAT(lastLine(),
              StartsWith("main: service stop: Failed to stop Korrindale File Watcher: "));
  // Nothing is waited for: far less than one kill time (20 s here).
  EXPECT_LT(took, 5s);
  EXPECT_EQ(status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}

TEST_F(ServiceStartStop, UninstallOfARunningServiceRemovesItOnceStopped) {
  ASSERT_EQ(action("start").exitCode, 0u) << lastLine();
  ASSERT_TRUE(reaches(SERVICE_RUNNING));
  auto r = action("uninstall");
  EXPECT_EQ(r.exitCode, 0u) << lastLine();
  EXPECT_EQ(lastLine(), "main: service action 'uninstall' succeeded");
  // Not stopped by the uninstall: it runs on, marked for deletion.
  EXPECT_EQ(status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_FALSE(eventLogKeyExists());

  SERVICE_STATUS ss{};
  ASSERT_TRUE(ControlService(svc.get(), SERVICE_CONTROL_STOP, &ss)) << GetLastError();
  ASSERT_TRUE(reaches(SERVICE_STOPPED));
  svc.reset();
  EXPECT_TRUE(fakes::eventually([&] { return !openService(scm, SERVICE_QUERY_STATUS); }, 10s));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

}  // namespace
