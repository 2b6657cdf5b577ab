#include "service/scm_task.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace service::scm {
namespace {

// Drives the control task with scripted requests and records what it does, in order.
struct Driver {
  std::deque<uint32_t> requests{};
  bool startFails = false;
  bool stopFails = false;
  std::vector<std::string> calls{};
  std::vector<Report> reports{};

  std::optional<common::Error> recorded{};

  std::optional<common::Error> run() {
    runControlTask({
        .report =
            [&](const Report& r) {
              reports.push_back(r);
              calls.push_back("report");
            },
        .start = [&]() -> common::Status {
          calls.push_back("start");
          if (startFails) return common::fail("start broke");
          return {};
        },
        .stop = [&]() -> common::Status {
          calls.push_back("stop");
          if (stopFails) return common::fail("stop broke");
          return {};
        },
        .nextRequest =
            [&] {
              calls.push_back("request");
              // A script that runs out would hang a real task; here it fails the test.
              if (requests.empty()) {
                ADD_FAILURE() << "the task asked for a request after the last one";
                return kControlStop;
              }
              uint32_t c = requests.front();
              requests.pop_front();
              return c;
            },
        .record =
            [&](common::Error e) {
              calls.push_back("record");
              EXPECT_FALSE(recorded.has_value()) << "recorded twice";
              recorded = std::move(e);
            },
    });
    return recorded;
  }
};

const Report startPending{.state = kStartPending};
const Report running{.state = kRunning, .accepted = kAcceptStop | kAcceptShutdown};
const Report stopPending{.state = kStopPending};
const Report stopped{.state = kStopped};

TEST(ScmControlTask, StopRequestEndsNormally) {
  Driver d{.requests = {kControlStop}};
  EXPECT_FALSE(d.run().has_value());
  EXPECT_EQ(d.reports, (std::vector<Report>{startPending, running, stopPending, stopped}));
  EXPECT_EQ(d.calls, (std::vector<std::string>{"report", "start", "report", "request", "report",
                                               "stop", "report"}));
}

TEST(ScmControlTask, ShutdownEndsLikeStop) {
  Driver d{.requests = {kControlShutdown}};
  EXPECT_FALSE(d.run().has_value());
  EXPECT_EQ(d.reports, (std::vector<Report>{startPending, running, stopPending, stopped}));
}

TEST(ScmControlTask, InterrogateRepeatsTheLastReportAndOthersAreIgnored) {
  // 2 = SERVICE_CONTROL_PAUSE, 3 = CONTINUE, 6 = PARAMCHANGE, 0x80 = a user-defined code.
  Driver d{.requests = {kControlInterrogate, 2, 3, 6, 0x80, kControlInterrogate, kControlStop}};
  EXPECT_FALSE(d.run().has_value());
  EXPECT_EQ(d.reports,
            (std::vector<Report>{startPending, running, running, running, stopPending, stopped}));
  EXPECT_TRUE(d.requests.empty());
}

TEST(ScmControlTask, RequestsAfterStopAreNotTaken) {
  Driver d{.requests = {kControlStop, kControlInterrogate}};
  EXPECT_FALSE(d.run().has_value());
  EXPECT_EQ(d.requests, (std::deque<uint32_t>{kControlInterrogate}));
}

TEST(ScmControlTask, FailedStartStopsWithSpecificCodeOne) {
  Driver d{.startFails = true};
  auto err = d.run();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "start broke");
  EXPECT_EQ(
      d.reports,
      (std::vector<Report>{
          startPending, Report{.state = kStopped, .win32ExitCode = 1066, .specificExitCode = 1}}));
  EXPECT_EQ(d.calls, (std::vector<std::string>{"report", "start", "record", "report"}));
}

TEST(ScmControlTask, FailedStopStopsWithSpecificCodeTwo) {
  Driver d{.requests = {kControlStop}, .stopFails = true};
  auto err = d.run();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "stop broke");
  EXPECT_EQ(d.reports,
            (std::vector<Report>{
                startPending, running, stopPending,
                Report{.state = kStopped, .win32ExitCode = 1066, .specificExitCode = 2}}));
  EXPECT_EQ(d.calls.end()[-2], "record");
}

}  // namespace
}  // namespace service::scm
