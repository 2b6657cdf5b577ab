// The service, run from the local-peer build of the executable, picks up a new API
// key from a saved "config.json" and sends the next upload with it.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "config/config.h"
#include "tests/support/process.h"
#include "tests/support/test_util.h"
#include "tests/support/watcher_fakes.h"
#include "tests/win/peer_util.h"

namespace {

using namespace std::chrono_literals;
using fakes::eventually;
namespace fs = std::filesystem;

// Follows one running service through a change of key. This process saves the configuration beside
// the copied executable and then lets the service's log pace the steps: each drop waits until the
// log shows that the watcher or the new configuration is in place. The peer files its records by
// key, so the folder in which a record appears shows which key that upload carried.
TEST(ServiceWithPeer, NewKeyIsUsedByTheNextUploadWithoutARestart) {
  testutil::TempDir dir;
  const fs::path exe = dir.fsPath() / "KorrindaleFileWatcher.exe";
  fs::copy_file(testutil::fromUtf8(testutil::winBuildPath(KFW_LOCALPEER_EXE)), exe);
  const fs::path in = dir.fsPath() / "in", staging = dir.fsPath() / "staging";
  fs::create_directory(in);
  fs::create_directory(staging);
  const std::string oldKey = "svc-old-" + std::to_string(GetCurrentProcessId());
  const std::string newKey = "svc-new-" + std::to_string(GetCurrentProcessId());
  // Process ids are reused, so an earlier run may have left records under the same keys. They
  // would upset the counts of exactly one below.
  fs::remove_all(peer::peerDir() / "records" / peer::tagOf(oldKey));
  fs::remove_all(peer::peerDir() / "records" / peer::tagOf(newKey));

  auto m = config::Manager::newManagerAt(testutil::utf8(dir.fsPath() / "config.json"));
  const std::vector<std::string> folders{testutil::utf8(in)};
  ASSERT_TRUE(m->Save(std::make_shared<config::Config>(config::Config{oldKey, folders})));
  auto logHas = [&](const std::string& text) {
    return testutil::readAll(dir.fsPath() / "kdwatcher.log").find(text) != std::string::npos;
  };
  auto drop = [&](const std::string& name) {
    // The file is written outside the watched folder and renamed into it, so it appears there
    // complete and not while it is still being written.
    testutil::writeAll(staging / name, "measurement " + name);
    fs::rename(staging / name, in / name);
  };

  testutil::Background svc(testutil::utf8(exe), {"--service=run"});
  ASSERT_TRUE(eventually([&] { return logHas(": config: watching "); }, 20s));
  drop("first.air");
  ASSERT_TRUE(eventually([&] { return peer::records(oldKey).size() == 1; }, 10s));

  ASSERT_TRUE(m->Save(std::make_shared<config::Config>(config::Config{newKey, folders})));
  ASSERT_TRUE(eventually([&] { return logHas("service: hot-reload config"); }, 10s));
  drop("second.air");
  ASSERT_TRUE(eventually([&] { return peer::records(newKey).size() == 1; }, 10s));
  const auto rec = peer::records(newKey)[0];
  EXPECT_EQ(rec["query"], "id=" + newKey);
  // Still one record: the second file was not also sent with the old key.
  EXPECT_EQ(peer::records(oldKey).size(), 1u);
  // The success line follows the server's answer, which follows the record.
  EXPECT_TRUE(eventually([&] { return logHas(": watcher: upload successful: second.air"); }, 5s));
  // The key reaches the server but never the log.
  EXPECT_FALSE(logHas(newKey));
  EXPECT_FALSE(logHas(oldKey));
  EXPECT_EQ(svc.terminate(), 99u) << "the service ended on its own";
}

}  // namespace
