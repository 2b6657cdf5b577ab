// Entry point for every role of the executable: a service control action, the
// service itself, or the administration panel.
#include <windows.h>

#include <string>
#include <vector>

#include "cmdline.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/path.h"
#include "common/win.h"
#include "config/config.h"
#include "gui/panel.h"
#include "service/host.h"

namespace {

using common::cat;

// Points the shared log at "kdwatcher.log" beside the executable. When that is not
// possible the log stays on standard error, without source positions.
void setupLogging() {
  auto exe = common::fs::executablePath();
  if (!exe) return;
  // When the file cannot be opened the log stays on standard error, as it started.
  (void)common::log::openFile(common::joinPath(common::dirName(*exe), "kdwatcher.log"));
}

void runService(service::ServiceHost& svc) {
  if (auto st = svc.Run(); !st) common::log::fatal(cat("main: service run: ", st.error().text()));
}

int runMain(const std::vector<std::string>& argv) {
  setupLogging();

  const std::string program = argv.empty() ? std::string() : argv[0];
  const CommandLine cl =
      parseCommandLine(std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));
  if (cl.outcome == CommandLine::Outcome::help) {
    common::fs::writeStderr(usageText(program));
    return 0;
  }
  if (cl.outcome == CommandLine::Outcome::error) {
    common::fs::writeStderr(cl.message + "\n" + usageText(program));
    return 2;
  }
  const std::string& svcFlag = cl.service;

  std::unique_ptr<config::Manager> cfgMgr;
  if (auto m = config::NewManager()) {
    cfgMgr = std::move(*m);
  } else {
    common::log::print(cat("main: config manager init warning: ", m.error().text()));
  }

  auto built = service::Build(cfgMgr.get());
  if (!built) common::log::fatal(cat("main: build service: ", built.error().text()));
  service::ServiceHost& svc = **built;

  if (svcFlag == "run") {
    common::log::print("main: starting in service mode");
    runService(svc);
    return 0;
  }
  if (svcFlag == "install" || svcFlag == "uninstall" || svcFlag == "start" || svcFlag == "stop") {
    if (auto st = svc.Control(svcFlag); !st) {
      common::log::fatal(cat("main: service ", svcFlag, ": ", st.error().text()));
    }
    common::log::print(cat("main: service action '", svcFlag, "' succeeded"));
    return 0;
  }

  // The interactive test was made at process start; here it only reads the answer.
  if (*service::isInteractive()) {
    common::log::print("main: starting in GUI mode");
    gui::Run(cfgMgr.get());
    // The panel has closed, but background tasks it started (a status query, an
    // elevated action waiting for its prompt) may still run and use the panel, its
    // window and the Manager. ExitProcess ends those threads first and then the
    // process, so nothing they use is destroyed under them by returning from here.
    ExitProcess(0);
  }
  common::log::print("main: non-interactive launch, starting service mode");
  runService(svc);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  // Whether the SCM started this process is decided before anything else runs.
  if (auto interactive = service::isInteractive(); !interactive) {
    common::fs::writeStderr(cat("interactive test: ", interactive.error().text(), "\n"));
    return 2;
  }
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(common::win::fromWide(argv[i]));
  return runMain(args);
}
