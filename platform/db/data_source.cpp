/*
 * Links a data source to one dataset and passes that dataset's events to keyed listeners.
 * SetDataSet and the destructor keep the dataset's source list in step through AddDataSource and
 * RemoveDataSource. The dataset calls Notify for each event and DataSetGone when it is destroyed.
 * Listeners learn of every change of dataset, including its loss, as deDataSetChange.
 */
#include "platform/db/data_source.h"

#include <algorithm>

namespace qv {

TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {}

TDataSource::~TDataSource() {
  Destroying();
  if (dataset_ != nullptr)
    dataset_->RemoveDataSource(*this);
  dataset_ = nullptr;
  // Listeners see IsDestroying() and forget this source.
  Notify(TDataEvent::deDataSetChange, 0);
}

void TDataSource::SetDataSet(TDataSet* value) {
  // Setting the same dataset again, nullptr included, sends no event.
  if (value == dataset_)
    return;
  if (dataset_ != nullptr)
    dataset_->RemoveDataSource(*this);
  dataset_ = value;
  if (dataset_ != nullptr)
    dataset_->AddDataSource(*this);
  Notify(TDataEvent::deDataSetChange, 0);
}

void TDataSource::AddListener(const void* key, TDataSourceListener listener) {
  for (auto& l : listeners_) {
    if (l.first == key) {
      l.second = std::move(listener);
      return;
    }
  }
  listeners_.emplace_back(key, std::move(listener));
}

void TDataSource::RemoveListener(const void* key) {
  std::erase_if(listeners_, [key](const auto& l) { return l.first == key; });
}

void TDataSource::Notify(TDataEvent event, std::intptr_t info) {
  // A listener may remove itself (or another) while it runs: walk a copy of the keys.
  std::vector<const void*> keys;
  keys.reserve(listeners_.size());
  for (const auto& l : listeners_)
    keys.push_back(l.first);
  for (const void* key : keys) {
    auto it = std::find_if(listeners_.begin(), listeners_.end(),
                           [key](const auto& l) { return l.first == key; });
    if (it != listeners_.end()) {
      // The listener is copied, so one that replaces or removes itself during the call does not
      // destroy the function that is running.
      TDataSourceListener fn = it->second;
      fn(*this, event, info);
    }
  }
}

void TDataSource::DataSetGone() {
  dataset_ = nullptr;
  Notify(TDataEvent::deDataSetChange, 0);
}

}  // namespace qv
