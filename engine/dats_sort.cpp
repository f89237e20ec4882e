#include "engine/dats_sort.h"

#include <unicode/ucol.h>

#include <cstring>
#include <string>

#include "engine/dats_compare.h"
#include "engine/dats_row.h"
#include "platform/rtl/text_convert.h"

namespace qv {

namespace {

using CO = TQvCompareDataOption;

// ICU sort keys of one collated string column for every row of a sort, in one arena.
struct KeyColumn {
  std::size_t column = 0;  // index into the comparator's columns
  std::vector<std::uint32_t> offset;
  std::vector<std::uint32_t> key_len;  // 0: null
  std::vector<std::uint32_t> text_len;
  std::vector<std::uint8_t> arena;
};

void BuildKeys(KeyColumn& k, const RowComparator::Column& c, std::span<TQvDatSRow*> rows,
               TQvDatSRowVersion version) {
  const std::size_t n = rows.size();
  k.offset.resize(n);
  k.key_len.resize(n);
  k.text_len.resize(n);
  k.arena.resize(n * 16 + 64);
  std::size_t used = 0;
  const bool wide = TerminatorSize(c.row_slot->data_type) == 2;
  std::u16string scratch;
  for (std::size_t i = 0; i < n; ++i) {
    const std::byte* buf = rows[i]->Buffer(version);
    if (buf == nullptr || !SlotHasValue(*c.row_slot, buf)) {
      k.key_len[i] = 0;
      continue;
    }
    std::u16string_view text;
    if (wide) {
      text = ReadWideString(*c.row_slot, SlotData(*c.row_slot, buf));
    } else {
      scratch = AnsiToUtf16(ReadAnsiString(*c.row_slot, SlotData(*c.row_slot, buf)));
      text = scratch;
    }
    for (;;) {
      const std::size_t room = k.arena.size() - used;
      const int32_t len =
          ucol_getSortKey(c.collator, reinterpret_cast<const UChar*>(text.data()),
                          static_cast<int32_t>(text.size()), k.arena.data() + used,
                          static_cast<int32_t>(room > 0x7FFFFFFF ? 0x7FFFFFFF : room));
      if (len > 0 && static_cast<std::size_t>(len) <= room) {
        k.offset[i] = static_cast<std::uint32_t>(used);
        k.key_len[i] = static_cast<std::uint32_t>(len);
        k.text_len[i] = static_cast<std::uint32_t>(text.size());
        used += static_cast<std::size_t>(len);
        break;
      }
      k.arena.resize(k.arena.size() * 2 + static_cast<std::size_t>(len > 0 ? len : 64));
    }
  }
  k.arena.resize(used);
}

struct Entry {
  TQvDatSRow* row;
  const std::byte* buf;
  std::uint32_t index;  // position before the sort (key tables)
  std::uint32_t id;
};

}  // namespace

void SortRows(std::span<TQvDatSRow*> rows, const RowComparator& cmp, bool row_id_tie_break) {
  if (rows.size() < 2)
    return;
  const TQvDatSRowVersion version = cmp.RowVersion();
  const auto& cols = cmp.Columns();
  std::vector<KeyColumn> keys;
  // Per comparator column: the key table that serves it, or -1.
  std::vector<int> key_of(cols.size(), -1);
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].collator == nullptr)
      continue;
    keys.emplace_back();
    keys.back().column = i;
    BuildKeys(keys.back(), cols[i], rows, version);
    key_of[i] = static_cast<int>(keys.size() - 1);
  }
  std::vector<Entry> items(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    items[i] = {rows[i], rows[i]->Buffer(version), static_cast<std::uint32_t>(i), rows[i]->RowID()};
  auto compare = [&](const Entry& a, const Entry& b) -> int {
    for (std::size_t c = 0; c < cols.size(); ++c) {
      int r;
      if (key_of[c] >= 0) {
        const KeyColumn& k = keys[static_cast<std::size_t>(key_of[c])];
        const TQvCompareDataOptions o = cols[c].options;
        const std::uint32_t la = k.key_len[a.index], lb = k.key_len[b.index];
        if (la == 0 || lb == 0) {
          r = CompareNulls(la == 0, lb == 0, o);
        } else {
          const std::uint32_t m = la < lb ? la : lb;
          r = std::memcmp(k.arena.data() + k.offset[a.index], k.arena.data() + k.offset[b.index],
                          m);
          r = (r > 0) - (r < 0);
          if (r == 0 && la != lb)
            r = la < lb ? -1 : 1;
          if (r == 0) {
            const std::uint32_t ta = k.text_len[a.index], tb = k.text_len[b.index];
            r = ta < tb ? -1 : (ta > tb ? 1 : 0);
          }
          if (o.Contains(CO::coDescending))
            r = -r;
        }
      } else {
        r = cmp.ComparePair(c, a.buf, b.buf);
      }
      if (r != 0)
        return r;
    }
    if (row_id_tie_break && a.id != b.id)
      return a.id < b.id ? -1 : 1;
    return 0;
  };
  QvSort(std::span<Entry>(items), compare);
  for (std::size_t i = 0; i < rows.size(); ++i)
    rows[i] = items[i].row;
}

std::int32_t FindDuplicate(std::span<TQvDatSRow* const> rows, const RowComparator& cmp) {
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (cmp.CompareRows(*rows[i - 1], *rows[i]) == 0)
      return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::int32_t RemoveDuplicateRows(std::vector<TQvDatSRow*>& rows, const RowComparator& cmp) {
  if (rows.size() < 2)
    return 0;
  std::size_t out = 1;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // Compared with the row before it in the original order: the first of each run stays.
    if (cmp.CompareRows(*rows[i], *rows[i - 1]) != 0)
      rows[out++] = rows[i];
  }
  // Writes go to positions below i (or i itself), so rows[i - 1] above is still the original
  // predecessor when it is read.
  const auto removed = static_cast<std::int32_t>(rows.size() - out);
  rows.resize(out);
  return removed;
}

}  // namespace qv
