#include "dsengine/ds_engine.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "dsengine/ds_engine_data.h"
#include "dsengine/ds_filter.h"
#include "dsengine/ds_index.h"
#include "dsengine/ds_packet.h"
#include "dsengine/ds_text.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/large_alloc.h"

namespace qv::dsengine {
namespace {

constexpr DSStatus kNoInterface = DS_E_NO_INTERFACE;
constexpr std::uint32_t kNoPosition = std::numeric_limits<std::uint32_t>::max();

bool SameGuid(const DSGuid* a, const DSGuid& b) {
  return a != nullptr && std::memcmp(a, &b, sizeof(DSGuid)) == 0;
}

// Runs a slot's body; no exception leaves it.
template <typename F>
DSStatus Guard(F&& body) noexcept {
  try {
    return body();
  } catch (const DsFailure& f) {
    return f.status;
  } catch (const PacketError&) {
    return DS_INVALID_PACKET;
  } catch (const std::bad_alloc&) {
    return DS_OUT_OF_MEMORY;
  } catch (const std::length_error&) {
    return DS_OUT_OF_MEMORY;
  } catch (const qv::Exception&) {
    return DS_INVALID_VALUE;
  } catch (...) {
    return DS_INTERNAL_ERROR;
  }
}

[[noreturn]] void Throw(DSStatus status) {
  throw DsFailure{status};
}

void Require(bool condition, DSStatus status = DS_INVALID_ARGUMENT) {
  if (!condition) {
    Throw(status);
  }
}

template <typename T>
void Put(void* dest, std::size_t offset, T value) {
  std::memcpy(static_cast<std::uint8_t*>(dest) + offset, &value, sizeof(T));
}

template <typename T>
T Get(const void* src, std::size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(src) + offset, sizeof(T));
  return v;
}

// The longest prefix of whole UTF-8 characters within `max` bytes.
std::string_view CutUtf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) {
    return s;
  }
  std::size_t n = max;
  while (n > 0 && (static_cast<std::uint8_t>(s[n]) & 0xC0) == 0x80) {
    --n;
  }
  return s.substr(0, n);
}

// A zero-terminated name of at most `width - 1` bytes read from a descriptor.
std::string ReadName(const void* desc, std::size_t width) {
  const auto* p = static_cast<const char*>(desc);
  const void* zero = std::memchr(p, 0, width - 1);
  const std::size_t n =
      zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - p) : width - 1;
  return std::string(p, n);
}

void WriteIndexDesc(void* desc, std::string_view name, const std::vector<KeyField>& fields,
                    bool unique, std::uint32_t key_size) {
  std::memset(desc, 0, DS_INDEX_DESC_SIZE);
  const std::string_view cut = CutUtf8(name, 31);
  std::memcpy(desc, cut.data(), cut.size());
  Put<std::uint32_t>(desc, DS_ID_FIELD_COUNT, static_cast<std::uint32_t>(fields.size()));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    Put<std::uint32_t>(desc, DS_ID_FIELDS + 4 * i, fields[i].field_no);
    Put<std::int32_t>(desc, DS_ID_DESCENDING + 4 * i, fields[i].descending ? -1 : 0);
    Put<std::int32_t>(desc, DS_ID_CASE_INSENSITIVE + 4 * i, fields[i].case_insensitive ? -1 : 0);
  }
  Put<std::uint32_t>(desc, DS_ID_KEY_SIZE, key_size);
  Put<std::int32_t>(desc, DS_ID_UNIQUE, unique ? -1 : 0);
}

std::vector<KeyField> KeyFieldsOf(const PacketIndex& x) {
  std::vector<KeyField> keys;
  for (const PacketIndexField& f : x.fields) {
    keys.push_back({f.field_no, f.descending, f.case_insensitive});
  }
  return keys;
}

class BaseImpl;
class CursorImpl;

struct BaseHandle {
  IDSBase iface;
  BaseImpl* impl;
};
struct CursorHandle {
  IDSCursor iface;
  CursorImpl* impl;
};
static_assert(std::is_standard_layout_v<BaseHandle> && offsetof(BaseHandle, iface) == 0);
static_assert(std::is_standard_layout_v<CursorHandle> && offsetof(CursorHandle, iface) == 0);

extern const IDSBaseVtbl kBaseVtbl;
extern const IDSCursorVtbl kCursorVtbl;

// The data: the adopted packet, its columns, parameters, index definitions and properties.
class BaseImpl {
 public:
  BaseImpl() : handle_{{&kBaseVtbl}, this} {}
  BaseImpl(const BaseImpl&) = delete;
  BaseImpl& operator=(const BaseImpl&) = delete;
  ~BaseImpl() {
    if (adopted_.release != nullptr) {
      adopted_.release(adopted_.context, adopted_.data);
    }
  }

  static IDSBase* Create() { return std::make_unique<BaseImpl>().release()->Iface(); }
  static BaseImpl& From(IDSBase* self) {
    Require(self != nullptr);
    return *reinterpret_cast<BaseHandle*>(self)->impl;
  }
  IDSBase* Iface() { return &handle_.iface; }
  std::uint32_t AddRef() { return ++refs_; }
  std::uint32_t Release() {
    const std::uint32_t n = --refs_;
    if (n == 0) {
      std::unique_ptr<BaseImpl> owner(this);
    }
    return n;
  }

  const DataSet& Data() const {
    Require(data_.Loaded(), DS_NO_DATA);
    return data_;
  }
  bool ReadOnly() const { return Property(DS_PROP_READ_ONLY) != 0; }

  DSStatus AddPacket(const DSBuffer* packet) {
    Require(packet != nullptr && (packet->data != nullptr || packet->size == 0));
    Require(!data_.Loaded(), DS_PACKET_LOADED);
    Require(packet->size <= std::numeric_limits<std::size_t>::max());
    const auto* bytes = static_cast<const std::uint8_t*>(packet->data);
    const auto size = static_cast<std::size_t>(packet->size);
    DataSet fresh;
    const bool aligned = reinterpret_cast<std::uintptr_t>(bytes) % 8 == 0;
    const auto client_code_page = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(Property(DS_PROP_ANSI_CODEPAGE), 0xFFFFFFFFu));
    if (aligned) {
      fresh.Load(ParsePacket({bytes, size}), client_code_page);
      data_ = std::move(fresh);
      adopted_ = *packet;
    } else {
      // Columns are read in place, so they need 8-byte alignment: copy a misaligned packet
      // once and give the caller's bytes back at once.
      std::vector<std::uint64_t> copy((size + 7) / 8);
      std::memcpy(copy.data(), bytes, size);
      fresh.Load(ParsePacket({reinterpret_cast<const std::uint8_t*>(copy.data()), size}),
                 client_code_page);
      data_ = std::move(fresh);
      copy_ = std::move(copy);
      if (packet->release != nullptr) {
        packet->release(packet->context, packet->data);
      }
    }
    built_.assign(data_.Indexes().size(), nullptr);
    return DS_OK;
  }

  DSStatus AddCalcField(const void* desc) {
    Require(desc != nullptr);
    Require(data_.Loaded(), DS_NO_DATA);
    DsFieldDecl decl;
    decl.type = Get<std::uint32_t>(desc, DS_FD_TYPE);
    decl.sub_type = Get<std::uint32_t>(desc, DS_FD_SUB_TYPE);
    decl.units1 = Get<std::uint32_t>(desc, DS_FD_UNITS1);
    decl.units2 = Get<std::uint32_t>(desc, DS_FD_UNITS2);
    decl.attributes = Get<std::uint32_t>(desc, DS_FD_ATTRIBUTES);
    data_.AddCalcField(ReadName(desc, 32), decl);
    return DS_OK;
  }

  DSStatus FindOptionalParam(const char* name, std::uint32_t field_no, std::uint32_t* type_word,
                             std::uint32_t* length, const void** value) const {
    Require(name != nullptr && type_word != nullptr && length != nullptr && value != nullptr);
    const DataSet& data = Data();
    if (const ParamEntry* p = data.FindParam(field_no, name)) {
      *type_word = p->type << DS_PARAM_TYPE_SHIFT;
      *length = static_cast<std::uint32_t>(p->value.size());
      *value = p->value.data();
      return DS_OK;
    }
    // A name longer than a descriptor holds comes back whole as FIELDNAME.
    if (data.ValidField(field_no) && SameName(name, "FIELDNAME") &&
        data.Field(field_no).name.size() > 31) {
      const std::string& full = data.Field(field_no).name;
      *type_word = DS_PARAM_STRING << DS_PARAM_TYPE_SHIFT;
      *length = static_cast<std::uint32_t>(full.size());
      *value = full.data();
      return DS_OK;
    }
    return DS_NOT_FOUND;
  }

  DSStatus AddOptionalParam(const char* name, std::uint32_t field_no, std::uint32_t type_word,
                            std::uint32_t length, const void* value) {
    Require(name != nullptr && *name != 0 && (value != nullptr || length == 0));
    const std::string_view text(name);
    Require(text.size() <= 0xFFFF &&
            IsUtf8(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    Require(data_.Loaded(), DS_NO_DATA);
    Require(field_no <= data_.FieldCount(), DS_INVALID_FIELD);
    const std::uint32_t type = (type_word >> DS_PARAM_TYPE_SHIFT) & DS_PARAM_TYPE_MASK;
    Require(type != 0);
    data_.AddParam(field_no, type, name, Bytes(static_cast<const std::uint8_t*>(value), length));
    changed_ = true;
    return DS_OK;
  }

  void Describe(void* desc) const {
    Require(desc != nullptr);
    const DataSet& data = Data();
    std::memset(desc, 0, DS_DATASET_DESC_SIZE);
    Put<std::uint32_t>(desc, DS_DSD_FIELD_COUNT, data.FieldCount());
    Put<std::uint32_t>(desc, DS_DSD_RECORD_SIZE, data.RecordSize());
    Put<std::uint32_t>(desc, DS_DSD_BOOKMARK_SIZE, DS_BOOKMARK_SIZE);
    Put<std::uint32_t>(desc, DS_DSD_READ_ONLY, ReadOnly() ? 1 : 0);
    Put<std::uint32_t>(desc, DS_DSD_INDEX_COUNT, static_cast<std::uint32_t>(data.Indexes().size()));
    Put<std::uint32_t>(desc, DS_DSD_PARAM_COUNT, static_cast<std::uint32_t>(data.Params().size()));
  }

  DSStatus DescribeFields(std::uint32_t capacity, void* descs) const {
    const DataSet& data = Data();
    Require(capacity >= data.FieldCount(), DS_BUFFER_TOO_SMALL);
    Require(descs != nullptr);
    for (std::uint32_t no = 1; no <= data.FieldCount(); ++no) {
      const FieldInfo& f = data.Field(no);
      void* d = static_cast<std::uint8_t*>(descs) + std::size_t{no - 1} * DS_FIELD_DESC_SIZE;
      std::memset(d, 0, DS_FIELD_DESC_SIZE);
      const std::string_view cut = CutUtf8(f.name, 31);
      std::memcpy(d, cut.data(), cut.size());
      Put<std::uint32_t>(d, DS_FD_TYPE, f.decl.type);
      Put<std::uint32_t>(d, DS_FD_SUB_TYPE, f.decl.sub_type);
      Put<std::uint32_t>(d, DS_FD_UNITS1,
                         f.shape == DsShape::kObject ? f.decl.child_count : f.decl.units1);
      Put<std::uint32_t>(d, DS_FD_UNITS2, f.decl.units2);
      Put<std::uint32_t>(d, DS_FD_LENGTH, f.image_length);
      Put<std::uint32_t>(d, DS_FD_OFFSET, f.image_offset);
      Put<std::uint32_t>(d, DS_FD_FIELD_NO, f.field_no);
      Put<std::uint32_t>(d, DS_FD_PARENT, f.parent);
      Put<std::uint32_t>(d, DS_FD_CALCULATED, f.calculated ? 1 : 0);
      Put<std::uint32_t>(d, DS_FD_ATTRIBUTES, f.decl.attributes);
      Put<std::uint32_t>(d, DS_FD_NULL_OFFSET, f.null_offset);
    }
    return DS_OK;
  }

  DSStatus DescribeIndexes(std::uint32_t capacity, void* descs) const {
    const DataSet& data = Data();
    const auto& indexes = data.Indexes();
    Require(capacity >= indexes.size(), DS_BUFFER_TOO_SMALL);
    Require(descs != nullptr || indexes.empty());
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      const std::vector<KeyField> keys = KeyFieldsOf(indexes[i]);
      const KeyComparer comparer(data, keys);
      WriteIndexDesc(static_cast<std::uint8_t*>(descs) + i * DS_INDEX_DESC_SIZE, indexes[i].name,
                     keys, indexes[i].unique, comparer.KeySize());
    }
    return DS_OK;
  }

  DSStatus ExportPacket(DSBuffer* out) const {
    Require(out != nullptr);
    Require(Property(DS_PROP_EXPORT_FORMAT) == 0, DS_NOT_SUPPORTED);
    const PacketView view = Data().Export();
    const std::uint64_t size = PacketSize(view);
    // Large packets sit in memory advised for huge pages (AllocateLarge), as the client
    // allocates the packets it reads: both the export and the later free stay cheap.
    void* p = nullptr;
    try {
      p = AllocateLarge(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      return DS_OUT_OF_MEMORY;
    }
    std::unique_ptr<void, void (*)(void*)> owner(p, &FreeLarge);
    WritePacket(view, {static_cast<std::uint8_t*>(p), static_cast<std::size_t>(size)});
    out->data = owner.release();
    out->size = size;
    out->release = [](void*, void* data) { FreeLarge(data); };
    out->context = nullptr;
    return DS_OK;
  }

  DSStatus DefineIndex(const void* desc) {
    Require(desc != nullptr);
    Require(data_.Loaded(), DS_NO_DATA);
    PacketIndex x;
    x.name = ReadName(desc, 32);
    const auto count = Get<std::uint32_t>(desc, DS_ID_FIELD_COUNT);
    Require(!x.name.empty() &&
                IsUtf8(Bytes(reinterpret_cast<const std::uint8_t*>(x.name.data()), x.name.size())),
            DS_INVALID_INDEX);
    Require(count >= 1 && count <= DS_MAX_INDEX_FIELDS, DS_INVALID_INDEX);
    x.unique = Get<std::int32_t>(desc, DS_ID_UNIQUE) != 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      x.fields.push_back({Get<std::uint32_t>(desc, DS_ID_FIELDS + 4 * i),
                          Get<std::int32_t>(desc, DS_ID_DESCENDING + 4 * i) != 0,
                          Get<std::int32_t>(desc, DS_ID_CASE_INSENSITIVE + 4 * i) != 0});
    }
    const DSStatus fields = CheckKeyFields(data_, KeyFieldsOf(x));
    Require(fields == DS_OK, fields);
    Require(FindIndex(x.name) < 0, DS_DUPLICATE_INDEX);
    data_.Indexes().push_back(std::move(x));
    built_.push_back(nullptr);
    return DS_OK;
  }

  DSStatus TakePacket(DSBuffer* out) {
    Require(out != nullptr);
    Require(data_.Loaded(), DS_NO_DATA);
    // A cursor holds a reference and reads the columns in place: only the caller's is left.
    if (changed_ || adopted_.data == nullptr || refs_ != 1) {
      return DS_NOT_SUPPORTED;
    }
    *out = std::exchange(adopted_, DSBuffer{});
    data_ = DataSet();
    built_.clear();
    return DS_OK;
  }

  // Position of the index of that name (names compare with the case fold), or -1.
  std::ptrdiff_t FindIndex(std::string_view name) const {
    const auto& indexes = data_.Indexes();
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      if (SameName(indexes[i].name, name)) {
        return static_cast<std::ptrdiff_t>(i);
      }
    }
    return -1;
  }

  // The order of an index, sorted on its first selection and kept.
  std::shared_ptr<const RowOrder> IndexOrder(std::size_t i, const KeyComparer& keys) {
    if (!built_[i]) {
      built_[i] = BuildOrder(data_, keys);
    }
    return built_[i];
  }

  std::uint64_t Property(std::uint32_t id) const {
    const auto it = properties_.find(id);
    return it == properties_.end() ? 0 : it->second;
  }

  DSStatus QueryProperty(std::uint32_t id, std::uint64_t* value) const {
    Require(value != nullptr);
    switch (id) {
      case DS_PROP_CHANGED:
        *value = 0;  // rows are never changed in place
        return DS_OK;
      case DS_PROP_UTF8_MESSAGES:
        *value = 1;  // every text is UTF-8
        return DS_OK;
      case DS_PROP_PACKET_CODEPAGE:
        *value = data_.Loaded() ? data_.CodePage() : 0;
        return DS_OK;
      case DS_PROP_LOG_CHANGES:
      case DS_PROP_READ_ONLY:
      case DS_PROP_DESCRIBE_CALC:
      case DS_PROP_STATUS_FILTER:
      case DS_PROP_EXPORT_FORMAT:
      case DS_PROP_DISABLE_STRING_TRIM:
      case DS_PROP_UTF8_NAMES:
      case DS_PROP_ANSI_CODEPAGE:
        *value = Property(id);
        return DS_OK;
      default:
        return DS_NOT_SUPPORTED;
    }
  }

  DSStatus AssignProperty(std::uint32_t id, std::uint64_t value) {
    switch (id) {
      case DS_PROP_EXPORT_FORMAT:
        Require(value == 0, DS_NOT_SUPPORTED);
        break;
      case DS_PROP_LOG_CHANGES:
      case DS_PROP_READ_ONLY:
      case DS_PROP_DESCRIBE_CALC:
      case DS_PROP_STATUS_FILTER:
      case DS_PROP_DISABLE_STRING_TRIM:
      case DS_PROP_UTF8_NAMES:
      case DS_PROP_UTF8_MESSAGES:
      case DS_PROP_ANSI_CODEPAGE:
        break;
      default:
        return DS_NOT_SUPPORTED;
    }
    properties_[id] = value;
    return DS_OK;
  }

  void InstallCalcHandler(std::uintptr_t client_data, DSCalcCallback callback) {
    calc_data_ = client_data;
    calc_callback_ = callback;
  }

  // A record image of `row` with its calculated fields filled by the client's handler.
  void FillRecord(std::uint32_t row, std::uint8_t* image) const {
    const DataSet& data = Data();
    data.BuildImage(row, image);
    if (data.HasCalcFields() && calc_callback_ != nullptr) {
      const DSStatus status = calc_callback_(calc_data_, image);
      if (status != DS_OK) {
        Throw(status);
      }
    }
  }

 private:
  BaseHandle handle_;
  std::atomic<std::uint32_t> refs_{1};
  DataSet data_;
  DSBuffer adopted_{};
  bool changed_ = false;  // a parameter added since AddPacket
  std::vector<std::uint64_t> copy_;
  std::vector<std::shared_ptr<const RowOrder>> built_;  // parallel to the index definitions
  std::map<std::uint32_t, std::uint64_t> properties_;
  std::uintptr_t calc_data_ = 0;
  DSCalcCallback calc_callback_ = nullptr;
};

// A walk over the base's rows: an order (stored, an index or a sort), a range of it, the
// records the attached filters accept, and a position. Position -1 is before the first
// record, Count() after the last.
class CursorImpl {
 public:
  CursorImpl() : handle_{{&kCursorVtbl}, this} {}
  CursorImpl(const CursorImpl&) = delete;
  CursorImpl& operator=(const CursorImpl&) = delete;
  ~CursorImpl() { Detach(); }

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

  DSStatus OpenAsCopyOf(IDSCursor* other_iface) {
    CursorImpl& other = From(other_iface);
    Require(other.base_ != nullptr, DS_NO_DATA);
    if (&other == this) {
      return DS_OK;
    }
    other.base_->AddRef();
    Detach();
    base_ = other.base_;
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

  void DescribeCursor(void* desc) const { Base().Describe(desc); }

  DSStatus DescribeCurrentIndex(void* desc) const {
    Require(desc != nullptr);
    Base();
    if (!keys_) {
      WriteIndexDesc(desc, "", {}, false, 0);
    } else {
      WriteIndexDesc(desc, order_name_, keys_->Fields(), order_unique_, keys_->KeySize());
    }
    return DS_OK;
  }

  DSStatus ReadCurrentRecord(void* record) const {
    Require(record != nullptr);
    const std::uint32_t row = CurrentRowOrCrack(DS_BOF, DS_EOF);
    Base().FillRecord(row, static_cast<std::uint8_t*>(record));
    return DS_OK;
  }

  DSStatus ReadBookmark(void* bookmark) const {
    Require(bookmark != nullptr);
    Put<std::uint32_t>(bookmark, 0, CurrentRowOrCrack(DS_NO_CURRENT_RECORD, DS_NO_CURRENT_RECORD));
    return DS_OK;
  }

  DSStatus ReadSequenceNumber(std::uint32_t* sequence) const {
    Require(sequence != nullptr);
    CurrentRowOrCrack(DS_NO_CURRENT_RECORD, DS_NO_CURRENT_RECORD);
    *sequence = static_cast<std::uint32_t>(pos_ + 1);
    return DS_OK;
  }

  DSStatus ReadRecordAttribute(std::uint32_t* attribute) const {
    Require(attribute != nullptr);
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

  DSStatus GoToBookmark(const void* bookmark) {
    Require(bookmark != nullptr);
    const auto row = Get<std::uint32_t>(bookmark, 0);
    Require(row < Base().Data().RowCount(), DS_NOT_FOUND);
    const std::uint32_t at = IndexOfRow(row);
    Require(at != kNoPosition, DS_NOT_FOUND);
    pos_ = at;
    return DS_OK;
  }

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

  DSStatus SeekNearest(std::uint32_t mode, std::uint32_t field_count, std::uint32_t partial,
                       const void* key, void* record) {
    Require(mode == 1 || mode == 2);
    const KeyComparer& keys = Keys(field_count, key);
    std::uint32_t i =
        Bound(keys, static_cast<const std::uint8_t*>(key), field_count, partial, mode == 1);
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
      if (f.shape == DsShape::kObject) {
        if (blank != nullptr) {
          *blank = data.ObjectBlank(f, row) ? 1 : 0;
        }
        return DS_OK;
      }
      scratch.resize(data.RecordSize());
      base.FillRecord(row, scratch.data());
      image = scratch.data();
    }
    const bool is_blank =
        f.shape == DsShape::kObject ? data.ObjectBlankInImage(f, image) : f.ImageBlank(image);
    if (blank != nullptr) {
      *blank = is_blank ? 1 : 0;
    }
    if (!is_blank && dest != nullptr && f.image_length != 0) {
      std::memcpy(dest, image + f.image_offset, f.image_length);
    }
    return DS_OK;
  }

  DSStatus WriteField(void* record, std::uint32_t field_no, const void* value) const {
    Require(record != nullptr, DS_NOT_SUPPORTED);  // stored rows are not changed in place
    const DataSet& data = Base().Data();
    Require(data.ValidField(field_no), DS_INVALID_FIELD);
    const FieldInfo& f = data.Field(field_no);
    Require(f.shape != DsShape::kObject && f.shape != DsShape::kBlob, DS_NOT_SUPPORTED);
    auto* image = static_cast<std::uint8_t*>(record);
    std::uint8_t* slot = image + f.image_offset;
    if (value == nullptr) {
      std::memset(slot, 0, f.image_length);
      image[f.null_offset] = 1;
      return DS_OK;
    }
    const auto* v = static_cast<const std::uint8_t*>(value);
    switch (f.shape) {
      case DsShape::kText8: {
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
        const auto n = Get<std::uint16_t>(v, 0);
        Require(n <= MaxVariableBytes(f.decl), DS_INVALID_VALUE);
        Require(f.shape != DsShape::kWide || n % 2 == 0, DS_INVALID_VALUE);
        std::memset(slot, 0, f.image_length);
        std::memcpy(slot, v, 2u + n);
        break;
      }
      default:
        std::memcpy(slot, v, f.image_length);
        break;
    }
    image[f.null_offset] = 0;
    return DS_OK;
  }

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
    const std::uint32_t row = CurrentRow();
    return AddFilter({next_handle_, client_data, callback, nullptr}, row, handle);
  }

  // Compiles `expression` once against the column store and shows only the rows it accepts.
  DSStatus AttachFilter(const void* expression, std::uint32_t size, std::uint32_t* handle) {
    Require(expression != nullptr && size != 0 && handle != nullptr);
    *handle = 0;
    auto expr = std::make_shared<ExprFilter>();
    expr->columns = FilterColumns(Base());
    if (expr->filter.Compile({static_cast<const std::uint8_t*>(expression), size}, expr->columns) !=
        kDsFilterOk) {
      return DS_INVALID_EXPRESSION;
    }
    const std::uint32_t row = CurrentRow();
    return AddFilter({next_handle_, 0, nullptr, std::move(expr)}, row, handle);
  }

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
    Require(expression != nullptr && size != 0);
    const std::vector<DsColumnData> columns = FilterColumns(Base());
    DsFilter filter;
    if (filter.Compile({static_cast<const std::uint8_t*>(expression), size}, columns) !=
        kDsFilterOk) {
      return DS_INVALID_EXPRESSION;
    }
    const std::uint32_t n = Count();
    const std::uint32_t start = pos_ < 0 ? 0 : static_cast<std::uint32_t>(pos_);
    if (start >= n) {
      return DS_NOT_FOUND;
    }
    if (!filtered_ && !order_) {
      // Stored order: the visible rows are one span, scanned in one specialised loop.
      const std::uint64_t row = filter.FindFirst(lo_ + start, hi_);
      if (row >= hi_) {
        return DS_NOT_FOUND;
      }
      pos_ = static_cast<std::int64_t>(row - lo_);
      return DS_OK;
    }
    for (std::uint32_t i = start; i < n; ++i) {
      if (filter.Matches(RowAt(i))) {
        pos_ = i;
        return DS_OK;
      }
    }
    return DS_NOT_FOUND;
  }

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
        if (c > 0 || (upper && c == 0)) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      return lo;
    };
    const std::uint32_t lo = bound(start, start_count, start_partial, start_exclusive != 0, 0);
    const std::uint32_t hi = bound(end, end_count, end_partial, end_exclusive == 0, rows);
    lo_ = lo;
    hi_ = std::max(lo, hi);
    Refilter();
    pos_ = -1;
    return DS_OK;
  }

  DSStatus ClearRange() {
    lo_ = 0;
    hi_ = Base().Data().RowCount();
    Refilter();
    pos_ = -1;
    return DS_OK;
  }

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
    auto order = base.IndexOrder(static_cast<std::size_t>(i), *comparer);
    SwitchOrder(std::move(order), std::move(comparer), def.name, def.unique);
    return DS_OK;
  }

 private:
  // A compiled expression filter with the column views it reads (shared by cursor copies).
  struct ExprFilter {
    std::vector<DsColumnData> columns;
    DsFilter filter;
  };
  // A callback filter (`callback` set) or an expression filter (`expr` set).
  struct Filter {
    std::uint32_t handle;
    std::uintptr_t client_data;
    DSFilterCallback callback;
    std::shared_ptr<ExprFilter> expr;
  };

  // Adds `filter` and shows only the rows every filter accepts, keeping the cursor on `row`
  // when it still shows; a filter that fails is taken out again.
  DSStatus AddFilter(Filter filter, std::uint32_t row, std::uint32_t* handle) {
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
    return filtered_ ? static_cast<std::uint32_t>(visible_.size()) : hi_ - lo_;
  }
  std::uint32_t OrderRow(std::uint32_t p) const { return order_ ? order_->rows[p] : p; }
  std::uint32_t RowAt(std::uint32_t i) const { return filtered_ ? visible_[i] : OrderRow(lo_ + i); }
  // Visible position of a stored row, or kNoPosition.
  std::uint32_t IndexOfRow(std::uint32_t row) const {
    if (filtered_) {
      return visible_pos_[row];
    }
    const std::uint32_t p = order_ ? order_->position[row] : row;
    return p >= lo_ && p < hi_ ? p - lo_ : kNoPosition;
  }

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
  std::uint32_t CurrentRow() const {
    return pos_ >= 0 && pos_ < Count() ? RowAt(static_cast<std::uint32_t>(pos_)) : kNoPosition;
  }
  // Stays on `row` when it is still visible, else goes before the first record.
  void KeepRow(std::uint32_t row) {
    const std::uint32_t at = row == kNoPosition ? kNoPosition : IndexOfRow(row);
    pos_ = at == kNoPosition ? std::int64_t{-1} : std::int64_t{at};
  }

  const KeyComparer& Keys(std::uint32_t field_count, const void* key) const {
    Base();
    Require(keys_ != nullptr, DS_NO_ACTIVE_INDEX);
    Require(key != nullptr && field_count >= 1 && field_count <= keys_->FieldCount());
    return *keys_;
  }

  // The first visible position whose row is not below the key (above it with `upper`).
  std::uint32_t Bound(const KeyComparer& keys, const std::uint8_t* key, std::uint32_t count,
                      std::uint32_t partial, bool upper) const {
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
    std::vector<std::uint8_t> image(callbacks.empty() ? 0 : data.RecordSize());
    std::vector<std::uint32_t> visible;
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
  std::uint32_t next_handle_ = 1;
  bool filtered_ = false;
  std::vector<std::uint32_t> visible_;      // rows the filters accept, in order
  std::vector<std::uint32_t> visible_pos_;  // row id -> index in visible_
  std::int64_t pos_ = -1;
};

// ---- Thunks: one per slot, each noexcept, each turning every failure into a status. ----

DSStatus NotSupported(void*) noexcept {
  return DS_NOT_SUPPORTED;
}

template <typename Impl, typename Iface>
DSStatus QueryInterfaceOf(Iface* self, const DSGuid* iid, void** out, const DSGuid& own) {
  if (out == nullptr) {
    return DS_INVALID_ARGUMENT;
  }
  *out = nullptr;
  if (!SameGuid(iid, own) && !SameGuid(iid, DS_IID_Unknown)) {
    return kNoInterface;
  }
  Impl::From(self).AddRef();
  *out = self;
  return DS_OK;
}

DSStatus B_QueryInterface(IDSBase* self, const DSGuid* iid, void** out) noexcept {
  return Guard([&] { return QueryInterfaceOf<BaseImpl>(self, iid, out, DS_IID_DSBase); });
}
std::uint32_t B_AddRef(IDSBase* self) noexcept {
  return self ? BaseImpl::From(self).AddRef() : 0;
}
std::uint32_t B_Release(IDSBase* self) noexcept {
  return self ? BaseImpl::From(self).Release() : 0;
}
DSStatus B_AddCalcField(IDSBase* self, const void* desc) noexcept {
  return Guard([&] { return BaseImpl::From(self).AddCalcField(desc); });
}
DSStatus B_AddPacket(IDSBase* self, const DSBuffer* packet, std::int32_t) noexcept {
  return Guard([&] { return BaseImpl::From(self).AddPacket(packet); });
}
DSStatus B_FindOptionalParam(IDSBase* self, const char* name, std::uint32_t field_no,
                             std::uint32_t* type_word, std::uint32_t* length,
                             const void** value) noexcept {
  return Guard([&] {
    return BaseImpl::From(self).FindOptionalParam(name, field_no, type_word, length, value);
  });
}
DSStatus B_AddOptionalParam(IDSBase* self, const char* name, std::uint32_t field_no,
                            std::uint32_t type_word, std::uint32_t length,
                            const void* value) noexcept {
  return Guard([&] {
    return BaseImpl::From(self).AddOptionalParam(name, field_no, type_word, length, value);
  });
}
DSStatus B_DescribeDataSet(IDSBase* self, void* desc) noexcept {
  return Guard([&] {
    BaseImpl::From(self).Describe(desc);
    return DS_OK;
  });
}
DSStatus B_DescribeFields(IDSBase* self, std::uint32_t capacity, void* descs) noexcept {
  return Guard([&] { return BaseImpl::From(self).DescribeFields(capacity, descs); });
}
DSStatus B_DescribeIndexes(IDSBase* self, std::uint32_t capacity, void* descs) noexcept {
  return Guard([&] { return BaseImpl::From(self).DescribeIndexes(capacity, descs); });
}
DSStatus B_ExportPacket(IDSBase* self, DSBuffer* out) noexcept {
  return Guard([&] { return BaseImpl::From(self).ExportPacket(out); });
}
DSStatus B_TakePacket(IDSBase* self, DSBuffer* out) noexcept {
  return Guard([&] { return BaseImpl::From(self).TakePacket(out); });
}
DSStatus B_DefineIndex(IDSBase* self, const void* desc) noexcept {
  return Guard([&] { return BaseImpl::From(self).DefineIndex(desc); });
}
DSStatus B_DescribeStatus(IDSBase*, DSStatus status, char* buffer,
                          std::uint32_t capacity) noexcept {
  if (buffer == nullptr || capacity == 0) {
    return DS_INVALID_ARGUMENT;
  }
  const std::string_view text = CutUtf8(StatusText(status), capacity - 1);
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = 0;
  return DS_OK;
}
DSStatus B_QueryProperty(IDSBase* self, std::uint32_t id, std::uint64_t* value) noexcept {
  return Guard([&] { return BaseImpl::From(self).QueryProperty(id, value); });
}
DSStatus B_AssignProperty(IDSBase* self, std::uint32_t id, std::uint64_t value) noexcept {
  return Guard([&] { return BaseImpl::From(self).AssignProperty(id, value); });
}
DSStatus B_InstallCalcHandler(IDSBase* self, std::uintptr_t client_data,
                              DSCalcCallback callback) noexcept {
  return Guard([&] {
    BaseImpl::From(self).InstallCalcHandler(client_data, callback);
    return DS_OK;
  });
}

#define QV_DS_CURSOR(call) Guard([&] { return CursorImpl::From(self).call; })

DSStatus C_QueryInterface(IDSCursor* self, const DSGuid* iid, void** out) noexcept {
  return Guard([&] { return QueryInterfaceOf<CursorImpl>(self, iid, out, DS_IID_DSCursor); });
}
std::uint32_t C_AddRef(IDSCursor* self) noexcept {
  return self ? CursorImpl::From(self).AddRef() : 0;
}
std::uint32_t C_Release(IDSCursor* self) noexcept {
  return self ? CursorImpl::From(self).Release() : 0;
}
DSStatus C_OpenOnBase(IDSCursor* self, IDSBase* base) noexcept {
  return QV_DS_CURSOR(OpenOnBase(base));
}
DSStatus C_OpenAsCopyOf(IDSCursor* self, IDSCursor* other) noexcept {
  return QV_DS_CURSOR(OpenAsCopyOf(other));
}
DSStatus C_DescribeCursor(IDSCursor* self, void* desc) noexcept {
  return Guard([&] {
    CursorImpl::From(self).DescribeCursor(desc);
    return DS_OK;
  });
}
DSStatus C_DescribeCurrentIndex(IDSCursor* self, void* desc) noexcept {
  return QV_DS_CURSOR(DescribeCurrentIndex(desc));
}
DSStatus C_ReadCurrentRecord(IDSCursor* self, void* record) noexcept {
  return QV_DS_CURSOR(ReadCurrentRecord(record));
}
DSStatus C_ReadBookmark(IDSCursor* self, void* bookmark) noexcept {
  return QV_DS_CURSOR(ReadBookmark(bookmark));
}
DSStatus C_ReadSequenceNumber(IDSCursor* self, std::uint32_t* sequence) noexcept {
  return QV_DS_CURSOR(ReadSequenceNumber(sequence));
}
DSStatus C_ReadRecordAttribute(IDSCursor* self, std::uint32_t* attribute) noexcept {
  return QV_DS_CURSOR(ReadRecordAttribute(attribute));
}
DSStatus C_CountRecords(IDSCursor* self, std::uint32_t* count) noexcept {
  return QV_DS_CURSOR(CountRecords(count));
}
DSStatus C_GoBeforeFirst(IDSCursor* self) noexcept {
  return QV_DS_CURSOR(GoBeforeFirst());
}
DSStatus C_GoAfterLast(IDSCursor* self) noexcept {
  return QV_DS_CURSOR(GoAfterLast());
}
DSStatus C_Step(IDSCursor* self, std::int32_t count) noexcept {
  return QV_DS_CURSOR(Step(count));
}
DSStatus C_GoToSequenceNumber(IDSCursor* self, std::uint32_t sequence) noexcept {
  return QV_DS_CURSOR(GoToSequenceNumber(sequence));
}
DSStatus C_GoToBookmark(IDSCursor* self, const void* bookmark) noexcept {
  return QV_DS_CURSOR(GoToBookmark(bookmark));
}
DSStatus C_SeekNearest(IDSCursor* self, std::uint32_t mode, std::uint32_t field_count,
                       std::uint32_t partial, const void* key, void* record) noexcept {
  return QV_DS_CURSOR(SeekNearest(mode, field_count, partial, key, record));
}
DSStatus C_SeekKey(IDSCursor* self, std::uint32_t field_count, std::uint32_t partial,
                   const void* key, void* record) noexcept {
  return QV_DS_CURSOR(SeekKey(field_count, partial, key, record));
}
DSStatus C_ReadField(IDSCursor* self, const void* record, std::uint32_t field_no, void* dest,
                     std::int32_t* blank) noexcept {
  return QV_DS_CURSOR(ReadField(record, field_no, dest, blank));
}
DSStatus C_WriteField(IDSCursor* self, void* record, std::uint32_t field_no,
                      const void* value) noexcept {
  return QV_DS_CURSOR(WriteField(record, field_no, value));
}
DSStatus C_ReadBlobLength(IDSCursor* self, const void*, std::uint32_t field_no,
                          std::uint64_t* length) noexcept {
  return Guard([&] {
    Require(length != nullptr);
    return CursorImpl::From(self).ReadBlob(field_no, 0, 0, nullptr, nullptr, length);
  });
}
DSStatus C_ReadBlob(IDSCursor* self, const void*, std::uint32_t field_no, std::uint64_t offset,
                    std::uint64_t length, void* dest, std::uint64_t* copied) noexcept {
  return Guard([&] {
    Require(copied != nullptr);
    return CursorImpl::From(self).ReadBlob(field_no, offset, length, dest, copied, nullptr);
  });
}
DSStatus C_ClearRecord(IDSCursor* self, void* record) noexcept {
  return QV_DS_CURSOR(ClearRecord(record));
}
DSStatus C_AttachFilter(IDSCursor* self, const void* expression, std::uint32_t size,
                        std::uint32_t* handle) noexcept {
  return QV_DS_CURSOR(AttachFilter(expression, size, handle));
}
DSStatus C_DetachFilter(IDSCursor* self, std::uint32_t handle) noexcept {
  return QV_DS_CURSOR(DetachFilter(handle));
}
DSStatus C_SetRange(IDSCursor* self, std::uint32_t start_count, std::uint32_t start_partial,
                    const void* start, std::int32_t start_exclusive, std::uint32_t end_count,
                    std::uint32_t end_partial, const void* end,
                    std::int32_t end_exclusive) noexcept {
  return QV_DS_CURSOR(SetRange(start_count, start_partial, start, start_exclusive, end_count,
                               end_partial, end, end_exclusive));
}
DSStatus C_ClearRange(IDSCursor* self) noexcept {
  return QV_DS_CURSOR(ClearRange());
}
DSStatus C_SortByFields(IDSCursor* self, std::uint32_t count, const std::uint32_t* fields,
                        const std::int32_t* descending,
                        const std::int32_t* case_insensitive) noexcept {
  return QV_DS_CURSOR(SortByFields(count, fields, descending, case_insensitive));
}
DSStatus C_SelectIndexOrder(IDSCursor* self, const char* name) noexcept {
  return QV_DS_CURSOR(SelectIndexOrder(name));
}
DSStatus C_AttachFilterCallback(IDSCursor* self, std::uintptr_t client_data,
                                DSFilterCallback callback, std::uint32_t* handle) noexcept {
  return QV_DS_CURSOR(AttachFilterCallback(client_data, callback, handle));
}
DSStatus C_SeekByFilter(IDSCursor* self, const void* expression, std::uint32_t size) noexcept {
  return QV_DS_CURSOR(SeekByFilter(expression, size));
}

#undef QV_DS_CURSOR

const IDSBaseVtbl kBaseVtbl = {
    B_QueryInterface,     B_AddRef,           B_Release,
    NotSupported,         B_AddCalcField,     B_AddPacket,
    B_FindOptionalParam,  B_AddOptionalParam, B_DescribeDataSet,
    B_DescribeFields,     B_DescribeIndexes,  NotSupported,
    B_ExportPacket,       B_TakePacket,       NotSupported,
    B_DefineIndex,        NotSupported,       B_DescribeStatus,
    NotSupported,         B_QueryProperty,    B_AssignProperty,
    B_InstallCalcHandler,
};

const IDSCursorVtbl kCursorVtbl = {
    C_QueryInterface,
    C_AddRef,
    C_Release,
    C_OpenOnBase,
    C_OpenAsCopyOf,
    C_DescribeCursor,
    C_DescribeCurrentIndex,
    NotSupported,
    C_ReadCurrentRecord,
    NotSupported,
    C_ReadBookmark,
    C_ReadSequenceNumber,
    C_ReadRecordAttribute,
    C_CountRecords,
    C_GoBeforeFirst,
    C_GoAfterLast,
    C_Step,
    C_GoToSequenceNumber,
    C_GoToBookmark,
    C_SeekNearest,
    NotSupported,
    NotSupported,
    C_SeekKey,
    C_ReadField,
    C_WriteField,
    C_ReadBlobLength,
    C_ReadBlob,
    NotSupported,
    C_ClearRecord,
    NotSupported,
    NotSupported,
    NotSupported,
    NotSupported,
    C_AttachFilter,
    C_DetachFilter,
    C_SetRange,
    C_ClearRange,
    C_SortByFields,
    C_SelectIndexOrder,
    NotSupported,
    C_AttachFilterCallback,
    NotSupported,
    NotSupported,
    NotSupported,
    C_SeekByFilter,
};

// ---- Class factories: one static object per class; their reference counts do nothing. ----

struct Factory {
  IDSClassFactory iface;
  bool cursor;
};

DSStatus F_QueryInterface(IDSClassFactory* self, const DSGuid* iid, void** out) noexcept {
  if (out == nullptr) {
    return DS_INVALID_ARGUMENT;
  }
  *out = nullptr;
  if (!SameGuid(iid, DS_IID_ClassFactory) && !SameGuid(iid, DS_IID_Unknown)) {
    return kNoInterface;
  }
  *out = self;
  return DS_OK;
}
std::uint32_t F_AddRef(IDSClassFactory*) noexcept {
  return 1;
}
std::uint32_t F_Release(IDSClassFactory*) noexcept {
  return 1;
}
DSStatus F_CreateInstance(IDSClassFactory* self, void* outer, const DSGuid* iid,
                          void** out) noexcept {
  if (self == nullptr || out == nullptr || outer != nullptr) {
    return DS_E_INVALID_ARGUMENT_ENTRY;
  }
  *out = nullptr;
  const bool cursor = reinterpret_cast<Factory*>(self)->cursor;
  if (!SameGuid(iid, cursor ? DS_IID_DSCursor : DS_IID_DSBase) && !SameGuid(iid, DS_IID_Unknown)) {
    return kNoInterface;
  }
  try {
    *out =
        cursor ? static_cast<void*>(CursorImpl::Create()) : static_cast<void*>(BaseImpl::Create());
    return DS_OK;
  } catch (...) {
    return DS_E_OUT_OF_MEMORY_ENTRY;
  }
}
DSStatus F_LockServer(IDSClassFactory*, std::int32_t) noexcept {
  return DS_OK;
}

const IDSClassFactoryVtbl kFactoryVtbl = {F_QueryInterface, F_AddRef, F_Release, F_CreateInstance,
                                          F_LockServer};
Factory kBaseFactory{{&kFactoryVtbl}, false};
Factory kCursorFactory{{&kFactoryVtbl}, true};
static_assert(std::is_standard_layout_v<Factory> && offsetof(Factory, iface) == 0);

// The slot numbers of the interfaces are fixed: check every named one.
#define QV_DS_SLOT(vtbl, member, slot) \
  static_assert(offsetof(vtbl, member) == (slot) * sizeof(void*), #member)
QV_DS_SLOT(IDSBaseVtbl, AddCalcField, 4);
QV_DS_SLOT(IDSBaseVtbl, AddPacket, 5);
QV_DS_SLOT(IDSBaseVtbl, FindOptionalParam, 6);
QV_DS_SLOT(IDSBaseVtbl, DescribeDataSet, 8);
QV_DS_SLOT(IDSBaseVtbl, DescribeFields, 9);
QV_DS_SLOT(IDSBaseVtbl, DescribeIndexes, 10);
QV_DS_SLOT(IDSBaseVtbl, ExportPacket, 12);
QV_DS_SLOT(IDSBaseVtbl, TakePacket, 13);
QV_DS_SLOT(IDSBaseVtbl, DefineIndex, 15);
QV_DS_SLOT(IDSBaseVtbl, DescribeStatus, 17);
QV_DS_SLOT(IDSBaseVtbl, QueryProperty, 19);
QV_DS_SLOT(IDSBaseVtbl, AssignProperty, 20);
QV_DS_SLOT(IDSBaseVtbl, InstallCalcHandler, 21);
static_assert(sizeof(IDSBaseVtbl) == 22 * sizeof(void*));
QV_DS_SLOT(IDSCursorVtbl, OpenOnBase, 3);
QV_DS_SLOT(IDSCursorVtbl, OpenAsCopyOf, 4);
QV_DS_SLOT(IDSCursorVtbl, DescribeCursor, 5);
QV_DS_SLOT(IDSCursorVtbl, DescribeCurrentIndex, 6);
QV_DS_SLOT(IDSCursorVtbl, ReadCurrentRecord, 8);
QV_DS_SLOT(IDSCursorVtbl, ReadBookmark, 10);
QV_DS_SLOT(IDSCursorVtbl, ReadSequenceNumber, 11);
QV_DS_SLOT(IDSCursorVtbl, ReadRecordAttribute, 12);
QV_DS_SLOT(IDSCursorVtbl, CountRecords, 13);
QV_DS_SLOT(IDSCursorVtbl, GoBeforeFirst, 14);
QV_DS_SLOT(IDSCursorVtbl, GoAfterLast, 15);
QV_DS_SLOT(IDSCursorVtbl, Step, 16);
QV_DS_SLOT(IDSCursorVtbl, GoToSequenceNumber, 17);
QV_DS_SLOT(IDSCursorVtbl, GoToBookmark, 18);
QV_DS_SLOT(IDSCursorVtbl, SeekNearest, 19);
QV_DS_SLOT(IDSCursorVtbl, SeekKey, 22);
QV_DS_SLOT(IDSCursorVtbl, ReadField, 23);
QV_DS_SLOT(IDSCursorVtbl, WriteField, 24);
QV_DS_SLOT(IDSCursorVtbl, ClearRecord, 28);
QV_DS_SLOT(IDSCursorVtbl, AttachFilter, 33);
QV_DS_SLOT(IDSCursorVtbl, DetachFilter, 34);
QV_DS_SLOT(IDSCursorVtbl, ClearRange, 36);
QV_DS_SLOT(IDSCursorVtbl, SortByFields, 37);
QV_DS_SLOT(IDSCursorVtbl, SelectIndexOrder, 38);
QV_DS_SLOT(IDSCursorVtbl, AttachFilterCallback, 40);
QV_DS_SLOT(IDSCursorVtbl, SeekByFilter, 44);
static_assert(sizeof(IDSCursorVtbl) == 45 * sizeof(void*));
#undef QV_DS_SLOT

}  // namespace

DSStatus DsGetClassObject(const DSGuid* clsid, const DSGuid* iid, void** out) noexcept {
  if (clsid == nullptr || iid == nullptr || out == nullptr) {
    return DS_E_INVALID_ARGUMENT_ENTRY;
  }
  *out = nullptr;
  static const bool converters = [] {
    try {
      return TextCodec().SetCodePage(1252);
    } catch (...) {
      return false;
    }
  }();
  if (!converters) {
    return DS_E_NO_CODEPAGE_LIBRARY;
  }
  Factory* factory = SameGuid(clsid, DS_CLSID_DSBase)     ? &kBaseFactory
                     : SameGuid(clsid, DS_CLSID_DSCursor) ? &kCursorFactory
                                                          : nullptr;
  if (factory == nullptr) {
    return DS_E_CLASS_NOT_AVAILABLE;
  }
  return F_QueryInterface(&factory->iface, iid, out);
}

std::vector<DsColumnView> ColumnViews(IDSBase* base) {
  const DataSet& data = BaseImpl::From(base).Data();
  std::vector<DsColumnView> views;
  for (std::uint32_t no = 1; no <= data.FieldCount(); ++no) {
    const FieldInfo& f = data.Field(no);
    DsColumnView v{f.decl.type, f.decl.sub_type, f.decl.units1, 0,
                   nullptr,     nullptr,         nullptr,       nullptr};
    if (f.HasColumn()) {
      v.width = f.shape == DsShape::kFixed ? f.column.width : 0;
      v.fixed = f.column.fixed;
      v.offsets = f.column.offsets;
      v.arena = f.column.arena;
      v.null_bits = f.column.null_bits;
    }
    views.push_back(v);
  }
  return views;
}

}  // namespace qv::dsengine
