#pragma once
// TDataSource: the link between a dataset and the parts that follow it (a detail dataset's
// master link, controls). A data source names one dataset and hands each of its data events
// to the listeners registered with it.
//
//   TDataSource src(nullptr);
//   src.SetDataSet(&customers);
//   src.AddListener(this, [](TDataSource&, TDataEvent e, std::intptr_t) { ... });
//   orders.SetMasterSource(&src);                      // the detail follows the master
//
// Ownership: the data source owns nothing. The dataset and the data source tell each other
// when they go: a dataset being destroyed leaves its data sources without a dataset (their
// listeners get deDataSetChange with DataSet() nullptr); a data source being destroyed leaves
// its dataset. A listener removes itself before it goes.
//
// Thread safety: none; the thread of the dataset.

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/db/component.h"
#include "platform/db/dataset.h"

namespace qv {

class TDataSource : public TComponent {
 public:
  using TDataSourceListener = std::function<void(TDataSource&, TDataEvent, std::intptr_t)>;

  explicit TDataSource(TComponent* owner = nullptr);
  ~TDataSource() override;

  TDataSet* DataSet() const { return dataset_; }
  // Leaves the old dataset and follows `value` (nullptr: none); listeners get deDataSetChange.
  void SetDataSet(TDataSet* value);
  // True when following an active dataset.
  bool Active() const { return dataset_ != nullptr && dataset_->Active(); }

  // One listener per key (a second registration replaces the first).
  void AddListener(const void* key, TDataSourceListener listener);
  void RemoveListener(const void* key);

 private:
  friend class TDataSet;
  // Called by the dataset.
  void Notify(TDataEvent event, std::intptr_t info);
  void DataSetGone();

  TDataSet* dataset_ = nullptr;
  std::vector<std::pair<const void*, TDataSourceListener>> listeners_;
};

}  // namespace qv
