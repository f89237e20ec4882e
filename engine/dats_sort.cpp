#include "engine/dats_sort.h"

#include <unicode/ucol.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine/dats_compare.h"
#include "engine/dats_row.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/text_convert.h"

namespace qv {

namespace {

using CO = TQvCompareDataOption;
using DT = TQvDataType;

// ICU sort keys of one collated string column for every row of a sort, in one arena. Each
// row's record is its key length and value length (UTF-16 units, the tie break after equal
// keys), 4 bytes each, then the key bytes; null rows share the record at offset 0 (length 0).
// A comparison thus reads one place per row.
struct KeyColumn {
  std::size_t column = 0;  // index into the comparator's columns
  std::vector<std::uint64_t> offset;
  // Not value-initialised: pages the keys never reach are never touched.
  std::unique_ptr<std::uint8_t[]> arena;
  std::size_t capacity = 0;

  const std::uint8_t* Record(std::uint32_t row) const { return arena.get() + offset[row]; }
  void Reserve(std::size_t size, std::size_t used) {
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[size]);
    if (used != 0)
      std::memcpy(grown.get(), arena.get(), used);
    arena = std::move(grown);
    capacity = size;
  }
};

constexpr std::size_t kRecordHead = 8;

std::uint32_t KeyLength(const std::uint8_t* record) {
  std::uint32_t v;
  std::memcpy(&v, record, 4);
  return v;
}
std::uint32_t TextLength(const std::uint8_t* record) {
  std::uint32_t v;
  std::memcpy(&v, record + 4, 4);
  return v;
}

// `buffer_at(i)`: the buffer of row i in the sort's version (nullptr: all null).
template <class BufferAt>
void BuildKeys(KeyColumn& k, const RowComparator::Column& c, std::size_t n, BufferAt buffer_at) {
  k.offset.resize(n);
  // Room for keys of about 40 bytes; more is projected from the keys made so far.
  k.Reserve(n * 48 + 256, 0);
  std::memset(k.arena.get(), 0, kRecordHead);  // the null record
  std::size_t used = kRecordHead;
  const bool wide = TerminatorSize(c.row_slot->data_type) == 2;
  std::u16string scratch;
  for (std::size_t i = 0; i < n; ++i) {
    const std::byte* buf = buffer_at(i);
    if (buf == nullptr || !SlotHasValue(*c.row_slot, buf)) {
      k.offset[i] = 0;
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
      const std::size_t room = k.capacity - used;
      const std::size_t key_room = room > kRecordHead ? room - kRecordHead : 0;
      const int32_t len =
          ucol_getSortKey(c.collator, reinterpret_cast<const UChar*>(text.data()),
                          static_cast<int32_t>(text.size()), k.arena.get() + used + kRecordHead,
                          static_cast<int32_t>(key_room > 0x7FFFFFFF ? 0x7FFFFFFF : key_room));
      if (len > 0 && static_cast<std::size_t>(len) <= key_room) {
        const std::uint32_t head[2] = {static_cast<std::uint32_t>(len),
                                       static_cast<std::uint32_t>(text.size())};
        std::memcpy(k.arena.get() + used, head, kRecordHead);
        k.offset[i] = used;
        used += kRecordHead + static_cast<std::size_t>(len);
        break;
      }
      if (len <= 0)  // the collator failed on this text (no key is ever empty)
        throw Exception("Cannot make the sort key of a value");
      // Grow to the size the records so far project for all rows (one move instead of several
      // doublings), at least by half.
      const std::size_t need = used + kRecordHead + static_cast<std::size_t>(len);
      const std::size_t per_row = used / (i + 1);
      const std::size_t projected = per_row * n + per_row * n / 8;
      std::size_t grow = k.capacity + k.capacity / 2;
      if (projected > grow)
        grow = projected;
      k.Reserve((need > grow ? need : grow) + 256, used);
    }
  }
}

// The leading sort column of a row packed into 64 bits so that unsigned order of two packs
// agrees with the column's comparison wherever the packs differ: bits 56..63 rank nulls
// before (0) or after (2) the values (1), bits 0..55 hold an order-preserving prefix of the
// value, inverted for a descending column. Equal packs say nothing: the full comparison
// decides.
constexpr std::uint64_t kValueRank = std::uint64_t{1} << 56;
constexpr std::uint64_t kPrefixMask = kValueRank - 1;

enum class PrefixKind {
  kNone,
  kSortKey,
  kWide,
  kWideNoCase,
  kAnsi,
  kAnsiNoCase,
  kBytes,
  kSigned,
  kUnsigned,
  kBoolean
};

struct LeadPrefix {
  PrefixKind kind = PrefixKind::kNone;
  std::uint8_t width = 0;  // kSigned / kUnsigned: bytes of the value
  bool descending = false;
  std::uint64_t null_pack = 0;
};

LeadPrefix PickPrefix(const RowComparator::Column& c, bool keyed) {
  LeadPrefix p;
  const TQvCompareDataOptions o = c.options;
  p.descending = o.Contains(CO::coDescending);
  p.null_pack = CompareNulls(true, false, o) < 0 ? 0 : 2 * kValueRank;
  if (keyed) {
    p.kind = PrefixKind::kSortKey;
    return p;
  }
  // A partial compare finds a longer string equal to its prefix: a packed prefix would not.
  const bool partial = o.Contains(CO::coPartial);
  const bool no_case = o.Contains(CO::coNoCase);
  auto whole = [&](PrefixKind k, std::uint8_t w) {
    p.kind = k;
    p.width = w;
  };
  switch (c.row_slot->data_type) {
    case DT::dtBoolean:
      whole(PrefixKind::kBoolean, 2);
      break;
    case DT::dtSByte:
      whole(PrefixKind::kSigned, 1);
      break;
    case DT::dtInt16:
      whole(PrefixKind::kSigned, 2);
      break;
    case DT::dtInt32:
      whole(PrefixKind::kSigned, 4);
      break;
    case DT::dtInt64:
    case DT::dtCurrency:
      whole(PrefixKind::kSigned, 8);
      break;
    case DT::dtByte:
      whole(PrefixKind::kUnsigned, 1);
      break;
    case DT::dtUInt16:
      whole(PrefixKind::kUnsigned, 2);
      break;
    case DT::dtUInt32:
      whole(PrefixKind::kUnsigned, 4);
      break;
    case DT::dtUInt64:
      whole(PrefixKind::kUnsigned, 8);
      break;
    case DT::dtTime:
    case DT::dtDate:
      // Exact only without a tolerance.
      if (c.row_slot->scale < 1)
        whole(PrefixKind::kSigned, 4);
      break;
    case DT::dtAnsiString:
    case DT::dtMemo:
    case DT::dtHMemo:
      if (c.collator == nullptr && !partial)
        p.kind = no_case ? PrefixKind::kAnsiNoCase : PrefixKind::kAnsi;
      break;
    case DT::dtWideString:
    case DT::dtWideMemo:
    case DT::dtXML:
    case DT::dtWideHMemo:
      if (c.collator == nullptr && !partial)
        p.kind = no_case ? PrefixKind::kWideNoCase : PrefixKind::kWide;
      break;
    case DT::dtByteString:
    case DT::dtBlob:
    case DT::dtHBlob:
    case DT::dtHBFile:
      p.kind = PrefixKind::kBytes;
      break;
    default:
      break;  // tolerances or no value order: the rank alone
  }
  return p;
}

// Up to 7 bytes, big-endian, zero-padded: a shorter value that is a prefix of a longer one
// packs no higher, as the length rule wants.
template <class Fold>
std::uint64_t PackBytes(const std::uint8_t* p, std::size_t n, Fold fold) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 7; ++i)
    v = (v << 8) | (i < n ? fold(p[i]) : 0u);
  return v;
}

// Three code units and the high byte of the fourth.
template <class Fold>
std::uint64_t PackUnits(std::u16string_view s, Fold fold) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v = (v << 16) | (i < s.size() ? static_cast<std::uint64_t>(fold(s[i])) : 0u);
  return v >> 8;
}

template <class T>
std::uint64_t BiasedSigned(const std::byte* slot) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(LoadSlot<T>(slot))) ^
         (std::uint64_t{1} << 63);
}

std::uint64_t ValuePrefix(const LeadPrefix& p, const RowComparator::Column& c,
                          const std::byte* slot) {
  const auto same = [](auto x) { return static_cast<std::uint64_t>(x); };
  switch (p.kind) {
    case PrefixKind::kWide:
      return PackUnits(ReadWideString(*c.row_slot, slot), same);
    case PrefixKind::kWideNoCase:
      return PackUnits(ReadWideString(*c.row_slot, slot), [](char16_t u) { return UpperUnit(u); });
    case PrefixKind::kAnsi:
    case PrefixKind::kAnsiNoCase: {
      const std::string_view s = ReadAnsiString(*c.row_slot, slot);
      const auto* b = reinterpret_cast<const std::uint8_t*>(s.data());
      if (p.kind == PrefixKind::kAnsi)
        return PackBytes(b, s.size(), same);
      return PackBytes(b, s.size(), [](std::uint8_t x) { return UpperByte(x); });
    }
    case PrefixKind::kBytes: {
      const std::span<const std::byte> s = ReadBytes(*c.row_slot, slot);
      return PackBytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), same);
    }
    case PrefixKind::kBoolean:
      return ReadBoolean(slot) ? 1 : 0;
    case PrefixKind::kSigned: {
      std::uint64_t v;
      switch (p.width) {
        case 1:
          v = BiasedSigned<std::int8_t>(slot);
          break;
        case 2:
          v = BiasedSigned<std::int16_t>(slot);
          break;
        case 4:
          v = BiasedSigned<std::int32_t>(slot);
          break;
        default:
          v = BiasedSigned<std::int64_t>(slot);
          break;
      }
      // 32-bit values and smaller keep every bit (biased by 2^63, they differ in the low 32).
      return p.width == 8 ? v >> 8 : (v & 0xFFFFFFFFu) ^ 0x80000000u;
    }
    case PrefixKind::kUnsigned:
      switch (p.width) {
        case 1:
          return LoadSlot<std::uint8_t>(slot);
        case 2:
          return LoadSlot<std::uint16_t>(slot);
        case 4:
          return LoadSlot<std::uint32_t>(slot);
        default:
          return LoadSlot<std::uint64_t>(slot) >> 8;
      }
    default:
      return 0;
  }
}

struct Entry {
  std::uint64_t lead;    // the leading column packed (see kValueRank)
  const std::byte* buf;  // the row buffer in the sort's version
  union {
    TQvDatSRow* row;             // a leading column without sort keys
    const std::uint8_t* record;  // the leading column's key record
  };
  std::uint32_t index;  // position before the sort (key tables)
  std::uint32_t id;
};
static_assert(sizeof(Entry) == 32);

// Two key records (null: key length 0), with coDescending applied.
int CompareRecords(const std::uint8_t* x, const std::uint8_t* y, TQvCompareDataOptions o) {
  const std::uint32_t lx = KeyLength(x), ly = KeyLength(y);
  if (lx == 0 || ly == 0)
    return CompareNulls(lx == 0, ly == 0, o);
  int r = std::memcmp(x + kRecordHead, y + kRecordHead, lx < ly ? lx : ly);
  r = (r > 0) - (r < 0);
  if (r == 0 && lx != ly)
    r = lx < ly ? -1 : 1;
  if (r == 0) {
    const std::uint32_t tx = TextLength(x), ty = TextLength(y);
    if (tx != ty)
      r = tx < ty ? -1 : 1;
  }
  return o.Contains(CO::coDescending) ? -r : r;
}

// UTF-16 code units in order, then the shorter first (locale 0, case kept, not partial).
int CompareUnits(std::u16string_view a, std::u16string_view b) {
  const std::size_t k = a.size() < b.size() ? a.size() : b.size();
  if (const int r = CompareCodeUnits(a.data(), b.data(), k))
    return r;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

void SortRows(std::span<TQvDatSRow*> rows, const RowComparator& cmp, bool row_id_tie_break) {
  if (rows.size() < 2)
    return;
  const std::size_t n = rows.size();
  const TQvDatSRowVersion version = cmp.RowVersion();
  const auto& cols = cmp.Columns();
  // Per comparator column: the key table that serves it, or -1.
  std::vector<int> key_of(cols.size(), -1);
  for (std::size_t i = 0, k = 0; i < cols.size(); ++i) {
    if (cols[i].collator != nullptr)
      key_of[i] = static_cast<int>(k++);
  }
  LeadPrefix lead;
  if (!cols.empty())
    lead = PickPrefix(cols[0], key_of[0] >= 0);
  // One pass over the rows (their objects and, for a leading column without sort keys, their
  // buffers); the key tables then read the buffers only. Every entry is written here: no
  // value-initialisation pass.
  std::unique_ptr<Entry[]> items(new Entry[n]);
  for (std::size_t i = 0; i < n; ++i) {
    const std::byte* buf = rows[i]->Buffer(version);
    std::uint64_t pack = 0;
    if (!cols.empty() && key_of[0] < 0) {
      const RowComparator::Column& c = cols[0];
      if (buf != nullptr && SlotHasValue(*c.row_slot, buf)) {
        const std::uint64_t prefix = ValuePrefix(lead, c, SlotData(*c.row_slot, buf));
        pack = kValueRank | (lead.descending ? kPrefixMask - prefix : prefix);
      } else {
        pack = lead.null_pack;
      }
    }
    items[i] = {pack, buf, rows[i], static_cast<std::uint32_t>(i), rows[i]->RowID()};
  }
  std::vector<KeyColumn> keys;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (key_of[i] < 0)
      continue;
    keys.emplace_back();
    keys.back().column = i;
    BuildKeys(keys.back(), cols[i], n, [&](std::size_t r) { return items[r].buf; });
  }
  const KeyColumn* lead_keys =
      key_of.empty() || key_of[0] < 0 ? nullptr : &keys[static_cast<std::size_t>(key_of[0])];
  if (lead_keys != nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* record = lead_keys->Record(static_cast<std::uint32_t>(i));
      items[i].record = record;
      const std::uint32_t len = KeyLength(record);
      if (len != 0) {
        const std::uint64_t prefix = PackBytes(record + kRecordHead, len, [](std::uint8_t x) {
          return static_cast<std::uint64_t>(x);
        });
        items[i].lead = kValueRank | (lead.descending ? kPrefixMask - prefix : prefix);
      } else {
        items[i].lead = lead.null_pack;
      }
    }
  }
  // The leading column once the packs are equal: both null (their rank) or both values.
  const bool lead_units = lead.kind == PrefixKind::kWide;
  auto compare_lead = [&](const Entry& a, const Entry& b) -> int {
    const RowComparator::Column& c = cols[0];
    if (lead_keys != nullptr)
      return CompareRecords(a.record, b.record, c.options);
    if (lead_units && (a.lead >> 56) == 1) {
      const int r = CompareUnits(ReadWideString(*c.row_slot, SlotData(*c.row_slot, a.buf)),
                                 ReadWideString(*c.key_slot, SlotData(*c.key_slot, b.buf)));
      return lead.descending ? -r : r;
    }
    return cmp.ComparePair(0, a.buf, b.buf);
  };
  auto compare = [&](const Entry& a, const Entry& b) -> int {
    if (a.lead != b.lead)
      return a.lead < b.lead ? -1 : 1;
    if (cols.empty())
      return row_id_tie_break && a.id != b.id ? (a.id < b.id ? -1 : 1) : 0;
    int r = compare_lead(a, b);
    for (std::size_t c = 1; r == 0 && c < cols.size(); ++c) {
      r = key_of[c] >= 0 ? CompareRecords(keys[static_cast<std::size_t>(key_of[c])].Record(a.index),
                                          keys[static_cast<std::size_t>(key_of[c])].Record(b.index),
                                          cols[c].options)
                         : cmp.ComparePair(c, a.buf, b.buf);
    }
    if (r != 0)
      return r;
    if (row_id_tie_break && a.id != b.id)
      return a.id < b.id ? -1 : 1;
    return 0;
  };
  QvSort(std::span<Entry>(items.get(), n), compare);
  if (lead_keys == nullptr) {
    for (std::size_t i = 0; i < rows.size(); ++i)
      rows[i] = items[i].row;
  } else {
    std::vector<TQvDatSRow*> before(rows.begin(), rows.end());
    for (std::size_t i = 0; i < rows.size(); ++i)
      rows[i] = before[items[i].index];
  }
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
