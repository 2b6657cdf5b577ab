// Folder editing, saving the settings, and the panel's error display.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/casefold.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/path.h"
#include "common/text.h"
#include "gui/panel_state.h"

namespace gui {

namespace {

constexpr std::string_view kPickInstruction = "Select a folder to watch";
// The folder browser's error when the operator cancelled it.
constexpr std::string_view kPickCancelled = "Cancelled";
constexpr std::string_view kSavedText =
    "Settings saved.\nIf the service is running, changes will be applied immediately (live "
    "reload).";

}  // namespace

void panel::pickFolder() {
  common::Result<std::string> picked = mw->browseForFolder(kPickInstruction);
  if (!picked) {
    if (picked.error().text() == kPickCancelled) return;
    showError("Map selecteren mislukt", picked.error());
    return;
  }
  {
    std::lock_guard lock(mu);
    for (const std::string& listed : folders) {
      if (common::matchesIgnoringCase(listed, *picked)) return;
    }
    folders.push_back(std::move(*picked));
  }
  mw->queueUpdate([this] { folderModel->notifyChanged(); });
}

void panel::removeSelectedFolder() {
  const int row = mw->currentSelection();
  if (row < 0) return;
  {
    std::lock_guard lock(mu);
    const auto pos = static_cast<size_t>(row);
    if (pos < folders.size()) folders.erase(folders.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  mw->queueUpdate([this] { folderModel->notifyChanged(); });
}

std::optional<common::Error> unreadableConfigError(const config::Manager& cfgMgr) {
  const std::optional<common::Error>& err = cfgMgr.LoadError();
  if (!err || common::fs::isNotFound(*err)) return std::nullopt;
  return err;
}

bool configReadDenied(const config::Manager& cfgMgr) {
  const std::optional<common::Error> err = unreadableConfigError(cfgMgr);
  return err && common::fs::isAccessDenied(*err);
}

void panel::warnUnreadableConfig() {
  const std::optional<common::Error> err = unreadableConfigError(*cfgMgr);
  if (!err) return;
  const std::string& path = cfgMgr->Path();
  const std::string kept =
      configReadDenied(*cfgMgr)
          ? std::string("it may not be read, so no copy of its present content can be kept.")
          : common::cat("its present content is then kept beside it as ", common::baseName(path),
                        kUnreadableSuffix, ".");
  const std::string text =
      common::cat("The settings file could not be read:\n", path, "\n\n", err->text(),
                  "\n\nThe panel shows empty settings. Saving will replace the file; ", kept);
  (void)mw->messageBox("Settings not loaded", text, kBoxOk | kBoxIconWarning);
}

// Keeps the bytes of the settings file that could not be read at start as
// "<file>.unreadable" beside it, replacing an older copy, before the first save
// overwrites them. A file that this account may write but not read (access denied
// at start and now) gives no bytes to keep: the warning at start said so, and the
// save goes on without a copy, as the first save of Install and Start must. Under
// saveMu.
common::Status panel::keepUnreadableConfig() {
  if (unreadableKept || !unreadableConfigError(*cfgMgr)) return {};
  const std::string& path = cfgMgr->Path();
  const std::string copy = common::cat(path, kUnreadableSuffix);
  const std::string what = common::cat("keep a copy of the unreadable settings as ", copy);
  common::Result<std::string> bytes = files.read(path);
  if (!bytes) {
    // Gone since the start: nothing is left to lose.
    if (common::fs::isNotFound(bytes.error())) {
      unreadableKept = true;
      return {};
    }
    if (common::fs::isAccessDenied(bytes.error()) && configReadDenied(*cfgMgr)) {
      unreadableKept = true;
      common::log::print(common::cat("gui: no copy of the unreadable settings file could be kept: ",
                                     bytes.error().text()));
      return {};
    }
    return common::failWrap(what, std::move(bytes.error()));
  }
  if (common::Status st = files.write(copy, *bytes); !st) {
    return common::failWrap(what, std::move(st.error()));
  }
  // From now on the copy holds the operator's file, which a later save, even after
  // this one failed half way, must not overwrite.
  unreadableKept = true;
  common::log::print(common::cat("gui: kept the unreadable settings file as ", copy));
  return {};
}

common::Status panel::saveConfig() {
  // The key is read before waiting for another save: reading the field from a
  // background task may need the UI thread, which may be the one waiting.
  std::string key = mw->apiKeyText();
  std::lock_guard saving(saveMu);
  if (common::Status kept = keepUnreadableConfig(); !kept) return kept;
  auto cfg = std::make_shared<config::Config>();
  cfg->APIKey = std::move(key);
  {
    std::lock_guard lock(mu);
    cfg->WatchFolders = folders;  // present, also when empty
  }
  if (common::Status saved = cfgMgr->Save(cfg); !saved) return saved;
  common::log::print("gui: config saved");
  return {};
}

void panel::save() {
  if (common::Status saved = saveConfig(); !saved) {
    showError("Save failed", saved.error());
    return;
  }
  // Modal: the click handler goes on once the operator has dismissed it.
  (void)mw->messageBox("Saved", kSavedText, kBoxOk | kBoxIconInformation);
}

void panel::showError(std::string_view title, const common::Error& err) {
  common::log::print(common::cat("gui error \u2014 ", title, ": ", err.text()));
  mw->queueUpdate([this, text = common::cat(title, "\n\n", err.text())] {
    (void)mw->messageBox("Error", text, kBoxOk | kBoxIconError);
  });
}

}  // namespace gui
