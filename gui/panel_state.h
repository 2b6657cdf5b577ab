// The panel's state record and the operations behind its buttons. Platform-free:
// the window and the system are reached through panelView and panelSystem.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fs.h"
#include "config/config.h"
#include "gui/list_model.h"
#include "gui/view.h"

namespace gui {

struct panel;

// The model behind the folder list box: the rows are the panel's `folders`.
class folderListModel : public listModel {
 public:
  explicit folderListModel(panel& p) : panel_(p) {}
  int ItemCount() const override;
  std::string Value(int index) const override;
  // Raises the items-reset notification (UI thread; takes no lock itself).
  void notifyChanged();

 private:
  panel& panel_;
};

// The file operations of keeping a copy of a settings file that could not be read:
// the system's (common/fs.h) unless a test gives others.
struct settingsFiles {
  std::function<common::Result<std::string>(const std::string& path)> read = common::fs::readFile;
  std::function<common::Status(const std::string& path, std::string_view data)> write =
      common::fs::writeFileInPlace;
};

struct panel {
  config::Manager* cfgMgr = nullptr;  // not owned
  mutable std::mutex mu;              // guards folders and nothing else
  std::vector<std::string> folders;   // the working copy, in display order
  panelView* mw = nullptr;            // the main window, once it has been created
  std::unique_ptr<folderListModel> folderModel;
  panelSystem* sys = nullptr;  // not owned
  std::mutex saveMu;           // keeps two saveConfig calls apart
  // The first save over a settings file that could not be read keeps a copy of it
  // first; set once that copy is made, or once it is known that none can be (the file
  // may be written but not read). Guarded by saveMu.
  bool unreadableKept = false;
  settingsFiles files;

  // Folder editing and saving.
  void pickFolder();                                                 // UI thread
  void removeSelectedFolder();                                       // UI thread
  void save();                                                       // UI thread
  common::Status saveConfig();                                       // any thread, one at a time
  void showError(std::string_view title, const common::Error& err);  // any thread
  // When the settings file is there but could not be read, tells so in a warning box
  // owned by the main window (UI thread, once the window shows).
  void warnUnreadableConfig();
  common::Status keepUnreadableConfig();  // under saveMu, from saveConfig

  // Service status and control; each runs on its own background task, apart from
  // updateButtonStates, which runs on the UI thread.
  void refreshStatus();
  void updateButtonStates(std::string_view status);
  void runSCM(std::string_view action);
  void confirmUninstall();
};

// The error that kept the manager from reading its file at start, unless that is
// only the file's absence (the system's file-not-found or path-not-found answer).
std::optional<common::Error> unreadableConfigError(const config::Manager& cfgMgr);

// Whether that error was a refusal to read the file at all (access denied): the file
// may still be written, but no copy of its bytes can be kept.
bool configReadDenied(const config::Manager& cfgMgr);

// The name of the copy that the first save keeps of a file that could not be read.
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";

// Copies the configured folders (an absent list becomes an empty one). The window is
// not created here: mw stays empty until it is.
std::unique_ptr<panel> newPanel(config::Manager* cfgMgr, panelSystem* sys);

}  // namespace gui
