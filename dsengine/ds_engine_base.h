/*
 * BaseImpl owns one loaded data set and everything attached to it, and serves as the target of the
 * IDSBase thunks. AddPacket parses a packet once; after that, parameters, index definitions and
 * calculated fields can be added, descriptors read, and the data exported or handed back. Lifetime
 * follows an atomic reference count that starts at one for the creator. Cursors take their own
 * reference and read columns in place, so the packet bytes must outlive every cursor. Index orders
 * are built lazily per definition, cached in built_ and shared with the cursors that select them,
 * while properties read 0 until assigned.
 */
#pragma once
// A base object: the adopted packet, its columns, parameters, index definitions and
// properties, behind the IDSBase slots. Only ds_engine.cpp includes it.

#include "dsengine/ds_engine_support.h"

namespace qv::dsengine::engine {

// The data: the adopted packet, its columns, parameters, index definitions and properties.
class BaseImpl {
 public:
  // The handle pairs the interface table with a pointer back to this object, and From follows that
  // pointer. The object must therefore stay where it is; with copying deleted, it cannot be copied
  // or moved.
  BaseImpl() : handle_{{&kBaseVtbl}, this} {}
  BaseImpl(const BaseImpl&) = delete;
  BaseImpl& operator=(const BaseImpl&) = delete;
  // A packet adopted without a copy goes back to its owner through its release callback, either
  // here or in TakePacket, which empties adopted_ first.
  ~BaseImpl() {
    if (adopted_.release != nullptr) {
      adopted_.release(adopted_.context, adopted_.data);
    }
  }

  // Ownership passes from the unique_ptr to the reference count of 1 that the object starts with.
  static IDSBase* Create() { return std::make_unique<BaseImpl>().release()->Iface(); }
  static BaseImpl& From(IDSBase* self) {
    // A null self throws through Require; the thunks turn that throw into a status.
    Require(self != nullptr);
    return *reinterpret_cast<BaseHandle*>(self)->impl;
  }
  IDSBase* Iface() { return &handle_.iface; }
  std::uint32_t AddRef() { return ++refs_; }
  // When the count reaches zero, the temporary unique_ptr deletes the object at the end of the if
  // block. Only the local n is used after that.
  std::uint32_t Release() {
    const std::uint32_t n = --refs_;
    if (n == 0) {
      std::unique_ptr<BaseImpl> owner(this);
    }
    return n;
  }

  const DataSet& Data() const {
    // Every reader goes through here, so any call before AddPacket or after TakePacket throws
    // DS_NO_DATA.
    Require(data_.Loaded(), DS_NO_DATA);
    return data_;
  }
  bool ReadOnly() const { return Property(DS_PROP_READ_ONLY) != 0; }

  // Loads a packet once; a second call throws DS_PACKET_LOADED. Parsing fills a fresh DataSet that
  // replaces data_ only once loading is done, so a throw during parsing leaves this object
  // unloaded.
  DSStatus AddPacket(const DSBuffer* packet) {
    Require(packet != nullptr && (packet->data != nullptr || packet->size == 0));
    Require(!data_.Loaded(), DS_PACKET_LOADED);
    // The size is 64-bit; this check guards the narrowing to size_t where size_t is smaller.
    Require(packet->size <= std::numeric_limits<std::size_t>::max());
    const auto* bytes = static_cast<const std::uint8_t*>(packet->data);
    const auto size = static_cast<std::size_t>(packet->size);
    DataSet fresh;
    const bool aligned = reinterpret_cast<std::uintptr_t>(bytes) % 8 == 0;
    // The code-page property is 64-bit; larger values saturate at the largest 32-bit value.
    const auto client_code_page = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(Property(DS_PROP_ANSI_CODEPAGE), 0xFFFFFFFFu));
    // An aligned packet is parsed in place and adopted, so its bytes must stay put until the
    // destructor or TakePacket releases them.
    if (aligned) {
      fresh.Load(ParsePacket({bytes, size}), client_code_page);
      data_ = std::move(fresh);
      adopted_ = *packet;
    } else {
      // Columns are read in place, so they need 8-byte alignment: copy a misaligned packet
      // once and give the caller's bytes back at once.
      std::vector<std::uint64_t> copy((size + 7) / 8);
      // The copy is rounded up to whole 8-byte words, so its start is aligned; 13 bytes need (13 +
      // 7) / 8 = 2 words.
      std::memcpy(copy.data(), bytes, size);
      fresh.Load(ParsePacket({reinterpret_cast<const std::uint8_t*>(copy.data()), size}),
                 client_code_page);
      data_ = std::move(fresh);
      copy_ = std::move(copy);
      // The caller's buffer is released at once, since nothing refers to it any more. adopted_
      // stays empty, which later makes TakePacket refuse.
      if (packet->release != nullptr) {
        packet->release(packet->context, packet->data);
      }
    }
    // One cache slot per index definition, null until that index's order is first built.
    built_.assign(data_.Indexes().size(), nullptr);
    return DS_OK;
  }

  // Needs a loaded packet. The name is read from the descriptor with a limit of 32 bytes, and the
  // other declaration members are copied as they stand.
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

  // On success value points into storage the data set owns, not into a copy. A stored entry
  // reports its type shifted into the type word.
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
      // Descriptors carry at most 31 name bytes (see DescribeFields). For a longer name, a
      // FIELDNAME query with no stored parameter therefore returns the whole name as a string
      // parameter; a 40-byte name comes back with length 40.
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
    // An empty name, a name over 65535 bytes or a name that is not UTF-8 is rejected. value may be
    // null only with length 0.
    Require(name != nullptr && *name != 0 && (value != nullptr || length == 0));
    const std::string_view text(name);
    Require(text.size() <= 0xFFFF &&
            IsUtf8(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    Require(data_.Loaded(), DS_NO_DATA);
    // field_no 0 is accepted, as well as 1 through FieldCount.
    Require(field_no <= data_.FieldCount(), DS_INVALID_FIELD);
    // Only the type bits of the word are kept, and a word whose type bits are zero is rejected.
    const std::uint32_t type = (type_word >> DS_PARAM_TYPE_SHIFT) & DS_PARAM_TYPE_MASK;
    Require(type != 0);
    data_.AddParam(field_no, type, name, Bytes(static_cast<const std::uint8_t*>(value), length));
    // Marks the data as differing from the adopted packet, which stops TakePacket from handing the
    // packet back.
    changed_ = true;
    return DS_OK;
  }

  void Describe(void* desc) const {
    Require(desc != nullptr);
    const DataSet& data = Data();
    // Zeroed first so every member not written here reads 0.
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
    // The capacity check precedes the null check, so a too-small capacity reports
    // DS_BUFFER_TOO_SMALL even with null descs.
    Require(capacity >= data.FieldCount(), DS_BUFFER_TOO_SMALL);
    Require(descs != nullptr);
    for (std::uint32_t no = 1; no <= data.FieldCount(); ++no) {
      const FieldInfo& f = data.Field(no);
      void* d = static_cast<std::uint8_t*>(descs) + std::size_t{no - 1} * DS_FIELD_DESC_SIZE;
      std::memset(d, 0, DS_FIELD_DESC_SIZE);
      // The name is cut to at most 31 bytes and the zeroed descriptor supplies the terminator.
      // Longer names stay reachable through the FIELDNAME case of FindOptionalParam.
      const std::string_view cut = CutUtf8(f.name, 31);
      std::memcpy(d, cut.data(), cut.size());
      Put<std::uint32_t>(d, DS_FD_TYPE, f.decl.type);
      Put<std::uint32_t>(d, DS_FD_SUB_TYPE, f.decl.sub_type);
      // Object fields report their child count in UNITS1 instead of the declared units.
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
    // descs may be null only when no index is defined.
    Require(descs != nullptr || indexes.empty());
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      const std::vector<KeyField> keys = KeyFieldsOf(indexes[i]);
      // A comparer is built for each index only to report its key size.
      const KeyComparer comparer(data, keys);
      WriteIndexDesc(static_cast<std::uint8_t*>(descs) + i * DS_INDEX_DESC_SIZE, indexes[i].name,
                     keys, indexes[i].unique, comparer.KeySize());
    }
    return DS_OK;
  }

  DSStatus ExportPacket(DSBuffer* out) const {
    Require(out != nullptr);
    // Only export format 0 is produced, and AssignProperty refuses to store any other value.
    Require(Property(DS_PROP_EXPORT_FORMAT) == 0, DS_NOT_SUPPORTED);
    const PacketView view = Data().Export();
    const std::uint64_t size = PacketSize(view);
    // Large packets sit in memory advised for huge pages (AllocateLarge), as the client
    // allocates the packets it reads: both the export and the later free stay cheap.
    void* p = nullptr;
    try {
      // A bad_alloc becomes DS_OUT_OF_MEMORY; other exceptions pass on to the thunk's Guard.
      p = AllocateLarge(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      return DS_OUT_OF_MEMORY;
    }
    // Frees the buffer if WritePacket throws; on success release() hands the buffer to the caller.
    std::unique_ptr<void, void (*)(void*)> owner(p, &FreeLarge);
    WritePacket(view, {static_cast<std::uint8_t*>(p), static_cast<std::size_t>(size)});
    out->data = owner.release();
    out->size = size;
    // The caller owns the buffer and frees it through this callback; context is unused.
    out->release = [](void*, void* data) { FreeLarge(data); };
    out->context = nullptr;
    return DS_OK;
  }

  // Validates the whole descriptor before changing anything. It needs a non-empty UTF-8 name, 1 to
  // DS_MAX_INDEX_FIELDS fields that CheckKeyFields accepts, and a name no existing index shares
  // under the case fold.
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
      // Field numbers, descending flags and case flags are parallel 4-byte arrays; field i sits at
      // DS_ID_FIELDS + 4 * i.
      x.fields.push_back({Get<std::uint32_t>(desc, DS_ID_FIELDS + 4 * i),
                          Get<std::int32_t>(desc, DS_ID_DESCENDING + 4 * i) != 0,
                          Get<std::int32_t>(desc, DS_ID_CASE_INSENSITIVE + 4 * i) != 0});
    }
    const DSStatus fields = CheckKeyFields(data_, KeyFieldsOf(x));
    Require(fields == DS_OK, fields);
    Require(FindIndex(x.name) < 0, DS_DUPLICATE_INDEX);
    data_.Indexes().push_back(std::move(x));
    // Keeps built_ parallel to the definitions; the new order is built only when first selected.
    built_.push_back(nullptr);
    return DS_OK;
  }

  // Hands the adopted packet back without copying and leaves the object unloaded, so AddPacket can
  // run again.
  DSStatus TakePacket(DSBuffer* out) {
    Require(out != nullptr);
    Require(data_.Loaded(), DS_NO_DATA);
    // A cursor holds a reference and reads the columns in place: only the caller's is left.
    if (changed_ || adopted_.data == nullptr || refs_ != 1) {
      // Also refused after a parameter was added, or when the packet was copied and adopted_ is
      // therefore empty. With one cursor open, refs_ is 2.
      return DS_NOT_SUPPORTED;
    }
    *out = std::exchange(adopted_, DSBuffer{});
    // Resetting data_ drops every column pointer into the returned bytes.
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
    // The first caller's comparer decides how the cached order is sorted, so keys must describe
    // index i.
    if (!built_[i]) {
      built_[i] = BuildOrder(data_, keys);
    }
    return built_[i];
  }

  // Properties never assigned read as 0.
  std::uint64_t Property(std::uint32_t id) const {
    const auto it = properties_.find(id);
    return it == properties_.end() ? 0 : it->second;
  }

  DSStatus QueryProperty(std::uint32_t id, std::uint64_t* value) const {
    Require(value != nullptr);
    switch (id) {
      // These three answers are fixed and ignore stored values. DS_PROP_UTF8_MESSAGES can be
      // assigned, but it always reads back 1.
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
        // The export format can be stored only as 0.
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
    // Reached only for accepted IDs; a new value replaces any earlier one.
    properties_[id] = value;
    return DS_OK;
  }

  // A null callback turns calculation off, and FillRecord then leaves calculated fields as
  // BuildImage wrote them.
  void InstallCalcHandler(std::uintptr_t client_data, DSCalcCallback callback) {
    calc_data_ = client_data;
    calc_callback_ = callback;
  }

  // A record image of `row` with its calculated fields filled by the client's handler.
  void FillRecord(std::uint32_t row, std::uint8_t* image) const {
    const DataSet& data = Data();
    data.BuildImage(row, image);
    // The handler runs once per image, and only when calculated fields exist. A non-OK status is
    // thrown, and the cursor method that asked for the record passes it out through Guard.
    if (data.HasCalcFields() && calc_callback_ != nullptr) {
      const DSStatus status = calc_callback_(calc_data_, image);
      if (status != DS_OK) {
        Throw(status);
      }
    }
  }

 private:
  BaseHandle handle_;
  // Starts at one, the creator's reference.
  std::atomic<std::uint32_t> refs_{1};
  DataSet data_;
  // Empty when the packet was copied, and after TakePacket.
  DSBuffer adopted_{};
  bool changed_ = false;  // a parameter added since AddPacket
  // Backing store for a misaligned packet; its words must live as long as data_ reads them.
  std::vector<std::uint64_t> copy_;
  std::vector<std::shared_ptr<const RowOrder>> built_;  // parallel to the index definitions
  std::map<std::uint32_t, std::uint64_t> properties_;
  std::uintptr_t calc_data_ = 0;
  DSCalcCallback calc_callback_ = nullptr;
};

}  // namespace qv::dsengine::engine
