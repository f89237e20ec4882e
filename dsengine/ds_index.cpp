#include "dsengine/ds_index.h"

#include <algorithm>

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
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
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
