#pragma once
// The app list of the window as plain data: its items in order and the one
// selected item, with an observer that a view follows.

#include <string>
#include <vector>

namespace orvel::apps {

struct AppListItem {
  std::string caption;
  // The item's picture in the window's app picture list.
  int image_index = 0;
};

// Told of every change, after it happened. A view mirrors the model through
// these calls; the model never asks the view anything.
class AppListObserver {
 public:
  virtual ~AppListObserver();
  virtual void ItemsCleared() = 0;
  virtual void ItemAdded(int index) = 0;
  // `index` is the new selection, -1 for none.
  virtual void SelectionChanged(int index) = 0;
};

class AppListModel {
 public:
  // No index: nothing is selected.
  static constexpr int kNoSelection = -1;

  const std::vector<AppListItem>& Items() const { return items_; }
  int Count() const { return static_cast<int>(items_.size()); }
  bool Empty() const { return items_.empty(); }
  const AppListItem& Item(int index) const;

  // The selected item's index, or kNoSelection.
  int SelectedIndex() const { return selected_; }
  // Selects the item at `index` (kNoSelection clears the selection). Throws
  // std::out_of_range for any other index outside the list. The observer is
  // told only when the selection changes.
  void Select(int index);

  // Removes every item; the selection goes with them.
  void Clear();
  // Appends an item; the selection stays.
  void Add(std::string caption, int image_index);

  // Sets the one observer (null: none). The model does not own it.
  void SetObserver(AppListObserver* observer) { observer_ = observer; }

 private:
  std::vector<AppListItem> items_;
  int selected_ = kNoSelection;
  AppListObserver* observer_ = nullptr;
};

}  // namespace orvel::apps
