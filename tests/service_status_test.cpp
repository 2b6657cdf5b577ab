// The service status display and the elevated service actions of the panel, through
// a fake window and system (the test thread plays the UI thread) and a real
// configuration manager on a temporary file.
#include "gui/service_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/panel_state.h"
#include "tests/support/log_lines.h"
#include "tests/support/panel_fakes.h"
#include "tests/support/test_util.h"

namespace {

using gui::serviceButton;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using Calls = std::vector<std::vector<std::string>>;

constexpr std::string_view kExe = "C:\\Program Files\\Korrindale\\KorrindaleFileWatcher.exe";
constexpr std::string_view kService = "KorrindaleFileWatcher";

gui::processResult ok(std::string output) {
  return {{}, std::move(output)};
}
gui::processResult failed(std::string why, std::string output) {
  return {common::fail(std::move(why)), std::move(output)};
}

// What Windows' sc prints for a service in a given state.
std::string scState(std::string_view state) {
  return common::cat(
      "\r\nSERVICE_NAME: KorrindaleFileWatcher \r\n        TYPE               : 10  ",
      "WIN32_OWN_PROCESS  \r\n        STATE              : ", state,
      "\r\n        WIN32_EXIT_CODE    : 0  (0x0)\r\n\r\n");
}
const std::string kPausedOutput = scState("7  PAUSED \r\n (STOPPABLE, PAUSABLE)");
const std::string kMissingOutput =
    "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\nThe specified service does "
    "not exist as an installed service.\r\n\r\n";

// The PowerShell command that starts the executable elevated with `args` (already
// written as the list of literals).
std::string startProcess(std::string_view exeLiteral, std::string_view argList) {
  return common::cat("Start-Process -FilePath ", exeLiteral, " -ArgumentList ", argList,
                     " -Verb RunAs -Wait -WindowStyle Hidden");
}
std::vector<std::string> powershellArgs(std::string command) {
  return {"-NoProfile", "-WindowStyle", "Hidden", "-Command", std::move(command)};
}
std::vector<std::string> elevatedArgs(std::string_view action) {
  return powershellArgs(
      startProcess(common::cat("'", kExe, "'"), common::cat("'--service','", action, "'")));
}

// --- queryServiceStatus ---

TEST(QueryServiceStatus, AsksScAboutTheNamedService) {
  fakes::PanelSystem sys;
  sys.scriptRun(ok(scState("4  RUNNING")));
  (void)gui::queryServiceStatus(sys, kService);  // only the call is looked at here
  const auto runs = sys.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "sc");
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"query", "KorrindaleFileWatcher"}));
}

TEST(QueryServiceStatus, StateWordsOfASuccessfulRun) {
  struct Row {
    const char* what;
    std::string output;
    std::string want;
  };
  const Row rows[] = {
      {"running", scState("4  RUNNING"), "Running \u2705"},
      {"stopped", scState("1  STOPPED"), "Stopped \u23f9"},
      {"start pending", scState("2  START_PENDING"), "Starting\u2026 \u23f3"},
      {"stop pending", scState("3  STOP_PENDING"), "Stopping\u2026 \u23f3"},
      {"Wine's short form", "STATE : 4  RUNNING", "Running \u2705"},
      {"RUNNING is tried before STOPPED", "STOPPED then RUNNING", "Running \u2705"},
      {"STOPPED is tried before START_PENDING", "START_PENDING STOPPED", "Stopped \u23f9"},
      {"START_PENDING is tried before STOP_PENDING", "STOP_PENDING START_PENDING",
       "Starting\u2026 \u23f3"},
      {"the words are matched in capitals only", "  state: running, stopped\n",
       "state: running, stopped"},
      {"any other state: the whole output, trimmed", kPausedOutput,
       "SERVICE_NAME: KorrindaleFileWatcher \r\n        TYPE               : 10  "
       "WIN32_OWN_PROCESS  \r\n        STATE              : 7  PAUSED \r\n (STOPPABLE, "
       "PAUSABLE)\r\n        WIN32_EXIT_CODE    : 0  (0x0)"},
      {"white space of other kinds is trimmed too", "\t\u00a0\u3000 odd \v\f\u2003\n", "odd"},
      {"no output", "", ""},
  };
  for (const Row& r : rows) {
    fakes::PanelSystem sys;
    sys.scriptRun(ok(r.output));
    auto got = gui::queryServiceStatus(sys, kService);
    ASSERT_TRUE(got) << r.what << ": " << got.error().text();
    EXPECT_EQ(*got, r.want) << r.what;
  }
}

TEST(QueryServiceStatus, AFailedRunNamingAMissingServiceIsNotInstalled) {
  struct Row {
    const char* what;
    std::string why;
    std::string output;
  };
  const Row rows[] = {
      {"Windows' text", "exit status 1060", kMissingOutput},
      {"only the number", "exit status 1", "FAILED 1060"},
      {"the words in capitals", "exit status 1", "SERVICE DOES NOT EXIST"},
      {"the words in mixed case", "exit status 1", "The service Does Not Exist."},
  };
  for (const Row& r : rows) {
    fakes::PanelSystem sys;
    sys.scriptRun(failed(r.why, r.output));
    auto got = gui::queryServiceStatus(sys, kService);
    ASSERT_TRUE(got) << r.what << ": " << got.error().text();
    EXPECT_EQ(*got, "Not installed") << r.what;
  }
}

TEST(QueryServiceStatus, AnyOtherFailedRunIsAnErrorWithTheOutputUnchanged) {
  struct Row {
    const char* what;
    std::string why;
    std::string output;
    std::string want;
  };
  const Row rows[] = {
      {"no rights", "exit status 5", "[SC] OpenService FAILED 5:\r\n\r\nAccess is denied.\r\n",
       "sc query: exit status 5 \u2014 [SC] OpenService FAILED 5:\r\n\r\nAccess is denied.\r\n"},
      {"Wine's silent failure", "exit status 1", "", "sc query: exit status 1 \u2014 "},
      {"the tool is not found", "find sc: not found in the folders of PATH", "",
       "sc query: find sc: not found in the folders of PATH \u2014 "},
      {"state words of a failed run count for nothing", "exit status 2", "RUNNING",
       "sc query: exit status 2 \u2014 RUNNING"},
      {"a number that contains 1060 is not 1060", "exit status 3", "FAILED 106",
       "sc query: exit status 3 \u2014 FAILED 106"},
  };
  for (const Row& r : rows) {
    fakes::PanelSystem sys;
    sys.scriptRun(failed(r.why, r.output));
    auto got = gui::queryServiceStatus(sys, kService);
    ASSERT_FALSE(got) << r.what;
    EXPECT_EQ(got.error().text(), r.want) << r.what;
    ASSERT_NE(got.error().cause(), nullptr) << r.what;
    EXPECT_EQ(got.error().cause()->text(), r.why) << r.what;
  }
}

// Wine's sc prints nothing and ends with 1 for a missing service: only such a silent
// failure is put to the system, whose answer counts only under Wine.
TEST(QueryServiceStatus, UnderWineASilentFailureIsNotInstalledWhenTheScmSaysSo) {
  struct Row {
    const char* what;
    gui::processResult run;
    bool silentScLacksService;
    bool asked;
    common::Result<std::string> want;
  };
  const auto error = [](std::string text) -> common::Result<std::string> {
    return std::unexpected(common::Error(std::move(text)));
  };
  const Row rows[] = {
      {"no output, the service missing", failed("exit status 1", ""), true, true, "Not installed"},
      {"white space only, the service missing", failed("exit status 1", "\r\n \t\r\n"), true, true,
       "Not installed"},
      {"no output, not Wine or another answer", failed("exit status 1", ""), false, true,
       error("sc query: exit status 1 \u2014 ")},
      {"a tool that could not be started is not put to the system",
       failed("find sc: not found in the folders of PATH", ""), true, false,
       error("sc query: find sc: not found in the folders of PATH \u2014 ")},
      {"a failure with output is not put to the system",
       failed("exit status 5", "[SC] OpenService FAILED 5:\r\n\r\nAccess is denied.\r\n"), true,
       false,
       error("sc query: exit status 5 \u2014 [SC] OpenService FAILED 5:\r\n\r\nAccess is "
             "denied.\r\n")},
      {"a successful run is not put to the system", ok(""), true, false, ""},
      {"nor a state of a successful run", ok("STATE : 1  STOPPED"), true, false, "Stopped \u23f9"},
  };
  for (const Row& r : rows) {
    fakes::PanelSystem sys;
    sys.setSilentScLacksService(r.silentScLacksService);
    sys.scriptRun(r.run);
    auto got = gui::queryServiceStatus(sys, kService);
    if (r.asked) {
      EXPECT_THAT(sys.scmAsked(), ElementsAre("KorrindaleFileWatcher")) << r.what;
    } else {
      EXPECT_THAT(sys.scmAsked(), testing::IsEmpty()) << r.what;
    }
    if (r.want) {
      ASSERT_TRUE(got) << r.what << ": " << got.error().text();
      EXPECT_EQ(*got, *r.want) << r.what;
    } else {
      ASSERT_FALSE(got) << r.what << ": " << *got;
      EXPECT_EQ(got.error().text(), r.want.error().text()) << r.what;
    }
  }
}

// --- runElevated ---

TEST(RunElevated, StartsTheExecutableThroughStartProcessWithRunAs) {
  fakes::PanelSystem sys;
  sys.scriptRun(ok("whatever PowerShell says"));
  EXPECT_TRUE(gui::runElevated(sys, kExe, {"--service", "stop"}));
  const auto runs = sys.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "powershell");
  EXPECT_EQ(runs[0].args,
            powershellArgs("Start-Process -FilePath 'C:\\Program Files\\Korrindale\\"
                           "KorrindaleFileWatcher.exe' -ArgumentList '--service','stop' -Verb "
                           "RunAs -Wait -WindowStyle Hidden"));
}

TEST(RunElevated, PathAndArgumentsArePowerShellLiterals) {
  struct Row {
    const char* what;
    std::string exe;
    std::vector<std::string> args;
    std::string exeLiteral;
    std::string argList;
  };
  const Row rows[] = {
      {"an apostrophe in the path",
       "C:\\Users\\O'Brien's\\K.exe",
       {"--service", "start"},
       "'C:\\Users\\O''Brien''s\\K.exe'",
       "'--service','start'"},
      {"quotes in arguments",
       "C:\\K.exe",
       {"it's", "''", "\"x\""},
       "'C:\\K.exe'",
       "'it''s','''''','\"x\"'"},
      {"commas and spaces stay inside their literal",
       "C:\\K.exe",
       {"a,b", "c d", " "},
       "'C:\\K.exe'",
       "'a,b','c d',' '"},
      // PowerShell takes the typographic quotes U+2018, U+2019, U+201A and U+201B for
      // single quotes too: each is doubled as the apostrophe is.
      {"a right single quotation mark in the path",
       "C:\\Users\\Jan\u2019s tools\\KorrindaleFileWatcher.exe",
       {"--service", "start"},
       "'C:\\Users\\Jan\u2019\u2019s tools\\KorrindaleFileWatcher.exe'",
       "'--service','start'"},
      {"each typographic single quote, beside an apostrophe",
       "C:\\\u2018a\u2019\u201Ab\u201B'\\K.exe",
       {"\u2018x\u2019", "\u201A\u201B"},
       "'C:\\\u2018\u2018a\u2019\u2019\u201A\u201Ab\u201B\u201B''\\K.exe'",
       "'\u2018\u2018x\u2019\u2019','\u201A\u201A\u201B\u201B'"},
      // Their neighbours U+2017 and U+201C (a double quote, harmless inside single
      // quotes) and other characters of the same first two bytes stay single.
      {"other quotation marks stay as they are",
       "C:\\\u2017\u201C\u201D\u2026\\K.exe",
       {"\u00AB\u00BB"},
       "'C:\\\u2017\u201C\u201D\u2026\\K.exe'",
       "'\u00AB\u00BB'"},
      {"an empty argument", "C:\\K.exe", {"--service", ""}, "'C:\\K.exe'", "'--service',''"},
      {"one argument", "C:\\K.exe", {"x"}, "'C:\\K.exe'", "'x'"},
  };
  for (const Row& r : rows) {
    fakes::PanelSystem sys;
    sys.scriptRun(ok(""));
    EXPECT_TRUE(gui::runElevated(sys, r.exe, r.args)) << r.what;
    const auto runs = sys.runs();
    ASSERT_EQ(runs.size(), 1u) << r.what;
    EXPECT_EQ(runs[0].args, powershellArgs(startProcess(r.exeLiteral, r.argList))) << r.what;
  }
}

TEST(RunElevated, AFailedRunIsTheRunnersErrorWithPowerShellsOutput) {
  fakes::PanelSystem sys;
  sys.scriptRun(failed("exit status 1", "Start-Process : The operation was canceled by the user."));
  auto got = gui::runElevated(sys, kExe, {"--service", "install"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "exit status 1 \u2014 Start-Process : The operation was canceled by the user.");
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->text(), "exit status 1");
}

// --- the panel's operations ---

class ServicePanelTest : public testing::Test {
 protected:
  void SetUp() override {
    testutil::writeAll(dir_.fsPath() / "config.json", R"({"api_key": "old key"})");
    mgr_ = config::Manager::newManagerAt(dir_.file("config.json"));
    p_ = gui::newPanel(mgr_.get(), &sys());
    p_->mw = &view();
    view().setApiKey("typed key");
  }

  fakes::PanelView& view() { return world_.view; }
  fakes::PanelSystem& sys() { return world_.sys; }
  std::string fileText() const { return testutil::readAll(dir_.fsPath() / "config.json"); }
  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    for (const auto& r : world_.sys.runs()) out.push_back(r.program);
    return out;
  }
  std::vector<std::vector<std::string>> powershellCalls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : world_.sys.runs()) {
      if (r.program == "powershell") out.push_back(r.args);
    }
    return out;
  }
  // The texts of the boxes that the queued updates show, once they have run.
  std::vector<std::string> boxTexts() const {
    std::vector<std::string> out;
    for (const auto& b : world_.view.boxes()) out.push_back(b.text);
    return out;
  }

  testutil::TempDir dir_;
  fakes::PanelWorld world_;
  std::unique_ptr<config::Manager> mgr_;
  std::unique_ptr<gui::panel> p_;
};

struct ButtonRow {
  bool install, start, stop, uninstall;
};

std::vector<std::pair<serviceButton, bool>> buttonCallsFor(ButtonRow b) {
  // The order in which the states are set.
  return {{serviceButton::install, b.install},
          {serviceButton::uninstall, b.uninstall},
          {serviceButton::start, b.start},
          {serviceButton::stop, b.stop}};
}

TEST_F(ServicePanelTest, RefreshShowsTheLabelAndTheFittingButtons) {
  struct Row {
    const char* what;
    gui::processResult sc;
    std::string label;
    ButtonRow buttons;
  };
  const ButtonRow installed{false, true, false, true};
  const Row rows[] = {
      {"running", ok(scState("4  RUNNING")), "Status: Running \u2705", {false, false, true, false}},
      {"stopped", ok(scState("1  STOPPED")), "Status: Stopped \u23f9", installed},
      {"starting", ok(scState("2  START_PENDING")), "Status: Starting\u2026 \u23f3", installed},
      {"stopping", ok(scState("3  STOP_PENDING")), "Status: Stopping\u2026 \u23f3", installed},
      {"not installed",
       failed("exit status 1060", kMissingOutput),
       "Status: Not installed",
       {true, false, false, false}},
      {"paused: the whole output", ok("SERVICE_NAME: K\r\n  STATE : 7  PAUSED\r\n"),
       "Status: SERVICE_NAME: K\r\n  STATE : 7  PAUSED", installed},
      {"the query failed", failed("exit status 5", "Access is denied."),
       "Status: error \u2014 sc query: exit status 5 \u2014 Access is denied.", installed},
      {"sc is missing", failed("find sc: not found in the folders of PATH", ""),
       "Status: error \u2014 sc query: find sc: not found in the folders of PATH \u2014 ",
       installed},
  };
  for (const Row& r : rows) {
    fakes::PanelWorld world;
    auto p = gui::newPanel(mgr_.get(), &world.sys);
    p->mw = &world.view;
    world.sys.scriptRun(r.sc);
    p->refreshStatus();
    // Nothing is touched until the UI thread runs the update.
    EXPECT_TRUE(world.view.statusTexts().empty()) << r.what;
    EXPECT_TRUE(world.view.buttonCalls().empty()) << r.what;
    EXPECT_EQ(world.view.drainUpdates(), 1u) << r.what;
    EXPECT_EQ(world.view.statusTexts(), std::vector<std::string>{r.label}) << r.what;
    EXPECT_EQ(world.view.buttonCalls(), buttonCallsFor(r.buttons)) << r.what;
  }
}

TEST_F(ServicePanelTest, ButtonStatesFollowTheStatusTextInAnyLetterCase) {
  struct Row {
    std::string status;
    ButtonRow buttons;
  };
  const Row rows[] = {
      {"Running \u2705", {false, false, true, false}},
      {"SERVICE IS RUNNING", {false, false, true, false}},
      {"Not installed", {true, false, false, false}},
      {"NOT INSTALLED here", {true, false, false, false}},
      {"Stopped \u23f9", {false, true, false, true}},
      {"", {false, true, false, true}},
      {"not  installed", {false, true, false, true}},  // two spaces: another text
      {"running and not installed", {true, false, true, false}},
  };
  for (const Row& r : rows) {
    fakes::PanelWorld world;
    auto p = gui::newPanel(mgr_.get(), &world.sys);
    p->mw = &world.view;
    p->updateButtonStates(r.status);
    EXPECT_EQ(world.view.buttonCalls(), buttonCallsFor(r.buttons)) << r.status;
  }
}

TEST_F(ServicePanelTest, RefreshOnABackgroundTaskLeavesTheControlsToTheUiThread) {
  sys().scriptRun(ok(scState("4  RUNNING")));
  sys().startTask([p = p_.get()] { p->refreshStatus(); });
  sys().joinAll();
  EXPECT_EQ(view().drainUpdates(), 1u);
  EXPECT_EQ(view().statusTexts(), std::vector<std::string>{"Status: Running \u2705"});
  EXPECT_TRUE(view().uiThreadViolations().empty());
}

TEST_F(ServicePanelTest, StopElevatesWithoutSavingThenRefreshes) {
  fakes::LogLines log;
  sys().scriptRun(ok(""));
  sys().scriptRun(ok(scState("1  STOPPED")));
  p_->runSCM("stop");
  EXPECT_THAT(programs(), ElementsAre("powershell", "sc"));
  EXPECT_EQ(powershellCalls(), Calls{elevatedArgs("stop")});
  EXPECT_EQ(fileText(), R"({"api_key": "old key"})");
  EXPECT_EQ(view().apiKeyReads(), 0u);
  view().drainUpdates();
  EXPECT_EQ(view().statusTexts(), std::vector<std::string>{"Status: Stopped \u23f9"});
  EXPECT_TRUE(view().boxes().empty());
  EXPECT_TRUE(log.all().empty());
}

TEST_F(ServicePanelTest, StartSavesTheEditsBeforeItElevates) {
  fakes::LogLines log;
  std::string fileAtElevation;
  sys().scriptRun([&] {
    fileAtElevation = fileText();
    return ok("");
  });
  sys().scriptRun(ok(scState("4  RUNNING")));
  p_->runSCM("start");
  EXPECT_THAT(fileAtElevation, HasSubstr("typed key"));
  EXPECT_THAT(programs(), ElementsAre("powershell", "sc"));
  EXPECT_EQ(powershellCalls(), Calls{elevatedArgs("start")});
  EXPECT_EQ(log.all(), std::vector<std::string>{"gui: config saved"});
  view().drainUpdates();
  EXPECT_EQ(view().statusTexts(), std::vector<std::string>{"Status: Running \u2705"});
  EXPECT_TRUE(view().boxes().empty());
}

TEST_F(ServicePanelTest, InstallSavesInstallsAndStartsThenRefreshes) {
  std::string fileAtElevation;
  sys().scriptRun([&] {
    fileAtElevation = fileText();
    return ok("");
  });
  sys().scriptRun(ok(""));
  sys().scriptRun(ok(scState("4  RUNNING")));
  p_->runSCM("install");
  EXPECT_THAT(fileAtElevation, HasSubstr("typed key"));
  EXPECT_THAT(programs(), ElementsAre("powershell", "powershell", "sc"));
  EXPECT_EQ(powershellCalls(), (Calls{elevatedArgs("install"), elevatedArgs("start")}));
  view().drainUpdates();
  EXPECT_EQ(view().statusTexts(), std::vector<std::string>{"Status: Running \u2705"});
  EXPECT_TRUE(view().boxes().empty());
}

TEST_F(ServicePanelTest, AFailedActionShowsItsErrorAndStillRefreshes) {
  struct Row {
    const char* action;
    std::vector<gui::processResult> powershell;  // answers in order
    std::vector<std::vector<std::string>> calls;
    std::string box;
  };
  const gui::processResult declined = failed("exit status 1", "The operation was canceled.");
  const Row rows[] = {
      {"install",
       {declined},
       {elevatedArgs("install")},
       "Service action 'install' failed\n\nexit status 1 \u2014 The operation was canceled."},
      // The start after a successful install fails: the title still names install.
      {"install",
       {ok(""), declined},
       {elevatedArgs("install"), elevatedArgs("start")},
       "Service action 'install' failed\n\nexit status 1 \u2014 The operation was canceled."},
      {"start",
       {declined},
       {elevatedArgs("start")},
       "Service action 'start' failed\n\nexit status 1 \u2014 The operation was canceled."},
      {"stop",
       {failed("find powershell: not found in the folders of PATH", "")},
       {elevatedArgs("stop")},
       "Service action 'stop' failed\n\nfind powershell: not found in the folders of PATH "
       "\u2014 "},
  };
  for (const Row& r : rows) {
    fakes::PanelWorld world;
    auto p = gui::newPanel(mgr_.get(), &world.sys);
    p->mw = &world.view;
    fakes::LogLines log;
    for (const auto& answer : r.powershell) world.sys.scriptRun(answer);
    world.sys.scriptRun(ok(scState("1  STOPPED")));
    p->runSCM(r.action);

    std::vector<std::vector<std::string>> calls;
    for (const auto& run : world.sys.runs()) {
      if (run.program == "powershell") calls.push_back(run.args);
    }
    EXPECT_EQ(calls, r.calls) << r.box;
    ASSERT_FALSE(world.sys.runs().empty());
    EXPECT_EQ(world.sys.runs().back().program, "sc") << r.box;
    const std::string title = r.box.substr(0, r.box.find('\n'));
    const std::string error = r.box.substr(r.box.find("\n\n") + 2);
    EXPECT_THAT(log.all(), testing::Contains(common::cat("gui error \u2014 ", title, ": ", error)));

    // The error box was queued before the refresh's update.
    EXPECT_EQ(world.view.drainUpdates(), 2u);
    const auto boxes = world.view.boxes();
    ASSERT_EQ(boxes.size(), 1u) << r.box;
    EXPECT_EQ(boxes[0].title, "Error");
    EXPECT_EQ(boxes[0].text, r.box);
    EXPECT_EQ(boxes[0].flags, gui::kBoxOk | gui::kBoxIconError);
    EXPECT_EQ(world.view.statusTexts(), std::vector<std::string>{"Status: Stopped \u23f9"});
  }
}

TEST_F(ServicePanelTest, ASaveThatFailsStopsInstallAndStartBeforeAnyElevation) {
  for (const char* action : {"install", "start"}) {
    fakes::PanelWorld world;
    std::unique_ptr<config::Manager> mgr;
    {
      fakes::LogLines quiet;  // the warning about the missing file
      mgr = config::Manager::newManagerAt(dir_.file("missing") + "/config.json");
    }
    auto p = gui::newPanel(mgr.get(), &world.sys);
    p->mw = &world.view;
    fakes::LogLines log;
    p->runSCM(action);
    EXPECT_TRUE(world.sys.runs().empty()) << action;  // no PowerShell, and no refresh either
    world.view.drainUpdates();
    const auto boxes = world.view.boxes();
    ASSERT_EQ(boxes.size(), 1u) << action;
    EXPECT_THAT(boxes[0].text, StartsWith("Cannot save config before service action\n\nconfig: "));
    EXPECT_TRUE(world.view.statusTexts().empty()) << action;
    ASSERT_EQ(log.all().size(), 1u) << action;
    EXPECT_THAT(log.all()[0], StartsWith("gui error \u2014 Cannot save config before service "
                                         "action: config: "));
  }
}

TEST_F(ServicePanelTest, AnUnknownExecutablePathStopsEveryActionBeforeAnything) {
  for (const char* action : {"install", "start", "stop"}) {
    fakes::PanelWorld world;
    auto p = gui::newPanel(mgr_.get(), &world.sys);
    p->mw = &world.view;
    world.view.setApiKey("typed key");
    world.sys.setExecutablePath(common::fail("GetModuleFileNameW: failed"));
    fakes::LogLines log;
    p->runSCM(action);
    EXPECT_EQ(log.all(), std::vector<std::string>{"gui error \u2014 Cannot determine path to "
                                                  "executable: GetModuleFileNameW: failed"});
    EXPECT_TRUE(world.sys.runs().empty()) << action;
    EXPECT_EQ(world.view.apiKeyReads(), 0u) << action;  // nothing saved
    world.view.drainUpdates();
    const auto boxes = world.view.boxes();
    ASSERT_EQ(boxes.size(), 1u) << action;
    EXPECT_EQ(boxes[0].text, "Cannot determine path to executable\n\nGetModuleFileNameW: failed");
    EXPECT_TRUE(world.view.statusTexts().empty()) << action;
  }
  EXPECT_EQ(fileText(), R"({"api_key": "old key"})");
}

TEST_F(ServicePanelTest, NoLockIsHeldWhileTheElevatedProcessRuns) {
  fakes::LogLines quiet;  // the save before the start
  auto gate = std::make_shared<fakes::BoxGate>();
  sys().scriptRun([gate] {
    gate->pass();  // the elevated process runs until the test lets it end
    return ok("");
  });
  sys().scriptRun(ok(scState("4  RUNNING")));  // the refresh of another click meanwhile
  sys().scriptRun(ok(scState("4  RUNNING")));
  sys().startTask([p = p_.get()] { p->runSCM("start"); });
  ASSERT_TRUE(gate->waitEntered());

  {
    std::unique_lock folders(p_->mu, std::try_to_lock);
    EXPECT_TRUE(folders.owns_lock());
    std::unique_lock saving(p_->saveMu, std::try_to_lock);
    EXPECT_TRUE(saving.owns_lock());
  }
  p_->refreshStatus();
  EXPECT_EQ(view().drainUpdates(), 1u);

  gate->release();
  sys().joinAll();
  EXPECT_EQ(view().drainUpdates(), 1u);
  EXPECT_THAT(programs(), ElementsAre("powershell", "sc", "sc"));
}

// --- confirmUninstall ---

TEST_F(ServicePanelTest, UninstallAsksFirstFromTheCallingTask) {
  view().scriptAnswer(gui::kAnswerNo);
  std::thread::id task;
  sys().startTask([&task, p = p_.get()] {
    task = std::this_thread::get_id();
    p->confirmUninstall();
  });
  sys().joinAll();
  const auto boxes = view().boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Uninstall service");
  EXPECT_EQ(boxes[0].text, "Are you sure you want to uninstall the Windows Service?");
  EXPECT_EQ(boxes[0].flags, 0x24u);
  EXPECT_EQ(boxes[0].thread, task);
}

TEST_F(ServicePanelTest, UninstallAnsweredOtherThanYesDoesNothingAtAll) {
  for (int answer : {gui::kAnswerNo, 2 /* closed with Escape */}) {
    fakes::LogLines log;
    view().scriptAnswer(answer);
    p_->confirmUninstall();
    EXPECT_TRUE(sys().runs().empty()) << answer;
    EXPECT_EQ(view().queuedUpdates(), 0u) << answer;
    EXPECT_EQ(view().boxes().size(), answer == gui::kAnswerNo ? 1u : 2u);
    EXPECT_TRUE(log.all().empty()) << answer;
  }
}

TEST_F(ServicePanelTest, UninstallAnsweredYesElevatesOnceWithoutSavingThenRefreshes) {
  view().scriptAnswer(gui::kAnswerYes);
  sys().scriptRun(ok(""));
  sys().scriptRun(failed("exit status 1060", kMissingOutput));
  p_->confirmUninstall();
  EXPECT_THAT(programs(), ElementsAre("powershell", "sc"));
  EXPECT_EQ(powershellCalls(), Calls{elevatedArgs("uninstall")});
  EXPECT_EQ(view().apiKeyReads(), 0u);
  EXPECT_EQ(fileText(), R"({"api_key": "old key"})");
  EXPECT_EQ(view().drainUpdates(), 1u);
  EXPECT_EQ(view().statusTexts(), std::vector<std::string>{"Status: Not installed"});
  EXPECT_EQ(view().boxes().size(), 1u);  // only the question
}

TEST_F(ServicePanelTest, UninstallThatFailsShowsItsErrorAndRefreshes) {
  fakes::LogLines log;
  view().scriptAnswer(gui::kAnswerYes);
  sys().scriptRun(failed("exit status 1", "Start-Process : canceled"));
  sys().scriptRun(ok(scState("1  STOPPED")));
  p_->confirmUninstall();
  EXPECT_THAT(programs(), ElementsAre("powershell", "sc"));
  EXPECT_EQ(log.all(), std::vector<std::string>{
                           "gui error \u2014 Uninstall failed: exit status 1 \u2014 Start-Process "
                           ": canceled"});
  EXPECT_EQ(view().drainUpdates(), 2u);
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{
                            "Are you sure you want to uninstall the Windows Service?",
                            "Uninstall failed\n\nexit status 1 \u2014 Start-Process : canceled"}));
  EXPECT_EQ(view().statusTexts(), std::vector<std::string>{"Status: Stopped \u23f9"});
}

TEST_F(ServicePanelTest, UninstallWithAnUnknownExecutablePathStopsAfterTheQuestion) {
  fakes::LogLines quiet;  // the error's line
  view().scriptAnswer(gui::kAnswerYes);
  sys().setExecutablePath(common::fail("GetModuleFileNameW: failed"));
  p_->confirmUninstall();
  EXPECT_TRUE(sys().runs().empty());
  view().drainUpdates();
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{
                            "Are you sure you want to uninstall the Windows Service?",
                            "Cannot determine path to executable\n\nGetModuleFileNameW: failed"}));
  EXPECT_TRUE(view().statusTexts().empty());
}

}  // namespace
