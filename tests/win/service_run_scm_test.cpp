// The executable run as a service by the prefix's own service control manager:
// installed for the test with CreateServiceW, started and stopped through the SCM,
// and removed again when the test ends, whatever its outcome.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/handles_win.h"
#include "config/config.h"
#include "tests/support/log_lines.h"
#include "tests/support/process.h"
#include "tests/support/test_util.h"
#ifdef KFW_UPLOAD_PEER_DIR
#include "tests/win/peer_util.h"
#endif

namespace {

using namespace std::chrono_literals;
using fakes::eventually;
namespace fs = std::filesystem;

constexpr wchar_t kName[] = L"KorrindaleFileWatcher";

using common::win::ScHandle;

std::optional<SERVICE_STATUS_PROCESS> query(SC_HANDLE svc) {
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st,
                            &needed)) {
    return std::nullopt;
  }
  return st;
}

bool reaches(SC_HANDLE svc, DWORD state, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        auto st = query(svc);
        return st && st->dwCurrentState == state;
      },
      limit);
}

// Stops the service if it runs and deletes it: at the start of a test (a run that
// was killed may have left one) and when the guard goes.
void removeService(SC_HANDLE scm) {
  ScHandle svc(OpenServiceW(scm, kName, SERVICE_ALL_ACCESS));
  if (!svc.valid()) return;
  SERVICE_STATUS st{};
  if (ControlService(svc.get(), SERVICE_CONTROL_STOP, &st)) {
    (void)reaches(svc.get(), SERVICE_STOPPED, 20s);
  }
  DeleteService(svc.get());
}

// The service installed for one test, pointing at `exe`; removed with the guard.
class InstalledService {
 public:
  explicit InstalledService(const fs::path& exe)
      : scm_(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
    if (!scm_.valid()) return;
    removeService(scm_.get());
    std::wstring path = exe.wstring();
    if (path.find_first_of(L" \t") != std::wstring::npos) path = L"\"" + path + L"\"";
    // Started on demand: an automatic service would also start whenever the prefix boots.
    svc_.reset(CreateServiceW(scm_.get(), kName, L"Korrindale File Watcher", SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                              path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  }
  ~InstalledService() {
    svc_.reset();
    if (scm_.valid()) removeService(scm_.get());
  }
  InstalledService(const InstalledService&) = delete;
  InstalledService& operator=(const InstalledService&) = delete;

  bool valid() const { return svc_.valid(); }
  SC_HANDLE get() const { return svc_.get(); }

 private:
  ScHandle scm_;
  ScHandle svc_;
};

struct ScmRun : ::testing::Test {
  testutil::TempDir dir;
  fs::path exe = dir.fsPath() / "KorrindaleFileWatcher.exe";
  fs::path a = dir.fsPath() / "a";
  fs::path b = dir.fsPath() / "b";
  std::string cfgPath = testutil::utf8(dir.fsPath() / "config.json");

  void prepare(const char* builtExe, const config::Config& cfg) {
    fs::copy_file(testutil::fromUtf8(testutil::winBuildPath(builtExe)), exe);
    fs::create_directory(a);
    fs::create_directory(b);
    save(cfg);
  }
  void save(const config::Config& c) {
    auto m = config::Manager::newManagerAt(cfgPath);
    ASSERT_TRUE(m->Save(std::make_shared<config::Config>(c)).has_value());
  }
  std::string logText() { return testutil::readAll(dir.fsPath() / "kdwatcher.log"); }
  bool logHas(const std::string& text) { return logText().find(text) != std::string::npos; }
};

#ifndef KFW_UPLOAD_PEER_DIR

TEST_F(ScmRun, StartsRunsAppliesASavedConfigurationAndStopsWithZeroExitCodes) {
  prepare(KFW_PRODUCT_EXE, {"k1", std::vector<std::string>{testutil::utf8(a)}});
  InstalledService svc(exe);
  ASSERT_TRUE(svc.valid()) << GetLastError();

  ASSERT_TRUE(StartServiceW(svc.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(reaches(svc.get(), SERVICE_RUNNING, 20s)) << logText();
  auto st = query(svc.get());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->dwControlsAccepted, DWORD(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  EXPECT_EQ(st->dwCheckPoint, 0u);
  EXPECT_EQ(st->dwWaitHint, 0u);
  // The service's process, to see it end once the SCM has been told it stopped.
  common::win::UniqueHandle process(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, st->dwProcessId));
  ASSERT_TRUE(process.valid()) << GetLastError();
  // Started by the SCM without arguments: the interactive test says "not
  // interactive" (under Wine through its accommodation) and the service runs.
  ASSERT_TRUE(eventually([&] { return logHas(": service: running"); }, 10s)) << logText();
  EXPECT_TRUE(logHas(": main: non-interactive launch, starting service mode"));
  EXPECT_FALSE(logHas("GUI mode"));
  EXPECT_TRUE(logHas(": watcher: watching " + testutil::utf8(a)));

  // A requested status is the last one reported.
  SERVICE_STATUS asked{};
  ASSERT_TRUE(ControlService(svc.get(), SERVICE_CONTROL_INTERROGATE, &asked)) << GetLastError();
  EXPECT_EQ(asked.dwCurrentState, DWORD(SERVICE_RUNNING));

  // A save before the configuration's folder is watched would go unnoticed.
  ASSERT_TRUE(eventually([&] { return logHas(": config: watching "); }, 10s)) << logText();
  save({"k2", std::vector<std::string>{testutil::utf8(a), testutil::utf8(b)}});
  ASSERT_TRUE(eventually([&] { return logHas(": watcher: watching " + testutil::utf8(b)); }, 10s))
      << logText();
  EXPECT_TRUE(logHas("service: hot-reload config"));

  SERVICE_STATUS stopping{};
  ASSERT_TRUE(ControlService(svc.get(), SERVICE_CONTROL_STOP, &stopping)) << GetLastError();
  ASSERT_TRUE(reaches(svc.get(), SERVICE_STOPPED, 20s)) << logText();
  st = query(svc.get());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->dwWin32ExitCode, 0u);
  EXPECT_EQ(st->dwServiceSpecificExitCode, 0u);
  ASSERT_TRUE(eventually([&] { return logHas(": service: stopped"); }, 10s)) << logText();
  EXPECT_FALSE(logHas("main: service run: "));
  ASSERT_EQ(WaitForSingleObject(process.get(), 10000), WAIT_OBJECT_0);
  DWORD exitCode = 99;
  ASSERT_TRUE(GetExitCodeProcess(process.get(), &exitCode));
  EXPECT_EQ(exitCode, 0u);
}

TEST_F(ScmRun, FailedStartStopsWithServiceSpecificCodeOneAndLogsTheRunError) {
  prepare(KFW_STARTFAILS_EXE, {"k1", std::vector<std::string>{testutil::utf8(a)}});
  InstalledService svc(exe);
  ASSERT_TRUE(svc.valid()) << GetLastError();

  ASSERT_TRUE(StartServiceW(svc.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(eventually([&] { return logHas(": main: service run: "); }, 20s)) << logText();
  ASSERT_TRUE(reaches(svc.get(), SERVICE_STOPPED, 20s)) << logText();
  auto st = query(svc.get());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->dwWin32ExitCode, DWORD(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(st->dwServiceSpecificExitCode, 1u);
  // The run's error is Start's, not the dispatcher's.
  EXPECT_TRUE(logHas(": main: service run: test build: the service body does not start\n"))
      << logText();
  EXPECT_FALSE(logHas(": service: running"));
}

#else  // the tests against the local upload peer

TEST_F(ScmRun, DroppedFileReachesTheUploadPeer) {
  const std::string key = "scm-" + std::to_string(GetCurrentProcessId());
  fs::remove_all(peer::peerDir() / "records" / peer::tagOf(key));
  prepare(KFW_LOCALPEER_EXE, {key, std::vector<std::string>{testutil::utf8(a)}});
  InstalledService svc(exe);
  ASSERT_TRUE(svc.valid()) << GetLastError();

  ASSERT_TRUE(StartServiceW(svc.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(reaches(svc.get(), SERVICE_RUNNING, 20s)) << logText();
  ASSERT_TRUE(eventually([&] { return logHas(": watcher: watching "); }, 10s)) << logText();

  const fs::path staging = dir.fsPath() / "staging";
  fs::create_directory(staging);
  testutil::writeAll(staging / "dropped.air", "measurement dropped");
  fs::rename(staging / "dropped.air", a / "dropped.air");
  ASSERT_TRUE(eventually([&] { return peer::records(key).size() == 1; }, 15s)) << logText();
  EXPECT_EQ(peer::records(key)[0]["query"], "id=" + key);
  EXPECT_TRUE(eventually([&] { return logHas(": watcher: upload successful: dropped.air"); }, 5s));

  SERVICE_STATUS stopping{};
  ASSERT_TRUE(ControlService(svc.get(), SERVICE_CONTROL_STOP, &stopping)) << GetLastError();
  ASSERT_TRUE(reaches(svc.get(), SERVICE_STOPPED, 20s)) << logText();
  EXPECT_EQ(query(svc.get())->dwWin32ExitCode, 0u);
}

#endif

}  // namespace
