#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/fs.h"
#include "common/log.h"
#include "config/config.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_util.h"

namespace {

using config::Config;
using config::Manager;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::shared_ptr<Config> record(std::string key, std::optional<std::vector<std::string>> folders) {
  return std::make_shared<Config>(Config{std::move(key), std::move(folders)});
}

struct Fixture : ::testing::Test {
  testutil::TempDir dir;
  std::string path = dir.file("config.json");
  std::vector<std::string> logged;
  testutil::ScopedLogCapture capture{[this](std::string_view l) { logged.emplace_back(l); }};
};

using ManagerTest = Fixture;

TEST_F(ManagerTest, NewManagerUsesTheExecutablesDirectory) {
  auto m = config::NewManager();
  ASSERT_TRUE(m.has_value()) << m.error().text();
  auto exe = common::fs::executablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ((*m)->Path(), common::fs::joinPath(common::fs::dirName(*exe), "config.json"));
}

TEST_F(ManagerTest, MissingFileGivesWarningAndEmptyRecordAndIsNotCreated) {
  auto m = Manager::newManagerAt(path);
  EXPECT_EQ(m->Current(), Config{});
  EXPECT_FALSE(m->Current().WatchFolders.has_value());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr("config: could not read " + path + " (read: open " + path));
  EXPECT_THAT(logged[0], HasSubstr("); using empty defaults\n"));
  EXPECT_FALSE(std::filesystem::exists(dir.fsPath() / "config.json"));
}

TEST_F(ManagerTest, LoadsAnExistingFile) {
  testutil::writeAll(dir.fsPath() / "config.json",
                     "{\"API_KEY\":\"k1\",\"Watch_Folders\":[\"C:\\\\a\",null],\"x\":1}");
  auto m = Manager::newManagerAt(path);
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(m->Current(), (Config{"k1", std::vector<std::string>{"C:\\a", ""}}));
}

TEST_F(ManagerTest, SaveWritesExactBytesAndBecomesCurrent) {
  auto m = Manager::newManagerAt(path);
  struct Row {
    std::shared_ptr<Config> cfg;
    std::string bytes;
  };
  const Row rows[] = {
      {record("", std::nullopt), "{\n  \"api_key\": \"\",\n  \"watch_folders\": null\n}"},
      {record("k", std::vector<std::string>{}),
       "{\n  \"api_key\": \"k\",\n  \"watch_folders\": []\n}"},
      {record("a&b", std::vector<std::string>{"C:\\data\\in", "D:\\x&y"}),
       "{\n  \"api_key\": \"a\\u0026b\",\n  \"watch_folders\": [\n    \"C:\\\\data\\\\in\",\n"
       "    \"D:\\\\x\\u0026y\"\n  ]\n}"},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(m->Save(r.cfg).has_value());
    EXPECT_EQ(testutil::readAll(dir.fsPath() / "config.json"), r.bytes);
    EXPECT_EQ(m->Current(), *r.cfg);
    // The file reads back to an equal record in a fresh manager.
    EXPECT_EQ(Manager::newManagerAt(path)->Current(), *r.cfg);
  }
}

TEST_F(ManagerTest, CurrentIsACopy) {
  auto m = Manager::newManagerAt(path);
  ASSERT_TRUE(m->Save(record("k", std::vector<std::string>{"C:\\a"})).has_value());
  Config copy = m->Current();
  copy.WatchFolders->push_back("C:\\b");
  copy.APIKey = "changed";
  EXPECT_EQ(m->Current(), (Config{"k", std::vector<std::string>{"C:\\a"}}));
}

TEST_F(ManagerTest, ExtraMemberIsLostOnTheNextSave) {
  testutil::writeAll(dir.fsPath() / "config.json", "{\"api_key\":\"k\",\"extra\":[1,2]}");
  auto m = Manager::newManagerAt(path);
  ASSERT_TRUE(m->Save(std::make_shared<Config>(m->Current())).has_value());
  EXPECT_EQ(testutil::readAll(dir.fsPath() / "config.json"),
            "{\n  \"api_key\": \"k\",\n  \"watch_folders\": null\n}");
}

TEST_F(ManagerTest, FailedReloadKeepsTheRecordInForce) {
  testutil::writeAll(dir.fsPath() / "config.json", "{\"api_key\":\"good\"}");
  auto m = Manager::newManagerAt(path);
  const Config before = m->Current();
  const std::string bad[] = {"", "\xEF\xBB\xBF{\"api_key\":\"x\"}", "{\"api_key\":5}",
                             "{\"api_key\":\"x\"} x", "{\"api_key\":\"x\""};
  for (const std::string& content : bad) {
    testutil::writeAll(dir.fsPath() / "config.json", content);
    auto st = m->reload();
    ASSERT_FALSE(st.has_value()) << content;
    EXPECT_THAT(st.error().text(), StartsWith("parse: ")) << content;
    EXPECT_EQ(m->Current(), before);
  }
  std::filesystem::remove(dir.fsPath() / "config.json");
  auto st = m->reload();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), StartsWith("read: open " + path + ": "));
  EXPECT_EQ(m->Current(), before);
}

TEST_F(ManagerTest, LiteralNullIsAnEmptyRecord) {
  testutil::writeAll(dir.fsPath() / "config.json", " null ");
  auto m = Manager::newManagerAt(path);
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(m->Current(), Config{});
}

TEST_F(ManagerTest, StartUpWarningForABrokenFileDoesNotQuoteIt) {
  const std::string key = "S3CRET-k3y-0042";
  const std::string files[] = {R"({"api_key":")" + key, R"({"api_key":")" + key + R"(\q"})",
                               R"({"api_key":")" + key + R"(" 5})"};
  for (const std::string& content : files) {
    SCOPED_TRACE(content);
    logged.clear();
    testutil::writeAll(dir.fsPath() / "config.json", content);
    auto m = Manager::newManagerAt(path);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], HasSubstr("config: could not read " + path +
                                     " (parse: syntax error at line 1, column "));
    EXPECT_THAT(logged[0], Not(HasSubstr(key.substr(0, 6))));
    EXPECT_EQ(m->Current(), Config{});
  }
}

// Each way makes the open for writing fail, also for root (as CI runs): a directory in the
// file's place, a file in the place of its directory, and a read-only file where the
// account honours that.
TEST_F(ManagerTest, SaveFailureNamesThePathAndChangesNothing) {
  struct Row {
    const char* name;
    std::function<std::string(const std::filesystem::path& dir)> prepare;  // gives the path
  };
  const Row rows[] = {
      {"directory named config.json",
       [](const std::filesystem::path& d) {
         std::filesystem::create_directory(d / "config.json");
         return testutil::utf8(d / "config.json");
       }},
      {"parent is a file",
       [](const std::filesystem::path& d) {
         testutil::writeAll(d / "parent", "x");
         return testutil::utf8(d / "parent" / "config.json");
       }},
      {"read-only file",
       [](const std::filesystem::path& d) {
         testutil::writeAll(d / "config.json", R"({"api_key":"old"})");
         std::filesystem::permissions(d / "config.json", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::group_read |
                                                             std::filesystem::perms::others_read);
         return testutil::utf8(d / "config.json");
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testutil::TempDir d;
    const std::string target = r.prepare(d.fsPath());
    const bool hadFile = std::filesystem::is_regular_file(testutil::fromUtf8(target));
    // Windows will not delete a read-only file, so the directory's removal needs it writable.
    auto writableAgain = [&] {
      if (hadFile) {
        std::filesystem::permissions(testutil::fromUtf8(target),
                                     std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
      }
    };
    if (hadFile && std::ofstream(testutil::fromUtf8(target), std::ios::app).good()) {
      writableAgain();
      continue;  // this account writes read-only files (root): the other rows cover the path
    }
    auto m = Manager::newManagerAt(target);
    const Config before = m->Current();
    auto q = m->Subscribe();
    logged.clear();
    auto st = m->Save(record("new", std::nullopt));
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().text(), StartsWith("config: write " + target + ": open: "));
    EXPECT_NE(st.error().code(), 0u) << "the system's error code is kept";
    EXPECT_EQ(m->Current(), before);
    EXPECT_EQ(q->size(), 0u) << "a failed save notifies nobody";
    EXPECT_TRUE(logged.empty()) << "Save logs nothing on its own";
    if (hadFile) {
      EXPECT_EQ(testutil::readAll(testutil::fromUtf8(target)), R"({"api_key":"old"})");
    }
    writableAgain();
  }
}

}  // namespace
