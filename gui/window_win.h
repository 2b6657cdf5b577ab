// The panel's main window: plain Win32 controls, laid out by gui/layout.h. Every
// control is a direct child of the main window, created in reading order (so the
// Tab order runs top to bottom), with the ids below.
#pragma once

#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/handles_win.h"
#include "gui/layout.h"
#include "gui/list_model.h"
#include "gui/panel_state.h"
#include "gui/ui_queue.h"
#include "gui/view.h"

namespace gui {

enum controlId : int {
  kStatusLabelId = 101,
  kRefreshId = 102,
  kInstallId = 103,
  kStartId = 104,
  kStopId = 105,
  kUninstallId = 106,
  kApiKeyId = 107,
  kFolderListId = 108,
  kAddFolderId = 109,
  kRemoveFolderId = 110,
  kSaveId = 111,
  kStatusGroupId = 201,
  kControlGroupId = 202,
  kKeyGroupId = 203,
  kFoldersGroupId = 204,
};

class mainWindow final : public panelView, private listModelListener {
 public:
  // Creates and shows the window for `p` (UI thread; OLE must be initialised), with
  // `apiKey` in the key field and the folder list bound to p.folderModel.
  static common::Result<std::unique_ptr<mainWindow>> create(panel& p, std::string_view apiKey);
  ~mainWindow() override;
  mainWindow(const mainWindow&) = delete;
  mainWindow& operator=(const mainWindow&) = delete;

  // Runs the message loop of the UI thread until the window has been closed.
  void runMessageLoop();

  // panelView
  void queueUpdate(std::function<void()> work) override;
  void setStatusText(std::string_view text) override;
  void setButtonEnabled(serviceButton button, bool enabled) override;
  int currentSelection() override;
  common::Result<std::string> browseForFolder(std::string_view instruction) override;
  std::string apiKeyText() override;
  int messageBox(std::string_view title, std::string_view text, unsigned flags) override;

 private:
  explicit mainWindow(panel& p) : panel_(p) {}

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);

  common::Status createControls(std::string_view apiKey);
  common::Status makeFont(int dpi);
  void measure();
  layout::Box buildLayout() const;
  void relayout();
  void enforceMinimumSize();
  layout::Size minimumClientSize() const;
  void minMaxInfo(MINMAXINFO* info) const;
  void onCommand(int id, int code, HWND from);
  void onDpiChanged(int dpi, const RECT& suggested);
  void rebuildList();
  HWND control(int id) const { return GetDlgItem(window_, id); }

  // listModelListener: every change rebuilds the whole list.
  void itemsReset() override { rebuildList(); }
  void itemChanged(int) override { rebuildList(); }
  void itemsInserted(int, int) override { rebuildList(); }
  void itemsRemoved(int, int) override { rebuildList(); }

  panel& panel_;
  common::win::Window owner_;  // destroys the window if creation fails half way
  HWND window_ = nullptr;      // set before any other thread can see this object
  int dpi_ = 96;
  common::win::Font font_;
  int textHeight_ = 0;                   // of the font, in pixels
  std::map<int, layout::Widget> sizes_;  // natural and minimum sizes, by control id
  std::unique_ptr<uiQueue> queue_;
  HWND focus_ = nullptr;  // the control that had the focus when the window was deactivated

  // The key field's text as of its last change: another task reads it here rather than
  // from the control, so that it never waits for the UI thread (which may itself be
  // waiting for that task, for the one-save-at-a-time rule).
  std::mutex keyMu_;
  std::string keyText_;
};

}  // namespace gui
