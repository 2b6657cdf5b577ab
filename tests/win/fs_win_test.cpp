/*
 * Checks file access on Windows against the real system: the stat function handed to the watcher,
 * the path helpers, reads and rewrites of a file, and failed configuration saves. The tests that
 * need files work in temporary folders, bring a file into the wanted state with direct Win32
 * calls, run the code under test and compare its answer with what Win32 itself says. The save
 * tests share a fixture that first saves one configuration successfully; each then blocks the file
 * and expects the system's error while the manager keeps the first configuration.
 */
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/handles_win.h"
#include "common/path.h"
#include "common/win.h"
#include "config/config.h"
#include "tests/support/test_util.h"
#include "watcher/filewatcher.h"

namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// Asks for no access rights and shares everything, which is enough to query a file and does not
// collide with other handles. If the open fails, the test is marked failed and a zeroed structure
// comes back.
BY_HANDLE_FILE_INFORMATION info(const std::string& path) {
  common::win::UniqueHandle h(CreateFileW(common::win::toWide(path).c_str(), 0,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION i{};
  EXPECT_TRUE(h.valid());
  GetFileInformationByHandle(h.get(), &i);
  return i;
}

// The workers' status of a file: its size, last-write time and kind, through a symbolic
// link the target's, and the system's error where nothing is there.
TEST(WatcherStat, GivesSizeTimeAndKindOfTheTarget) {
  testutil::TempDir dir;
  const std::string file = dir.file("a.air");
  testutil::writeAll(testutil::fromUtf8(file), std::string(1234, 'x'));
  FILETIME written{};
  written.dwLowDateTime = 0x12345600;  // 2023-05-04 (any fixed time after 1970)
  written.dwHighDateTime = 0x01d97e4a;
  {
    // FILE_WRITE_ATTRIBUTES is the right SetFileTime needs. The block closes the handle before
    // stat looks at the file.
    common::win::UniqueHandle h(CreateFileW(common::win::toWide(file).c_str(),
                                            FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(h.valid());
    ASSERT_TRUE(SetFileTime(h.get(), nullptr, nullptr, &written));
  }
  // FILETIME counts steps of 100 ns from 1601; the subtraction moves the start to 1970 and the
  // factor turns steps into nanoseconds. A FILETIME one step past the subtracted value therefore
  // gives 100.
  const int64_t writtenNs =
      (static_cast<int64_t>((uint64_t(written.dwHighDateTime) << 32) | written.dwLowDateTime) -
       116444736000000000LL) *
      100;
  const std::string link = dir.file("link.air");
  // Where the system makes such a link and can open the file through it (Windows can;
  // Wine 8 makes one that no open follows).
  const bool linked =
      CreateSymbolicLinkW(common::win::toWide(link).c_str(), common::win::toWide(file).c_str(),
                          0) != 0 &&
      common::win::UniqueHandle(CreateFileW(common::win::toWide(link).c_str(), FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_BACKUP_SEMANTICS, nullptr))
          .valid();
  auto stat = watcher::systemDeps().stat;

  auto f = stat(file);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_EQ(f->size, 1234);
  EXPECT_EQ(f->modTimeNs, writtenNs);
  EXPECT_FALSE(f->isDir);
  if (linked) {
    auto l = stat(link);
    ASSERT_TRUE(l.has_value()) << l.error().text();
    EXPECT_EQ(l->size, 1234) << "a link gives its target's size";
    EXPECT_EQ(l->modTimeNs, writtenNs);
  }
  auto d = stat(dir.path());
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_TRUE(d->isDir);
  auto missing = stat(dir.file("gone.air"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST(FsWin, ExecutablePathIsThisTestBinary) {
  auto p = common::fs::executablePath();
  ASSERT_TRUE(p.has_value());
  EXPECT_THAT(*p, EndsWith("\\win_tests.exe"));
  EXPECT_EQ(common::dirName("C:\\a\\b.exe"), "C:\\a");
  EXPECT_EQ(common::joinPath("C:\\a", "config.json"), "C:\\a\\config.json");
  EXPECT_EQ(common::baseName("C:\\a/b\\c.air"), "c.air");
}

TEST(FsWin, MissingFileErrorNamesThePathAndKeepsTheCode) {
  testutil::TempDir dir;
  auto r = common::fs::readFile(dir.file("nope.json"));
  ASSERT_FALSE(r.has_value());
  // Only the start is compared, because the rest is the system's own message.
  EXPECT_THAT(r.error().text(), StartsWith("open " + dir.file("nope.json") + ": "));
  EXPECT_EQ(r.error().code(), uint32_t{ERROR_FILE_NOT_FOUND});
}

TEST(FsWin, RewriteInPlaceKeepsIdentityAndAttributes) {
  testutil::TempDir dir;
  const std::string path = dir.file("config.json");
  ASSERT_TRUE(common::fs::writeFileInPlace(path, "first, longer content").has_value());
  EXPECT_EQ(GetFileAttributesW(common::win::toWide(path).c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  // A hidden file is the hard case: CreateFileW with CREATE_ALWAYS refuses an existing hidden file
  // unless the hidden attribute is passed too.
  ASSERT_TRUE(SetFileAttributesW(common::win::toWide(path).c_str(), FILE_ATTRIBUTE_HIDDEN));
  const auto before = info(path);

  ASSERT_TRUE(common::fs::writeFileInPlace(path, "second").has_value());
  const auto after = info(path);
  // The new text is shorter than the old one, so a rewrite that did not cut the file would leave
  // the old tail behind.
  EXPECT_EQ(testutil::readAll(testutil::fromUtf8(path)), "second");
  // The two index halves identify the file on its volume; writing a new file and renaming it over
  // the old one would change them.
  EXPECT_EQ(before.nFileIndexLow, after.nFileIndexLow);
  EXPECT_EQ(before.nFileIndexHigh, after.nFileIndexHigh);
  EXPECT_NE(after.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN, 0u);
}

// The order of the members matters: `path` is built from `dir`, and the manager from `path`.
struct SaveFailure : ::testing::Test {
  testutil::TempDir dir;
  std::string path = dir.file("config.json");
  std::unique_ptr<config::Manager> m = config::Manager::newManagerAt(path);
  std::shared_ptr<config::Config> first =
      std::make_shared<config::Config>(config::Config{"k", std::nullopt});

  void SetUp() override { ASSERT_TRUE(m->Save(first).has_value()); }

  void expectFailure(DWORD code) {
    auto st = m->Save(std::make_shared<config::Config>(config::Config{"other", std::nullopt}));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(),
              "config: write " + path + ": open: " + common::win::errorText(code));
    EXPECT_EQ(st.error().code(), code);
    // A failed save must not replace the configuration in memory either.
    EXPECT_EQ(m->Current(), *first);
  }
};

TEST_F(SaveFailure, ReadOnlyFile) {
  const std::wstring wpath = common::win::toWide(path);
  ASSERT_TRUE(SetFileAttributesW(wpath.c_str(), FILE_ATTRIBUTE_READONLY));
  // Wine maps the attribute to Unix permissions, which do not bind root.
  common::win::UniqueHandle probe(CreateFileW(wpath.c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
  if (probe.valid()) GTEST_SKIP() << "this account may write read-only files here";
  expectFailure(ERROR_ACCESS_DENIED);
}

TEST_F(SaveFailure, FileHeldOpenWithoutSharing) {
  common::win::UniqueHandle holder(CreateFileW(common::win::toWide(path).c_str(), GENERIC_READ, 0,
                                               nullptr, OPEN_EXISTING, 0, nullptr));
  // The holder shares nothing, so another open for reading or writing fails for as long as it
  // lives, which is until the test ends.
  ASSERT_TRUE(holder.valid());
  expectFailure(ERROR_SHARING_VIOLATION);
}

}  // namespace
