/*
 * Implements the mechanisms a view applies to its table's rows: a sort, and filters by expression,
 * row state, error flag, key range, distinct key, nested child rows and parent row. Each mechanism
 * reaches its view and table through its owner list, and rebuilds its working state in
 * DoActiveChanged whenever its actual activity flips. The view then asks each active mechanism for
 * a candidate range (GetRange), tests each row (AcceptRow) and trims the result (PostProcess). The
 * range and distinct mechanisms borrow the view's sort mechanism and search its ordered rows, so
 * they rely on that sort being active and built first.
 */
#include "engine/dats_mech.h"

#include <algorithm>
#include <optional>

#include "engine/dats_compare.h"
#include "engine/dats_constraint.h"
#include "engine/dats_manager.h"
#include "engine/dats_sort.h"
#include "engine/dats_table.h"
#include "engine/dats_view.h"
#include "support/exception.h"
#include "support/expr.h"
#include "support/factory.h"

namespace qv {

using CO = TQvCompareDataOption;
using LO = TQvLocateOption;
using SO = TQvSortOption;
using MK = TQvDatSMechanismKind;
using SS = TQvDatSMechSortSource;

// ---- TQvDatSMechBase ---------------------------------------------------------------------------

void TQvDatSMechBase::SetActive(bool value) {
  // The flag is stored even when it does not change actual activity; CheckActivation then runs the
  // hook only if the combined state flipped.
  FActive = value;
  CheckActivation();
}

// Own flag and view activity both count: an active mechanism on an inactive view stays dormant.
bool TQvDatSMechBase::ActualActive() const {
  const TQvDatSView* v = View();
  return FActive && v != nullptr && v->ActualActive();
}

void TQvDatSMechBase::SetLocator(bool value) {
  // Equal values are ignored; on a change ParamChanged is called before the new value is stored.
  if (FLocator == value)
    return;
  ParamChanged();
  FLocator = value;
}

TQvDatSView* TQvDatSMechBase::View() const {
  // The owner is the mechanism list; the view is that list's owner, so a detached mechanism has no
  // view and no table.
  TQvDatSObject* list = Owner();
  return list ? dynamic_cast<TQvDatSView*>(list->Owner()) : nullptr;
}

TQvDatSTable* TQvDatSMechBase::Table() const {
  TQvDatSView* v = View();
  return v ? v->Table() : nullptr;
}

void TQvDatSMechBase::CheckActivation() {
  // FPrevActualActive records the last state the hook was run for, so each transition runs the
  // hook exactly once.
  const bool now = ActualActive();
  if (now == FPrevActualActive)
    return;
  if (!now) {
    // On the way down the flag is cleared before the hook runs, so a throwing hook still leaves
    // the mechanism marked inactive.
    FPrevActualActive = false;
    DoActiveChanged(false);
    return;
  }
  try {
    DoActiveChanged(true);
  } catch (...) {
    // A mechanism that cannot activate turns itself off and leaves its view as it was: what
    // the hook prepared goes again without a word to the view, and the error passes.
    FActive = false;
    try {
      NotificationLock lock(*this);
      DoActiveChanged(false);
    } catch (...) {
    }
    throw;
  }
  // Only a hook that completed marks the mechanism active.
  FPrevActualActive = true;
}

void TQvDatSMechBase::DoActiveChanged(bool) {
  // Locator mechanisms are used for searching, not for shaping the view, so they do not announce
  // their state changes.
  if (!FLocator)
    Notify(TQvDatSNotificationKind::snMechanismStateChanged,
           TQvDatSNotificationReason::srMetaChange, this);
}

void TQvDatSMechBase::RowLeft(const TQvDatSTableRowList&, const TQvDatSRow*) {}

void TQvDatSMechBase::RowDropped() {
  // An active mechanism whose held row left rebuilds in place (running the hook again with true);
  // an inactive one rechecks, since losing the row may change ActualActive in a subclass.
  if (FPrevActualActive) {
    DoActiveChanged(true);
  } else {
    CheckActivation();
  }
}

bool TQvDatSMechBase::LeftWith(const TQvDatSRow* held, const TQvDatSTable* table,
                               const TQvDatSTableRowList& list, const TQvDatSRow* row) {
  // Tells whether a row held by a mechanism has just left a table list; with no held row there is
  // nothing to lose.
  if (held == nullptr)
    return false;
  // An emptied list freed its rows: only the remembered table can tell.
  return row != nullptr ? held == row : table != nullptr && &table->Rows() == &list;
}

// Default: no narrowing of the candidates, so the view scans all of them.
bool TQvDatSMechBase::GetRange(std::span<TQvDatSRow* const>&, std::int32_t&, std::int32_t&) {
  return false;
}

bool TQvDatSMechBase::AcceptRow(const TQvDatSRow&, TQvDatSRowVersion) {
  return true;
}

void TQvDatSMechBase::PostProcess(std::vector<TQvDatSRow*>&) {}

// Compares the active flag as well, while Assign copies only the locator flag: an assigned copy
// can differ by activity alone.
bool TQvDatSMechBase::IsEqualTo(const TQvDatSObject& other) const {
  if (!TQvDatSObject::IsEqualTo(other))
    return false;
  const auto& o = static_cast<const TQvDatSMechBase&>(other);
  return FActive == o.FActive && FLocator == o.FLocator;
}

void TQvDatSMechBase::Assign(const TQvDatSObject& source) {
  const auto& s = static_cast<const TQvDatSMechBase&>(source);
  FLocator = s.FLocator;
}

// ---- TQvDatSMechSort ---------------------------------------------------------------------------

TQvDatSMechSort::TQvDatSMechSort() : TQvDatSMechBase({MK::mkSort}) {}

// Destructors must not throw, so a failure while removing the key constraint is swallowed.
TQvDatSMechSort::~TQvDatSMechSort() {
  try {
    DropUniqueKey();
  } catch (...) {
  }
}

void TQvDatSMechSort::SetColumns(std::string_view value) {
  if (FColumns == value)
    return;
  ParamChanged();
  FColumns = value;
}

void TQvDatSMechSort::SetDescendingColumns(std::string_view value) {
  if (FDescendingColumns == value)
    return;
  ParamChanged();
  FDescendingColumns = value;
}

void TQvDatSMechSort::SetCaseInsensitiveColumns(std::string_view value) {
  if (FCaseInsensitiveColumns == value)
    return;
  ParamChanged();
  FCaseInsensitiveColumns = value;
}

void TQvDatSMechSort::SetExpression(std::string_view value) {
  if (FExpression == value)
    return;
  ParamChanged();
  FExpression = value;
}

void TQvDatSMechSort::SetSortOptions(TQvSortOptions value) {
  // Any explicit set, even to the same value, marks the options as chosen, which stops
  // DoActiveChanged adding soNoCase for case-insensitive tables.
  FSortOptionsChanged = true;
  if (FSortOptions == value)
    return;
  ParamChanged();
  FSortOptions = value;
}

TQvDatSViewRowList& TQvDatSMechSort::SortRows() const {
  return View()->Rows();
}

bool TQvDatSMechSort::Unique() const {
  // soUnique and soPrimary both make the sort unique: no row id tie-break and a duplicate check
  // after sorting.
  return actual_options_.ContainsAny({SO::soUnique, SO::soPrimary});
}

void TQvDatSMechSort::DropUniqueKey() {
  // The pointer is cleared first so no later call can reach a constraint that has been removed.
  TQvDatSConstraintBase* uk = unique_key_;
  unique_key_ = nullptr;
  TQvDatSTable* table = Table();
  // Nothing to remove while the table is being destroyed; its constraint list goes with it.
  if (uk == nullptr || table == nullptr || table->Destroying())
    return;
  // The constraint may have been taken out by other code already, so removal is conditional.
  if (table->Constraints().IndexOf(*uk) >= 0)
    table->Constraints().Remove(*uk);
}

void TQvDatSMechSort::MakeUniqueKey() {
  TQvDatSTable& table = *Table();
  auto* list = dynamic_cast<TQvDatSConstraintList*>(&table.Constraints());
  // Skipped when the constraint list is not a TQvDatSConstraintList or a unique constraint on the
  // same columns already exists; in both cases no key is owned and DropUniqueKey has nothing to
  // remove.
  if (list == nullptr || list->FindUnique(FColumns) != nullptr)
    return;
  // The key checks each insert and edit before the row reaches this view, so that a duplicate
  // is refused with error 15 instead of being found at the next rebuild.
  auto c = std::make_unique<TQvDatSUniqueConstraint>();
  std::string base = "_FD_UC_";
  if (TQvDatSView* v = View())
    base += v->Name();
  // The prefix plus view name is only a base; BuildUniqueName makes it unique within the list.
  c->SetName(list->BuildUniqueName(base));
  c->SetRely(true);
  c->SetColumnNames(FColumns);
  c->SetOptions(actual_options_);
  c->SetEnforce(true);
  // The list takes ownership; only a raw pointer is kept, for removal in DropUniqueKey.
  unique_key_ = &list->Add(std::move(c));
}

void TQvDatSMechSort::DoActiveChanged(bool active) {
  // All derived state is torn down on every transition, so activation always starts from scratch
  // and deactivation leaves nothing behind.
  DropUniqueKey();
  DropHeads();
  FColumnList.Clear();
  FDescendingColumnList.reset();
  FCaseInsensitiveColumnList.reset();
  FEvaluator = nullptr;
  if (active) {
    TQvDatSTable& table = *Table();
    actual_options_ = FSortOptions;
    // The table's case insensitivity becomes the default only while the options were never set
    // explicitly.
    if (!FSortOptionsChanged && !table.CaseSensitive())
      actual_options_ += SO::soNoCase;
    // An expression wins over columns; an empty or "#" column list means order by row id.
    if (!FExpression.empty()) {
      FSortSource = SS::ssExpression;
      auto parser = CreateStanInterface<IQvStanExpressionParser>();
      IntfPtr<IQvStanExpressionDataSource> ds = table.ExpressionDataSource();
      FEvaluator = parser->PrepareExpression(ds.get(), FExpression, {},
                                             {TQvParserOption::poDefaultExpr}, "");
    } else if (FColumns.empty() || FColumns == "#") {
      FSortSource = SS::ssRowId;
    } else {
      FSortSource = SS::ssColumns;
      auto nocase = std::make_unique<TQvDatSColumnSublist>();
      auto desc = std::make_unique<TQvDatSColumnSublist>();
      TQvDatSColumnSublist from_flags_nocase, from_flags_desc;
      if (!FCaseInsensitiveColumns.empty())
        nocase->Fill(table.Columns(), FCaseInsensitiveColumns);
      if (!FDescendingColumns.empty())
        desc->Fill(table.Columns(), FDescendingColumns);
      // Fill also collects columns marked by per-column flags inside FColumns; these are merged
      // below with the separately named lists, skipping duplicates.
      FColumnList.Fill(table.Columns(), FColumns, &from_flags_nocase, &from_flags_desc);
      for (TQvDatSColumn* c : from_flags_nocase.Items())
        if (nocase->IndexOf(*c) < 0)
          nocase->Add(*c);
      for (TQvDatSColumn* c : from_flags_desc.Items())
        if (desc->IndexOf(*c) < 0)
          desc->Add(*c);
      // Empty lists stay null, so the comparator and SortsOnFields treat null as "no such
      // columns".
      if (nocase->Count() > 0)
        FCaseInsensitiveColumnList = std::move(nocase);
      if (desc->Count() > 0)
        FDescendingColumnList = std::move(desc);
      // A unique key constraint is created only for a column sort; expression and row id sorts get
      // none.
      if (Unique())
        MakeUniqueKey();
    }
  }
  TQvDatSMechBase::DoActiveChanged(active);
}

RowComparator TQvDatSMechSort::MakeComparator(TQvCompareDataOptions options, std::int32_t count,
                                              const TQvDatSTable& key_table,
                                              const TQvDatSColumnSublist* key_columns,
                                              const TQvDatSColumnSublist* row_columns,
                                              TQvDatSRowVersion key_version) const {
  const TQvDatSTable& table = *Table();
  // Defaults to the sort's own columns; a key row from another table gets no key columns unless
  // they are passed in.
  const TQvDatSColumnSublist* rows = row_columns ? row_columns : &FColumnList;
  const TQvDatSColumnSublist* keys = key_columns;
  if (keys == nullptr && &key_table == &table)
    keys = rows;
  // Rows are always read in their default version; only the key row's version is chosen by the
  // caller.
  return RowComparator(table, rows, FDescendingColumnList.get(), FCaseInsensitiveColumnList.get(),
                       count, key_table, keys, TQvDatSRowVersion::rvDefault, key_version, options);
}

void TQvDatSMechSort::Sort(std::vector<TQvDatSRow*>& rows) {
  const TQvCompareDataOptions opts = SortToCompareOptions(actual_options_);
  // A unique sort needs no tie-break; otherwise equal keys fall back to row id so the order is
  // deterministic.
  const bool tie_break = !Unique();
  auto by_id = [](const TQvDatSRow* a, const TQvDatSRow* b) {
    return a->RowID() < b->RowID() ? -1 : (a->RowID() > b->RowID() ? 1 : 0);
  };
  switch (FSortSource) {
    case SS::ssRowId:
      QvSort(std::span<TQvDatSRow*>(rows), by_id);
      return;
    case SS::ssColumns: {
      // Count -1 compares on all sort columns.
      RowComparator cmp =
          MakeComparator(opts, -1, *Table(), nullptr, nullptr, TQvDatSRowVersion::rvDefault);
      // Old heads belong to a previous order; qv::SortRows fills heads_ afresh.
      DropHeads();
      qv::SortRows(rows, cmp, tie_break, &heads_);
      if (!heads_.empty()) {
        const RowComparator::Column& lead = cmp.Columns()[0];
        // The data pointer and lead column settings are recorded so AdoptHeads and ServingHeads
        // can reject heads for any other vector or another comparison.
        heads_rows_ = rows.data();
        heads_slot_ = lead.row_slot;
        heads_options_ = lead.options;
        heads_collator_ = lead.collator;
      }
      break;
    }
    case SS::ssExpression:
      QvSort(std::span<TQvDatSRow*>(rows), [&](TQvDatSRow* a, TQvDatSRow* b) {
        int r = CompareRowsExp(*FEvaluator, *a, *b, opts);
        return (r == 0 && tie_break) ? by_id(a, b) : r;
      });
      break;
  }
  if (!Unique())
    return;
  // Nulls count as different here, so two rows with null keys are not a duplicate; coNoSymbols is
  // removed so the check compares the full values.
  TQvCompareDataOptions check = opts;
  check += CO::coNullsNotEqual;
  check -= CO::coNoSymbols;
  bool dup = false;
  if (FSortSource == SS::ssColumns) {
    RowComparator cmp =
        MakeComparator(check, -1, *Table(), nullptr, nullptr, TQvDatSRowVersion::rvDefault);
    dup = FindDuplicate(rows, cmp) >= 0;
  } else {
    // After sorting, equal keys are adjacent, so checking neighbours finds any duplicate.
    for (std::size_t i = 1; i < rows.size() && !dup; ++i)
      dup = CompareRowsExp(*FEvaluator, *rows[i - 1], *rows[i], check) == 0;
  }
  if (dup) {
    TQvDatSView* v = View();
    // The second argument 1 selects the table's text (a constraint's own message otherwise).
    ThrowQvError(kLayersDatS, {v ? v->Name() : std::string(), 1}, 15);
  }
}

bool TQvDatSMechSort::OptionsFit(TQvSortOptions have, TQvSortOptions required,
                                 TQvSortOptions prohibited) {
  // Treats soUnique and soPrimary as one option: either implies both.
  auto norm = [](TQvSortOptions o) {
    if (o.ContainsAny({SO::soUnique, SO::soPrimary})) {
      o += SO::soUnique;
      o += SO::soPrimary;
    }
    return o;
  };
  const TQvSortOptions h = norm(have);
  TQvSortOptions req = required;
  // Requiring either one is met by having either one; e.g. have {soPrimary}, required {soUnique}:
  // h holds both, req becomes empty, and the test passes.
  if (req.ContainsAny({SO::soUnique, SO::soPrimary})) {
    req -= SO::soUnique;
    req -= SO::soPrimary;
    if (!h.Contains(SO::soUnique))
      return false;
  }
  // Prohibited options are normalised too, so prohibiting soUnique also rejects a primary sort.
  return h.ContainsAll(req) && !h.ContainsAny(norm(prohibited));
}

bool TQvDatSMechSort::SortsOnFields(std::string_view names, TQvSortOptions required,
                                    TQvSortOptions prohibited) const {
  // Answers only for a sort that has actually been built.
  if (!FPrevActualActive)
    return false;
  switch (FSortSource) {
    case SS::ssRowId:
      // A row id sort matches only the name "#".
      return names == "#" && OptionsFit(actual_options_, required, prohibited);
    case SS::ssExpression:
      return false;
    case SS::ssColumns:
      break;
  }
  TQvDatSColumnSublist cols, nocase, desc;
  try {
    // Names that do not resolve to columns simply mean "not sorted on these".
    cols.Fill(Table()->Columns(), names, &nocase, &desc);
  } catch (const EQvException&) {
    return false;
  }
  // The descending and case-insensitive lists are sets: "A;B" with descending "B;A" sorts
  // as "A:D;B:D".
  auto same = [](const TQvDatSColumnSublist* mine, const TQvDatSColumnSublist& theirs) {
    if (mine == nullptr || mine->Count() == 0)
      return theirs.Count() == 0;
    if (mine->Count() != theirs.Count())
      return false;
    for (TQvDatSColumn* c : theirs.Items())
      if (mine->IndexOf(*c) < 0)
        return false;
    return true;
  };
  // The named columns must match the whole sort column list, with the same descending and
  // case-insensitive sets and fitting options.
  return cols.Count() > 0 && FColumnList.Matches(&cols, -1) &&
         same(FDescendingColumnList.get(), desc) &&
         same(FCaseInsensitiveColumnList.get(), nocase) &&
         OptionsFit(actual_options_, required, prohibited);
}

bool TQvDatSMechSort::SortsOnColumns(const TQvDatSColumnSublist& columns, std::int32_t count,
                                     TQvSortOptions required, TQvSortOptions prohibited) const {
  if (!FPrevActualActive || FSortSource != SS::ssColumns)
    return false;
  // Asking for more leading columns than the caller supplied can never match.
  if (count > columns.Count())
    return false;
  return FColumnList.Matches(&columns, count) && OptionsFit(actual_options_, required, prohibited);
}

int TQvDatSMechSort::CompareRows(const TQvDatSRow& a, const TQvDatSRow& b,
                                 TQvCompareDataOptions options, std::int32_t count) {
  switch (FSortSource) {
    case SS::ssRowId:
      return a.RowID() < b.RowID() ? -1 : (a.RowID() > b.RowID() ? 1 : 0);
    case SS::ssExpression:
      return CompareRowsExp(*FEvaluator, a, b, options);
    case SS::ssColumns:
      break;
  }
  // Sign convention: a negative result means a sorts before the key row b.
  RowComparator cmp = MakeComparator(options, count, b.OwnerTable(), nullptr, nullptr,
                                     TQvDatSRowVersion::rvDefault);
  cmp.SetKey(b);
  return cmp.CompareToKey(a);
}

int TQvDatSMechSort::CompareRowsSorted(const TQvDatSRow& a, const TQvDatSRow& b,
                                       std::int32_t count) {
  return CompareRows(a, b, SortToCompareOptions(actual_options_), count);
}

void TQvDatSMechSort::DropHeads() {
  // shrink_to_fit frees the buffer, not just the contents.
  heads_.clear();
  heads_.shrink_to_fit();
  heads_rows_ = nullptr;
  heads_adopted_ = false;
}

void TQvDatSMechSort::AdoptHeads(bool keep) {
  const TQvDatSViewRowList& rows = SortRows();
  // Heads are kept only when they were computed for the very buffer the view now holds and with
  // the same length; the stamp taken here lets ServingHeads notice later changes.
  if (keep && !heads_.empty() && heads_rows_ == rows.Vector().data() &&
      heads_.size() == rows.Vector().size()) {
    heads_stamp_ = rows.Stamp();
    heads_adopted_ = true;
  } else {
    DropHeads();
  }
}

const std::uint64_t* TQvDatSMechSort::ServingHeads(const std::vector<TQvDatSRow*>& rows,
                                                   const RowComparator& cmp) const {
  if (!heads_adopted_)
    return nullptr;
  const TQvDatSView* view = View();
  // Any change since adoption (a view that is not fresh, another vector, a new stamp or size)
  // disables the heads and the search compares full rows.
  if (view == nullptr || !view->Fresh() || &rows != &view->Rows().Vector() ||
      view->Rows().Stamp() != heads_stamp_ || rows.size() != heads_.size())
    return nullptr;
  const RowComparator::Column& lead = cmp.Columns()[0];
  TQvCompareDataOptions options = lead.options;
  // coCache is ignored on both sides because SearchOptions always adds it while the sort does not.
  options -= CO::coCache;
  TQvCompareDataOptions made = heads_options_;
  made -= CO::coCache;
  // Heads order rows by the lead column only when read from the same slot with the same collator
  // and options.
  if (lead.row_slot != heads_slot_ || lead.collator != heads_collator_ || options != made)
    return nullptr;
  return heads_.data();
}

int TQvDatSMechSort::Search(const std::vector<TQvDatSRow*>& rows, const TQvDatSRow& key,
                            TQvDatSRowVersion version, bool& found, std::int32_t& index,
                            TQvLocateOptions options, std::int32_t key_count,
                            const TQvDatSColumnSublist* key_columns,
                            const TQvDatSColumnSublist* row_columns) {
  found = false;
  index = -1;
  // With a row id sort the key compare gives 0 and the ids alone decide; loUseRowID adds the id as
  // last key only for a sort that is not unique, matching how Sort broke ties.
  const bool row_id_tie =
      (options.Contains(LO::loUseRowID) && !Unique()) || FSortSource == SS::ssRowId;
  const TQvCompareDataOptions opts = SearchOptions(options);

  std::optional<RowComparator> cmp;
  if (FSortSource == SS::ssColumns) {
    // Key columns and version describe the key row, which may come from another table.
    cmp.emplace(
        MakeComparator(opts, key_count, key.OwnerTable(), key_columns, row_columns, version));
    cmp->SetKey(key);
  }
  // Heads of the rows decide most steps without reading the row (far apart in memory).
  const std::uint64_t* heads = nullptr;
  std::uint64_t key_head = 0;
  if (cmp && !cmp->Columns().empty()) {
    heads = ServingHeads(rows, *cmp);
    // If the key's own head cannot be built the heads are not used at all.
    if (heads != nullptr && !SortHead(*cmp, key.Buffer(version), key_head))
      heads = nullptr;
  }
  const std::uint32_t key_id = key.RowID();
  auto compare = [&](const TQvDatSRow& row) {
    int r = 0;
    switch (FSortSource) {
      case SS::ssColumns:
        r = cmp->CompareToKey(row);
        break;
      case SS::ssExpression:
        r = CompareRowsExp(*FEvaluator, row, key, opts);
        break;
      case SS::ssRowId:
        break;
    }
    if (r == 0 && row_id_tie && row.RowID() != key_id)
      r = row.RowID() < key_id ? -1 : 1;
    return r;
  };
  auto compare_at = [&](std::int32_t i) {
    if (heads != nullptr) {
      const std::uint64_t h = heads[static_cast<std::size_t>(i)];
      if (h != key_head)
        return h < key_head ? -1 : 1;
    }
    return compare(*rows[static_cast<std::size_t>(i)]);
  };

  const std::int32_t count = static_cast<std::int32_t>(rows.size());
  std::int32_t lo = 0, hi = count - 1, mid = 0;
  int last = -1;
  const bool exclude = options.Contains(LO::loExcludeKeyRow);
  bool ended_at_key = false;
  while (lo <= hi) {
    mid = (lo + hi) / 2;
    // With loExcludeKeyRow the key row itself is skipped by moving mid one step, up when possible,
    // else down.
    if (exclude && rows[static_cast<std::size_t>(mid)] == &key) {
      if (mid < hi) {
        ++mid;
      } else if (lo >= mid) {
        mid = mid - 1;
        last = -1;
        ended_at_key = true;
        break;
      } else {
        --mid;
      }
    }
    last = compare_at(mid);
    if (last > 0) {
      hi = mid - 1;
    } else if (last < 0) {
      lo = mid + 1;
    } else {
      found = true;
      auto equal_at = [&](std::int32_t i) {
        return i >= 0 && i < count && !(exclude && rows[static_cast<std::size_t>(i)] == &key) &&
               compare_at(i) == 0;
      };
      // loLast and loBackward each flip the direction: exactly one of them walks to the last equal
      // row, none or both walk to the first.
      if (options.Contains(LO::loLast) != options.Contains(LO::loBackward)) {
        while (equal_at(mid + 1))
          ++mid;
      } else {
        while (equal_at(mid - 1))
          --mid;
      }
      index = mid;
      return 0;
    }
  }
  // Index is one before the key's slot, or the slot itself with loNearest or loLast.
  if (ended_at_key) {
    index = mid + ((options.Contains(LO::loNearest) || options.Contains(LO::loLast)) ? 1 : 0);
  } else if (lo >= count) {
    index = count;
  } else if (hi < 0) {
    index = -1;
  } else {
    // Otherwise mid is the last probed row; when that row sorts before the key (last < 0),
    // loNearest or loLast move to the next row. E.g. keys 10,20,30, key 15: probes 20 then 10,
    // ends with mid 0, last < 0, so index 1 with loNearest, 0 without.
    index = mid +
            (last < 0 && (options.Contains(LO::loNearest) || options.Contains(LO::loLast)) ? 1 : 0);
  }
  // Returns 0 when found, else the sign of the last comparison.
  return last;
}

TQvCompareDataOptions TQvDatSMechSort::SearchOptions(TQvLocateOptions options) const {
  // coCache is always set for searches; ServingHeads ignores it when matching heads.
  TQvCompareDataOptions opts{CO::coCache};
  if (options.Contains(LO::loNoCase))
    opts += CO::coNoCase;
  if (options.Contains(LO::loPartial))
    opts += CO::coPartial;
  // The rows are ordered by the sort's own options and the search compares the same way: a
  // case-insensitive sort is searched case-insensitively, else the halving goes astray.
  opts += SortToCompareOptions(actual_options_);
  return opts;
}

int TQvDatSMechSort::CompareKey(const TQvDatSRow& row, const TQvDatSRow& key,
                                TQvDatSRowVersion version, TQvLocateOptions options,
                                std::int32_t key_count, const TQvDatSColumnSublist* key_columns,
                                const TQvDatSColumnSublist* row_columns) {
  // A single comparison with the same options Search uses, so its result agrees with a search's
  // ordering.
  const TQvCompareDataOptions opts = SearchOptions(options);
  switch (FSortSource) {
    case SS::ssRowId:
      return row.RowID() < key.RowID() ? -1 : (row.RowID() > key.RowID() ? 1 : 0);
    case SS::ssExpression:
      return CompareRowsExp(*FEvaluator, row, key, opts);
    case SS::ssColumns:
      break;
  }
  RowComparator cmp =
      MakeComparator(opts, key_count, key.OwnerTable(), key_columns, row_columns, version);
  cmp.SetKey(key);
  return cmp.CompareToKey(row);
}

void TQvDatSMechSort::RemoveDuplicates(std::vector<TQvDatSRow*>& rows, std::int32_t count) {
  const TQvCompareDataOptions opts = SortToCompareOptions(actual_options_);
  switch (FSortSource) {
    case SS::ssColumns: {
      RowComparator cmp =
          MakeComparator(opts, count, *Table(), nullptr, nullptr, TQvDatSRowVersion::rvDefault);
      RemoveDuplicateRows(rows, cmp);
      return;
    }
    case SS::ssExpression: {
      // Rows are assumed sorted: the first of each run of equal neighbours is kept in place and
      // the rest compacted out, e.g. keys A,A,B,B,C become A,B,C.
      std::size_t out = rows.empty() ? 0 : 1;
      for (std::size_t i = 1; i < rows.size(); ++i)
        if (CompareRowsExp(*FEvaluator, *rows[i], *rows[i - 1], opts) != 0)
          rows[out++] = rows[i];
      rows.resize(out);
      return;
    }
    case SS::ssRowId:
      return;  // ids are unique
  }
}

void TQvDatSMechSort::HandleNotification(const TQvDatSNotifyParam& param) {
  // Forgetting the pointer stops DropUniqueKey from removing a constraint it no longer refers to.
  if ((param.FKind == TQvDatSNotificationKind::snObjectRemoving ||
       param.FKind == TQvDatSNotificationKind::snObjectRemoved) &&
      param.FParam2 != nullptr && param.FParam2 == unique_key_) {
    unique_key_ = nullptr;  // removed by someone else
  }
  if (!FPrevActualActive)
    return;
  // If a notification affects any of the sort's columns or its expression, the sort switches
  // itself off instead of ordering on stale data.
  if (FColumnList.HandleNotification(param) ||
      (FDescendingColumnList && FDescendingColumnList->HandleNotification(param)) ||
      (FCaseInsensitiveColumnList && FCaseInsensitiveColumnList->HandleNotification(param))) {
    SetActive(false);
    return;
  }
  if (FEvaluator &&
      FEvaluator->HandleNotification(static_cast<std::int32_t>(param.FKind),
                                     static_cast<std::int32_t>(param.FReason),
                                     reinterpret_cast<std::intptr_t>(param.FParam1),
                                     reinterpret_cast<std::intptr_t>(param.FParam2))) {
    SetActive(false);
  }
}

void TQvDatSMechSort::Assign(const TQvDatSObject& source) {
  TQvDatSMechBase::Assign(source);
  const auto& s = static_cast<const TQvDatSMechSort&>(source);
  FColumns = s.FColumns;
  FDescendingColumns = s.FDescendingColumns;
  FCaseInsensitiveColumns = s.FCaseInsensitiveColumns;
  FExpression = s.FExpression;
  FSortOptions = s.FSortOptions;
  // FSortOptionsChanged is copied but not compared by IsEqualTo, so two equal sorts may still
  // differ in whether soNoCase is added on activation.
  FSortOptionsChanged = s.FSortOptionsChanged;
}

bool TQvDatSMechSort::IsEqualTo(const TQvDatSObject& other) const {
  if (!TQvDatSMechBase::IsEqualTo(other))
    return false;
  const auto& o = static_cast<const TQvDatSMechSort&>(other);
  // Column strings are compared with SameName; the expression must match exactly.
  return SameName(FColumns, o.FColumns) && SameName(FDescendingColumns, o.FDescendingColumns) &&
         SameName(FCaseInsensitiveColumns, o.FCaseInsensitiveColumns) &&
         FExpression == o.FExpression && FSortOptions == o.FSortOptions;
}

// ---- TQvDatSMechFilter -------------------------------------------------------------------------

TQvDatSMechFilter::~TQvDatSMechFilter() = default;

void TQvDatSMechFilter::SetExpression(std::string_view value) {
  if (FExpression == value)
    return;
  ParamChanged();
  FExpression = value;
}

void TQvDatSMechFilter::SetOptions(TQvExpressionOptions value) {
  if (FOptions == value)
    return;
  ParamChanged();
  FOptions = value;
}

// Every assignment counts as a change, since two callbacks cannot be compared.
void TQvDatSMechFilter::SetOnFilterRow(FilterRowEvent value) {
  ParamChanged();
  FOnFilterRow = std::move(value);
}

void TQvDatSMechFilter::DoActiveChanged(bool active) {
  FEvaluator = nullptr;
  if (active && !FExpression.empty()) {
    TQvDatSTable& table = *Table();
    auto parser = CreateStanInterface<IQvStanExpressionParser>();
    IntfPtr<IQvStanExpressionDataSource> ds = table.ExpressionDataSource();
    // Prepared with the filter's own expression options and poCheck; an expression that fails to
    // prepare throws, and CheckActivation then turns the filter off.
    FEvaluator =
        parser->PrepareExpression(ds.get(), FExpression, FOptions, {TQvParserOption::poCheck}, "");
  }
  TQvDatSMechBase::DoActiveChanged(active);
}

bool TQvDatSMechFilter::AcceptRow(const TQvDatSRow& row, TQvDatSRowVersion version) {
  if (FEvaluator) {
    IntfPtr<IQvStanExpressionDataSource> ds = FEvaluator->EvaluatorDataSource();
    // The data source is pointed at the row only for the evaluation and reset on both the normal
    // and the throwing path.
    ds->SetCurrentPosition(const_cast<TQvDatSRow*>(&row));
    Variant v;
    try {
      v = FEvaluator->EvaluateValue();
    } catch (...) {
      ds->SetCurrentPosition(nullptr);
      throw;
    }
    ds->SetCurrentPosition(nullptr);
    // Null, empty and false all reject the row.
    if (v.IsNullOrEmpty() || !v.ToBoolean())
      return false;
  }
  // With no expression only the callback decides; with neither, every row passes.
  return !FOnFilterRow || FOnFilterRow(*this, row, version);
}

void TQvDatSMechFilter::Assign(const TQvDatSObject& source) {
  TQvDatSMechBase::Assign(source);
  const auto& s = static_cast<const TQvDatSMechFilter&>(source);
  FExpression = s.FExpression;
  FOptions = s.FOptions;
  FOnFilterRow = s.FOnFilterRow;
}

bool TQvDatSMechFilter::IsEqualTo(const TQvDatSObject& other) const {
  if (!TQvDatSMechBase::IsEqualTo(other))
    return false;
  const auto& o = static_cast<const TQvDatSMechFilter&>(other);
  return FExpression == o.FExpression && FOptions == o.FOptions;
}

// ---- TQvDatSMechRowState, TQvDatSMechError -----------------------------------------------------

void TQvDatSMechRowState::SetRowStates(TQvDatSRowStates value) {
  if (FRowStates == value)
    return;
  ParamChanged();
  FRowStates = value;
}

bool TQvDatSMechRowState::AcceptRow(const TQvDatSRow& row, TQvDatSRowVersion) {
  // A state value above 15 is refused without consulting the set.
  return static_cast<int>(row.RowState()) <= 15 && FRowStates.Contains(row.RowState());
}

void TQvDatSMechRowState::Assign(const TQvDatSObject& source) {
  TQvDatSMechBase::Assign(source);
  FRowStates = static_cast<const TQvDatSMechRowState&>(source).FRowStates;
}

bool TQvDatSMechRowState::IsEqualTo(const TQvDatSObject& other) const {
  return TQvDatSMechBase::IsEqualTo(other) &&
         FRowStates == static_cast<const TQvDatSMechRowState&>(other).FRowStates;
}

bool TQvDatSMechError::AcceptRow(const TQvDatSRow& row, TQvDatSRowVersion) {
  return row.HasErrors();
}

// ---- TQvDatSMechRange --------------------------------------------------------------------------

void TQvDatSMechRange::SetBottom(const TQvDatSRow* value) {
  // The range setters do not compare old and new values, so every assignment calls ParamChanged.
  ParamChanged();
  FBottom = value;
}
void TQvDatSMechRange::SetTop(const TQvDatSRow* value) {
  ParamChanged();
  FTop = value;
}
void TQvDatSMechRange::SetBottomExclusive(bool value) {
  ParamChanged();
  FBottomExclusive = value;
}
void TQvDatSMechRange::SetTopExclusive(bool value) {
  ParamChanged();
  FTopExclusive = value;
}
void TQvDatSMechRange::SetBottomColumnCount(std::int32_t value) {
  ParamChanged();
  FBottomColumnCount = value;
}
void TQvDatSMechRange::SetTopColumnCount(std::int32_t value) {
  ParamChanged();
  FTopColumnCount = value;
}
void TQvDatSMechRange::SetSortMech(IQvDatSMechSort* value) {
  ParamChanged();
  sort_ = value;
  // An explicitly given sort is not owned, so deactivation keeps it.
  own_sort_ = false;
}

void TQvDatSMechRange::Assign(const TQvDatSObject& source) {
  TQvDatSMechBase::Assign(source);
  const auto& s = static_cast<const TQvDatSMechRange&>(source);
  // The sort mechanism is not copied; the copy finds one on activation.
  FBottom = s.FBottom;
  FTop = s.FTop;
  FBottomExclusive = s.FBottomExclusive;
  FTopExclusive = s.FTopExclusive;
  FBottomColumnCount = s.FBottomColumnCount;
  FTopColumnCount = s.FTopColumnCount;
}

bool TQvDatSMechRange::IsEqualTo(const TQvDatSObject& other) const {
  if (!TQvDatSMechBase::IsEqualTo(other))
    return false;
  const auto& o = static_cast<const TQvDatSMechRange&>(other);
  return FBottom == o.FBottom && FTop == o.FTop && FBottomExclusive == o.FBottomExclusive &&
         FTopExclusive == o.FTopExclusive && FBottomColumnCount == o.FBottomColumnCount &&
         FTopColumnCount == o.FTopColumnCount;
}

void TQvDatSMechRange::DoActiveChanged(bool active) {
  // Without an explicit sort the view's sorting mechanism is borrowed for the active period and
  // dropped again on deactivation.
  if (active && sort_ == nullptr) {
    sort_ = View()->SortingMechanism();
    own_sort_ = true;
  } else if (!active && own_sort_) {
    sort_ = nullptr;
    own_sort_ = false;
  }
  TQvDatSMechBase::DoActiveChanged(active);
}

bool TQvDatSMechRange::GetRange(std::span<TQvDatSRow* const>& rows, std::int32_t& first,
                                std::int32_t& last) {
  // Only a candidate list ordered by the sort can be narrowed by searching it: the rows of the
  // view the sort belongs to (this view's source). The bounds are widened by one row on each
  // side; AcceptRow decides exactly.
  if (sort_ == nullptr || (FBottom == nullptr && FTop == nullptr) ||
      rows.data() != sort_->SortRows().Vector().data() ||
      rows.size() != sort_->SortRows().Vector().size()) {
    return false;
  }
  const std::vector<TQvDatSRow*>& list = sort_->SortRows().Vector();
  // loNearest turns a miss into a row index instead of -1; soNoCase on the sort makes the search
  // case-insensitive as well.
  TQvLocateOptions lo{LO::loNearest};
  if (sort_->SortOptions().Contains(SO::soNoCase))
    lo += LO::loNoCase;
  std::int32_t f = 0, l = static_cast<std::int32_t>(rows.size()) - 1;
  bool found = false;
  if (FBottom != nullptr) {
    std::int32_t index = -1;
    sort_->Search(list, *FBottom, TQvDatSRowVersion::rvDefault, found, index, lo,
                  FBottomColumnCount, nullptr, nullptr);
    // E.g. a bottom key found at index 5 gives f = 4; a bottom before all rows gives index -1 and
    // f = -2, clamped to 0 below.
    f = index - 1;
  }
  if (FTop != nullptr) {
    std::int32_t index = -1;
    TQvLocateOptions top = lo;
    // The top bound is searched with loLast, so its index is the last row equal to it, or the
    // nearest.
    top += LO::loLast;
    sort_->Search(list, *FTop, TQvDatSRowVersion::rvDefault, found, index, top, FTopColumnCount,
                  nullptr, nullptr);
    l = index + 1;
  }
  // Narrows only: the caller's first and last are kept when they are tighter.
  first = std::max(first, std::max(f, 0));
  last = std::min(last, l);
  return true;
}

bool TQvDatSMechRange::AcceptRow(const TQvDatSRow& row, TQvDatSRowVersion) {
  if (sort_ == nullptr)
    return true;
  // Compares with the sort's own options, over each bound's own column count (a prefix key).
  const TQvCompareDataOptions opts = SortToCompareOptions(sort_->SortOptions());
  if (FBottom != nullptr) {
    int r = sort_->CompareRows(row, *FBottom, opts, FBottomColumnCount);
    // Below the bottom, or equal to an exclusive bottom, is out.
    if (r < 0 || (r == 0 && FBottomExclusive))
      return false;
  }
  if (FTop != nullptr) {
    int r = sort_->CompareRows(row, *FTop, opts, FTopColumnCount);
    // Above the top, or equal to an exclusive top, is out.
    if (r > 0 || (r == 0 && FTopExclusive))
      return false;
  }
  return true;
}

// ---- TQvDatSMechDistinct -----------------------------------------------------------------------

void TQvDatSMechDistinct::SetColumnCount(std::int32_t value) {
  if (FColumnCount == value)
    return;
  ParamChanged();
  FColumnCount = value;
}

void TQvDatSMechDistinct::DoActiveChanged(bool active) {
  // The view's sorting mechanism decides what counts as a duplicate; without one, every row is
  // accepted.
  sort_ = active ? View()->SortingMechanism() : nullptr;
  count_ = FColumnCount;
  // A negative column count means the whole key: all sort columns for a column sort, else 1.
  if (sort_ != nullptr && count_ < 0) {
    const TQvDatSColumnSublist* cols = sort_->SortColumnList();
    count_ = sort_->SortSource() == SS::ssColumns && cols ? cols->Count() : 1;
  }
  TQvDatSMechBase::DoActiveChanged(active);
}

TQvLocateOptions TQvDatSMechDistinct::KeyOptions() const {
  TQvLocateOptions lo;
  // Equality follows the sort's case handling so it agrees with the order of the rows.
  if (sort_ != nullptr && sort_->SortOptions().Contains(SO::soNoCase))
    lo += LO::loNoCase;
  return lo;
}

bool TQvDatSMechDistinct::AcceptRow(const TQvDatSRow& row, TQvDatSRowVersion) {
  if (sort_ == nullptr)
    return true;
  // The row itself never counts: an edited row of the view must not find itself.
  TQvLocateOptions lo = KeyOptions();
  lo += LO::loExcludeKeyRow;
  bool found = false;
  std::int32_t index = -1;
  // Searches the view's current rows, the rows already accepted: a row equal on count_ leading key
  // columns to one of them is refused.
  sort_->Search(View()->Rows().Vector(), row, TQvDatSRowVersion::rvDefault, found, index, lo,
                count_, nullptr, nullptr);
  return !found;
}

void TQvDatSMechDistinct::PostProcess(std::vector<TQvDatSRow*>& rows) {
  // The view's sort must already have ordered rows, since RemoveDuplicates compares neighbours
  // only.
  if (sort_ != nullptr)
    sort_->RemoveDuplicates(rows, count_);
}

void TQvDatSMechDistinct::Assign(const TQvDatSObject& source) {
  TQvDatSMechBase::Assign(source);
  FColumnCount = static_cast<const TQvDatSMechDistinct&>(source).FColumnCount;
}

bool TQvDatSMechDistinct::IsEqualTo(const TQvDatSObject& other) const {
  return TQvDatSMechBase::IsEqualTo(other) &&
         FColumnCount == static_cast<const TQvDatSMechDistinct&>(other).FColumnCount;
}

// ---- TQvDatSMechChilds, TQvDatSMechParent ---------------------------------------------------

void TQvDatSMechChilds::SetParentRow(TQvDatSRow* value) {
  ParamChanged();
  FParentRow = value;
  // The table is remembered so LeftWith can still detect the row leaving when its list is emptied;
  // MarkHeld is called on the row.
  parent_table_ = value != nullptr ? &value->OwnerTable() : nullptr;
  if (value != nullptr)
    value->MarkHeld();
}

void TQvDatSMechChilds::RowLeft(const TQvDatSTableRowList& list, const TQvDatSRow* row) {
  // Only the held parent row (or the whole list holding it) leaving matters; the mechanism then
  // forgets it and rebuilds or rechecks.
  if (!LeftWith(FParentRow, parent_table_, list, row))
    return;
  FParentRow = nullptr;
  parent_table_ = nullptr;
  RowDropped();
}

TQvDatSColumn* TQvDatSMechChilds::ParentColumn() const {
  const TQvDatSTable* table = Table();
  if (FParentRow == nullptr || table == nullptr)
    return nullptr;
  const TQvDatSTable& parent = FParentRow->OwnerTable();
  TQvDatSManager* m = parent.Manager();
  // The parent's table must have a nested relation to this table, and the nested column must
  // belong to the parent's table, else there is no parent column.
  if (m == nullptr || !m->Relations().HasNestedRelation(parent, *table))
    return nullptr;
  TQvDatSColumn* c = m->Relations().NestedParentColumn(*table);
  return c != nullptr && c->Table() == &parent ? c : nullptr;
}

bool TQvDatSMechChilds::ActualActive() const {
  // Without a parent row the mechanism stays active and shows no rows.
  return TQvDatSMechBase::ActualActive() && (FParentRow == nullptr || ParentColumn() != nullptr);
}

void TQvDatSMechChilds::DoActiveChanged(bool active) {
  column_ = active ? ParentColumn() : nullptr;
  one_ = nullptr;
  row_set_ = false;
  if (column_ != nullptr) {
    const TQvDataType t = column_->DataType();
    // Row set and cursor references hold a list of child rows; any other nested type holds one
    // row, cached in one_.
    row_set_ = t == TQvDataType::dtRowSetRef || t == TQvDataType::dtCursorRef;
    if (!row_set_)
      one_ = FParentRow->GetNestedRow(column_->Index());
  }
  TQvDatSMechBase::DoActiveChanged(active);
}

bool TQvDatSMechChilds::GetRange(std::span<TQvDatSRow* const>& rows, std::int32_t& first,
                                 std::int32_t& last) {
  // With no parent column the range is empty, so the view shows no rows.
  if (column_ == nullptr) {
    rows = {};
  } else if (row_set_) {
    rows = FParentRow->GetNestedRows(column_->Index()).Items();
  } else {
    // The single nested row is read again, since it may have changed since activation.
    one_ = FParentRow->GetNestedRow(column_->Index());
    rows =
        one_ != nullptr ? std::span<TQvDatSRow* const>(&one_, 1) : std::span<TQvDatSRow* const>();
  }
  // The whole span is the range; returning true stops any other candidate source.
  first = 0;
  last = static_cast<std::int32_t>(rows.size()) - 1;
  return true;
}

bool TQvDatSMechChilds::AcceptRow(const TQvDatSRow& row, TQvDatSRowVersion) {
  // A row given its parent before it joined the table is in the parent's list already.
  if (column_ == nullptr || row.RowList() == nullptr)
    return false;
  // For a single nested row only that row itself is accepted.
  if (!row_set_)
    return &row == FParentRow->GetNestedRow(column_->Index());
  const TQvDatSNestedRowList& list = FParentRow->GetNestedRows(column_->Index());
  // The candidates of a rebuild are that list itself: its last row is the common case.
  return list.Last() == &row || list.IndexOf(row) >= 0;
}

void TQvDatSMechChilds::Assign(const TQvDatSObject& source) {
  TQvDatSMechBase::Assign(source);
  FParentRow = static_cast<const TQvDatSMechChilds&>(source).FParentRow;
  // The parent row pointer is copied but MarkHeld is not called here.
  parent_table_ = static_cast<const TQvDatSMechChilds&>(source).parent_table_;
}

void TQvDatSMechParent::SetChildRow(TQvDatSRow* value) {
  ParamChanged();
  FChildRow = value;
  child_table_ = value != nullptr ? &value->OwnerTable() : nullptr;
  if (value != nullptr)
    value->MarkHeld();
  // A new child row clears the dropped state.
  dropped_ = false;
}

bool TQvDatSMechParent::ActualActive() const {
  // After the child row left, dropped_ keeps the mechanism active so it shows no rows rather than
  // switching off.
  return TQvDatSMechBase::ActualActive() && (FChildRow != nullptr || dropped_);
}

void TQvDatSMechParent::DoActiveChanged(bool active) {
  // The parent is taken from the child once per activation and marked held so its leaving is
  // reported.
  parent_ = active && FChildRow != nullptr ? FChildRow->ParentRow() : nullptr;
  if (parent_ != nullptr)
    parent_->MarkHeld();
  TQvDatSMechBase::DoActiveChanged(active);
}

void TQvDatSMechParent::RowLeft(const TQvDatSTableRowList& list, const TQvDatSRow* row) {
  const TQvDatSTable* own = Table();
  // The child leaving makes the mechanism forget it and enter the dropped state; the parent
  // leaving only empties the result.
  if (LeftWith(FChildRow, child_table_, list, row)) {
    FChildRow = nullptr;
    child_table_ = nullptr;
    dropped_ = true;
    RowDropped();
  } else if (LeftWith(parent_, own, list, row)) {
    parent_ = nullptr;
    if (FPrevActualActive)
      TQvDatSMechBase::DoActiveChanged(true);  // the view rebuilds without it
  }
}

bool TQvDatSMechParent::GetRange(std::span<TQvDatSRow* const>& rows, std::int32_t& first,
                                 std::int32_t& last) {
  // The range is the parent row alone, or empty.
  rows = parent_ != nullptr ? std::span<TQvDatSRow* const>(&parent_, 1)
                            : std::span<TQvDatSRow* const>();
  first = 0;
  last = static_cast<std::int32_t>(rows.size()) - 1;
  return true;
}

bool TQvDatSMechParent::AcceptRow(const TQvDatSRow& row, TQvDatSRowVersion) {
  return parent_ != nullptr && &row == parent_;
}

void TQvDatSMechParent::Assign(const TQvDatSObject& source) {
  TQvDatSMechBase::Assign(source);
  const auto& s = static_cast<const TQvDatSMechParent&>(source);
  FChildRow = s.FChildRow;
  child_table_ = s.child_table_;
  // The held parent row is not copied; the copy finds it again on activation.
  dropped_ = s.dropped_;
}

}  // namespace qv
