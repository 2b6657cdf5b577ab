// The configuration watch loop on the system's own notification facility and files.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/handles_win.h"
#include "common/win.h"
#include "config/config.h"
#include "tests/support/test_util.h"
#include "tests/support/watcher_fakes.h"

namespace {

using namespace std::chrono_literals;
using fakes::eventually;

struct ConfigWatchWin : ::testing::Test {
  fakes::LogLines log;
  testutil::TempDir dir;
  std::string path = dir.file("config.json");
  std::unique_ptr<config::Manager> m;
  std::thread loop;
  common::Status result;

  void SetUp() override {
    testutil::writeAll(dir.fsPath() / "config.json", R"({"api_key":"first"})");
    m = config::Manager::newManagerAt(path);
  }
  void TearDown() override {
    m->Stop();
    if (loop.joinable()) loop.join();
  }
  void start() {
    loop = std::thread([this] { result = m->RunWatchLoop(); });
    ASSERT_TRUE(
        eventually([&] { return log.count("config: watching " + path + " for changes") == 1; }));
  }
};

// A writer that opens the file without sharing, rewrites it and keeps it open for a second:
// every event comes while it holds the file, and none when it lets go.
TEST_F(ConfigWatchWin, ReloadWaitsForAWriterThatSharesNothing) {
  auto q = m->Subscribe();
  start();
  {
    common::win::UniqueHandle writer(CreateFileW(common::win::toWide(path).c_str(), GENERIC_WRITE,
                                                 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                                 nullptr));
    ASSERT_TRUE(writer.valid()) << GetLastError();
    const std::string content = R"({"api_key":"second"})";
    DWORD written = 0;
    ASSERT_TRUE(SetEndOfFile(writer.get()));
    ASSERT_TRUE(WriteFile(writer.get(), content.data(), static_cast<DWORD>(content.size()),
                          &written, nullptr));
    ASSERT_EQ(written, content.size());
    ASSERT_TRUE(eventually(
        [&] { return log.countPrefix("config: change detected (WRITE), reloading") >= 1; }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(q->size(), 0u) << "read while the writer still held the file";
  }
  ASSERT_TRUE(eventually([&] { return q->size() == 1; }, 5000ms));
  std::optional<config::ConfigPtr> got;
  q->tryPop(got);
  EXPECT_EQ((*got)->APIKey, "second");
  EXPECT_EQ(m->Current().APIKey, "second");
  EXPECT_EQ(log.countPrefix("config: reload error: "), 0u);
}

}  // namespace
