/*
 * CursorImpl holds a counted reference to a BaseImpl and shows its rows through three layers: an
 * order, a range [lo_, hi_) of positions in that order, and, with filters attached, the visible_
 * list that Refilter computes once over the range. Count, RowAt and IndexOfRow translate between
 * visible positions, order positions and stored rows for whichever layers are active, and pos_
 * moves over visible positions. Each change of order, range or filters runs Refilter and then
 * KeepRow or resets pos_. Seeks binary-search visible positions using keys_, which exists only
 * under a key order.
 */
#pragma once
// A cursor: a walk over a base object's rows (an order, a range, the attached filters and a
// position), behind the IDSCursor slots. Only ds_engine.cpp includes it.

#include "dsengine/ds_engine_base.h"

namespace qv::dsengine::engine {

// A walk over the base's rows: an order (stored, an index or a sort), a range of it, the
// records the attached filters accept, and a position. Position -1 is before the first
// record, Count() after the last.
class CursorImpl {
 public:
  // The handle points back to this object, so the object must stay where it is; copying is
  // deleted.
  CursorImpl() : handle_{{&kCursorVtbl}, this} {}
  CursorImpl(const CursorImpl&) = delete;
  CursorImpl& operator=(const CursorImpl&) = delete;
  // Detach releases the base reference, which frees the base if this cursor was its last holder.
  ~CursorImpl() { Detach(); }

  // The new cursor holds the creator's reference and is not yet open on any base.
  static IDSCursor* Create() { return std::make_unique<CursorImpl>().release()->Iface(); }
  static CursorImpl& From(IDSCursor* self) {
    Require(self != nullptr);
    return *reinterpret_cast<CursorHandle*>(self)->impl;
  }
  IDSCursor* Iface() { return &handle_.iface; }
  std::uint32_t AddRef() { return ++refs_; }
  std::uint32_t Release() {
    const std::uint32_t n = --refs_;
    if (n == 0) {
      std::unique_ptr<CursorImpl> owner(this);
    }
    return n;
  }

  // Data() runs first, so an unloaded base is refused before anything changes. The base gains a
  // reference before Detach drops the old one, so reopening on the same base never lets its count
  // hit zero in between. The cursor starts in stored order over all rows, before the first.
  DSStatus OpenOnBase(IDSBase* base_iface) {
    BaseImpl& base = BaseImpl::From(base_iface);
    const DataSet& data = base.Data();
    base.AddRef();
    Detach();
    base_ = &base;
    lo_ = 0;
    hi_ = data.RowCount();
    pos_ = -1;
    return DS_OK;
  }

  // Clones the order, range, filters, visible list and position, using the same
  // AddRef-before-Detach order as OpenOnBase. Copying onto itself returns early, since Detach
  // would otherwise clear the very state being copied.
  DSStatus OpenAsCopyOf(IDSCursor* other_iface) {
    CursorImpl& other = From(other_iface);
    Require(other.base_ != nullptr, DS_NO_DATA);
    if (&other == this) {
      return DS_OK;
    }
    other.base_->AddRef();
    Detach();
    base_ = other.base_;
    // The order and expression filters are shared with the source through shared_ptr. The comparer
    // is owned singly, so a new one is built over the same key fields.
    order_ = other.order_;
    if (other.keys_) {
      keys_ = std::make_unique<KeyComparer>(base_->Data(), other.keys_->Fields());
    }
    order_name_ = other.order_name_;
    order_unique_ = other.order_unique_;
    lo_ = other.lo_;
    hi_ = other.hi_;
    filters_ = other.filters_;
    next_handle_ = other.next_handle_;
    filtered_ = other.filtered_;
    visible_ = other.visible_;
    visible_pos_ = other.visible_pos_;
    pos_ = other.pos_;
    return DS_OK;
  }

  // Describes the base's data set, not the cursor's view: the counts ignore range and filters.
  void DescribeCursor(void* desc) const { Base().Describe(desc); }

  DSStatus DescribeCurrentIndex(void* desc) const {
    Require(desc != nullptr);
    // Called only so that a cursor that is not open throws DS_NO_DATA.
    Base();
    if (!keys_) {
      // Stored order reports an empty name, no fields and key size 0. A sort made by SortByFields
      // reports its fields under an empty name.
      WriteIndexDesc(desc, "", {}, false, 0);
    } else {
      WriteIndexDesc(desc, order_name_, keys_->Fields(), order_unique_, keys_->KeySize());
    }
    return DS_OK;
  }

  DSStatus ReadCurrentRecord(void* record) const {
    Require(record != nullptr);
    // Before the first record this gives DS_BOF, after the last DS_EOF. The image includes
    // calculated fields.
    const std::uint32_t row = CurrentRowOrCrack(DS_BOF, DS_EOF);
    Base().FillRecord(row, static_cast<std::uint8_t*>(record));
    return DS_OK;
  }

  DSStatus ReadBookmark(void* bookmark) const {
    Require(bookmark != nullptr);
    // A bookmark is the stored row number in the first four bytes. It therefore survives changes
    // of order, range and filters as long as the row stays visible.
    Put<std::uint32_t>(bookmark, 0, CurrentRowOrCrack(DS_NO_CURRENT_RECORD, DS_NO_CURRENT_RECORD));
    return DS_OK;
  }

  DSStatus ReadSequenceNumber(std::uint32_t* sequence) const {
    Require(sequence != nullptr);
    // The sequence number is the 1-based visible position: pos_ 0 reads as 1.
    CurrentRowOrCrack(DS_NO_CURRENT_RECORD, DS_NO_CURRENT_RECORD);
    *sequence = static_cast<std::uint32_t>(pos_ + 1);
    return DS_OK;
  }

  DSStatus ReadRecordAttribute(std::uint32_t* attribute) const {
    Require(attribute != nullptr);
    // Only checks that a current record exists; the attribute is always 0.
    CurrentRowOrCrack(DS_NO_CURRENT_RECORD, DS_NO_CURRENT_RECORD);
    *attribute = 0;
    return DS_OK;
  }

  DSStatus CountRecords(std::uint32_t* count) const {
    Require(count != nullptr);
    Base();
    *count = Count();
    return DS_OK;
  }

  DSStatus GoBeforeFirst() {
    Base();
    pos_ = -1;
    return DS_OK;
  }

  DSStatus GoAfterLast() {
    Base();
    pos_ = Count();
    return DS_OK;
  }

  // Moves count visible positions and clamps to the crack on either side. With 5 records and pos_
  // 3, Step(4) gives next 7, so pos_ becomes 5 and DS_EOF; Step(-10) gives pos_ -1 and DS_BOF.
  // Step(0) only reports where the cursor is. next is 64-bit, so the sum cannot overflow.
  DSStatus Step(std::int32_t count) {
    Base();
    const std::int64_t n = Count();
    const std::int64_t next = pos_ + count;
    if (count == 0) {
      return pos_ < 0 ? DS_BOF : (pos_ >= n ? DS_EOF : DS_OK);
    }
    if (next < 0) {
      pos_ = -1;
      return DS_BOF;
    }
    if (next >= n) {
      pos_ = n;
      return DS_EOF;
    }
    pos_ = next;
    return DS_OK;
  }

  // 1-based: 0 goes before the first record, and anything above Count() goes after the last.
  DSStatus GoToSequenceNumber(std::uint32_t sequence) {
    Base();
    if (sequence == 0) {
      pos_ = -1;
      return DS_BOF;
    }
    if (sequence > Count()) {
      pos_ = Count();
      return DS_EOF;
    }
    pos_ = sequence - 1;
    return DS_OK;
  }

  // The row must exist in the data set and be visible under the current order, range and filters.
  // Otherwise the call gives DS_NOT_FOUND and the position is unchanged.
  DSStatus GoToBookmark(const void* bookmark) {
    Require(bookmark != nullptr);
    const auto row = Get<std::uint32_t>(bookmark, 0);
    Require(row < Base().Data().RowCount(), DS_NOT_FOUND);
    const std::uint32_t at = IndexOfRow(row);
    Require(at != kNoPosition, DS_NOT_FOUND);
    pos_ = at;
    return DS_OK;
  }

  // Exact match. Bound finds the first visible position not below the key, which is a match only
  // if its row compares equal. On a miss the position stays; on a hit the record buffer, if given,
  // is filled.
  DSStatus SeekKey(std::uint32_t field_count, std::uint32_t partial, const void* key,
                   void* record) {
    const KeyComparer& keys = Keys(field_count, key);
    const auto* k = static_cast<const std::uint8_t*>(key);
    const std::uint32_t i = Bound(keys, k, field_count, partial, false);
    if (i >= Count() || keys.CompareKey(k, field_count, partial, RowAt(i)) != 0) {
      return DS_NOT_FOUND;
    }
    pos_ = i;
    if (record != nullptr) {
      Base().FillRecord(RowAt(i), static_cast<std::uint8_t*>(record));
    }
    return DS_OK;
  }

  // Mode 1 looks for the first position above the key, mode 2 for the first position not below it.
  // If no such position exists, the cursor lands on the last record rather than the crack.
  DSStatus SeekNearest(std::uint32_t mode, std::uint32_t field_count, std::uint32_t partial,
                       const void* key, void* record) {
    Require(mode == 1 || mode == 2);
    const KeyComparer& keys = Keys(field_count, key);
    std::uint32_t i =
        Bound(keys, static_cast<const std::uint8_t*>(key), field_count, partial, mode == 1);
    // Runs after Keys and Bound, so their argument checks still apply. An empty view leaves pos_
    // at 0, which equals Count() and is therefore the after-last crack.
    if (Count() == 0) {
      pos_ = 0;
      return DS_EOF;
    }
    if (i >= Count()) {
      i = Count() - 1;  // nothing after the key: the nearest is the last record
    }
    pos_ = i;
    if (record != nullptr) {
      Base().FillRecord(RowAt(i), static_cast<std::uint8_t*>(record));
    }
    return DS_OK;
  }

  // Reads from the given record image or, with a null record, from the current row.
  DSStatus ReadField(const void* record, std::uint32_t field_no, void* dest,
                     std::int32_t* blank) const {
    const BaseImpl& base = Base();
    const DataSet& data = base.Data();
    Require(data.ValidField(field_no), DS_INVALID_FIELD);
    const FieldInfo& f = data.Field(field_no);
    std::vector<std::uint8_t> scratch;
    const auto* image = static_cast<const std::uint8_t*>(record);
    if (image == nullptr) {
      const std::uint32_t row = CurrentRowOrCrack(DS_BOF, DS_EOF);
      // Column fields are read straight from the store without building an image. dest is zeroed
      // over image_length first, so any bytes the copy leaves unwritten read 0.
      if (f.HasColumn()) {
        const bool is_null = f.IsNull(row);
        if (blank != nullptr) {
          *blank = is_null ? 1 : 0;
        }
        if (!is_null && dest != nullptr) {
          std::memset(dest, 0, f.image_length);
          f.CopyImageValue(row, static_cast<std::uint8_t*>(dest));
        }
        return DS_OK;
      }
      // Object fields carry no value: only blankness is reported, and dest is left untouched.
      if (f.shape == DsShape::kObject) {
        if (blank != nullptr) {
          *blank = data.ObjectBlank(f, row) ? 1 : 0;
        }
        return DS_OK;
      }
      // The remaining fields, those with no column that are not objects, need a full image with
      // the calc handler applied.
      scratch.resize(data.RecordSize());
      base.FillRecord(row, scratch.data());
      image = scratch.data();
    }
    const bool is_blank =
        f.shape == DsShape::kObject ? data.ObjectBlankInImage(f, image) : f.ImageBlank(image);
    if (blank != nullptr) {
      *blank = is_blank ? 1 : 0;
    }
    // A blank field leaves dest as it was.
    if (!is_blank && dest != nullptr && f.image_length != 0) {
      std::memcpy(dest, image + f.image_offset, f.image_length);
    }
    return DS_OK;
  }

  DSStatus WriteField(void* record, std::uint32_t field_no, const void* value) const {
    // Only a caller's record image can be written; a null record gives DS_NOT_SUPPORTED.
    Require(record != nullptr, DS_NOT_SUPPORTED);  // stored rows are not changed in place
    const DataSet& data = Base().Data();
    Require(data.ValidField(field_no), DS_INVALID_FIELD);
    const FieldInfo& f = data.Field(field_no);
    // Object and blob fields cannot be set through an image.
    Require(f.shape != DsShape::kObject && f.shape != DsShape::kBlob, DS_NOT_SUPPORTED);
    auto* image = static_cast<std::uint8_t*>(record);
    std::uint8_t* slot = image + f.image_offset;
    // A null value makes the field null: its slot is zeroed and its null byte set to 1.
    if (value == nullptr) {
      std::memset(slot, 0, f.image_length);
      image[f.null_offset] = 1;
      return DS_OK;
    }
    const auto* v = static_cast<const std::uint8_t*>(value);
    switch (f.shape) {
      case DsShape::kText8: {
        // Copies up to units1 bytes and stops at the first zero byte, with the zeroed slot
        // supplying termination. With units1 10 and a value "abc" followed by a zero byte, 3 bytes
        // are copied.
        const void* zero = std::memchr(v, 0, f.decl.units1);
        const std::size_t n =
            zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - v)
                 : f.decl.units1;
        std::memset(slot, 0, f.image_length);
        std::memcpy(slot, v, n);
        break;
      }
      case DsShape::kWide:
      case DsShape::kVarBytes: {
        // The value starts with a 2-byte length, and the slot receives the prefix plus n bytes: n
        // 6 copies 8 bytes. Wide values need an even byte count.
        const auto n = Get<std::uint16_t>(v, 0);
        Require(n <= MaxVariableBytes(f.decl), DS_INVALID_VALUE);
        Require(f.shape != DsShape::kWide || n % 2 == 0, DS_INVALID_VALUE);
        std::memset(slot, 0, f.image_length);
        std::memcpy(slot, v, 2u + n);
        break;
      }
      default:
        // Fixed-width types copy image_length bytes unchanged.
        std::memcpy(slot, v, f.image_length);
        break;
    }
    // Writing a value clears the field's null byte.
    image[f.null_offset] = 0;
    return DS_OK;
  }

  // Serves both blob slots: total receives the full size, and copied the number of bytes taken
  // from offset. A 10-byte blob read at offset 8 for 5 bytes copies 2, and read at offset 20
  // copies 0. A null blob reads as size 0.
  DSStatus ReadBlob(std::uint32_t field_no, std::uint64_t offset, std::uint64_t length, void* dest,
                    std::uint64_t* copied, std::uint64_t* total) const {
    const DataSet& data = Base().Data();
    Require(data.ValidField(field_no), DS_INVALID_FIELD);
    const FieldInfo& f = data.Field(field_no);
    Require(f.shape == DsShape::kBlob, DS_INVALID_FIELD);
    const std::uint32_t row = CurrentRowOrCrack(DS_BOF, DS_EOF);
    const ValueRef v = f.IsNull(row) ? ValueRef{} : f.Value(row);
    if (total != nullptr) {
      *total = v.size;
    }
    if (copied != nullptr) {
      const std::uint64_t start = std::min(offset, v.size);
      const std::uint64_t n = std::min(length, v.size - start);
      Require(dest != nullptr || n == 0);
      if (n != 0) {
        std::memcpy(dest, v.data + start, n);
      }
      *copied = n;
    }
    return DS_OK;
  }

  DSStatus ClearRecord(void* record) const {
    Require(record != nullptr);
    const DataSet& data = Base().Data();
    auto* image = static_cast<std::uint8_t*>(record);
    // A blank record: every byte zero, then every field's null byte set to 1.
    std::memset(image, 0, data.RecordSize());
    for (std::uint32_t no = 1; no <= data.FieldCount(); ++no) {
      image[data.Field(no).null_offset] = 1;
    }
    return DS_OK;
  }

  DSStatus AttachFilterCallback(std::uintptr_t client_data, DSFilterCallback callback,
                                std::uint32_t* handle) {
    Require(callback != nullptr && handle != nullptr);
    Base();
    // Captures the current row before the filter changes what is visible, so AddFilter can return
    // to it.
    const std::uint32_t row = CurrentRow();
    return AddFilter({next_handle_, client_data, callback, nullptr}, row, handle);
  }

  // Compiles `expression` once against the column store and shows only the rows it accepts.
  DSStatus AttachFilter(const void* expression, std::uint32_t size, std::uint32_t* handle) {
    Require(expression != nullptr && size != 0 && handle != nullptr);
    *handle = 0;
    // *handle was zeroed, so a failed compile leaves it 0.
    auto expr = std::make_shared<ExprFilter>();
    // The compiled filter reads the base's columns in place through these pointers.
    expr->columns = FilterColumns(Base());
    if (expr->filter.Compile({static_cast<const std::uint8_t*>(expression), size}, expr->columns) !=
        kDsFilterOk) {
      return DS_INVALID_EXPRESSION;
    }
    const std::uint32_t row = CurrentRow();
    return AddFilter({next_handle_, 0, nullptr, std::move(expr)}, row, handle);
  }

  // An unknown handle gives DS_INVALID_ARGUMENT. After a removal the remaining filters are
  // reapplied, and the cursor stays on its row if that row is still visible.
  DSStatus DetachFilter(std::uint32_t handle) {
    Base();
    for (auto it = filters_.begin(); it != filters_.end(); ++it) {
      if (it->handle == handle) {
        const std::uint32_t row = CurrentRow();
        filters_.erase(it);
        Refilter();
        KeepRow(row);
        return DS_OK;
      }
    }
    return DS_INVALID_ARGUMENT;
  }

  // The first visible record from the current position on that `expression` accepts.
  DSStatus SeekByFilter(const void* expression, std::uint32_t size) {
    // The expression is compiled for this call only and is not attached.
    Require(expression != nullptr && size != 0);
    const std::vector<DsColumnData> columns = FilterColumns(Base());
    DsFilter filter;
    if (filter.Compile({static_cast<const std::uint8_t*>(expression), size}, columns) !=
        kDsFilterOk) {
      return DS_INVALID_EXPRESSION;
    }
    const std::uint32_t n = Count();
    // The search includes the current record; from before the first record it starts at 0.
    const std::uint32_t start = pos_ < 0 ? 0 : static_cast<std::uint32_t>(pos_);
    if (start >= n) {
      return DS_NOT_FOUND;
    }
    if (!filtered_ && !order_) {
      // Stored order: the visible rows are one span, scanned in one specialised loop.
      const std::uint64_t row = filter.FindFirst(lo_ + start, hi_);
      // FindFirst returns a stored row number. Here order position equals row, so pos_ is row -
      // lo_, and a result at or past hi_ means no match.
      if (row >= hi_) {
        return DS_NOT_FOUND;
      }
      pos_ = static_cast<std::int64_t>(row - lo_);
      return DS_OK;
    }
    // Otherwise each visible row is tested in visible order.
    for (std::uint32_t i = start; i < n; ++i) {
      if (filter.Matches(RowAt(i))) {
        pos_ = i;
        return DS_OK;
      }
    }
    return DS_NOT_FOUND;
  }

  // Both bounds are found over the whole key order, and a null key leaves that side open. For keys
  // 1, 2, 2, 3, an inclusive start 2 gives lo 1 and an inclusive end 2 gives hi 3, covering both
  // 2s; an exclusive start 2 gives lo 3.
  DSStatus SetRange(std::uint32_t start_count, std::uint32_t start_partial, const void* start,
                    std::int32_t start_exclusive, std::uint32_t end_count,
                    std::uint32_t end_partial, const void* end, std::int32_t end_exclusive) {
    Require(keys_ != nullptr, DS_NO_ACTIVE_INDEX);
    const std::uint32_t rows = Base().Data().RowCount();
    auto bound = [&](const void* key, std::uint32_t count, std::uint32_t partial, bool upper,
                     std::uint32_t open) {
      if (key == nullptr) {
        return open;
      }
      Require(count >= 1 && count <= keys_->FieldCount());
      const auto* k = static_cast<const std::uint8_t*>(key);
      std::uint32_t lo = 0;
      std::uint32_t hi = rows;
      while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        const int c = keys_->CompareKey(k, count, partial, OrderRow(mid));
        // upper moves past equal keys, finding the first position above the key.
        if (c > 0 || (upper && c == 0)) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      return lo;
    };
    const std::uint32_t lo = bound(start, start_count, start_partial, start_exclusive != 0, 0);
    // An inclusive end searches past equal keys; an exclusive end stops before them.
    const std::uint32_t hi = bound(end, end_count, end_partial, end_exclusive == 0, rows);
    lo_ = lo;
    // An end before the start gives an empty range instead of hi_ below lo_, which would wrap
    // Count().
    hi_ = std::max(lo, hi);
    Refilter();
    // Old positions mean nothing in a new range, so the cursor goes before the first record.
    pos_ = -1;
    return DS_OK;
  }

  // Keeps the order and filters and widens only the range.
  DSStatus ClearRange() {
    lo_ = 0;
    hi_ = Base().Data().RowCount();
    Refilter();
    pos_ = -1;
    return DS_OK;
  }

  // Builds a fresh order on every call, not cached in the base. Null descending or case arrays
  // count as all false, and the sort has no name and is not unique.
  DSStatus SortByFields(std::uint32_t count, const std::uint32_t* fields,
                        const std::int32_t* descending, const std::int32_t* case_insensitive) {
    Require(fields != nullptr);
    const DataSet& data = Base().Data();
    Require(count >= 1 && count <= DS_MAX_INDEX_FIELDS, DS_INVALID_INDEX);
    std::vector<KeyField> keys;
    for (std::uint32_t i = 0; i < count; ++i) {
      keys.push_back({fields[i], descending != nullptr && descending[i] != 0,
                      case_insensitive != nullptr && case_insensitive[i] != 0});
    }
    const DSStatus status = CheckKeyFields(data, keys);
    Require(status == DS_OK, status);
    auto comparer = std::make_unique<KeyComparer>(data, keys);
    auto order = BuildOrder(data, *comparer);
    SwitchOrder(std::move(order), std::move(comparer), "", false);
    return DS_OK;
  }

  DSStatus SelectIndexOrder(const char* name) {
    BaseImpl& base = Base();
    const DataSet& data = base.Data();
    // A null or empty name returns to stored order and drops keys_, so seeks and SetRange then
    // fail with DS_NO_ACTIVE_INDEX.
    if (name == nullptr || *name == 0) {
      SwitchOrder(nullptr, nullptr, "", false);
      return DS_OK;
    }
    const std::ptrdiff_t i = base.FindIndex(name);
    if (i < 0) {
      return DS_NO_SUCH_INDEX;
    }
    const PacketIndex& def = data.Indexes()[static_cast<std::size_t>(i)];
    auto comparer = std::make_unique<KeyComparer>(data, KeyFieldsOf(def));
    // Index orders come from the base's cache, built by whichever cursor selects that index first.
    auto order = base.IndexOrder(static_cast<std::size_t>(i), *comparer);
    SwitchOrder(std::move(order), std::move(comparer), def.name, def.unique);
    return DS_OK;
  }

 private:
  // A compiled expression filter with the column views it reads (shared by cursor copies).
  struct ExprFilter {
    // The filter was compiled against these columns; keeping both together keeps the columns alive
    // as long as the filter, across cursor copies.
    std::vector<DsColumnData> columns;
    DsFilter filter;
  };
  // A callback filter (`callback` set) or an expression filter (`expr` set).
  struct Filter {
    // Taken from next_handle_, which starts at 1 and only grows.
    std::uint32_t handle;
    std::uintptr_t client_data;
    DSFilterCallback callback;
    std::shared_ptr<ExprFilter> expr;
  };

  // Adds `filter` and shows only the rows every filter accepts, keeping the cursor on `row`
  // when it still shows; a filter that fails is taken out again.
  DSStatus AddFilter(Filter filter, std::uint32_t row, std::uint32_t* handle) {
    // Pushed before Refilter so the new filter takes part. If Refilter throws, for instance when a
    // callback returns a non-OK status, the filter is removed, the view recomputed and the
    // exception passed on, with no handle issued.
    filters_.push_back(std::move(filter));
    try {
      Refilter();
    } catch (...) {
      filters_.pop_back();
      Refilter();
      throw;
    }
    *handle = next_handle_++;
    KeepRow(row);
    return DS_OK;
  }

  static std::vector<DsColumnData> FilterColumns(BaseImpl& base) {
    std::vector<DsColumnData> columns;
    // Converts member by member; both structs hold the same fields in the same order.
    for (const DsColumnView& v : ColumnViews(base.Iface())) {
      columns.push_back(
          {v.field_type, v.sub_type, v.units, v.width, v.fixed, v.offsets, v.arena, v.null_bits});
    }
    return columns;
  }

  BaseImpl& Base() const {
    Require(base_ != nullptr, DS_NO_DATA);
    return *base_;
  }

  // base_ is nulled and everything tied to the base cleared before the release, since the release
  // can destroy the base.
  void Detach() {
    if (base_ != nullptr) {
      BaseImpl* base = base_;
      base_ = nullptr;
      keys_.reset();
      order_.reset();
      filters_.clear();
      visible_.clear();
      visible_pos_.clear();
      filtered_ = false;
      base->Release();
    }
  }

  std::uint32_t Count() const {
    // Unfiltered, the count is the width of the range.
    return filtered_ ? static_cast<std::uint32_t>(visible_.size()) : hi_ - lo_;
  }
  // rows maps order positions to stored rows; position, used by IndexOfRow, is its inverse.
  std::uint32_t OrderRow(std::uint32_t p) const { return order_ ? order_->rows[p] : p; }
  std::uint32_t RowAt(std::uint32_t i) const { return filtered_ ? visible_[i] : OrderRow(lo_ + i); }
  // Visible position of a stored row, or kNoPosition.
  std::uint32_t IndexOfRow(std::uint32_t row) const {
    // Unfiltered example: with lo_ 2 and hi_ 5, order position 4 gives visible position 2, and
    // position 6 gives kNoPosition.
    if (filtered_) {
      return visible_pos_[row];
    }
    const std::uint32_t p = order_ ? order_->position[row] : row;
    return p >= lo_ && p < hi_ ? p - lo_ : kNoPosition;
  }

  // Converts pos_ to a stored row, or throws the crack status the caller chose.
  std::uint32_t CurrentRowOrCrack(DSStatus before, DSStatus after) const {
    Base();
    if (pos_ < 0) {
      Throw(before);
    }
    if (pos_ >= Count()) {
      Throw(after);
    }
    return RowAt(static_cast<std::uint32_t>(pos_));
  }
  // Does not throw: gives kNoPosition on either crack.
  std::uint32_t CurrentRow() const {
    return pos_ >= 0 && pos_ < Count() ? RowAt(static_cast<std::uint32_t>(pos_)) : kNoPosition;
  }
  // Stays on `row` when it is still visible, else goes before the first record.
  void KeepRow(std::uint32_t row) {
    // A row captured on a crack stays kNoPosition, so the cursor goes before the first record.
    const std::uint32_t at = row == kNoPosition ? kNoPosition : IndexOfRow(row);
    pos_ = at == kNoPosition ? std::int64_t{-1} : std::int64_t{at};
  }

  // Rejects seeks without a key order, and field counts outside 1 to the comparer's field count.
  const KeyComparer& Keys(std::uint32_t field_count, const void* key) const {
    Base();
    Require(keys_ != nullptr, DS_NO_ACTIVE_INDEX);
    Require(key != nullptr && field_count >= 1 && field_count <= keys_->FieldCount());
    return *keys_;
  }

  // The first visible position whose row is not below the key (above it with `upper`).
  std::uint32_t Bound(const KeyComparer& keys, const std::uint8_t* key, std::uint32_t count,
                      std::uint32_t partial, bool upper) const {
    // Binary search over visible positions, which Refilter keeps in the order's sequence and
    // therefore in key order.
    std::uint32_t lo = 0;
    std::uint32_t hi = Count();
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      const int c = keys.CompareKey(key, count, partial, RowAt(mid));
      if (c > 0 || (upper && c == 0)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  void SwitchOrder(std::shared_ptr<const RowOrder> order, std::unique_ptr<KeyComparer> keys,
                   std::string name, bool unique) {
    // The row is captured before the switch. The range resets to the whole new order, because old
    // positions refer to the old order, and KeepRow then finds the row in the new one.
    const std::uint32_t row = CurrentRow();
    order_ = std::move(order);
    keys_ = std::move(keys);
    order_name_ = std::move(name);
    order_unique_ = unique;
    lo_ = 0;
    hi_ = Base().Data().RowCount();
    Refilter();
    KeepRow(row);
  }

  // Evaluates the filters over the range once, so that counting and stepping stay O(1)
  // afterwards. Expression filters run first, straight on the columns; a callback sees only the
  // rows they accept, as a record image.
  void Refilter() {
    // With no filters, positions map straight through the range.
    if (filters_.empty()) {
      filtered_ = false;
      visible_.clear();
      visible_pos_.clear();
      return;
    }
    const BaseImpl& base = Base();
    const DataSet& data = base.Data();
    std::vector<DsFilter*> exprs;
    std::vector<const Filter*> callbacks;
    for (const Filter& f : filters_) {
      if (f.expr) {
        exprs.push_back(&f.expr->filter);
      } else {
        callbacks.push_back(&f);
      }
    }
    // The image buffer is allocated only when a callback needs it.
    std::vector<std::uint8_t> image(callbacks.empty() ? 0 : data.RecordSize());
    std::vector<std::uint32_t> visible;
    // Covers every stored row, because IndexOfRow looks up any row number; rows outside the view
    // keep kNoPosition.
    std::vector<std::uint32_t> positions(data.RowCount(), kNoPosition);
    for (std::uint32_t p = lo_; p < hi_; ++p) {
      const std::uint32_t row = OrderRow(p);
      bool keep = true;
      for (DsFilter* e : exprs) {
        if (!e->Matches(row)) {
          keep = false;
          break;
        }
      }
      if (keep && !callbacks.empty()) {
        // The image is built once per row that passed the expressions, and every callback shares
        // it.
        base.FillRecord(row, image.data());
      }
      for (const Filter* cb : callbacks) {
        if (!keep) {
          break;
        }
        const Filter& f = *cb;
        std::int32_t accept = 0;
        const DSStatus status = f.callback(f.client_data, image.data(), &accept);
        if (status != DS_OK) {
          // A failing callback aborts the pass. The members are assigned only after the loop, so
          // the previous view stays intact.
          Throw(status);
        }
        if (accept == 0) {
          keep = false;
          break;
        }
      }
      if (keep) {
        positions[row] = static_cast<std::uint32_t>(visible.size());
        visible.push_back(row);
      }
    }
    visible_ = std::move(visible);
    visible_pos_ = std::move(positions);
    filtered_ = true;
  }

  CursorHandle handle_;
  std::atomic<std::uint32_t> refs_{1};
  BaseImpl* base_ = nullptr;               // holds a reference
  std::shared_ptr<const RowOrder> order_;  // nullptr: stored order
  std::unique_ptr<KeyComparer> keys_;      // nullptr: no key order
  std::string order_name_;
  bool order_unique_ = false;
  std::uint32_t lo_ = 0;  // range, as positions of the order
  std::uint32_t hi_ = 0;
  std::vector<Filter> filters_;
  // The handle the next attached filter receives.
  std::uint32_t next_handle_ = 1;
  bool filtered_ = false;
  std::vector<std::uint32_t> visible_;      // rows the filters accept, in order
  std::vector<std::uint32_t> visible_pos_;  // row id -> index in visible_
  // Signed 64-bit so both -1 and Count() fit.
  std::int64_t pos_ = -1;
};

}  // namespace qv::dsengine::engine
