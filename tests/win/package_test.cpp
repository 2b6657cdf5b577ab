// The Windows Installer package under the prefix's own msiexec and service control
// manager: a silent install, an upgrade (also while uploads are in flight), a rebuild of
// the same version, a refused downgrade, a refusal over a service registered by hand,
// and a removal. The packages (of the local-peer build, never shipped) come from
// tests/package/packages.sh. Every test starts from, and leaves, a prefix without
// anything of the package: no product, no service, no folder.
#include <windows.h>

#include <msi.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "common/win.h"
#include "service/svcconfig.h"
#include "tests/support/log_lines.h"
#include "tests/support/process.h"
#include "tests/support/test_util.h"
#include "tests/win/peer_util.h"
#include "tests/win/scm_inspect.h"

namespace {

using namespace std::chrono_literals;
using common::win::fromWide;
using common::win::toWide;
using fakes::eventually;
using inspect::allValues;
using inspect::kEventLogKey;
using inspect::kServiceKey;
using inspect::openScm;
using inspect::openService;
using inspect::RegValue;
using inspect::ScHandle;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

const fs::path kTestDir = testutil::fromUtf8(testutil::winBuildPath(KFW_PACKAGE_TEST_DIR));
const std::string kVersionN = KFW_PACKAGE_VERSION_N;
const std::string kVersionNext = KFW_PACKAGE_VERSION_NEXT;
const std::string kKey = KFW_PACKAGE_TEST_KEY;
constexpr wchar_t kUpgradeCode[] = L"{" KFW_PACKAGE_UPGRADE_CODE L"}";
constexpr wchar_t kLayersKey[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
constexpr wchar_t kPackageKey[] = L"SOFTWARE\\Korrindale\\Korrindale File Watcher";
constexpr char kShortcutName[] = "Korrindale File Watcher.lnk";

// The release directories that packages.sh made: "n" holds version N (unsigned), "next"
// version N+1 (signed, so its executable differs from N's).
fs::path releaseDir(const char* which) {
  return kTestDir / which;
}
fs::path packageOf(const char* which, const std::string& version) {
  return releaseDir(which) / ("KorrindaleFileWatcher-" + version + "-x64.msi");
}
const fs::path kPackageN = packageOf("n", kVersionN);
const fs::path kPackageNext = packageOf("next", kVersionNext);
const fs::path kInbox = kTestDir / "inbox";  // watched by the baked-in config.json

fs::path knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* p = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &p))) out = p;
  CoTaskMemFree(p);
  return out;
}
const fs::path kDefaultDir = knownFolder(FOLDERID_ProgramFiles) / "Korrindale File Watcher";
// A folder chosen with INSTALLDIR=.
const fs::path kChosenDir = fs::path(L"C:\\kfw-package-test\\site");

std::string msiexecPath() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return fromWide(std::wstring_view(dir, n)) + "\\msiexec.exe";
}

std::string sha256Of(const fs::path& p) {
  auto h = common::sha256Hex(testutil::readAll(p));
  return h ? *h : "sha256 failed";
}

// The products of this package's family that the prefix has installed.
std::vector<std::wstring> installedProducts() {
  std::vector<std::wstring> out;
  wchar_t code[39];
  for (DWORD i = 0; MsiEnumRelatedProductsW(kUpgradeCode, 0, i, code) == ERROR_SUCCESS; ++i) {
    out.emplace_back(code);
  }
  return out;
}

// A value of the one installed product's "Apps and features" entry.
std::string appsValue(const wchar_t* name) {
  auto products = installedProducts();
  if (products.size() != 1) return "(" + std::to_string(products.size()) + " products)";
  auto v = inspect::readValue(
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + products[0], name);
  return v ? inspect::text(*v) : "(no " + fromWide(name) + ")";
}
// What "Apps and features" shows as the installed version.
std::string displayVersion() {
  return appsValue(L"DisplayVersion");
}

// The file version of an executable's version block, as "X.Y.Z.W".
std::string fileVersion(const fs::path& exe) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  if (size == 0) return "(no version block: error " + std::to_string(GetLastError()) + ")";
  std::vector<unsigned char> block(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (!GetFileVersionInfoW(exe.c_str(), 0, size, block.data()) ||
      !VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) ||
      len < sizeof(VS_FIXEDFILEINFO)) {
    return "(unreadable version block)";
  }
  return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
         std::to_string(LOWORD(fixed->dwFileVersionLS));
}

// The panel's Start-menu shortcut: Wine puts an all-users shortcut under the user's own
// profile, so both places are looked at.
std::optional<fs::path> findShortcut() {
  for (auto id : {FOLDERID_CommonPrograms, FOLDERID_Programs}) {
    fs::path p = knownFolder(id) / kShortcutName;
    if (fs::exists(p)) return p;
  }
  return std::nullopt;
}

struct ShortcutTarget {
  std::string path, workingDir;
};
ShortcutTarget readShortcut(const fs::path& lnk) {
  ShortcutTarget out;
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    return out;
  }
  IPersistFile* file = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    if (SUCCEEDED(file->Load(lnk.c_str(), STGM_READ))) {
      wchar_t buf[MAX_PATH] = {};
      if (SUCCEEDED(link->GetPath(buf, MAX_PATH, nullptr, 0))) out.path = fromWide(buf);
      if (SUCCEEDED(link->GetWorkingDirectory(buf, MAX_PATH))) out.workingDir = fromWide(buf);
    }
    file->Release();
  }
  link->Release();
  return out;
}

std::string describe(const RegValue& v) {
  if (v.type == REG_DWORD) return "REG_DWORD " + std::to_string(inspect::dword(v));
  return "type " + std::to_string(v.type) + " \"" + inspect::text(v) + "\"";
}

// Windows Installer logs are UTF-16 on Windows; Wine writes them in the ANSI code page.
std::string readLog(const fs::path& p) {
  std::string raw = testutil::readAll(p);
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF &&
      static_cast<unsigned char>(raw[1]) == 0xFE) {
    return fromWide(std::wstring_view(reinterpret_cast<const wchar_t*>(raw.data() + 2),
                                      (raw.size() - 2) / sizeof(wchar_t)));
  }
  return raw;
}

// Takes away whatever of the package a test (or an interrupted earlier run) left.
void removeAll() {
  for (const auto& code : installedProducts()) {
    (void)testutil::runProcess(msiexecPath(), {"/x", fromWide(code), "/qn"}, 120000);
  }
  inspect::removeEverything();
  std::error_code ec;
  for (const auto& dir : {kDefaultDir, kChosenDir.parent_path()}) fs::remove_all(dir, ec);
}

struct Package : ::testing::Test {
  testutil::TempDir dir;  // msiexec's logs, an executable installed by hand

  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    removeAll();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kInbox, ec)) fs::remove_all(e.path(), ec);
    fs::remove_all(peer::peerDir() / "records" / peer::tagOf(kKey), ec);
  }
  void TearDown() override {
    removeAll();
    EXPECT_TRUE(installedProducts().empty()) << "a product is left installed";
    EXPECT_FALSE(openService(openScm(), SERVICE_QUERY_STATUS)) << "the service is left";
    EXPECT_FALSE(fs::exists(kDefaultDir)) << "the folder is left";
    EXPECT_FALSE(findShortcut()) << "the shortcut is left";
    CoUninitialize();
  }

  // msiexec with a verbose log in the test's folder; the log's text comes back in `log`.
  testutil::ProcessResult msiexec(std::vector<std::string> args, std::string* log = nullptr) {
    static int runs = 0;
    const fs::path logFile = dir.fsPath() / ("msiexec-" + std::to_string(++runs) + ".log");
    args.insert(args.end(), {"/qn", "/l*v", testutil::utf8(logFile)});
    auto r = testutil::runProcess(msiexecPath(), args, 120000);
    EXPECT_FALSE(r.timedOut) << "msiexec";
    if (log) *log = readLog(logFile);
    return r;
  }
  testutil::ProcessResult install(const fs::path& pkg, std::vector<std::string> props = {},
                                  std::string* log = nullptr) {
    props.insert(props.begin(), {"/i", testutil::utf8(pkg)});
    return msiexec(std::move(props), log);
  }

  // The installed service's state and process, once it runs.
  std::optional<SERVICE_STATUS_PROCESS> running() {
    ScHandle scm = openScm();
    ScHandle svc = openService(scm, SERVICE_QUERY_STATUS);
    if (!svc) return std::nullopt;
    std::optional<SERVICE_STATUS_PROCESS> st;
    (void)eventually(
        [&] {
          st = inspect::status(svc);
          return st && st->dwCurrentState == SERVICE_RUNNING;
        },
        20s);
    if (!st || st->dwCurrentState != SERVICE_RUNNING) return std::nullopt;
    return st;
  }

  static std::string servicePath() {
    ScHandle scm = openScm();
    ScHandle svc = openService(scm, SERVICE_QUERY_CONFIG);
    return svc ? inspect::queryConfig(svc).path : std::string("(no service)");
  }
};

TEST_F(Package, InstallRegistersTheServiceAsTheInstallActionDoesStartsItAndItUploads) {
  // First what the executable's own install action writes, from the very folder the
  // package installs to.
  const fs::path exe = kDefaultDir / "KorrindaleFileWatcher.exe";
  fs::create_directories(kDefaultDir);
  fs::copy_file(releaseDir("n") / "KorrindaleFileWatcher.exe", exe);
  ASSERT_EQ(testutil::runProcess(testutil::utf8(exe), {"--service=install"}).exitCode, 0u);
  auto byAction = allValues(kServiceKey);
  const auto eventLogByAction = allValues(kEventLogKey);
  ASSERT_EQ(testutil::runProcess(testutil::utf8(exe), {"--service=uninstall"}).exitCode, 0u);
  ASSERT_TRUE(eventually([] { return !openService(openScm(), SERVICE_QUERY_STATUS); }, 10s));
  fs::remove_all(kDefaultDir);
  ASSERT_FALSE(byAction.empty());
  ASSERT_EQ(eventLogByAction.size(), 3u);

  std::string log;
  auto r = install(kPackageN, {}, &log);
  ASSERT_EQ(r.exitCode, 0u) << log;
  ASSERT_TRUE(running()) << "the package starts the service";
  ASSERT_TRUE(fs::exists(exe));

  // Value by value the same, but for the quotes around the path: the install action
  // quotes a path with a space, as Windows' own SCM and Windows Installer do, while
  // Wine's msiexec stores the path as it is.
  auto byPackage = allValues(kServiceKey);
  ASSERT_TRUE(byAction.contains("ImagePath") && byPackage.contains("ImagePath"));
  EXPECT_EQ(inspect::text(byAction["ImagePath"]), "\"" + testutil::utf8(exe) + "\"");
  EXPECT_EQ(inspect::text(byPackage["ImagePath"]), testutil::utf8(exe));
  EXPECT_EQ(byPackage["ImagePath"].type, byAction["ImagePath"].type);
  byAction.erase("ImagePath");
  byPackage.erase("ImagePath");
  for (const auto& [name, value] : byAction) {
    ASSERT_TRUE(byPackage.contains(name)) << name << " is missing";
    EXPECT_EQ(describe(byPackage[name]), describe(value)) << name;
    EXPECT_EQ(byPackage[name], value) << name;
  }
  for (const auto& [name, value] : byPackage) {
    EXPECT_TRUE(byAction.contains(name)) << name << " = " << describe(value) << " is extra";
  }
  const auto eventLogByPackage = allValues(kEventLogKey);
  for (const auto& [name, value] : eventLogByAction) {
    ASSERT_TRUE(eventLogByPackage.contains(name)) << name << " is missing";
    EXPECT_EQ(describe(eventLogByPackage.at(name)), describe(value)) << name;
  }
  EXPECT_EQ(eventLogByPackage, eventLogByAction);

  // The baked-in config.json is in force: a file dropped into its folder is uploaded.
  const fs::path staging = dir.fsPath() / "first.air";
  testutil::writeAll(staging, "measurement from a package");
  fs::rename(staging, kInbox / "first.air");
  ASSERT_TRUE(eventually([] { return peer::records(kKey).size() == 1; }, 20s))
      << testutil::readAll(kDefaultDir / "kdwatcher.log");
  const auto rec = peer::records(kKey)[0];
  EXPECT_EQ(rec["query"], "id=" + kKey);
  ASSERT_EQ(rec["parts"].size(), 2u);
  EXPECT_EQ(rec["parts"][1]["filename"], "first.air");
  EXPECT_EQ(peer::fromBase64(rec["parts"][1]["data_b64"].get<std::string>()),
            "measurement from a package");
  const fs::path serviceLog = kDefaultDir / "kdwatcher.log";
  EXPECT_TRUE(eventually(
      [&] {
        return testutil::readAll(serviceLog).find("watcher: upload successful: first.air") !=
               std::string::npos;
      },
      10s));
  EXPECT_EQ(testutil::readAll(serviceLog).find(kKey), std::string::npos)
      << "the key reached the log";

  // The panel: a Start-menu shortcut to the installed executable, and the compatibility
  // layer that has Windows ask for elevation whenever that executable is opened.
  auto lnk = findShortcut();
  ASSERT_TRUE(lnk) << "no " << kShortcutName;
  const ShortcutTarget target = readShortcut(*lnk);
  EXPECT_TRUE(_stricmp(target.path.c_str(), testutil::utf8(exe).c_str()) == 0) << target.path;
  std::string workingDir = target.workingDir;
  if (workingDir.ends_with('\\')) workingDir.pop_back();
  EXPECT_TRUE(_stricmp(workingDir.c_str(), testutil::utf8(kDefaultDir).c_str()) == 0)
      << target.workingDir;
  auto layer = inspect::readValue(kLayersKey, exe.c_str());
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(inspect::text(*layer), "~ RUNASADMIN");
}

TEST_F(Package, UpgradeReplacesTheExecutableInPlaceKeepsTheConfigAndADowngradeIsRefused) {
  const fs::path exe = kChosenDir / "KorrindaleFileWatcher.exe";
  const fs::path config = kChosenDir / "config.json";
  std::string log;
  ASSERT_EQ(install(kPackageN, {"INSTALLDIR=" + testutil::utf8(kChosenDir)}, &log).exitCode, 0u)
      << log;
  auto before = running();
  ASSERT_TRUE(before);
  EXPECT_EQ(servicePath(), testutil::utf8(exe));
  EXPECT_EQ(displayVersion(), kVersionN);
  EXPECT_EQ(fileVersion(exe), kVersionN + ".0") << "the executable's version is the package's";
  EXPECT_EQ(appsValue(L"InstallLocation"), testutil::utf8(kChosenDir) + "\\");
  EXPECT_EQ(sha256Of(exe), sha256Of(releaseDir("n") / "KorrindaleFileWatcher.exe"));
  // The site edits its configuration after the install.
  const std::string edited = "{\n  \"api_key\": \"edited on site\",\n  \"watch_folders\": []\n}";
  testutil::writeAll(config, edited);

  // N+1, without INSTALLDIR: it replaces N where N is.
  ASSERT_EQ(install(kPackageNext, {}, &log).exitCode, 0u) << log;
  auto after = running();
  ASSERT_TRUE(after) << "the service runs again after the upgrade";
  EXPECT_NE(after->dwProcessId, before->dwProcessId) << "the service was restarted";
  EXPECT_EQ(displayVersion(), kVersionNext);
  EXPECT_EQ(fileVersion(exe), kVersionNext + ".0") << "the executable's version is the package's";
  EXPECT_EQ(appsValue(L"InstallLocation"), testutil::utf8(kChosenDir) + "\\");
  EXPECT_EQ(installedProducts().size(), 1u);
  EXPECT_EQ(servicePath(), testutil::utf8(exe));
  const std::string nextSha = sha256Of(releaseDir("next") / "KorrindaleFileWatcher.exe");
  ASSERT_NE(nextSha, sha256Of(releaseDir("n") / "KorrindaleFileWatcher.exe"));
  EXPECT_EQ(sha256Of(exe), nextSha) << "the executable was not replaced";
  EXPECT_EQ(testutil::readAll(config), edited) << "the upgrade changed config.json";
  EXPECT_FALSE(fs::exists(kDefaultDir / "KorrindaleFileWatcher.exe"));

  // Back to N: refused, with its reason in the log, and N+1 stays as it was.
  auto down = install(kPackageN, {}, &log);
  EXPECT_EQ(down.exitCode, static_cast<uint32_t>(ERROR_INSTALL_FAILURE));
  EXPECT_THAT(log, HasSubstr("A newer version of Korrindale File Watcher is already installed"));
  EXPECT_EQ(displayVersion(), kVersionNext);
  EXPECT_EQ(sha256Of(exe), nextSha);
  EXPECT_EQ(testutil::readAll(config), edited);
  auto still = running();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->dwProcessId, after->dwProcessId) << "the refused downgrade touched the service";
}

// N+1 replaces N while N's workers upload and more files wait in its debounce: the stop
// drains the upload queue and names each path it no longer sends, so every file dropped
// while N ran reaches the peer or is named in the log.
TEST_F(Package, AnUpgradeDuringUploadsLosesNoFileThatTheLogDoesNotName) {
  const fs::path serviceLog = kDefaultDir / "kdwatcher.log";
  std::string log;
  ASSERT_EQ(install(kPackageN, {}, &log).exitCode, 0u) << log;
  auto before = running();
  ASSERT_TRUE(before);
  const auto logText = [&] { return testutil::readAll(serviceLog); };
  ASSERT_TRUE(
      eventually([&] { return logText().find("service: running") != std::string::npos; }, 10s))
      << "the service's start line: " << logText();

  std::vector<fs::path> dropped;
  auto drop = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string name = "inflight-" + std::to_string(i) + ".air";
      const fs::path staging = dir.fsPath() / name;
      testutil::writeAll(staging, "measurement " + std::to_string(i));
      fs::rename(staging, kInbox / name);
      dropped.push_back(kInbox / name);
    }
  };
  // A first batch that reaches the workers, then a second one still in the debounce
  // when the upgrade stops the service.
  drop(0, 12);
  ASSERT_TRUE(
      eventually([&] { return logText().find("watcher: uploading ") != std::string::npos; }, 10s))
      << "the first upload's start: " << logText();
  drop(12, 24);
  ASSERT_EQ(install(kPackageNext, {}, &log).exitCode, 0u) << log;
  auto after = running();
  ASSERT_TRUE(after) << "the service runs again after the upgrade";
  EXPECT_NE(after->dwProcessId, before->dwProcessId);
  EXPECT_EQ(displayVersion(), kVersionNext);

  // Each file: at the peer, or named by a line that says it was not sent. The uploads
  // the stop drained have ended by the time the old service stopped.
  auto arrived = [&] {
    std::set<std::string> names;
    for (const auto& rec : peer::records(kKey)) {
      names.insert(rec["parts"][1]["filename"].get<std::string>());
    }
    return names;
  };
  auto unaccounted = [&] {
    const std::set<std::string> names = arrived();
    const std::string text = logText();
    std::vector<std::string> out;
    for (const auto& p : dropped) {
      const std::string path = testutil::utf8(p);
      const std::string name = testutil::utf8(p.filename());
      if (names.contains(name)) continue;
      if (text.find("watcher: stopped before uploading " + path) != std::string::npos) continue;
      if (text.find("watcher: upload " + path + " failed: ") != std::string::npos) continue;
      if (text.find(", dropping " + name) != std::string::npos) continue;
      out.push_back(name);
    }
    return out;
  };
  EXPECT_TRUE(eventually([&] { return unaccounted().empty(); }, 10s))
      << "neither sent nor named in the log: " << testing::PrintToString(unaccounted()) << "\n"
      << logText();
  EXPECT_FALSE(arrived().empty()) << "no upload was in flight";
  EXPECT_EQ(logText().find(kKey), std::string::npos) << "the key reached the log";
}

// A package rebuilt with the same version (a new product code) replaces the installed
// one: the range of versions it replaces includes its own.
TEST_F(Package, ARebuildOfTheSameVersionReplacesTheInstalledOne) {
  std::string log;
  ASSERT_EQ(install(kPackageN, {}, &log).exitCode, 0u) << log;
  const auto first = installedProducts();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(running());

  ASSERT_EQ(install(packageOf("rebuilt", kVersionN), {}, &log).exitCode, 0u) << log;
  const auto second = installedProducts();
  ASSERT_EQ(second.size(), 1u) << "both builds are installed";
  EXPECT_NE(second[0], first[0]) << "the rebuilt package did not replace the installed one";
  EXPECT_EQ(displayVersion(), kVersionN);
  EXPECT_TRUE(running()) << "the service runs after the rebuilt package replaced the first";
}

TEST_F(Package, RemovalTakesTheServiceAndTheExecutableAndLeavesConfigAndLogs) {
  const fs::path exe = kDefaultDir / "KorrindaleFileWatcher.exe";
  std::string log;
  ASSERT_EQ(install(kPackageN, {}, &log).exitCode, 0u) << log;
  ASSERT_TRUE(running());
  ASSERT_TRUE(eventually([&] { return fs::exists(kDefaultDir / "kdwatcher.log"); }, 10s));
  const std::string config = testutil::readAll(kDefaultDir / "config.json");
  EXPECT_EQ(config, testutil::readAll(kTestDir / "n.json")) << "the baked-in config.json";
  // The copy that the panel keeps of a config.json it could not read.
  testutil::writeAll(kDefaultDir / "config.json.unreadable", "{\"api_key\": ");

  auto r = msiexec({"/x", testutil::utf8(kPackageN)}, &log);
  ASSERT_EQ(r.exitCode, 0u) << log;
  EXPECT_TRUE(eventually([] { return !openService(openScm(), SERVICE_QUERY_STATUS); }, 10s));
  EXPECT_FALSE(inspect::eventLogKeyExists());
  EXPECT_FALSE(fs::exists(exe));
  EXPECT_FALSE(inspect::readValue(kLayersKey, exe.c_str()));
  EXPECT_FALSE(inspect::keyExists(kPackageKey));
  EXPECT_FALSE(findShortcut());
  EXPECT_TRUE(installedProducts().empty());
  EXPECT_EQ(testutil::readAll(kDefaultDir / "config.json"), config);
  EXPECT_TRUE(fs::exists(kDefaultDir / "kdwatcher.log"));
  EXPECT_EQ(testutil::readAll(kDefaultDir / "config.json.unreadable"), "{\"api_key\": ");
}

TEST_F(Package, RefusesToInstallOverAServiceRegisteredByTheInstallAction) {
  const fs::path exe = dir.fsPath() / "by hand" / "KorrindaleFileWatcher.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(releaseDir("n") / "KorrindaleFileWatcher.exe", exe);
  ASSERT_EQ(testutil::runProcess(testutil::utf8(exe), {"--service=install"}).exitCode, 0u);
  const auto before = allValues(kServiceKey);
  const auto eventLogBefore = allValues(kEventLogKey);
  const std::string pathBefore = servicePath();

  std::string log;
  auto r = install(kPackageN, {}, &log);
  EXPECT_EQ(r.exitCode, static_cast<uint32_t>(ERROR_INSTALL_FAILURE));
  EXPECT_THAT(log, HasSubstr("Run that executable with --service=uninstall"));
  EXPECT_THAT(log, HasSubstr(testutil::utf8(exe)));
  EXPECT_EQ(allValues(kServiceKey), before) << "the registration changed";
  EXPECT_EQ(allValues(kEventLogKey), eventLogBefore);
  EXPECT_EQ(servicePath(), pathBefore);
  EXPECT_TRUE(installedProducts().empty());
  EXPECT_FALSE(fs::exists(kDefaultDir / "KorrindaleFileWatcher.exe"));
}

}  // namespace
