// The whole upload pipeline under Wine: the watcher with the system's facility, path
// resolution and file status on real folders, and the real uploader against the
// local upload peer. Each test uses a key of its own (it selects the peer's rule and
// the folder of its records).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_util.h"
#include "tests/support/watcher_fakes.h"
#include "tests/win/peer_util.h"
#include "upload/uploader.h"
#include "watcher/filewatcher.h"

namespace {

using namespace std::chrono_literals;
using fakes::eventually;
using peer::fromBase64;
using peer::Json;
namespace fs = std::filesystem;

struct PipelineTest : ::testing::Test {
  // One uploader for all tests, as the service has one for all its workers.
  static inline std::shared_ptr<upload::Uploader> uploader;
  static inline std::atomic<int> counter{0};

  fakes::LogLines log;
  testutil::TempDir dir;
  fs::path in = dir.fsPath() / "in";
  fs::path staging = dir.fsPath() / "staging";
  std::unique_ptr<watcher::FileWatcher> fw;
  std::thread loop;

  static void SetUpTestSuite() {
    auto u = upload::newUploader();
    ASSERT_TRUE(u.has_value()) << u.error().text();
    uploader = *u;
  }
  static void TearDownTestSuite() { uploader.reset(); }

  void SetUp() override {
    fs::create_directory(in);
    fs::create_directory(staging);
  }
  void TearDown() override {
    if (fw) fw->Stop();
    if (loop.joinable()) loop.join();
    fw.reset();
  }

  // `prefix` followed by characters that query encoding keeps as they are.
  std::string newKey(std::string_view prefix) {
    return std::string(prefix) + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           "-" + std::to_string(counter++);
  }

  void start(const std::string& key) {
    auto deps = watcher::systemDeps();
    deps.uploadFile = [](const std::string& path, const std::string& apiKey) {
      return uploader->upload(path, apiKey);
    };
    auto r = watcher::FileWatcher::New(key, {p(in)}, std::move(deps));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    fw = std::move(*r);
    loop = std::thread([this] { fw->Run(); });
    ASSERT_TRUE(eventually([&] { return log.count("watcher: event loop started") == 1; }));
  }

  // A complete file appears in the watched folder in one step.
  void drop(const std::string& name, std::string_view data) {
    const fs::path tmp = staging / testutil::fromUtf8(name);
    testutil::writeAll(tmp, data);
    fs::rename(tmp, in / testutil::fromUtf8(name));
  }
  // The same unchanged file arrives again.
  void moveOutAndBack(const std::string& name) {
    fs::rename(in / testutil::fromUtf8(name), staging / testutil::fromUtf8(name));
    fs::rename(staging / testutil::fromUtf8(name), in / testutil::fromUtf8(name));
  }
  std::string p(const fs::path& f) { return testutil::utf8(f); }
  std::string inPath(const std::string& name) { return p(in / testutil::fromUtf8(name)); }
};

// The form written out by hand, so that it is checked independently of the code
// that builds it.
std::string expectedBody(const std::string& boundary, const std::string& key,
                         const std::string& name, const std::string& data) {
  return "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"id\"\r\n\r\n" + key +
         "\r\n" + "--" + boundary + "\r\n" +
         "Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n" +
         "Content-Type: application/octet-stream\r\n\r\n" + data + "\r\n" + "--" + boundary +
         "--\r\n";
}

TEST_F(PipelineTest, FilesRenamedInArriveAsTheExactFormOneRequestEach) {
  // Space and '&' must be encoded in the query but not in the form field.
  const std::string rest = newKey("");
  const std::string key = "Pipe Line&" + rest;
  peer::setRule(key, {{"body", "succesvol"}});

  std::map<std::string, std::string> files;  // name -> bytes
  const char* const exts[] = {".air", ".ama", ".sik"};
  for (int i = 0; i < 12; ++i) {
    std::string name =
        (i == 11 ? "mesure-\xC3\xA9t\xC3\xA9-" : "m") + std::to_string(10 + i) + exts[i % 3];
    std::string data;
    // An empty file, and bytes that look like part of the form.
    for (int j = 0; j < i * 7919; ++j) data += static_cast<char>((j * 131 + i) & 0xFF);
    if (i > 0) data.insert(data.size() / 2, "\r\n--" + std::to_string(i) + "\r\n");
    files.emplace(std::move(name), std::move(data));
  }
  start(key);
  for (const auto& [name, data] : files) drop(name, data);

  ASSERT_TRUE(
      eventually([&] { return log.countPrefix("watcher: upload successful: ") == 12; }, 15s))
      << ::testing::PrintToString(log.all());

  const auto recs = peer::records(key);
  ASSERT_EQ(recs.size(), files.size());
  std::map<std::string, int> seen;
  for (const Json& r : recs) {
    ASSERT_FALSE(r.contains("rejected")) << r["rejected"];
    ASSERT_EQ(r["parts"].size(), 2u);
    const std::string name = r["parts"][1]["filename"];
    ++seen[name];
    SCOPED_TRACE(name);
    ASSERT_TRUE(files.contains(name));
    const std::string& data = files.at(name);
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/webservices/ir/");
    EXPECT_EQ(r["query"], "id=Pipe+Line%26" + rest);
    const std::string boundary = r["boundary"];
    EXPECT_EQ(peer::header(r, "Content-Type"), "multipart/form-data; boundary=" + boundary);
    EXPECT_TRUE(fromBase64(r["body_b64"].get<std::string>()) ==
                expectedBody(boundary, key, name, data))
        << "body differs";
    EXPECT_EQ(r["parts"][0]["name"], "id");
    EXPECT_EQ(fromBase64(r["parts"][0]["data_b64"].get<std::string>()), key);
    EXPECT_EQ(r["parts"][1]["name"], "file");
    EXPECT_TRUE(fromBase64(r["parts"][1]["data_b64"].get<std::string>()) == data);
  }
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(seen[name], 1);
    EXPECT_EQ(log.count("watcher: uploading " + inPath(name) + " (" + std::to_string(data.size()) +
                        " bytes)"),
              1u);
    EXPECT_EQ(log.count("watcher: upload successful: " + name), 1u);
  }
  EXPECT_EQ(log.countPrefix("watcher: uploading "), 12u);
}

// The peer counts, per key, the requests between their headers and their answer;
// each answer takes a while, so the workers' requests overlap.
TEST_F(PipelineTest, AtMostThreeRequestsAreInFlight) {
  const std::string key = newKey("slow-");
  peer::setRule(key, {{"body", "succesvol"}, {"delay_seconds", 0.4}});
  start(key);
  constexpr int kFiles = 12;
  for (int i = 0; i < kFiles; ++i)
    drop("s" + std::to_string(i) + ".air", "slow " + std::to_string(i));

  ASSERT_TRUE(
      eventually([&] { return log.countPrefix("watcher: upload successful: ") == kFiles; }, 20s))
      << ::testing::PrintToString(log.all());
  const auto recs = peer::records(key);
  ASSERT_EQ(recs.size(), size_t{kFiles});
  int most = 0;
  for (const Json& r : recs) most = std::max(most, r["in_flight"].get<int>());
  EXPECT_LE(most, watcher::kWorkers) << "more requests at once than there are workers";
  // Shows that the check above can fail: the workers do send in parallel.
  EXPECT_EQ(most, watcher::kWorkers);
}

TEST_F(PipelineTest, AFailedUploadIsRetriedOnTheNextArrivalAndThenCountsAsUploaded) {
  const std::string key = newKey("retry-");
  peer::setRule(key, {{"status", 500}, {"body", "interne fout\n"}});
  const std::string name = "r.air", data = "retry me";
  const std::string uploading = "watcher: uploading " + inPath(name) + " (8 bytes)";
  const std::string failed =
      "watcher: upload " + inPath(name) + " failed: server returned 500: interne fout";
  const std::string succeeded = "watcher: upload successful: " + name;
  const std::string duplicate = "watcher: skipping " + name + " (duplicate, already uploaded)";
  start(key);

  drop(name, data);
  ASSERT_TRUE(eventually([&] { return log.count(failed) == 1; }, 5s))
      << ::testing::PrintToString(log.all());
  ASSERT_EQ(peer::records(key).size(), 1u);
  EXPECT_EQ(peer::records(key)[0]["answer"], 500);

  // The failure left no mark: the unchanged file goes out again, and now succeeds.
  peer::writeRule(key, {{"body", "succesvol"}});
  moveOutAndBack(name);
  ASSERT_TRUE(eventually([&] { return log.count(succeeded) == 1; }, 5s))
      << ::testing::PrintToString(log.all());
  EXPECT_EQ(log.count(duplicate), 0u);
  EXPECT_EQ(log.count(uploading), 2u);
  auto recs = peer::records(key);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]["answer"], 200);
  EXPECT_EQ(fromBase64(recs[1]["parts"][1]["data_b64"].get<std::string>()), data);

  // Only a success counts as uploaded.
  moveOutAndBack(name);
  ASSERT_TRUE(eventually([&] { return log.count(duplicate) == 1; }, 5s))
      << ::testing::PrintToString(log.all());
  EXPECT_EQ(log.count(uploading), 2u);
  EXPECT_EQ(log.count(failed), 1u);
  EXPECT_EQ(peer::records(key).size(), 2u);
}

}  // namespace
