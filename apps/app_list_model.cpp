/*
 * Keeps the items and the selection, making each change before telling the observer, so that an
 * observer reading the model back sees the new state.
 */
#include "apps/app_list_model.h"

#include <stdexcept>
#include <utility>

namespace orvel::apps {

AppListObserver::~AppListObserver() = default;

const AppListItem& AppListModel::Item(int index) const {
  if (index < 0 || index >= Count()) throw std::out_of_range("app list index out of range");
  return items_[static_cast<std::size_t>(index)];
}

void AppListModel::Select(int index) {
  // kNoSelection is let through first, as -1 would fail the range test.
  if (index != kNoSelection && (index < 0 || index >= Count())) {
    throw std::out_of_range("app list index out of range");
  }
  if (index == selected_) return;
  selected_ = index;
  if (observer_ != nullptr) observer_->SelectionChanged(selected_);
}

void AppListModel::Clear() {
  items_.clear();
  // Set directly, so the observer gets ItemsCleared without a SelectionChanged.
  selected_ = kNoSelection;
  if (observer_ != nullptr) observer_->ItemsCleared();
}

void AppListModel::Add(std::string caption, int image_index) {
  items_.push_back(AppListItem{std::move(caption), image_index});
  if (observer_ != nullptr) observer_->ItemAdded(Count() - 1);
}

}  // namespace orvel::apps
