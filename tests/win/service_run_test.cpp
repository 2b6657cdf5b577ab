// The product executable running the service in the foreground, from a copy in a
// fresh folder, while this test process edits its "config.json" as the panel would.
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <set>

#include "common/fs.h"
#include "common/win.h"
#include "config/config.h"
#include "config/json_codec.h"
#include "tests/support/process.h"
#include "tests/support/test_util.h"
#include "tests/support/watcher_fakes.h"

namespace {

using namespace std::chrono_literals;
using fakes::eventually;
using ::testing::Contains;
using ::testing::Not;
using testutil::lines;
using testutil::readAll;
namespace fs = std::filesystem;

// The file names of the modules loaded in process `pid`, in lower case, read from
// outside (a Toolhelp snapshot).
std::set<std::wstring> modulesOf(DWORD pid) {
  std::set<std::wstring> names;
  common::win::UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid));
  if (!snap.valid()) return names;
  MODULEENTRY32W me{};
  me.dwSize = sizeof me;
  for (BOOL ok = Module32FirstW(snap.get(), &me); ok; ok = Module32NextW(snap.get(), &me)) {
    std::wstring n = me.szModule;
    std::transform(n.begin(), n.end(), n.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    names.insert(n);
  }
  return names;
}

struct ServiceRun : ::testing::Test {
  testutil::TempDir dir;
  fs::path exe = dir.fsPath() / "KorrindaleFileWatcher.exe";
  fs::path a = dir.fsPath() / "a";
  fs::path b = dir.fsPath() / "b";
  std::string cfgPath = testutil::utf8(dir.fsPath() / "config.json");

  void SetUp() override {
    fs::copy_file(testutil::fromUtf8(testutil::winBuildPath(KFW_PRODUCT_EXE)), exe);
    fs::create_directory(a);
    fs::create_directory(b);
  }
  std::vector<std::string> log() {
    auto all = lines(readAll(dir.fsPath() / "kdwatcher.log"));
    for (auto& l : all) {
      // Keep the message only: "YYYY/MM/DD HH:MM:SS file.cpp:NN: message".
      size_t pos = l.find(": ", 20);
      if (pos != std::string::npos) l = l.substr(pos + 2);
    }
    return all;
  }
  size_t count(const std::string& msg) {
    auto all = log();
    return static_cast<size_t>(std::count(all.begin(), all.end(), msg));
  }
  size_t countPrefix(const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : log()) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  void save(const config::Config& c) {
    auto m = config::Manager::newManagerAt(cfgPath);
    ASSERT_TRUE(m->Save(std::make_shared<config::Config>(c)).has_value());
  }
};

TEST_F(ServiceRun, SavedConfigurationIsAppliedLive) {
  save({"k1", std::vector<std::string>{testutil::utf8(a)}});
  testutil::Background svc(testutil::utf8(exe), {"--service", "run"});
  ASSERT_TRUE(
      eventually([&] { return count("config: watching " + cfgPath + " for changes") == 1; }, 20s));
  ASSERT_EQ(count("watcher: watching " + testutil::utf8(a)), 1u);
  ASSERT_EQ(count("service: running"), 1u);
  // The log file beside "config.json" is written with every line: none of that is a
  // change of the configuration.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(countPrefix("config: change detected"), 0u);

  // A save from this process (as the panel does): a new folder, without a restart.
  save({"k2", std::vector<std::string>{testutil::utf8(a), testutil::utf8(b)}});
  ASSERT_TRUE(
      eventually([&] { return count("watcher: watching " + testutil::utf8(b)) == 1; }, 10s));
  EXPECT_GE(countPrefix("config: change detected (WRITE), reloading"), 1u);
  EXPECT_GE(count("service: hot-reload config \xE2\x80\x94 updating watched folders"), 1u);
  // The log file beside it is written all the time; none of that is a change.
  const size_t changes = countPrefix("config: change detected");

  // Invalid JSON: the reload error, and nothing changes.
  ASSERT_TRUE(common::fs::writeFileInPlace(cfgPath, "{\"api_key\":").has_value());
  ASSERT_TRUE(eventually([&] { return countPrefix("config: reload error: parse: ") >= 1; }, 10s));
  const size_t hotReloads =
      count("service: hot-reload config \xE2\x80\x94 updating watched folders");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("service: hot-reload config \xE2\x80\x94 updating watched folders"), hotReloads);
  EXPECT_GT(countPrefix("config: change detected"), changes);

  // An editor's save: a new file renamed onto the name arrives as a create.
  const fs::path tmp = dir.fsPath() / "config.json.new";
  testutil::writeAll(tmp,
                     config::encodeConfig({"k3", std::vector<std::string>{testutil::utf8(a)}}));
  ASSERT_TRUE(MoveFileExW(tmp.wstring().c_str(), (dir.fsPath() / "config.json").wstring().c_str(),
                          MOVEFILE_REPLACE_EXISTING));
  ASSERT_TRUE(
      eventually([&] { return count("config: change detected (CREATE), reloading") >= 1; }, 10s));
  ASSERT_TRUE(eventually(
      [&] { return count("watcher: stopped watching " + testutil::utf8(b)) == 1; }, 10s));
  EXPECT_EQ(svc.terminate(), 99u) << "the service ended on its own";
}

// The running service has loaded none of the panel's libraries. Under Wine winhttp
// itself brings user32, gdi32 and ole32 in before the program's first line, so only
// comctl32 and shell32 tell.
TEST_F(ServiceRun, LoadsNoPanelLibrary) {
  save({"k1", std::vector<std::string>{testutil::utf8(a)}});
  testutil::Background svc(testutil::utf8(exe), {"--service=run"});
  ASSERT_TRUE(eventually([&] { return count("service: running") == 1; }, 20s));
  const auto modules = modulesOf(svc.pid());
  // The snapshot sees the libraries the service uses.
  ASSERT_THAT(modules, Contains(L"winhttp.dll"));
  ASSERT_THAT(modules, Contains(L"bcrypt.dll"));
  EXPECT_THAT(modules, Not(Contains(L"comctl32.dll")));
  EXPECT_THAT(modules, Not(Contains(L"shell32.dll")));
  EXPECT_EQ(svc.terminate(), 99u) << "the service ended on its own";
}

// Under Wine a foreground run started without a console (as from a Linux shell) makes
// one of its own: SIGINT reaches a process as Ctrl+C only through a console, so
// without it the stop sequence could never run (tests/win/foreground_interrupt.sh
// sends the interrupt itself). This process has no console under the test runner, so
// the run finds none to attach to; whether it made one shows from outside, as a
// console that another process can attach to.
TEST_F(ServiceRun, AForegroundRunUnderWineMakesItsOwnConsole) {
  DWORD attachedIds[1];
  if (GetConsoleProcessList(attachedIds, 1) != 0) {
    GTEST_SKIP() << "this test process has a console, which the run would attach to";
  }
  // Started from a Linux shell, this process holds a console handle of Wine's that
  // leads nowhere: the run would take it for a console of its own (AttachConsole
  // refuses it with ERROR_ACCESS_DENIED), and so would this process's attach below.
  FreeConsole();
  save({"k1", std::vector<std::string>{}});
  testutil::Background svc(testutil::utf8(exe), {"--service=run"});
  ASSERT_TRUE(eventually([&] { return count("service: running") == 1; }, 20s))
      << "waited for \"service: running\"";
  const bool attached = AttachConsole(svc.pid());
  const DWORD error = GetLastError();
  if (attached) FreeConsole();
  EXPECT_TRUE(attached) << "the foreground run has no console (AttachConsole to it: "
                        << common::win::errorText(error)
                        << "): Ctrl+C cannot reach its stop sequence";
  EXPECT_EQ(svc.terminate(), 99u) << "the service ended on its own";
}

}  // namespace
