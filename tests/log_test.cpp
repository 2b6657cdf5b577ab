#include "common/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <regex>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "common/fs.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_util.h"

namespace {

using common::LocalTime;
using common::log::formatLine;

TEST(LogFormat, LayoutOfFileAndFallbackLines) {
  const LocalTime t{2026, 3, 7, 9, 5, 1};
  EXPECT_EQ(formatLine(t, "/src/watcher/worker.cpp", 42, true, "watcher: x"),
            "2026/03/07 09:05:01 worker.cpp:42: watcher: x\n");
  EXPECT_EQ(formatLine(t, "C:\\src\\main.cpp", 7, true, "main: y"),
            "2026/03/07 09:05:01 main.cpp:7: main: y\n");
  // Standard-error fallback: date and time only.
  EXPECT_EQ(formatLine(t, "main.cpp", 7, false, "main: y"), "2026/03/07 09:05:01 main: y\n");
  // A message ending with a line feed gets no second one.
  EXPECT_EQ(formatLine(t, "a.cpp", 1, true, "m\n"), "2026/03/07 09:05:01 a.cpp:1: m\n");
  EXPECT_EQ(formatLine({2026, 12, 31, 23, 59, 59}, "a.cpp", 1, true, ""),
            "2026/12/31 23:59:59 a.cpp:1: \n");
}

// One event is one physical line that shows as written: a CR, LF or NUL inside a
// message cannot start a line that looks like another event, and no control character
// (an ESC sequence in a file name, a CSI in a server's answer) reaches the terminal of
// whoever reads the log. Backslashes (Windows paths) stay as they are.
TEST(LogFormat, ControlCharactersInAMessageStayOnItsLine) {
  struct Case {
    std::string msg, want;
  };
  const Case cases[] = {
      {"watcher: upload failed: x.air: <html>\nwatcher: upload successful: y.air",
       "watcher: upload failed: x.air: <html><LF>watcher: upload successful: y.air"},
      {"config: bad folder C:\\data\\new\\r1", "config: bad folder C:\\data\\new\\r1"},
      {"a\r\nb", "a<CR><LF>b"},
      {"a\rb", "a<CR>b"},
      {std::string("folder C:\\in\0x", 14), "folder C:\\in<NUL>x"},
      {"\nforged", "<LF>forged"},
      {"a\tb", "a<TAB>b"},
      {"upload \x1B[2J\x1B]0;title\x07.air", "upload <ESC>[2J<ESC>]0;title<0x07>.air"},
      {"\x01\x08\x0B\x0C\x1F", "<0x01><0x08><0x0B><0x0C><0x1F>"},
      {"del\x7F", "del<0x7F>"},
      // C1 controls in UTF-8: U+0080, U+0085 (next line), U+009B (CSI), U+009F.
      {"a\xC2\x80"
       "b\xC2\x85"
       "c\xC2\x9B"
       "2J\xC2\x9F",
       "a<U+0080>b<U+0085>c<U+009B>2J<U+009F>"},
      // Printable text beyond ASCII stays, U+00A0 and the Euro sign included, and so do
      // bytes that are not valid UTF-8 (a lone C1 byte, C2 at the end).
      {"caf\xC3\xA9 \xC2\xA0\xE2\x82\xAC", "caf\xC3\xA9 \xC2\xA0\xE2\x82\xAC"},
      {"\x9B\xC2", "\x9B\xC2"},
      {" ~", " ~"},
      // The one final line feed ends the line; only the ones before it are escaped.
      {"m\n", "m"},
      {"m\n\n", "m<LF>"},
      {"m\r\n", "m<CR>"},
      {"m\t\n", "m<TAB>"},
      {"\n", ""},
      {"", ""},
  };
  const LocalTime t{2026, 3, 7, 9, 5, 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatLine(t, "w.cpp", 3, true, c.msg),
              "2026/03/07 09:05:01 w.cpp:3: " + c.want + "\n");
    // The standard-error fallback goes through the same rule.
    EXPECT_EQ(formatLine(t, "w.cpp", 3, false, c.msg), "2026/03/07 09:05:01 " + c.want + "\n");
  }
}

// An AppendFile that keeps what it was given, and takes only part of one chosen
// write (or none of it) and reports that as an error, as a full disk does.
class FlakyFile final : public common::fs::AppendFile {
 public:
  enum class Mode { kShort, kFailed };
  FlakyFile(std::string* out, int badWrite, Mode mode) : out_(out), bad_(badWrite), mode_(mode) {}
  common::Status write(std::string_view data) override {
    if (n_++ != bad_) {
      out_->append(data);
      return {};
    }
    if (mode_ == Mode::kShort) out_->append(data.substr(0, data.size() / 2));
    return common::fail("write: short write");
  }

 private:
  std::string* out_;
  int n_ = 0;
  const int bad_;
  const Mode mode_;
};

// After a write that was cut short or failed, the next line does not continue the
// cut one: it starts on a line of its own, and the line after it needs no help.
TEST(Log, LineAfterAShortOrFailedWriteStartsOnItsOwnLine) {
  for (auto mode : {FlakyFile::Mode::kShort, FlakyFile::Mode::kFailed}) {
    SCOPED_TRACE(mode == FlakyFile::Mode::kShort ? "short write" : "failed write");
    std::string written;
    {
      testutil::ScopedLogFile file(std::make_unique<FlakyFile>(&written, 1, mode));
      common::log::print("main: one");
      common::log::print("watcher: two is cut");
      common::log::print("main: three");
      common::log::print("main: four");
    }
    // Without the fix the cut line and "main: three" would share one line.
    auto all = testutil::lines(written);
    ASSERT_EQ(all.size(), 4u) << written;
    const std::regex whole(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} log_test\.cpp:[0-9]+: (.*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(all[0], m, whole) && m[1] == "main: one") << all[0];
    ASSERT_TRUE(std::regex_match(all[2], m, whole) && m[1] == "main: three") << all[2];
    ASSERT_TRUE(std::regex_match(all[3], m, whole) && m[1] == "main: four") << all[3];
    if (mode == FlakyFile::Mode::kShort) {
      EXPECT_FALSE(all[1].empty());
      EXPECT_THAT(all[1], ::testing::Not(::testing::HasSubstr("two is cut"))) << "not cut";
    } else {
      EXPECT_EQ(all[1], "");
    }
  }
}

TEST(Log, PrintNamesTheCallingSourceLine) {
  std::vector<std::string> got;
  {
    testutil::ScopedLogCapture capture([&](std::string_view l) { got.emplace_back(l); });
    common::log::print("main: hello");
  }
  const unsigned line = __LINE__ - 2;
  ASSERT_EQ(got.size(), 1u);
  std::regex re(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} log_test\.cpp:)" +
                std::to_string(line) + ": main: hello\n");
  EXPECT_TRUE(std::regex_match(got[0], re)) << got[0];
}

TEST(Log, CatJoinsTextAndNumbers) {
  EXPECT_EQ(common::cat("watcher: uploading ", std::string("a.air"), " (", 1048576, " bytes)"),
            "watcher: uploading a.air (1048576 bytes)");
  EXPECT_EQ(common::cat('x', -3, std::string_view("y"), 0u), "x-3y0");
}

// Many threads appending through one AppendFile: every line arrives whole.
TEST(AppendFile, ConcurrentWritesStayWhole) {
  testutil::TempDir dir;
  auto file = common::fs::AppendFile::open(dir.file("a.log"));
  ASSERT_TRUE(file.has_value()) << file.error().text();
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = "t" + std::to_string(t) + " " + std::to_string(i) + " " +
                           std::string(static_cast<size_t>(i * 13 % 700), 'x') + "\n";
        ASSERT_TRUE((*file)->write(line).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  file->reset();

  std::map<int, int> next;
  auto all = testutil::lines(testutil::readAll(dir.fsPath() / "a.log"));
  ASSERT_EQ(all.size(), size_t{kThreads * kLines});
  for (const auto& l : all) {
    const size_t sp1 = l.find(' '), sp2 = l.find(' ', sp1 + 1);
    ASSERT_TRUE(l.size() > 1 && l[0] == 't' && sp1 != std::string::npos && sp2 != std::string::npos)
        << l.substr(0, 80);
    const int t = std::stoi(l.substr(1, sp1 - 1)), i = std::stoi(l.substr(sp1 + 1, sp2 - sp1 - 1));
    EXPECT_EQ(i, next[t]++) << "lines of one writer out of order";
    EXPECT_EQ(l.substr(sp2 + 1), std::string(static_cast<size_t>(i * 13 % 700), 'x'));
  }
}

#ifndef _WIN32
// A write the system takes only in part is an error, not a success: a file size
// limit cuts a write short the way a full disk does.
TEST(AppendFile, ShortWriteIsAnError) {
  testutil::TempDir dir;
  auto file = common::fs::AppendFile::open(dir.file("a.log"));
  ASSERT_TRUE(file.has_value()) << file.error().text();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 10;
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto cut = (*file)->write("0123456789abcdef\n");
  auto none = (*file)->write("more\n");
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldSignal);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text(), "write: short write, 10 of 17 bytes");
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(testutil::readAll(dir.fsPath() / "a.log"), "0123456789");
}
#endif

TEST(AppendFile, OpenFailsForADirectory) {
  testutil::TempDir dir;
  auto file = common::fs::AppendFile::open(dir.path());
  ASSERT_FALSE(file.has_value());
  EXPECT_THAT(file.error().text(), ::testing::StartsWith("open " + dir.path() + ": "));
}

}  // namespace
