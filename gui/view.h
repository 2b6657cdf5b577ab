// What the panel's operations need from the world around them: the main window with
// its controls (panelView) and the system (panelSystem). The Windows window and
// system implement them; the platform-free tests use fakes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace gui {

enum class serviceButton { install, start, stop, uninstall };

// Message-box flags and answers, with the values Windows gives them.
inline constexpr unsigned kBoxOk = 0x0;
inline constexpr unsigned kBoxYesNo = 0x4;
inline constexpr unsigned kBoxIconError = 0x10;
inline constexpr unsigned kBoxIconQuestion = 0x20;
inline constexpr unsigned kBoxIconWarning = 0x30;
inline constexpr unsigned kBoxIconInformation = 0x40;
inline constexpr int kAnswerOk = 1;
inline constexpr int kAnswerYes = 6;
inline constexpr int kAnswerNo = 7;

// The main window and its controls.
class panelView {
 public:
  virtual ~panelView() = default;

  // Any thread: hands `work` to the UI thread, which runs queued work in the order
  // of submission once the current handler has returned. Never waits. Work queued
  // after the window has closed is dropped.
  virtual void queueUpdate(std::function<void()> work) = 0;

  // UI thread only.
  virtual void setStatusText(std::string_view text) = 0;
  virtual void setButtonEnabled(serviceButton button, bool enabled) = 0;
  // The folder list box's current selection, -1 when no row is selected.
  virtual int currentSelection() = 0;
  // The shell's folder browser, modal on the UI thread, without owner: the chosen
  // folder's full path, or an error whose text is exactly "Cancelled" when the
  // operator cancelled it.
  virtual common::Result<std::string> browseForFolder(std::string_view instruction) = 0;

  // Any thread: the whole text of the API key field, exactly as typed.
  virtual std::string apiKeyText() = 0;
  // Any thread: a message box owned by the main window (the window is disabled
  // while it is open); returns the answer (kAnswerOk, kAnswerYes, ...).
  virtual int messageBox(std::string_view title, std::string_view text, unsigned flags) = 0;
};

// The outcome of a child process: `status` is the runner's error (it could not be
// started, or "exit status N"), `output` all it wrote to standard output and error.
struct processResult {
  common::Status status;
  std::string output;
};

class panelSystem {
 public:
  virtual ~panelSystem() = default;
  // Full path of the running executable.
  virtual common::Result<std::string> executablePath() = 0;
  // Runs `program` (found on the search path) with `args`, window hidden, and
  // collects its combined output until it ends.
  virtual processResult runProcess(std::string_view program,
                                   const std::vector<std::string>& args) = 0;
  // True only where sc says nothing about a missing service
  // (`scSilentForMissingService`, common/quirks.h) and the service control manager
  // itself says that the service `name` does not exist (ERROR_SERVICE_DOES_NOT_EXIST);
  // false on Windows and for any other answer. queryServiceStatus asks this only for
  // a silent failure of sc.
  virtual bool silentScLacksService(std::string_view name) = 0;
  // Starts `task` on a new background task and returns at once. Tasks still running
  // when the window has closed are abandoned with the process.
  virtual void startTask(std::function<void()> task) = 0;
};

}  // namespace gui
