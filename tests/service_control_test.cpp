// The platform-free rules of the service control actions: the registered path, the
// kill time, and the wait after a stop request, on a hand-driven clock.
#include <gtest/gtest.h>

#include <vector>

#include "service/control.h"

namespace {

using namespace std::chrono_literals;
using service::binaryPathText;
using service::killTimeFrom;
using service::waitStopped;

TEST(BinaryPathText, QuotedOnlyWithASpaceOrATab) {
  struct Row {
    std::string path, stored;
  };
  const Row rows[] = {
      {R"(C:\kfw\KorrindaleFileWatcher.exe)", R"(C:\kfw\KorrindaleFileWatcher.exe)"},
      {R"(C:\Program Files\kfw\KorrindaleFileWatcher.exe)",
       R"("C:\Program Files\kfw\KorrindaleFileWatcher.exe")"},
      {"C:\\a\tb\\KorrindaleFileWatcher.exe", "\"C:\\a\tb\\KorrindaleFileWatcher.exe\""},
      {R"(C:\ä-ü\KorrindaleFileWatcher.exe)", R"(C:\ä-ü\KorrindaleFileWatcher.exe)"},
  };
  for (const Row& row : rows) EXPECT_EQ(binaryPathText(row.path), row.stored) << row.path;
}

TEST(KillTime, DecimalMillisecondsElseTwentySeconds) {
  struct Row {
    std::optional<std::string_view> text;
    std::chrono::milliseconds ms;
  };
  const Row rows[] = {
      {"5000", 5000ms}, {"0", 0ms},       {"12000", 12000ms}, {std::nullopt, 20000ms},
      {"", 20000ms},    {"abc", 20000ms}, {"50x", 20000ms},   {" 50", 20000ms},
      {"-5", 20000ms},  {"+5", 20000ms},  {"1.5", 20000ms},   {"99999999999", 20000ms},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(killTimeFrom(row.text), row.ms) << (row.text ? *row.text : "(missing)");
  }
}

// A clock that moves only when the wait sleeps, and a service that answers from a
// script of states.
struct StopWait : ::testing::Test {
  std::chrono::steady_clock::time_point t0{};
  std::chrono::steady_clock::time_point t = t0;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::chrono::milliseconds> queriesAt;
  std::function<common::Result<bool>(int)> answer = [](int) { return false; };

  service::StopWaitDeps deps() {
    return {
        .stopped =
            [this] {
              queriesAt.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0));
              return answer(static_cast<int>(queriesAt.size()));
            },
        .now = [this] { return t; },
        .sleep =
            [this](std::chrono::milliseconds d) {
              sleeps.push_back(d);
              t += d;
            },
    };
  }
};

TEST_F(StopWait, AlreadyStoppedAnswersAtOnce) {
  EXPECT_TRUE(waitStopped(true, 20000ms, deps()).has_value());
  EXPECT_TRUE(queriesAt.empty());
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(StopWait, PollsEveryFiftyMillisecondsUntilStopped) {
  answer = [](int n) { return n == 4; };
  EXPECT_TRUE(waitStopped(false, 20000ms, deps()).has_value());
  EXPECT_EQ(queriesAt, (std::vector{50ms, 100ms, 150ms, 200ms}));
}

TEST_F(StopWait, GivesUpAsSucceededAfterTheKillTimePlusAHundredMilliseconds) {
  struct Row {
    std::chrono::milliseconds killTime;
    std::chrono::milliseconds lastQuery;
  };
  // The last sleep is cut to end at the limit.
  for (const Row& row :
       {Row{500ms, 600ms}, Row{20000ms, 20100ms}, Row{0ms, 100ms}, Row{130ms, 230ms}}) {
    t = t0;
    queriesAt.clear();
    sleeps.clear();
    EXPECT_TRUE(waitStopped(false, row.killTime, deps()).has_value());
    ASSERT_FALSE(queriesAt.empty());
    EXPECT_EQ(queriesAt.back(), row.lastQuery) << row.killTime.count();
    EXPECT_EQ(t - t0, row.killTime + 100ms);
    for (auto d : sleeps) EXPECT_LE(d, 50ms);
    EXPECT_EQ(queriesAt.front(), std::min(50ms, row.killTime + 100ms));
  }
}

TEST_F(StopWait, AFailedQueryEndsTheWaitWithItsError) {
  answer = [](int n) -> common::Result<bool> {
    if (n == 3) return common::fail("The handle is invalid.", 6);
    return false;
  };
  auto st = waitStopped(false, 20000ms, deps());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "The handle is invalid.");
  EXPECT_EQ(st.error().code(), 6u);
  EXPECT_EQ(queriesAt.size(), 3u);
}

}  // namespace
