// Table and manager settings taken from option groups.

#include "engine/dats_manager.h"
#include "engine/dats_table.h"
#include "support/options.h"

namespace qv {

// Applies only the option groups that the options object returns as non-null, so an absent group
// leaves its settings as they were. Fetch options raise the row capacity to the effective rowset
// size. Format options set rounding, the precision check, string trimming and the sort locale.
// Update options set the not-null and read-only checks.
void TQvDatSTable::Setup(IQvStanOptions& options) {
  if (TQvFetchOptions* fetch = options.FetchOptions()) {
    SetMinimumCapacity(fetch->EffectiveRowsetSize());
  }
  if (TQvFormatOptions* format = options.FormatOptions()) {
    // The inline data size is set only while the table is empty. A table that already holds rows
    // keeps its current size.
    if (Rows().Count() == 0) {
      Columns().SetInlineDataSize(static_cast<std::uint16_t>(format->InlineDataSize()));
    }
    FRound2Scale = format->Round2Scale();
    FCheckPrecision = format->CheckPrecision();
    FStrsTrim2Len = format->StrsTrim2Len();
    SetLocale(format->SortLocale());
  }
  if (TQvUpdateOptions* update = options.UpdateOptions()) {
    FCheckNotNull = update->CheckRequired();
    FCheckReadOnly = update->CheckReadOnly();
  }
}

// The format and fetch groups are read once before the loop. The loop applies the inline size and
// capacity to each table directly. The remaining settings go through the manager's setters, which
// the tests show reaching every table.
void TQvDatSManager::Setup(IQvStanOptions& options) {
  TQvFormatOptions* format = options.FormatOptions();
  TQvFetchOptions* fetch = options.FetchOptions();
  for (std::int32_t i = 0; i < Tables().Count(); ++i) {
    TQvDatSTable& t = Tables().ItemsI(i);
    // Each table is checked on its own, so empty tables get the new inline size while tables with
    // rows keep theirs.
    if (format != nullptr && t.Rows().Count() == 0) {
      t.Columns().SetInlineDataSize(static_cast<std::uint16_t>(format->InlineDataSize()));
    }
    if (fetch != nullptr)
      t.SetMinimumCapacity(fetch->EffectiveRowsetSize());
  }
  if (format != nullptr) {
    SetRound2Scale(format->Round2Scale());
    SetCheckPrecision(format->CheckPrecision());
    SetStrsTrim2Len(format->StrsTrim2Len());
    SetLocale(format->SortLocale());
  }
  if (TQvUpdateOptions* update = options.UpdateOptions()) {
    SetCheckNotNull(update->CheckRequired());
    SetCheckReadOnly(update->CheckReadOnly());
  }
}

}  // namespace qv
