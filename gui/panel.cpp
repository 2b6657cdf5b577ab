#include "gui/panel.h"

#include <windows.h>

#include <ole2.h>

#include <memory>

#include "common/log.h"
#include "common/win.h"
#include "gui/panel_state.h"
#include "gui/system_win.h"
#include "gui/window_win.h"

namespace gui {

namespace {

// Builds and shows the window, starts the first status refresh and runs the message
// loop until the window has closed. `window` keeps the window for the caller.
common::Status run(panel& p, panelSystem& sys, std::unique_ptr<mainWindow>& window) {
  // The folder browser needs OLE on this thread, in a single-threaded apartment,
  // before the first window.
  if (const HRESULT hr = OleInitialize(nullptr); FAILED(hr)) {
    return common::failWrap("create window",
                            common::win::sysError("OleInitialize", static_cast<uint32_t>(hr)));
  }
  const config::Config cfg = p.cfgMgr->Current();
  auto created = mainWindow::create(p, cfg.APIKey);
  if (!created) return common::failWrap("create window", std::move(created.error()));
  window = std::move(*created);
  p.mw = window.get();

  sys.startTask([&p] { p.refreshStatus(); });
  // Shown by the message loop, over the window that is on screen by then.
  window->queueUpdate([&p] { p.warnUnreadableConfig(); });
  window->runMessageLoop();
  return {};
}

}  // namespace

void Run(config::Manager* cfgMgr) {
  if (cfgMgr == nullptr) {
    common::log::fatal(
        "gui: no configuration manager (the path of the executable could not be determined)");
  }
  std::unique_ptr<panelSystem> sys = newWindowsSystem();
  std::unique_ptr<panel> p = newPanel(cfgMgr, sys.get());
  std::unique_ptr<mainWindow> window;
  if (auto st = run(*p, *sys, window); !st) {
    common::log::fatal(common::cat("gui: ", st.error().text()));
  }
  // Background tasks still running use the panel, its system and the window: all three
  // stay until the process ends, which the entry point does next.
  (void)window.release();
  (void)p.release();
  (void)sys.release();
}

}  // namespace gui
