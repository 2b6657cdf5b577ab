// Fakes for the panel's window and system, driven by the test: the test thread plays
// the UI thread, runs the queued updates itself, and scripts every dialog and child
// process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "gui/list_model.h"
#include "gui/view.h"
#include "tests/support/test_util.h"

namespace fakes {

inline constexpr std::chrono::seconds kPanelWaitLimit{10};

// Holds a message box open (or whatever a scripted answer stands for) until the test
// releases it. Shared between the fake and the test.
class BoxGate {
 public:
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // The call that the gate holds arrived and now waits.
  bool waitEntered(std::chrono::milliseconds limit = kPanelWaitLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return entered_; });
  }
  bool entered() const {
    std::lock_guard lock(mu_);
    return entered_;
  }
  // The held call: returns once released.
  void pass() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// One message box as it was shown.
struct ShownBox {
  std::string title;
  std::string text;
  unsigned flags = 0;
  std::thread::id thread;
};

// The main window. The thread that creates it is its UI thread; calls that the
// interface allows only there are checked and every other thread's call is recorded
// in uiThreadViolations().
class PanelView final : public gui::panelView {
 public:
  PanelView() : uiThread_(std::this_thread::get_id()) {}
  ~PanelView() override { releaseAll(); }

  // --- the interface ---

  void queueUpdate(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    updates_.push_back(std::move(work));
    ++queued_;
    cv_.notify_all();
  }

  void setStatusText(std::string_view text) override {
    checkUi("setStatusText");
    std::lock_guard lock(mu_);
    statusTexts_.emplace_back(text);
  }

  void setButtonEnabled(gui::serviceButton button, bool enabled) override {
    checkUi("setButtonEnabled");
    std::lock_guard lock(mu_);
    buttons_[button] = enabled;
    buttonCalls_.emplace_back(button, enabled);
  }

  int currentSelection() override {
    checkUi("currentSelection");
    std::lock_guard lock(mu_);
    return selection_;
  }

  common::Result<std::string> browseForFolder(std::string_view instruction) override {
    checkUi("browseForFolder");
    std::function<common::Result<std::string>()> answer;
    {
      std::lock_guard lock(mu_);
      browseInstructions_.emplace_back(instruction);
      if (browseAnswers_.empty()) return common::fail("fake: no folder browser answer scripted");
      answer = std::move(browseAnswers_.front());
      browseAnswers_.pop_front();
    }
    return answer();
  }

  std::string apiKeyText() override {
    std::lock_guard lock(mu_);
    ++apiKeyReads_;
    return apiKey_;
  }

  int messageBox(std::string_view title, std::string_view text, unsigned flags) override {
    std::shared_ptr<BoxGate> gate;
    int answer;
    {
      std::lock_guard lock(mu_);
      boxes_.push_back({std::string(title), std::string(text), flags, std::this_thread::get_id()});
      if (!boxAnswers_.empty()) {
        answer = boxAnswers_.front().answer;
        gate = boxAnswers_.front().gate;
        boxAnswers_.pop_front();
      } else {
        answer = defaultAnswer_;
      }
      if (gate != nullptr) openGates_.push_back(gate);
      cv_.notify_all();
    }
    if (gate != nullptr) gate->pass();
    return answer;
  }

  // --- the test's side ---

  // Runs the queued updates in submission order, also those that they queue, until
  // none is left; returns how many ran. Call it on the UI thread (the test thread).
  size_t drainUpdates() {
    size_t ran = 0;
    while (runNextUpdate()) ++ran;
    return ran;
  }
  // Runs the first queued update; false when none is queued.
  bool runNextUpdate() {
    std::function<void()> work;
    {
      std::lock_guard lock(mu_);
      if (updates_.empty()) return false;
      work = std::move(updates_.front());
      updates_.pop_front();
    }
    work();
    return true;
  }
  size_t pendingUpdates() const {
    std::lock_guard lock(mu_);
    return updates_.size();
  }
  // All updates ever queued (dropped ones after close not counted).
  size_t queuedUpdates() const {
    std::lock_guard lock(mu_);
    return queued_;
  }
  // Waits until at least `n` updates have been queued in all.
  bool waitQueued(size_t n, std::chrono::milliseconds limit = kPanelWaitLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return queued_ >= n; });
  }
  // The window has closed: queued work is dropped, and so is all later work.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    updates_.clear();
  }

  void setApiKey(std::string key) {
    std::lock_guard lock(mu_);
    apiKey_ = std::move(key);
  }
  size_t apiKeyReads() const {
    std::lock_guard lock(mu_);
    return apiKeyReads_;
  }
  void setSelection(int row) {
    std::lock_guard lock(mu_);
    selection_ = row;
  }

  // The next folder browser returns `answer` (a path or an error).
  void scriptBrowse(common::Result<std::string> answer) {
    scriptBrowse([answer = std::move(answer)] { return answer; });
  }
  // The next folder browser runs `answer` while it is open (a nested loop, a wait).
  void scriptBrowse(std::function<common::Result<std::string>()> answer) {
    std::lock_guard lock(mu_);
    browseAnswers_.push_back(std::move(answer));
  }
  std::vector<std::string> browseInstructions() const {
    std::lock_guard lock(mu_);
    return browseInstructions_;
  }

  // Answer of boxes for which nothing is scripted (initially kAnswerOk).
  void setDefaultAnswer(int answer) {
    std::lock_guard lock(mu_);
    defaultAnswer_ = answer;
  }
  // The next box answers `answer` at once.
  void scriptAnswer(int answer) {
    std::lock_guard lock(mu_);
    boxAnswers_.push_back({answer, nullptr});
  }
  // The next box stays open until the returned gate is released, then answers.
  std::shared_ptr<BoxGate> scriptBlockingAnswer(int answer) {
    auto gate = std::make_shared<BoxGate>();
    std::lock_guard lock(mu_);
    boxAnswers_.push_back({answer, gate});
    return gate;
  }
  std::vector<ShownBox> boxes() const {
    std::lock_guard lock(mu_);
    return boxes_;
  }
  // Waits until at least `n` boxes have been shown in all.
  bool waitBoxes(size_t n, std::chrono::milliseconds limit = kPanelWaitLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return boxes_.size() >= n; });
  }
  // Releases every box still held open (so that no thread stays in one).
  void releaseAll() {
    std::vector<std::shared_ptr<BoxGate>> gates;
    {
      std::lock_guard lock(mu_);
      gates.swap(openGates_);
      for (auto& a : boxAnswers_) {
        if (a.gate != nullptr) gates.push_back(a.gate);
      }
    }
    for (auto& g : gates) g->release();
  }

  std::vector<std::string> statusTexts() const {
    std::lock_guard lock(mu_);
    return statusTexts_;
  }
  // The last enabled state set for `button`, if any was.
  std::optional<bool> buttonEnabled(gui::serviceButton button) const {
    std::lock_guard lock(mu_);
    auto it = buttons_.find(button);
    if (it == buttons_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::pair<gui::serviceButton, bool>> buttonCalls() const {
    std::lock_guard lock(mu_);
    return buttonCalls_;
  }
  // Names of UI-thread-only operations that were called from another thread.
  std::vector<std::string> uiThreadViolations() const {
    std::lock_guard lock(mu_);
    return violations_;
  }
  std::thread::id uiThread() const { return uiThread_; }

 private:
  struct ScriptedAnswer {
    int answer;
    std::shared_ptr<BoxGate> gate;
  };

  void checkUi(const char* what) {
    if (std::this_thread::get_id() == uiThread_) return;
    std::lock_guard lock(mu_);
    violations_.emplace_back(what);
  }

  const std::thread::id uiThread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> updates_;
  size_t queued_ = 0;
  bool closed_ = false;
  std::vector<std::string> statusTexts_;
  std::map<gui::serviceButton, bool> buttons_;
  std::vector<std::pair<gui::serviceButton, bool>> buttonCalls_;
  int selection_ = -1;
  std::deque<std::function<common::Result<std::string>()>> browseAnswers_;
  std::vector<std::string> browseInstructions_;
  std::string apiKey_;
  size_t apiKeyReads_ = 0;
  std::vector<ShownBox> boxes_;
  std::deque<ScriptedAnswer> boxAnswers_;
  std::vector<std::shared_ptr<BoxGate>> openGates_;
  std::vector<std::string> violations_;
  int defaultAnswer_ = gui::kAnswerOk;
};

// One child process as it was asked for.
struct ProcessRun {
  std::string program;
  std::vector<std::string> args;
  std::thread::id thread;
};

// The system: the executable's path, child processes answered from a script, and
// background tasks on real threads, joined by joinAll() and the destructor.
class PanelSystem final : public gui::panelSystem {
 public:
  using Responder =
      std::function<gui::processResult(std::string_view program, const std::vector<std::string>&)>;

  ~PanelSystem() override { joinAll(); }

  common::Result<std::string> executablePath() override {
    std::lock_guard lock(mu_);
    return exePath_;
  }

  gui::processResult runProcess(std::string_view program,
                                const std::vector<std::string>& args) override {
    std::function<gui::processResult()> answer;
    Responder responder;
    {
      std::lock_guard lock(mu_);
      runs_.push_back({std::string(program), args, std::this_thread::get_id()});
      cv_.notify_all();
      if (!scripted_.empty()) {
        answer = std::move(scripted_.front());
        scripted_.pop_front();
      } else {
        responder = responder_;
      }
    }
    if (answer) return answer();
    if (responder) return responder(program, args);
    return {common::fail("fake: no process answer scripted"), ""};
  }

  bool silentScLacksService(std::string_view name) override {
    std::lock_guard lock(mu_);
    scmAsked_.emplace_back(name);
    return silentScLacksService_;
  }

  void startTask(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    ++started_;
    threads_.emplace_back(std::move(task));
  }

  // --- the test's side ---

  void setExecutablePath(common::Result<std::string> path) {
    std::lock_guard lock(mu_);
    exePath_ = std::move(path);
  }
  // The next child process answers `result` at once.
  void scriptRun(gui::processResult result) {
    scriptRun([result = std::move(result)] { return result; });
  }
  // The next child process runs `answer` (which may wait, as a real child does).
  void scriptRun(std::function<gui::processResult()> answer) {
    std::lock_guard lock(mu_);
    scripted_.push_back(std::move(answer));
  }
  // Answers every child process that has no scripted answer.
  void setResponder(Responder responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
  }
  // What silentScLacksService answers (initially false, as on Windows).
  void setSilentScLacksService(bool answer) {
    std::lock_guard lock(mu_);
    silentScLacksService_ = answer;
  }
  // The service names silentScLacksService was asked about.
  std::vector<std::string> scmAsked() const {
    std::lock_guard lock(mu_);
    return scmAsked_;
  }
  std::vector<ProcessRun> runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  bool waitRuns(size_t n, std::chrono::milliseconds limit = kPanelWaitLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return runs_.size() >= n; });
  }
  size_t tasksStarted() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  // Joins every task started so far, and those they start meanwhile.
  void joinAll() {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard lock(mu_);
        batch.swap(threads_);
      }
      if (batch.empty()) return;
      for (auto& t : batch) t.join();
    }
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  common::Result<std::string> exePath_ =
      std::string("C:\\Program Files\\Korrindale\\KorrindaleFileWatcher.exe");
  std::deque<std::function<gui::processResult()>> scripted_;
  Responder responder_;
  std::vector<ProcessRun> runs_;
  std::vector<std::thread> threads_;
  size_t started_ = 0;
  bool silentScLacksService_ = false;
  std::vector<std::string> scmAsked_;
};

// A view and a system that end in the right order: boxes still held open are
// released before the background tasks are joined, and the view outlives them.
struct PanelWorld {
  PanelView view;
  PanelSystem sys;
  ~PanelWorld() {
    view.releaseAll();
    sys.joinAll();
  }
};

// A list box bound to a list model: records each notification ("reset", "changed",
// "inserted", "removed"). UI thread only, like the notifications.
struct ListListener final : gui::listModelListener {
  std::vector<std::string> calls;
  void itemsReset() override { calls.push_back("reset"); }
  void itemChanged(int) override { calls.push_back("changed"); }
  void itemsInserted(int, int) override { calls.push_back("inserted"); }
  void itemsRemoved(int, int) override { calls.push_back("removed"); }
};

// A manager of "config.json" in `dir`, the file holding `json` (no file when empty).
inline std::unique_ptr<config::Manager> managerWithFile(const testutil::TempDir& dir,
                                                        std::string_view json) {
  const std::string path = dir.file("config.json");
  if (!json.empty()) testutil::writeAll(testutil::fromUtf8(path), json);
  return config::Manager::newManagerAt(path);
}

}  // namespace fakes
