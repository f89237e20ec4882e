// TCustomClientDataSet: the expression filter and the OnFilterRecord callback filter.

#include <cstring>

#include "clientdataset/client_dataset.h"
#include "clientdataset/filter_expr.h"

namespace qv {

// Engine callback for OnFilterRecord. client_data is the dataset pointer passed in AttachFilters.
// The engine's record is copied into the temp buffer and the dataset is put in dsFilter, so the
// handler's field reads see that record; the old state is restored on both paths. No exception may
// leave toward the engine, so the first one is stored and DS_CALLBACK_FAILED is returned.
DSStatus TCustomClientDataSet::FilterRecordThunk(std::uintptr_t client_data, const void* record,
                                                 std::int32_t* accept) noexcept {
  auto* ds = reinterpret_cast<TCustomClientDataSet*>(client_data);
  try {
    std::memcpy(ds->TempBuffer(), record, ds->FRecordSize);
    const TDataSetState old = ds->SetTempState(TDataSetState::dsFilter);
    bool ok = true;
    try {
      ds->OnFilterRecord(*ds, ok);
    } catch (...) {
      ds->RestoreState(old);
      throw;
    }
    ds->RestoreState(old);
    *accept = ok ? 1 : 0;
    return DS_OK;
  } catch (...) {
    // Kept, and raised by Check once the engine call returns.
    if (!ds->callback_error_)
      ds->callback_error_ = std::current_exception();
    return DS_CALLBACK_FAILED;
  }
}

void TCustomClientDataSet::DetachFilters() {
  IDSCursor* c = FDSCursor.get();
  if (FFuncFilter != 0) {
    // The handle is zeroed before Check, so a detach that fails is not tried again with the same
    // handle.
    const std::uint32_t handle = std::exchange(FFuncFilter, 0);
    Check(c->vtbl->DetachFilter(c, handle));
  }
  if (FExprFilter != 0) {
    const std::uint32_t handle = std::exchange(FExprFilter, 0);
    Check(c->vtbl->DetachFilter(c, handle));
  }
}

std::vector<std::uint8_t> TCustomClientDataSet::BuildFilterExpression() const {
  // An empty filter text means no expression filter is attached.
  if (Filter().empty())
    return {};
  const std::vector<TFilterField> fields = FilterFieldList();
  TExprParser parser(fields, Filter(), FilterOptions(), {TParserOption::poExtSyntax}, "", nullptr,
                     ClientDataSetFieldMap(), true);
  const std::uint8_t* data = parser.FilterData().data();
  return std::vector<std::uint8_t>(data, data + parser.DataSize());
}

void TCustomClientDataSet::AttachFilters(const std::vector<std::uint8_t>& expression) {
  IDSCursor* c = FDSCursor.get();
  // Both filters can be attached at once, the expression first.
  if (!expression.empty()) {
    std::uint32_t handle = 0;
    Check(c->vtbl->AttachFilter(c, expression.data(), static_cast<std::uint32_t>(expression.size()),
                                &handle));
    FExprFilter = handle;
  }
  if (OnFilterRecord) {
    std::uint32_t handle = 0;
    Check(c->vtbl->AttachFilterCallback(c, reinterpret_cast<std::uintptr_t>(this),
                                        &FilterRecordThunk, &handle));
    FFuncFilter = handle;
  }
}

void TCustomClientDataSet::RefreshFilters() {
  if (!Active())
    return;
  CheckBrowseMode();
  // The expression is built before anything changes, so a text the parser rejects leaves the
  // filters as they were.
  const std::vector<std::uint8_t> expression =
      Filtered() ? BuildFilterExpression() : std::vector<std::uint8_t>{};
  // The find cursor is dropped and the cursor moved before the first record before the filters
  // change; First then lands on the first record the new filters let through.
  FFindCursor.reset();
  Check(FDSCursor->vtbl->GoBeforeFirst(FDSCursor.get()));
  DetachFilters();
  if (Filtered())
    AttachFilters(expression);
  First();
}

void TCustomClientDataSet::SetFiltered(bool value) {
  if (value == Filtered())
    return;
  TDataSet::SetFiltered(value);
  // On failure the flag is put back and, on an open dataset, any filter left attached is detached.
  // Errors of that cleanup are dropped, so the first exception is the one raised.
  try {
    RefreshFilters();
  } catch (...) {
    // A filter that cannot be attached leaves the dataset unfiltered.
    TDataSet::SetFiltered(!value);
    if (Active()) {
      try {
        DetachFilters();
        First();
      } catch (...) {
      }
    }
    throw;
  }
}

void TCustomClientDataSet::SetFilterText(std::string_view value) {
  const std::string old = Filter();
  TDataSet::SetFilterText(value);
  if (!Filtered())
    return;
  try {
    RefreshFilters();
  } catch (...) {
    // A rejected text is not kept: the filter of the old text stays attached.
    TDataSet::SetFilterText(old);
    throw;
  }
}

void TCustomClientDataSet::SetFilterOptions(TFilterOptions value) {
  const TFilterOptions old = FilterOptions();
  TDataSet::SetFilterOptions(value);
  if (!Filtered())
    return;
  try {
    RefreshFilters();
  } catch (...) {
    // As with the filter text, the old options come back when the refresh fails.
    TDataSet::SetFilterOptions(old);
    throw;
  }
}

}  // namespace qv
