/*
 * Checks the panel's state without a window: newPanel copies the watched folders out of the
 * manager into `folders`, and folderModel presents that vector to a list control. The model has no
 * list of its own, so code that edits `folders` must call notifyChanged() afterwards for the
 * listener to hear of it. The tests build a manager on a temporary file and follow the data from
 * there to the model.
 */
#include "gui/panel_state.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "tests/support/log_lines.h"
#include "tests/support/panel_fakes.h"
#include "tests/support/test_util.h"

namespace {

TEST(NewPanel, CopiesTheConfiguredFoldersInOrderAsStored) {
  testutil::TempDir dir;
  auto mgr = fakes::managerWithFile(
      dir, R"({"api_key": "k", "watch_folders": ["D:\\Scans\\", "c:/lower", "C:\\Data"]})");
  fakes::PanelSystem sys;
  auto p = gui::newPanel(mgr.get(), &sys);
  EXPECT_EQ(p->cfgMgr, mgr.get());
  EXPECT_EQ(p->sys, &sys);
  EXPECT_EQ(p->mw, nullptr);
  ASSERT_NE(p->folderModel, nullptr);
  // The trailing backslash, the forward slash and the lower-case drive come through untouched, so
  // what the user typed is shown as typed.
  EXPECT_EQ(p->folders, (std::vector<std::string>{"D:\\Scans\\", "c:/lower", "C:\\Data"}));

  // The working copy is the panel's own.
  p->folders.push_back("E:\\New");
  EXPECT_EQ(mgr->Current().WatchFolders->size(), 3u);
}

TEST(NewPanel, AbsentOrEmptyListGivesNoRows) {
  for (const char* json : {"", "null", R"({"api_key": "k", "watch_folders": null})",
                           R"({"api_key": "k", "watch_folders": []})"}) {
    testutil::TempDir dir;
    fakes::LogLines log;  // the missing file's warning stays out of the test's output
    auto mgr = fakes::managerWithFile(dir, json);
    auto p = gui::newPanel(mgr.get(), nullptr);
    EXPECT_TRUE(p->folders.empty()) << json;
    EXPECT_EQ(p->folderModel->ItemCount(), 0) << json;
    EXPECT_EQ(p->folderModel->Value(0), "") << json;
  }
}

TEST(FolderListModel, ValueInsideAndOutsideTheList) {
  testutil::TempDir dir;
  auto mgr = fakes::managerWithFile(dir, R"({"api_key": "", "watch_folders": ["A", "B", "C"]})");
  auto p = gui::newPanel(mgr.get(), nullptr);
  const gui::listModel& model = *p->folderModel;
  EXPECT_EQ(model.ItemCount(), 3);
  // The negative and extreme indexes must give an empty text, not reach into the vector.
  const struct {
    int index;
    const char* value;
  } rows[] = {{0, "A"}, {1, "B"}, {2, "C"}, {3, ""}, {-1, ""}, {INT_MAX, ""}, {INT_MIN, ""}};
  for (const auto& r : rows) EXPECT_EQ(model.Value(r.index), r.value) << r.index;

  // Removing "A" moves "C" from index 2 to 1 without any call on the model, because it reads the
  // vector afresh.
  p->folders.erase(p->folders.begin());
  EXPECT_EQ(model.ItemCount(), 2);
  EXPECT_EQ(model.Value(1), "C");
  EXPECT_EQ(model.Value(2), "");
}

TEST(FolderListModel, NotifyChangedRaisesOnlyItemsReset) {
  testutil::TempDir dir;
  auto mgr = fakes::managerWithFile(dir, R"({"api_key": "", "watch_folders": ["A"]})");
  auto p = gui::newPanel(mgr.get(), nullptr);
  p->folderModel->notifyChanged();  // nothing bound yet: nobody to tell
  fakes::ListListener listener;
  p->folderModel->subscribe(&listener);
  p->folderModel->notifyChanged();
  p->folderModel->notifyChanged();
  EXPECT_EQ(listener.calls, (std::vector<std::string>{"reset", "reset"}));
  // A null listener ends the subscription, so the count stays at two.
  p->folderModel->subscribe(nullptr);
  p->folderModel->notifyChanged();
  EXPECT_EQ(listener.calls.size(), 2u);
}

}  // namespace
