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
using DT = TQvDataType;

// ICU sort key of one row for a collated string column: `len` 0 stands for null.
struct KeyRef {
  std::uint64_t offset;    // into the arena
  std::uint32_t len;       // key bytes
  std::uint32_t text_len;  // UTF-16 units of the value (the tie break after equal keys)
};

// ICU sort keys of one collated string column for every row of a sort, in one arena.
struct KeyColumn {
  std::size_t column = 0;  // index into the comparator's columns
  std::vector<KeyRef> refs;
  std::vector<std::uint8_t> arena;
};

void BuildKeys(KeyColumn& k, const RowComparator::Column& c, std::span<TQvDatSRow*> rows,
               TQvDatSRowVersion version) {
  const std::size_t n = rows.size();
  k.refs.resize(n);
  k.arena.resize(n * 24 + 256);
  std::size_t used = 0;
  const bool wide = TerminatorSize(c.row_slot->data_type) == 2;
  std::u16string scratch;
  for (std::size_t i = 0; i < n; ++i) {
    const std::byte* buf = rows[i]->Buffer(version);
    if (buf == nullptr || !SlotHasValue(*c.row_slot, buf)) {
      k.refs[i] = {0, 0, 0};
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
        k.refs[i] = {used, static_cast<std::uint32_t>(len),
                     static_cast<std::uint32_t>(text.size())};
        used += static_cast<std::size_t>(len);
        break;
      }
      // Grow to the size the keys so far project for all rows (one move instead of several
      // doublings), at least by half.
      const std::size_t need = used + static_cast<std::size_t>(len > 0 ? len : 64);
      const std::size_t projected = used / (i + 1) * n + used / (i + 1) * n / 8;
      std::size_t grow = k.arena.size() + k.arena.size() / 2;
      if (projected > grow)
        grow = projected;
      k.arena.resize((need > grow ? need : grow) + 256);
    }
  }
  k.arena.resize(used);
  k.arena.shrink_to_fit();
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
  std::uint32_t index;   // position before the sort (key tables)
  std::uint32_t id;
};
static_assert(sizeof(Entry) == 24);

int CompareKeys(const KeyColumn& k, std::uint32_t a, std::uint32_t b, TQvCompareDataOptions o) {
  const KeyRef& x = k.refs[a];
  const KeyRef& y = k.refs[b];
  if (x.len == 0 || y.len == 0)
    return CompareNulls(x.len == 0, y.len == 0, o);
  const std::uint32_t m = x.len < y.len ? x.len : y.len;
  int r = std::memcmp(k.arena.data() + x.offset, k.arena.data() + y.offset, m);
  r = (r > 0) - (r < 0);
  if (r == 0 && x.len != y.len)
    r = x.len < y.len ? -1 : 1;
  if (r == 0 && x.text_len != y.text_len)
    r = x.text_len < y.text_len ? -1 : 1;
  return o.Contains(CO::coDescending) ? -r : r;
}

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
  LeadPrefix lead;
  if (!cols.empty())
    lead = PickPrefix(cols[0], key_of[0] >= 0);
  const KeyColumn* lead_keys =
      key_of.empty() || key_of[0] < 0 ? nullptr : &keys[static_cast<std::size_t>(key_of[0])];
  std::vector<Entry> items(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::byte* buf = rows[i]->Buffer(version);
    std::uint64_t pack = 0;
    if (!cols.empty()) {
      const RowComparator::Column& c = cols[0];
      bool has_value;
      std::uint64_t prefix = 0;
      if (lead_keys != nullptr) {
        const KeyRef& r = lead_keys->refs[i];
        has_value = r.len != 0;
        if (has_value)
          prefix = PackBytes(lead_keys->arena.data() + r.offset, r.len,
                             [](std::uint8_t x) { return static_cast<std::uint64_t>(x); });
      } else {
        has_value = buf != nullptr && SlotHasValue(*c.row_slot, buf);
        if (has_value)
          prefix = ValuePrefix(lead, c, SlotData(*c.row_slot, buf));
      }
      if (has_value)
        pack = kValueRank | (lead.descending ? kPrefixMask - prefix : prefix);
      else
        pack = lead.null_pack;
    }
    items[i] = {pack, buf, static_cast<std::uint32_t>(i), rows[i]->RowID()};
  }
  auto compare = [&](const Entry& a, const Entry& b) -> int {
    if (a.lead != b.lead)
      return a.lead < b.lead ? -1 : 1;
    for (std::size_t c = 0; c < cols.size(); ++c) {
      const int r = key_of[c] >= 0 ? CompareKeys(keys[static_cast<std::size_t>(key_of[c])], a.index,
                                                 b.index, cols[c].options)
                                   : cmp.ComparePair(c, a.buf, b.buf);
      if (r != 0)
        return r;
    }
    if (row_id_tie_break && a.id != b.id)
      return a.id < b.id ? -1 : 1;
    return 0;
  };
  QvSort(std::span<Entry>(items), compare);
  std::vector<TQvDatSRow*> before(rows.begin(), rows.end());
  for (std::size_t i = 0; i < rows.size(); ++i)
    rows[i] = before[items[i].index];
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
