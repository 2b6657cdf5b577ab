// The list-model base that a list box is bound to. The list box subscribes to four
// change notifications; a model here only ever raises the items-reset one, after
// which the list box reads every row again.
#pragma once

#include <string>

namespace gui {

// What a bound list box is told. All four are raised on the UI thread only.
class listModelListener {
 public:
  virtual ~listModelListener() = default;
  // Every row may have changed: ask ItemCount and Value again for all of them.
  virtual void itemsReset() = 0;
  virtual void itemChanged(int index) = 0;
  // Rows from..to (inclusive) were inserted or removed.
  virtual void itemsInserted(int from, int to) = 0;
  virtual void itemsRemoved(int from, int to) = 0;
};

class listModel {
 public:
  virtual ~listModel() = default;
  virtual int ItemCount() const = 0;
  // The row's text; "" for a position outside the list.
  virtual std::string Value(int index) const = 0;

  // The list box binds itself here (UI thread); nullptr unbinds it.
  void subscribe(listModelListener* l) { listener_ = l; }

 protected:
  void publishItemsReset() {
    if (listener_ != nullptr) listener_->itemsReset();
  }

 private:
  listModelListener* listener_ = nullptr;
};

}  // namespace gui
