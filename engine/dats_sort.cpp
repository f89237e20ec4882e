#include "engine/dats_sort.h"

#include <unicode/ucol.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/dats_compare.h"
#include "engine/dats_row.h"
#include "engine/dats_threads.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/text_convert.h"

namespace qv {

namespace {

using CO = TQvCompareDataOption;
using DT = TQvDataType;

// The ranks of one collated string column: for each row (by its position before the sort) a
// number whose order is the column's order, equal numbers for values the column finds equal.
// Equal texts have one ICU sort key, so the distinct texts are gathered first (a hash over the
// raw slot bytes) and a key is made once per distinct text; the distinct keys are then sorted
// and numbered. Two values compare as their ICU sort keys (bytes, then the shorter key), then
// their lengths in UTF-16 units; nulls take the rank before or after every value, as
// CompareNulls puts them.
struct RankColumn {
  std::vector<std::uint32_t> rank;
  std::uint32_t null_rank = 0;
  bool nulls_unequal = false;  // coNullsNotEqual: two nulls compare "less", never equal
  // By rank: the first 7 bytes of the rank's ICU sort key, big-endian (0 for the null rank).
  std::vector<std::uint64_t> key_head;

  // The comparison of rows a and b (positions before the sort) in this column.
  int Compare(std::uint32_t a, std::uint32_t b) const {
    const std::uint32_t x = rank[a], y = rank[b];
    if (x != y)
      return x < y ? -1 : 1;
    return nulls_unequal && x == null_rank ? -1 : 0;
  }
};

constexpr std::uint32_t kNullMark = 0xFFFFFFFFu;
// Row counts from which the rank work is split over two threads.
constexpr std::size_t kThreadedRows = 16384;
constexpr std::size_t kThreadedKeys = 1024;
// Rows sampled (at least; a sixteenth of a larger sort) to decide whether values repeat enough
// to be gathered.
constexpr std::size_t kSampleRows = 4096;

// The distinct byte strings of a run of values, numbered in order of first appearance.
class Interner {
 public:
  explicit Interner(std::size_t expected) {
    std::size_t size = 64;
    while (size < expected * 2 && size < (std::size_t{1} << 26))
      size *= 2;
    slots_.assign(size, 0);
  }

  std::uint32_t Intern(std::string_view v) {
    if ((values_.size() + 1) * 2 > slots_.size())
      Grow();
    const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(v));
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
      const std::uint64_t slot = slots_[s];
      if (slot == 0) {
        values_.push_back(v);
        slots_[s] = (std::uint64_t{hash} << 32) | values_.size();
        return static_cast<std::uint32_t>(values_.size() - 1);
      }
      const auto at = static_cast<std::uint32_t>(slot);
      if (static_cast<std::uint32_t>(slot >> 32) == hash && values_[at - 1] == v)
        return at - 1;
    }
  }
  const std::vector<std::string_view>& Values() const { return values_; }

 private:
  void Grow() {
    std::vector<std::uint64_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint64_t slot : old) {
      if (slot == 0)
        continue;
      std::size_t s = static_cast<std::size_t>(slot >> 32) & mask;
      while (slots_[s] != 0)
        s = (s + 1) & mask;
      slots_[s] = slot;
    }
  }

  std::vector<std::uint64_t> slots_;  // hash << 32 | value number + 1; 0 empty
  std::vector<std::string_view> values_;
};

// The ICU sort key of one distinct text and the text's length in UTF-16 units.
struct DistinctKey {
  std::size_t offset = 0;  // into the key arena of the part that made it
  std::uint32_t length = 0;
  std::uint32_t text_length = 0;
  int part = 0;
};

// Makes the sort keys of `values[from, to)` into `arena` with `collator`.
void MakeKeys(const UCollator* collator, bool wide, const std::vector<std::string_view>& values,
              std::size_t from, std::size_t to, int part, std::vector<std::uint8_t>& arena,
              std::vector<DistinctKey>& keys) {
  std::u16string scratch;
  arena.resize(std::max<std::size_t>((to - from) * 48, 256));
  std::size_t used = 0;
  for (std::size_t v = from; v < to; ++v) {
    std::u16string_view text;
    if (wide) {
      text = std::u16string_view(reinterpret_cast<const char16_t*>(values[v].data()),
                                 values[v].size() / 2);
    } else {
      scratch = AnsiToUtf16(values[v]);
      text = scratch;
    }
    for (;;) {
      const std::size_t room = arena.size() - used;
      const int32_t len = ucol_getSortKey(
          collator, reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
          arena.data() + used, static_cast<int32_t>(std::min<std::size_t>(room, 0x7FFFFFFF)));
      if (len <= 0)  // the collator failed on this text (no key is ever empty)
        throw Exception("Cannot make the sort key of a value");
      if (static_cast<std::size_t>(len) <= room) {
        keys[v] = {used, static_cast<std::uint32_t>(len), static_cast<std::uint32_t>(text.size()),
                   part};
        used += static_cast<std::size_t>(len);
        break;
      }
      arena.resize(std::max(arena.size() + arena.size() / 2, used + static_cast<std::size_t>(len)));
    }
  }
  arena.resize(used);
}

// Eight bytes of an ICU sort key from `from` on, big-endian, zero-padded past its end.
std::uint64_t KeyBytes(std::string_view key, std::size_t from) {
  std::uint64_t v = 0;
  for (std::size_t b = from; b < from + 8; ++b)
    v = (v << 8) | (b < key.size() ? static_cast<std::uint8_t>(key[b]) : 0u);
  return v;
}

// `buffer_at(i)`: the buffer of row i in the sort's version (nullptr: all null).
template <class BufferAt>
void BuildRanks(RankColumn& k, const RowComparator::Column& c, std::size_t n, BufferAt buffer_at) {
  const SlotDesc& slot = *c.row_slot;
  const bool wide = TerminatorSize(slot.data_type) == 2;
  const bool split = n >= kThreadedRows;
  const std::size_t half = split ? n / 2 : n;
  k.rank.resize(n);
  auto bytes_at = [&](std::size_t i, std::string_view& bytes) {
    const std::byte* buf = buffer_at(i);
    if (buf == nullptr || !SlotHasValue(slot, buf))
      return false;
    if (wide) {
      const std::u16string_view w = ReadWideString(slot, SlotData(slot, buf));
      bytes = std::string_view(reinterpret_cast<const char*>(w.data()), w.size() * 2);
    } else {
      bytes = ReadAnsiString(slot, SlotData(slot, buf));
    }
    return true;
  };
  // Gathering the distinct values pays when values repeat: a sample of the first rows decides.
  std::size_t sampled = 0;
  const std::size_t sample_rows = std::max(kSampleRows, n / 16);
  Interner sample(kSampleRows);
  for (std::size_t i = 0; i < n && i < sample_rows; ++i) {
    std::string_view bytes;
    if (bytes_at(i, bytes)) {
      sample.Intern(bytes);
      ++sampled;
    }
  }
  const bool distinct = sample.Values().size() * 2 <= sampled;
  std::vector<std::string_view> direct;
  std::unique_ptr<Interner> parts[2];
  if (!distinct) {
    // Mostly different values: one value per row.
    direct.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::string_view bytes;
      if (bytes_at(i, bytes)) {
        k.rank[i] = static_cast<std::uint32_t>(direct.size());
        direct.push_back(bytes);
      } else {
        k.rank[i] = kNullMark;
      }
    }
  } else {
    // The distinct values of each half, then of all.
    RunTwo(split, [&](int part) {
      const std::size_t from = part == 0 ? 0 : half, to = part == 0 ? half : n;
      if (from >= to)
        return;
      parts[part] = std::make_unique<Interner>(std::min<std::size_t>(to - from, 4096));
      Interner& in = *parts[part];
      for (std::size_t i = from; i < to; ++i) {
        std::string_view bytes;
        k.rank[i] = bytes_at(i, bytes) ? in.Intern(bytes) : kNullMark;
      }
    });
    if (parts[1] != nullptr) {
      Interner& all = *parts[0];
      std::vector<std::uint32_t> to_all(parts[1]->Values().size());
      for (std::size_t v = 0; v < to_all.size(); ++v)
        to_all[v] = all.Intern(parts[1]->Values()[v]);
      for (std::size_t i = half; i < n; ++i) {
        if (k.rank[i] != kNullMark)
          k.rank[i] = to_all[k.rank[i]];
      }
      parts[1].reset();
    }
  }
  static const std::vector<std::string_view> kNone;
  const std::vector<std::string_view>& values =
      !distinct ? direct : (parts[0] != nullptr ? parts[0]->Values() : kNone);
  const std::size_t m = values.size();
  // One key per distinct value, the two halves of the values on two threads (each with its own
  // copy of the collator).
  std::vector<DistinctKey> keys(m);
  std::vector<std::uint8_t> arenas[2];
  const bool split_keys = m >= kThreadedKeys;
  const std::size_t key_half = split_keys ? m / 2 : m;
  RunTwo(split_keys, [&](int part) {
    const std::size_t from = part == 0 ? 0 : key_half, to = part == 0 ? key_half : m;
    if (from >= to)
      return;
    const UCollator* collator = c.collator;
    std::shared_ptr<UCollator> own;
    if (part == 0 && split_keys) {
      own = CopyCollator(c.collator);
      collator = own.get();
    }
    MakeKeys(collator, wide, values, from, to, part, arenas[part], keys);
  });
  auto key_of = [&](std::uint32_t v) {
    const DistinctKey& d = keys[v];
    return std::string_view(reinterpret_cast<const char*>(arenas[d.part].data() + d.offset),
                            d.length);
  };
  // Distinct values in key order (the first 8 key bytes decide most pairs without reading the
  // keys); equal keys of equal text length share a rank.
  struct Ordered {
    std::uint64_t head[2];
    std::uint32_t value;
  };
  std::vector<Ordered> order(m);
  for (std::size_t v = 0; v < m; ++v) {
    const std::string_view key = key_of(static_cast<std::uint32_t>(v));
    order[v] = {{KeyBytes(key, 0), KeyBytes(key, 8)}, static_cast<std::uint32_t>(v)};
  }
  auto same = [&](const Ordered& a, const Ordered& b) {
    return a.head[0] == b.head[0] && a.head[1] == b.head[1] &&
           keys[a.value].text_length == keys[b.value].text_length &&
           key_of(a.value) == key_of(b.value);
  };
  std::sort(order.begin(), order.end(), [&](const Ordered& a, const Ordered& b) {
    if (a.head[0] != b.head[0])
      return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1])
      return a.head[1] < b.head[1];
    const int r = key_of(a.value).compare(key_of(b.value));
    if (r != 0)
      return r < 0;
    return keys[a.value].text_length < keys[b.value].text_length;
  });
  std::vector<std::uint32_t> value_rank(m);
  std::uint32_t ranks = 0;
  for (std::size_t j = 0; j < m; ++j) {
    if (j == 0 || !same(order[j - 1], order[j]))
      ++ranks;
    value_rank[order[j].value] = ranks;  // 1..ranks
  }
  const TQvCompareDataOptions o = c.options;
  const bool descending = o.Contains(CO::coDescending);
  k.key_head.assign(std::size_t{ranks} + 2, 0);
  for (std::size_t j = 0; j < m; ++j) {
    const std::uint32_t r = value_rank[order[j].value];
    k.key_head[descending ? ranks + 1 - r : r] = order[j].head[0] >> 8;
  }
  k.null_rank = CompareNulls(true, false, o) < 0 ? 0 : ranks + 1;
  k.nulls_unequal = CompareNulls(true, true, o) != 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t v = k.rank[i];
    if (v == kNullMark)
      k.rank[i] = k.null_rank;
    else
      k.rank[i] = descending ? ranks + 1 - value_rank[v] : value_rank[v];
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
  std::uint64_t lead;    // the leading column packed (see kValueRank), or its rank
  const std::byte* buf;  // the row buffer in the sort's version
  TQvDatSRow* row;
  std::uint32_t index;  // position before the sort (rank tables)
  std::uint32_t id;
};
static_assert(sizeof(Entry) == 32);

// UTF-16 code units in order, then the shorter first (locale 0, case kept, not partial).
int CompareUnits(std::u16string_view a, std::u16string_view b) {
  const std::size_t k = a.size() < b.size() ? a.size() : b.size();
  if (const int r = CompareCodeUnits(a.data(), b.data(), k))
    return r;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

void SortRows(std::span<TQvDatSRow*> rows, const RowComparator& cmp, bool row_id_tie_break,
              SortHeads* heads) {
  if (heads != nullptr)
    heads->clear();
  if (rows.size() < 2)
    return;
  const std::size_t n = rows.size();
  const TQvDatSRowVersion version = cmp.RowVersion();
  const auto& cols = cmp.Columns();
  // Per comparator column: the rank table that serves it, or -1.
  std::vector<int> rank_of(cols.size(), -1);
  for (std::size_t i = 0, k = 0; i < cols.size(); ++i) {
    if (cols[i].collator != nullptr)
      rank_of[i] = static_cast<int>(k++);
  }
  LeadPrefix lead;
  if (!cols.empty())
    lead = PickPrefix(cols[0], rank_of[0] >= 0);
  // One pass over the rows (their objects and, for a leading column without ranks, their
  // buffers); the rank tables then read the buffers only. Every entry is written here: no
  // value-initialisation pass.
  std::unique_ptr<Entry[]> items(new Entry[n]);
  for (std::size_t i = 0; i < n; ++i) {
    const std::byte* buf = rows[i]->Buffer(version);
    std::uint64_t pack = 0;
    if (!cols.empty() && rank_of[0] < 0) {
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
  std::vector<RankColumn> ranks;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (rank_of[i] < 0)
      continue;
    ranks.emplace_back();
    BuildRanks(ranks.back(), cols[i], n, [&](std::size_t r) { return items[r].buf; });
  }
  const RankColumn* lead_ranks =
      rank_of.empty() || rank_of[0] < 0 ? nullptr : &ranks[static_cast<std::size_t>(rank_of[0])];
  if (lead_ranks != nullptr) {
    for (std::size_t i = 0; i < n; ++i)
      items[i].lead = lead_ranks->rank[i];
  }
  // The leading column once the packs are equal: both null (their rank) or both values.
  const bool lead_units = lead.kind == PrefixKind::kWide;
  auto compare_lead = [&](const Entry& a, const Entry& b) -> int {
    const RowComparator::Column& c = cols[0];
    if (lead_ranks != nullptr)
      return lead_ranks->nulls_unequal && a.lead == lead_ranks->null_rank ? -1 : 0;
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
      r = rank_of[c] >= 0 ? ranks[static_cast<std::size_t>(rank_of[c])].Compare(a.index, b.index)
                          : cmp.ComparePair(c, a.buf, b.buf);
    }
    if (r != 0)
      return r;
    if (row_id_tie_break && a.id != b.id)
      return a.id < b.id ? -1 : 1;
    return 0;
  };
  QvSort(std::span<Entry>(items.get(), n), compare);
  for (std::size_t i = 0; i < rows.size(); ++i)
    rows[i] = items[i].row;
  if (heads == nullptr || cols.empty())
    return;
  if (lead_ranks != nullptr) {
    heads->resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t r = items[i].lead;
      const std::uint64_t h = lead_ranks->key_head[r];
      (*heads)[i] = r == lead_ranks->null_rank
                        ? lead.null_pack
                        : kValueRank | (lead.descending ? kPrefixMask - h : h);
    }
  } else if (lead.kind != PrefixKind::kNone) {
    heads->resize(n);
    for (std::size_t i = 0; i < n; ++i)
      (*heads)[i] = items[i].lead;
  }
}

bool SortHead(const RowComparator& cmp, const std::byte* key_buf, std::uint64_t& head) {
  if (cmp.Columns().empty())
    return false;
  RowComparator::Column c = cmp.Columns()[0];
  c.row_slot = c.key_slot;  // the packs read the key's own slot
  const bool keyed = c.collator != nullptr;
  const LeadPrefix lead = PickPrefix(c, keyed);
  if (lead.kind == PrefixKind::kNone)
    return false;
  if (key_buf == nullptr || !SlotHasValue(*c.key_slot, key_buf)) {
    head = lead.null_pack;
    return true;
  }
  const std::byte* data = SlotData(*c.key_slot, key_buf);
  std::uint64_t prefix;
  if (keyed) {
    // The key made as the ranks make theirs, cut as they cut it: 7 bytes.
    const bool wide = TerminatorSize(c.key_slot->data_type) == 2;
    std::string_view bytes;
    if (wide) {
      const std::u16string_view w = ReadWideString(*c.key_slot, data);
      bytes = std::string_view(reinterpret_cast<const char*>(w.data()), w.size() * 2);
    } else {
      bytes = ReadAnsiString(*c.key_slot, data);
    }
    const std::vector<std::string_view> values{bytes};
    std::vector<std::uint8_t> arena;
    std::vector<DistinctKey> keys(1);
    try {
      MakeKeys(c.collator, wide, values, 0, 1, 0, arena, keys);
    } catch (const Exception&) {
      return false;
    }
    const std::string_view key(reinterpret_cast<const char*>(arena.data() + keys[0].offset),
                               keys[0].length);
    prefix = KeyBytes(key, 0) >> 8;
  } else {
    prefix = ValuePrefix(lead, c, data);
  }
  head = kValueRank | (lead.descending ? kPrefixMask - prefix : prefix);
  return true;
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
