#include "dsengine/ds_index.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <tuple>

#include "dsengine/ds_abi.h"

namespace qv::dsengine {
namespace {

ValueRef Truncate(const FieldInfo& f, ValueRef v, std::uint32_t partial_length) {
  if (partial_length == 0) {
    return v;
  }
  if (f.shape == DsShape::kText8) {
    v.size = std::min<std::uint64_t>(v.size, partial_length);
  } else if (f.shape == DsShape::kWide) {
    v.size = std::min<std::uint64_t>(v.size, 2ull * partial_length);
  }
  return v;
}

// Sorts [begin, end) with `less`, the two halves on two threads when the range is large, then
// merges them. Falls back to one thread when a thread cannot be started.
template <typename It, typename Less>
void SortOnTwoCores(It begin, It end, Less less) {
  constexpr std::ptrdiff_t kParallelFrom = 1 << 16;
  if (end - begin < kParallelFrom) {
    std::sort(begin, end, less);
    return;
  }
  const It mid = begin + (end - begin) / 2;
  std::thread other;
  try {
    other = std::thread([=] { std::sort(begin, mid, less); });
  } catch (const std::system_error&) {
    std::sort(begin, end, less);
    return;
  }
  std::sort(mid, end, less);
  other.join();
  std::inplace_merge(begin, mid, end, less);
}

// The order of a case-sensitive text first key field (ordinal: 8-bit bytes or UTF-16 code
// units), sorted chunk by chunk: each pass packs the next 8 bytes of every value of a tied run
// into one big-endian 64-bit word with the count of bytes it holds, so equal words mean equal
// chunks and a count below 8 means the value ended there. Runs still tied after a value ended
// are equal in that field; they go to the later key fields and then to the row id. No pass
// calls the general comparator on the first field.
class ChunkOrder {
 public:
  struct Entry {
    std::uint64_t word;
    std::uint32_t count;
    std::uint32_t row;
  };

  struct Less {
    bool descending;
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.word != b.word) {
        return descending ? a.word > b.word : a.word < b.word;
      }
      if (a.count != b.count) {
        return descending ? a.count > b.count : a.count < b.count;
      }
      return a.row < b.row;
    }
  };

  ChunkOrder(const FieldInfo& f, bool descending, const KeyComparer& keys)
      : f_(f), wide_(f.shape == DsShape::kWide), descending_(descending), keys_(keys) {}

  void Sort(std::vector<Entry>& entries) {
    std::vector<std::tuple<std::size_t, std::size_t, std::uint64_t>> work;
    Fill(entries.data(), entries.data() + entries.size(), 0);
    SortOnTwoCores(entries.begin(), entries.end(), Less{descending_});
    Runs(entries, 0, entries.size(), 0, work);
    while (!work.empty()) {
      const auto [b, e, offset] = work.back();
      work.pop_back();
      Fill(entries.data() + b, entries.data() + e, offset);
      std::sort(entries.begin() + static_cast<std::ptrdiff_t>(b),
                entries.begin() + static_cast<std::ptrdiff_t>(e), Less{descending_});
      Runs(entries, b, e, offset, work);
    }
  }

 private:
  // The chunk at byte `offset` of each value (for wide text: of its whole code units).
  void Fill(Entry* begin, Entry* end, std::uint64_t offset) const {
    for (Entry* e = begin; e != end; ++e) {
      const ValueRef v = f_.Value(e->row);
      const std::uint64_t size = wide_ ? v.size & ~std::uint64_t{1} : v.size;
      const std::uint64_t n = size > offset ? std::min<std::uint64_t>(8, size - offset) : 0;
      std::uint64_t word = 0;
      if (wide_) {
        for (std::uint64_t i = 0; i < n; i += 2) {
          std::uint16_t unit;
          std::memcpy(&unit, v.data + offset + i, 2);
          word |= std::uint64_t{unit} << (48 - 8 * i);
        }
      } else {
        for (std::uint64_t i = 0; i < n; ++i) {
          word |= std::uint64_t{v.data[offset + i]} << (56 - 8 * i);
        }
      }
      e->word = word;
      e->count = static_cast<std::uint32_t>(n);
    }
  }

  // Queues the runs of [b, e) tied on a full chunk for the next chunk; a run whose values ended
  // is ordered by the later key fields (the row id already orders it otherwise).
  void Runs(std::vector<Entry>& entries, std::size_t b, std::size_t e, std::uint64_t offset,
            std::vector<std::tuple<std::size_t, std::size_t, std::uint64_t>>& work) const {
    std::size_t i = b;
    while (i < e) {
      std::size_t j = i + 1;
      while (j < e && entries[j].word == entries[i].word && entries[j].count == entries[i].count) {
        ++j;
      }
      if (j - i > 1) {
        if (entries[i].count == 8) {
          work.emplace_back(i, j, offset + 8);
        } else if (keys_.FieldCount() > 1) {
          std::sort(entries.begin() + static_cast<std::ptrdiff_t>(i),
                    entries.begin() + static_cast<std::ptrdiff_t>(j),
                    [this](const Entry& x, const Entry& y) {
                      const int c = keys_.CompareRows(x.row, y.row, 1);
                      return c != 0 ? c < 0 : x.row < y.row;
                    });
        }
      }
      i = j;
    }
  }

  const FieldInfo& f_;
  bool wide_;
  bool descending_;
  const KeyComparer& keys_;
};

std::shared_ptr<RowOrder> OrderOf(std::span<const std::uint32_t> rows) {
  auto order = std::make_shared<RowOrder>();
  order->rows.assign(rows.begin(), rows.end());
  order->position.resize(rows.size());
  for (std::uint32_t p = 0; p < rows.size(); ++p) {
    order->position[rows[p]] = p;
  }
  return order;
}

// BuildOrder for a case-sensitive text first key field.
std::shared_ptr<const RowOrder> BuildTextOrder(const DataSet& data, const KeyComparer& keys,
                                               const FieldInfo& f, bool descending) {
  const std::uint32_t rows = data.RowCount();
  std::vector<ChunkOrder::Entry> entries;
  entries.reserve(rows);
  std::vector<std::uint32_t> blanks;
  for (std::uint32_t r = 0; r < rows; ++r) {
    if (f.IsNull(r)) {
      blanks.push_back(r);
    } else {
      entries.push_back({0, 0, r});
    }
  }
  ChunkOrder(f, descending, keys).Sort(entries);
  if (keys.FieldCount() > 1) {
    std::stable_sort(blanks.begin(), blanks.end(), [&](std::uint32_t a, std::uint32_t b) {
      return keys.CompareRows(a, b, 1) < 0;
    });
  }
  // Blank values come first, or last when the field is descending.
  std::vector<std::uint32_t> order;
  order.reserve(rows);
  if (!descending) {
    order.insert(order.end(), blanks.begin(), blanks.end());
  }
  for (const ChunkOrder::Entry& e : entries) {
    order.push_back(e.row);
  }
  if (descending) {
    order.insert(order.end(), blanks.begin(), blanks.end());
  }
  return OrderOf(order);
}

}  // namespace

std::uint32_t CheckKeyFields(const DataSet& data, std::span<const KeyField> fields) {
  if (fields.empty() || fields.size() > DS_MAX_INDEX_FIELDS) {
    return DS_INVALID_INDEX;
  }
  for (const KeyField& k : fields) {
    if (!data.ValidField(k.field_no)) {
      return DS_INVALID_FIELD;
    }
    const FieldInfo& f = data.Field(k.field_no);
    if (!f.HasColumn() || CompareFor(f.decl.type) == nullptr) {
      return DS_INVALID_INDEX;
    }
  }
  return DS_OK;
}

KeyComparer::KeyComparer(const DataSet& data, std::span<const KeyField> fields)
    : data_(data), keys_(fields.begin(), fields.end()) {
  for (const KeyField& k : fields) {
    const FieldInfo& f = data.Field(k.field_no);
    bool exact = false;
    PrefixFn prefix = PrefixFor(f.decl.type, k.case_insensitive, &exact);
    fields_.push_back({&f, k.descending, k.case_insensitive, CompareFor(f.decl.type), prefix});
    if (fields_.size() == 1) {
      prefix_exact_ = exact;
    }
  }
}

std::uint32_t KeyComparer::KeySize() const {
  std::uint32_t n = 0;
  for (const Field& f : fields_) {
    n += f.info->image_length;
  }
  return n;
}

int KeyComparer::CompareRows(std::uint32_t a, std::uint32_t b, std::size_t from_field) const {
  const TextCodec& codec = data_.Codec();
  for (std::size_t i = from_field; i < fields_.size(); ++i) {
    const Field& f = fields_[i];
    const bool na = f.info->IsNull(a);
    const bool nb = f.info->IsNull(b);
    int c;
    if (na || nb) {
      c = static_cast<int>(nb) - static_cast<int>(na);  // blank first
    } else {
      c = f.compare(codec, f.case_insensitive, f.info->Value(a), f.info->Value(b));
    }
    if (c != 0) {
      return f.descending ? -c : c;
    }
  }
  return 0;
}

int KeyComparer::CompareKey(const std::uint8_t* key, std::size_t field_count,
                            std::uint32_t partial_length, std::uint32_t row) const {
  const TextCodec& codec = data_.Codec();
  const std::size_t n = std::min(field_count, fields_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Field& f = fields_[i];
    const bool nk = f.info->ImageBlank(key);
    const bool nr = f.info->IsNull(row);
    int c;
    if (nk || nr) {
      c = static_cast<int>(nr) - static_cast<int>(nk);
    } else {
      const std::uint32_t partial = i + 1 == n ? partial_length : 0;
      c = f.compare(codec, f.case_insensitive, Truncate(*f.info, f.info->ImageValue(key), partial),
                    Truncate(*f.info, f.info->Value(row), partial));
    }
    if (c != 0) {
      return f.descending ? -c : c;
    }
  }
  return 0;
}

void KeyComparer::Prefix(std::uint32_t row, std::uint64_t* prefix, std::uint32_t* rank) const {
  const Field& f = fields_.front();
  if (f.info->IsNull(row)) {
    *prefix = 0;
    *rank = f.descending ? 1 : 0;
    return;
  }
  const std::uint64_t p = f.prefix(data_.Codec(), f.case_insensitive, f.info->Value(row));
  *prefix = f.descending ? ~p : p;
  *rank = f.descending ? 0 : 1;
}

std::shared_ptr<const RowOrder> BuildOrder(const DataSet& data, const KeyComparer& keys) {
  const KeyField& first = keys.Fields().front();
  const FieldInfo& first_info = data.Field(first.field_no);
  if (!first.case_insensitive &&
      (first_info.shape == DsShape::kWide || first_info.shape == DsShape::kText8)) {
    return BuildTextOrder(data, keys, first_info, first.descending);
  }
  struct Entry {
    std::uint64_t prefix;
    std::uint32_t rank;
    std::uint32_t row;
  };
  const std::uint32_t rows = data.RowCount();
  std::vector<Entry> entries(rows);
  for (std::uint32_t r = 0; r < rows; ++r) {
    entries[r].row = r;
    keys.Prefix(r, &entries[r].prefix, &entries[r].rank);
  }
  // Within a tied prefix the first field decides again unless the prefix is exact; the
  // row id last keeps equal keys in stored order.
  const std::size_t from = keys.PrefixExact() ? 1 : 0;
  SortOnTwoCores(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (a.rank != b.rank) {
      return a.rank < b.rank;
    }
    if (a.prefix != b.prefix) {
      return a.prefix < b.prefix;
    }
    const int c = keys.CompareRows(a.row, b.row, from);
    if (c != 0) {
      return c < 0;
    }
    return a.row < b.row;
  });
  auto order = std::make_shared<RowOrder>();
  order->rows.resize(rows);
  order->position.resize(rows);
  for (std::uint32_t p = 0; p < rows; ++p) {
    order->rows[p] = entries[p].row;
    order->position[entries[p].row] = p;
  }
  return order;
}

}  // namespace qv::dsengine
