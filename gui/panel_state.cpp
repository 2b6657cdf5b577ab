/*
 * Creates the panel's record from the current configuration and serves its folder list as list-box
 * rows, locking the live list for each read.
 */
#include "gui/panel_state.h"

namespace gui {

int folderListModel::ItemCount() const {
  std::lock_guard lock(panel_.mu);
  return static_cast<int>(panel_.folders.size());
}

std::string folderListModel::Value(int index) const {
  std::lock_guard lock(panel_.mu);
  if (index < 0 || static_cast<size_t>(index) >= panel_.folders.size()) return "";
  return panel_.folders[static_cast<size_t>(index)];
}

void folderListModel::notifyChanged() {
  // The caller must not hold mu here: a listener that reads the rows during the reset locks it
  // again, and std::mutex is not recursive.
  publishItemsReset();
}

std::unique_ptr<panel> newPanel(config::Manager* cfgMgr, panelSystem* sys) {
  auto p = std::make_unique<panel>();
  p->cfgMgr = cfgMgr;
  p->sys = sys;
  // The list is copied, so the panel's edits never reach the manager's record.
  config::Config cfg = cfgMgr->Current();
  if (cfg.WatchFolders.has_value()) p->folders = std::move(*cfg.WatchFolders);
  p->folderModel = std::make_unique<folderListModel>(*p);
  return p;
}

}  // namespace gui
