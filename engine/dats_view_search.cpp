// The view's searches: Search (binary on a fitting sort, a scan otherwise), Find and IndexOf.
#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "engine/dats_compare.h"
#include "engine/dats_threads.h"
#include "engine/dats_view.h"
#include "support/exception.h"

namespace qv {

using RS = TQvDatSRowState;
using RV = TQvDatSRowVersion;
using LO = TQvLocateOption;
using SO = TQvSortOption;
using CO = TQvCompareDataOption;
using SS = TQvDatSMechSortSource;

namespace {

// A scan looks at this many rows alone first (a match near the start costs no thread); when at
// least kSplitScanRows are left after them, those run on two threads.
constexpr std::int32_t kScanAlone = 16384;
constexpr std::int32_t kSplitScanRows = 65536;

}  // namespace

bool TQvDatSView::SortServes(const IQvDatSMechSort& sort, const TQvDatSColumnSublist* row_columns,
                             std::int32_t key_count, TQvLocateOptions options) const {
  const bool no_case = options.Contains(LO::loNoCase);
  const TQvSortOptions sort_opts = sort.SortOptions();
  const TQvDatSColumnSublist* cols = row_columns;
  if (cols != nullptr) {
    // A sort that ignores case or symbols does not order a case-sensitive key: the binary
    // search would take the sort's rule and match keys that a case-sensitive search must not.
    // Any sort may serve a case-insensitive search (the binary search then ignores symbols as
    // the sort does).
    TQvSortOptions prohibited;
    if (!no_case) {
      prohibited += SO::soNoCase;
      prohibited += SO::soNoSymbols;
    }
    if (!sort.SortsOnColumns(*cols, key_count, {}, prohibited))
      return false;
  } else if (sort.SortSource() != SS::ssColumns) {
    return true;
  } else {
    cols = sort.SortColumnList();
  }
  const std::int32_t n =
      key_count < 0 ? cols->Count() : std::min<std::int32_t>(key_count, cols->Count());
  const TQvDatSColumnSublist* ci = sort.SortCaseInsensitiveColumnList();
  const TQvDatSTable* table = Table();
  const bool partial = options.Contains(LO::loPartial);
  for (std::int32_t i = 0; i < n; ++i) {
    TQvDatSColumn& c = cols->ItemsI(i);
    const bool col_no_case = sort_opts.Contains(SO::soNoCase) || (ci && ci->IndexOf(c) >= 0);
    if (row_columns != nullptr && !no_case && col_no_case)
      return false;
    const TQvDataType t = c.DataType();
    if (!IsStringType(t) && !IsBlobType(t))
      continue;
    // At locale 0 upper and lower case interleave differently when case is ignored: a
    // case-sensitive order is no order for a case-insensitive search.
    if (no_case && !col_no_case && table != nullptr && table->Locale() == 0)
      return false;
    // A collator weighs case and accents after all letters, so a cut-off row value is no
    // longer ordered like the whole value: in "Larkmoor" < "larkmoor annex" < "Larkmoor
    // Traders" the prefix "Lark" matches the first and the last but not the middle. Prefix keys
    // are halved only in code-unit order.
    if (partial && IsStringType(t) && table != nullptr && table->Locale() != 0)
      return false;
    // A collated case-sensitive order and a prefix order only group the equal keys of the last
    // key column: before another key column they leave its values out of order.
    if (i < n - 1 && (partial || (no_case && !col_no_case)))
      return false;
  }
  return true;
}

int TQvDatSView::Search(const TQvDatSRow& key, const TQvDatSColumnSublist* row_columns,
                        const TQvDatSColumnSublist* key_columns, std::int32_t key_count,
                        TQvLocateOptions options, std::int32_t& index, bool& found,
                        TQvDatSRowVersion version) {
  found = false;
  const std::int32_t n = rows_.Count();
  if (options.Contains(LO::loFromCurrent) && (index < 0 || index >= n))
    options -= LO::loFromCurrent;
  const bool backward = options.Contains(LO::loBackward);
  IQvDatSMechSort* sort = SortingMechanism();
  if (sort != nullptr && SortServes(*sort, row_columns, key_count, options)) {
    if (options.Contains(LO::loFromCurrent)) {
      const TQvDatSColumnSublist* rc = row_columns;
      int r = sort->CompareKey(rows_.GetItemsI(index), key, version, options, key_count,
                               key_columns, rc);
      if (r == 0) {
        index += backward ? -1 : 1;
        found = index >= 0 && index < n &&
                sort->CompareKey(rows_.GetItemsI(index), key, version, options, key_count,
                                 key_columns, rc) == 0;
        if (!found) {
          index = -1;
          return -1;
        }
        return 0;
      }
      if ((!backward && r > 0) || (backward && r < 0)) {
        index = -1;
        return -1;
      }
    }
    // A view that shows its source's rows as they stand searches the sort's own list, for
    // which the sort keeps what speeds up its searches.
    const TQvDatSViewRowList& sorted = sort->SortRows();
    const TQvDatSViewRowList& list = &sorted != &rows_ && SameRowsAs(sorted) ? sorted : rows_;
    return sort->Search(list.Vector(), key, version, found, index, options, key_count, key_columns,
                        row_columns);
  }
  const int r =
      ScanSearch(key, row_columns, key_columns, key_count, options, index, found, version);
  // A prefix the sort cannot halve is scanned for; where it is missing, the nearest position
  // is still where the whole key would stand in the sort order.
  if (!found && sort != nullptr && options.Contains(LO::loNearest) &&
      options.Contains(LO::loPartial) && !options.Contains(LO::loFromCurrent)) {
    TQvLocateOptions whole = options;
    whole -= LO::loPartial;
    if (SortServes(*sort, row_columns, key_count, whole)) {
      bool at_key = false;
      return sort->Search(rows_.Vector(), key, version, at_key, index, whole, key_count,
                          key_columns, row_columns);
    }
  }
  return r;
}

int TQvDatSView::ScanSearch(const TQvDatSRow& key, const TQvDatSColumnSublist* row_columns,
                            const TQvDatSColumnSublist* key_columns, std::int32_t key_count,
                            TQvLocateOptions options, std::int32_t& index, bool& found,
                            TQvDatSRowVersion version) {
  found = false;
  const std::int32_t n = rows_.Count();
  const TQvDatSTable& table = *Table();
  const bool exclude = options.Contains(LO::loExcludeKeyRow);
  if (key.RowState() == RS::rsUnchanged &&
      (key.RowPriorState() == RS::rsInitializing || key.RowPriorState() == RS::rsDetached) &&
      key.OwnerTable().IsFetching()) {
    index = -1;
    return -1;
  }
  if (options.Contains(LO::loNearest) && options.Contains(LO::loUseRowID)) {
    const std::uint32_t id = key.RowID();
    for (std::int32_t i = 0; i < n; ++i) {
      const TQvDatSRow& r = rows_.GetItemsI(i);
      if (exclude && &r == &key)
        continue;
      if (r.RowID() >= id) {
        index = i;
        found = r.RowID() == id;
        return found ? 0 : 1;
      }
    }
    index = n;
    return 1;
  }
  // A member of the table's rows is found as itself, unless the search must skip it.
  if (!exclude && key.RowList() == &table.Rows()) {
    index = IndexOf(key, version);
    found = index != -1;
    return found ? 0 : -1;
  }
  TQvCompareDataOptions opts{CO::coCache};
  if (options.Contains(LO::loPartial))
    opts += CO::coPartial;
  if (options.Contains(LO::loNoCase))
    opts += CO::coNoCase;
  // Without key lists the view's sort (when it sorts on columns) names the key columns: Find
  // by values fills only those.
  const TQvDatSColumnSublist* rows_cols = row_columns;
  const TQvDatSColumnSublist* no_case_cols = nullptr;
  if (rows_cols == nullptr && key_columns == nullptr) {
    IQvDatSMechSort* sort = SortingMechanism();
    if (sort != nullptr && sort->SortSource() == SS::ssColumns) {
      rows_cols = sort->SortColumnList();
      no_case_cols = sort->SortCaseInsensitiveColumnList();
      if (sort->SortOptions().Contains(SO::soNoCase))
        opts += CO::coNoCase;
    }
  }
  const TQvDatSColumnSublist* key_cols = key_columns;
  if (key_cols == nullptr && &key.OwnerTable() == &table)
    key_cols = rows_cols;
  RowComparator cmp(table, rows_cols, nullptr, no_case_cols, key_count, key.OwnerTable(), key_cols,
                    version, version, opts);
  cmp.SetKey(key);
  const bool from_current = options.Contains(LO::loFromCurrent);
  // loLast takes the last of the matching rows, as the binary search does: the scan runs the
  // other way (with loBackward as well, the first again).
  bool backward = options.Contains(LO::loBackward);
  if (!from_current && options.Contains(LO::loLast))
    backward = !backward;
  const std::int32_t first =
      backward ? (from_current ? index - 1 : n - 1) : (from_current ? index + 1 : 0);
  const std::int32_t step = backward ? -1 : 1;
  const std::int32_t count = backward ? first + 1 : n - first;
  const std::vector<TQvDatSRow*>& rows = rows_.Vector();
  // The first of `len` positions from `from` (in scan order) whose row equals the key, or -1;
  // gives up (-1) once `stop` is set. The scan is bound by memory latency (row object, then its
  // buffer): it fetches the row objects 2 * kAhead rows ahead and the buffers of those kAhead
  // rows ahead, whose objects came in by then.
  auto scan = [&](const RowComparator& c, std::int32_t from, std::int32_t len,
                  const std::atomic<bool>* stop) -> std::int32_t {
    constexpr std::int32_t kAhead = 16;
    for (std::int32_t k = 0; k < len; ++k) {
      if (stop != nullptr && (k & 4095) == 0 && stop->load(std::memory_order_relaxed))
        return -1;
      const std::int32_t i = from + k * step;
      const std::int32_t far = i + 2 * kAhead * step;
      if (far >= 0 && far < n)
        __builtin_prefetch(rows[static_cast<std::size_t>(far)]);
      const std::int32_t near = i + kAhead * step;
      if (near >= 0 && near < n)
        c.PrefetchRow(*rows[static_cast<std::size_t>(near)]);
      const TQvDatSRow& r = *rows[static_cast<std::size_t>(i)];
      if (exclude && &r == &key)
        continue;
      if (c.EqualsKey(r))
        return i;
    }
    return -1;
  };
  const std::int32_t alone = std::min(count, kScanAlone);
  std::int32_t at = alone > 0 ? scan(cmp, first, alone, nullptr) : -1;
  const std::int32_t rest_from = first + alone * step;
  const std::int32_t rest = count - alone;
  if (at < 0 && rest >= kSplitScanRows) {
    // Two halves on two threads; a match in the first half wins, and ends the second's search.
    std::vector<std::shared_ptr<UCollator>> copies;
    const RowComparator helper = cmp.CopyForThread(copies);
    const std::int32_t half = rest / 2;
    std::int32_t found_at[2] = {-1, -1};
    std::atomic<bool> first_found{false};
    RunTwo(true, [&](int part) {
      if (part == 0) {
        found_at[0] = scan(helper, rest_from, half, nullptr);
        if (found_at[0] >= 0)
          first_found.store(true, std::memory_order_relaxed);
      } else {
        found_at[1] = scan(cmp, rest_from + half * step, rest - half, &first_found);
      }
    });
    at = found_at[0] >= 0 ? found_at[0] : found_at[1];
  } else if (at < 0 && rest > 0) {
    at = scan(cmp, rest_from, rest, nullptr);
  }
  if (at >= 0) {
    found = true;
    index = at;
    return 0;
  }
  if (options.Contains(LO::loNearest)) {
    index = n;
    return 1;
  }
  index = -1;
  return -1;
}

TQvDatSRow& TQvDatSView::FindRow() {
  // A fresh detached row per use: cleared of every earlier value.
  FFindRow = Table()->NewRow(false);
  FFindRow->MarkKeyRow();
  return *FFindRow;
}

namespace {

// Writes the first `count` key values into the view's search row, bypassing read-only checks.
void WriteKey(TQvDatSRow& row, const TQvDatSColumnSublist& cols, const std::vector<Variant>& values,
              std::int32_t count) {
  row.BeginForceWrite();
  try {
    for (std::int32_t i = 0; i < count; ++i)
      row.SetData(cols.ItemsI(i).Index(), values[static_cast<std::size_t>(i)]);
  } catch (...) {
    row.EndForceWrite();
    throw;
  }
  row.EndForceWrite();
}

}  // namespace

std::int32_t TQvDatSView::Find(const TQvDatSRow& key, TQvLocateOptions options) {
  if (SortingMechanism() == nullptr)
    return -1;
  std::int32_t index = -1;
  bool found = false;
  Search(key, nullptr, nullptr, -1, options, index, found, RV::rvDefault);
  return found ? index : -1;
}

std::int32_t TQvDatSView::Find(const std::vector<Variant>& values, TQvLocateOptions options) {
  IQvDatSMechSort* sort = SortingMechanism();
  if (sort == nullptr)
    return -1;
  TQvDatSRow& row = FindRow();
  std::int32_t count = -1;
  if (sort->SortSource() == SS::ssRowId) {
    if (!values.empty())
      row.SetRowID(static_cast<std::uint32_t>(values[0].ToInt64()));
  } else if (sort->SortSource() == SS::ssColumns) {
    const TQvDatSColumnSublist& cols = *sort->SortColumnList();
    count = std::min<std::int32_t>(static_cast<std::int32_t>(values.size()), cols.Count());
    WriteKey(row, cols, values, count);
  }
  std::int32_t index = -1;
  bool found = false;
  Search(row, nullptr, nullptr, count, options, index, found, RV::rvDefault);
  return found ? index : -1;
}

std::int32_t TQvDatSView::Find(const std::vector<Variant>& values, std::string_view names,
                               TQvLocateOptions options) {
  IQvDatSMechSort* sort = SortingMechanism();
  TQvDatSColumnSublist cols;
  cols.Fill(Table()->Columns(), names);
  TQvDatSRow& row = FindRow();
  if (sort != nullptr && sort->SortSource() == SS::ssRowId) {
    if (!values.empty())
      row.SetRowID(static_cast<std::uint32_t>(values[0].ToInt64()));
  } else {
    const std::int32_t count =
        std::min<std::int32_t>(static_cast<std::int32_t>(values.size()), cols.Count());
    WriteKey(row, cols, values, count);
  }
  std::int32_t index = -1;
  bool found = false;
  Search(row, &cols, &cols, -1, options, index, found, RV::rvDefault);
  return found ? index : -1;
}

std::int32_t TQvDatSView::Find(const TQvDatSRow& key, std::string_view names,
                               TQvLocateOptions options) {
  TQvDatSColumnSublist cols;
  cols.Fill(Table()->Columns(), names);
  std::int32_t index = -1;
  bool found = false;
  Search(key, &cols, &cols, -1, options, index, found, RV::rvDefault);
  return found ? index : -1;
}

std::int32_t TQvDatSView::IndexOf(const TQvDatSRow& row, TQvDatSRowVersion version,
                                  std::int32_t possible_index) const {
  const std::int32_t n = rows_.Count();
  const std::uint32_t id = row.RowID();
  if (id < static_cast<std::uint32_t>(n) && &rows_.GetItemsI(static_cast<std::int32_t>(id)) == &row)
    return static_cast<std::int32_t>(id);
  if (possible_index >= 0 && possible_index < n && &rows_.GetItemsI(possible_index) == &row)
    return possible_index;
  IQvDatSMechSort* sort = SortingMechanism();
  if (sort != nullptr && sort->SortSource() != SS::ssRowId &&
      sort->SortOptions().ContainsAny({SO::soUnique, SO::soPrimary})) {
    bool found = false;
    std::int32_t index = -1;
    sort->Search(rows_.Vector(), row, version, found, index, {}, -1, nullptr, nullptr);
    if (!found)
      return -1;
    if (&rows_.GetItemsI(index) == &row)
      return index;
  }
  return rows_.TQvDatSRowListBase::IndexOf(row);
}

std::int32_t TQvDatSView::IndexOfPtr(const TQvDatSRow* row, std::int32_t possible_index) const {
  const std::vector<TQvDatSRow*>& rows = rows_.Vector();
  const auto n = static_cast<std::int32_t>(rows.size());
  if (row == nullptr)
    return -1;
  if (possible_index >= 0 && possible_index < n &&
      rows[static_cast<std::size_t>(possible_index)] == row)
    return possible_index;
  const auto it = std::find(rows.begin(), rows.end(), row);
  return it == rows.end() ? -1 : static_cast<std::int32_t>(it - rows.begin());
}

}  // namespace qv
