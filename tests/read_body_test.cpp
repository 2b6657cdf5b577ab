// Reading an answer's body within the exchange's deadline, on the hand-driven clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/manual_timers.h"
#include "upload/form.h"
#include "upload/read_body.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A server as the HTTP client's calls meet it: available() waits `wait` of the clock
// for the next byte, or, when that is longer than the budget it was given, waits out
// the budget and fails (the time-out); read() then gives that byte at once.
struct ScriptedSource final : upload::BodySource {
  testutil::ManualTimerService& clock;
  std::string body;  // one byte per available()
  common::Duration wait = 1s;
  std::optional<int> failAvailableAt, failReadAt;  // call numbers
  size_t at = 0;
  int calls = 0;
  std::vector<milliseconds> budgets;
  std::vector<common::TimePoint> ends;  // when each call's budget ran out
  char byte = 0;

  ScriptedSource(testutil::ManualTimerService& c, std::string b) : clock(c), body(std::move(b)) {}

  size_t capacity() const override { return 16 * 1024; }

  void called(milliseconds budget) {
    ++calls;
    budgets.push_back(budget);
    ends.push_back(clock.now() + budget);
  }

  std::optional<size_t> available(milliseconds budget) override {
    called(budget);
    if (wait > budget) {
      clock.advance(budget);
      return std::nullopt;
    }
    clock.advance(wait);
    if (failAvailableAt == calls) return std::nullopt;
    return at < body.size() ? 1 : 0;
  }

  std::optional<std::string_view> read(size_t most, milliseconds budget) override {
    EXPECT_GE(most, 1u);
    called(budget);
    if (failReadAt == calls) return std::nullopt;
    if (at >= body.size()) return std::string_view();
    byte = body[at++];
    return std::string_view(&byte, 1);
  }
};

std::string digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

struct ReadBody : ::testing::Test {
  testutil::ManualTimerService clock;
  common::TimePoint start = clock.now();
  common::TimePoint deadline = start + 30s;

  long long msSince(common::TimePoint t) const { return (clock.now() - t) / 1ms; }

  std::string read(ScriptedSource& source, upload::BodyCollector& collector) {
    upload::readBody(source, collector, deadline, [this] { return clock.now(); });
    return collector.finish().bytes;
  }
  std::string read(ScriptedSource& source) {
    upload::BodyCollector collector(false, std::nullopt);
    return read(source, collector);
  }
};

// One byte a second, for two minutes: the body is what came within the 30 s, and no
// call was given time past the deadline.
TEST_F(ReadBody, ADrippingBodyEndsAtTheDeadline) {
  ScriptedSource drip(clock, digits(120));
  EXPECT_EQ(read(drip), digits(29));
  EXPECT_EQ(msSince(start), 30'000);
  for (size_t i = 0; i < drip.ends.size(); ++i) {
    if (drip.ends[i] > deadline || drip.budgets[i] <= 0ms) {
      ADD_FAILURE() << "call " << i << " was given " << drip.budgets[i].count() << " ms, up to "
                    << (drip.ends[i] - start) / 1ms << " ms, past the deadline at 30000 ms";
      break;
    }
  }
  ASSERT_FALSE(drip.budgets.empty());
  EXPECT_EQ(drip.budgets.front(), 30'000ms);
  EXPECT_EQ(drip.budgets.back(), 1'000ms);
}

// A call that waits out what it was given (a stalled server, WinHTTP's time-out) is
// the last: the body ends at the deadline with what came before.
TEST_F(ReadBody, ACallThatWaitsOutItsBudgetEndsTheBodyAtTheDeadline) {
  ScriptedSource slow(clock, digits(120));
  slow.wait = 7s + 300ms;
  // Bytes at 7.3, 14.6, 21.9 and 29.2 s; the next would come after the deadline.
  EXPECT_EQ(read(slow), digits(4));
  EXPECT_EQ(slow.budgets.back(), 800ms);
  EXPECT_EQ(msSince(start), 30'000);

  const common::TimePoint later = clock.now();
  deadline = later + 10s;
  ScriptedSource stalled(clock, digits(10));
  stalled.wait = 1h;
  EXPECT_EQ(read(stalled), "");
  EXPECT_EQ(stalled.budgets, std::vector<milliseconds>{10'000ms});
  EXPECT_EQ(msSince(later), 10'000);
}

// None of these is an error: what was read until then is the body.
TEST_F(ReadBody, TheBodyEndsAtItsEndAtAFailureAndWhenNothingMoreIsWanted) {
  struct Row {
    const char* name;
    std::optional<int> failAvailableAt, failReadAt;
    size_t limit;
    std::string want;
    int calls;
  };
  const Row rows[] = {
      {"its end", {}, {}, 100, digits(6), 13},  // six pairs and the available() of 0
      {"available fails", 5, {}, 100, digits(2), 5},
      {"read fails", {}, 4, 100, digits(1), 4},
      {"the collector is full", {}, {}, 3, digits(3), 8},  // one byte past tells it
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    deadline = clock.now() + 30s;
    ScriptedSource s(clock, digits(6));
    s.failAvailableAt = r.failAvailableAt;
    s.failReadAt = r.failReadAt;
    upload::BodyCollector collector(false, std::nullopt, r.limit);
    EXPECT_EQ(read(s, collector), r.want);
    EXPECT_EQ(s.calls, r.calls);
  }
}

}  // namespace
