/*
 * Exposes the engine through C function-pointer tables. DsGetClassObject hands out one of two
 * static class factories, and their CreateInstance makes a BaseImpl or a CursorImpl holding one
 * reference. Each interface slot is a thunk that recovers the implementation object from the
 * interface pointer and calls its method inside Guard, so an exception becomes a status instead of
 * crossing the C boundary. Compile-time checks pin the byte offset of the named slots and the size
 * of each table. ColumnViews lends the filter evaluator read-only pointers into a base object's
 * column storage.
 */
#include "dsengine/ds_engine.h"

#include <cstddef>
#include <type_traits>

#include "dsengine/ds_engine_cursor.h"

namespace qv::dsengine {

using namespace engine;

namespace {

// ---- Thunks: one per slot, each noexcept, each turning every failure into a status. ----

DSStatus NotSupported(void*) noexcept {
  // Placed in every slot the engine does not implement, so a client calling one gets
  // DS_NOT_SUPPORTED.
  return DS_NOT_SUPPORTED;
}

// Shared QueryInterface body. The object answers to its own interface ID and to DS_IID_Unknown
// with the same pointer, and each success adds one reference that the caller must release.
template <typename Impl, typename Iface>
DSStatus QueryInterfaceOf(Iface* self, const DSGuid* iid, void** out, const DSGuid& own) {
  if (out == nullptr) {
    return DS_INVALID_ARGUMENT;
  }
  *out = nullptr;
  // *out was cleared just above, so a refused ID returns kNoInterface with a null result and no
  // stale pointer.
  if (!SameGuid(iid, own) && !SameGuid(iid, DS_IID_Unknown)) {
    return kNoInterface;
  }
  Impl::From(self).AddRef();
  *out = self;
  return DS_OK;
}

DSStatus B_QueryInterface(IDSBase* self, const DSGuid* iid, void** out) noexcept {
  // A null self fails the Require inside From, and Guard turns that throw into a status.
  return Guard([&] { return QueryInterfaceOf<BaseImpl>(self, iid, out, DS_IID_DSBase); });
}
std::uint32_t B_AddRef(IDSBase* self) noexcept {
  // Reference counting bypasses Guard: a null self returns 0 instead of reaching From.
  return self ? BaseImpl::From(self).AddRef() : 0;
}
std::uint32_t B_Release(IDSBase* self) noexcept {
  return self ? BaseImpl::From(self).Release() : 0;
}
DSStatus B_AddCalcField(IDSBase* self, const void* desc) noexcept {
  return Guard([&] { return BaseImpl::From(self).AddCalcField(desc); });
}
// The trailing int32 argument is accepted and ignored; only the buffer reaches AddPacket.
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
    // Describe returns nothing, so this slot reports DS_OK unless Describe throws.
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
// Needs no object: self is ignored, and the text is copied without Guard.
DSStatus B_DescribeStatus(IDSBase*, DSStatus status, char* buffer,
                          std::uint32_t capacity) noexcept {
  if (buffer == nullptr || capacity == 0) {
    return DS_INVALID_ARGUMENT;
  }
  // The text is bounded at capacity - 1 bytes so the terminator always fits; with capacity 1 the
  // buffer receives only the zero byte.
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

// Wraps one CursorImpl method call in Guard. The call is spliced after CursorImpl::From(self)., so
// every use needs a parameter named self.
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
// The record argument is ignored and the current row is read. ReadBlob gets no destination and no
// copy counter, so it only reports the total size.
DSStatus C_ReadBlobLength(IDSCursor* self, const void*, std::uint32_t field_no,
                          std::uint64_t* length) noexcept {
  return Guard([&] {
    Require(length != nullptr);
    return CursorImpl::From(self).ReadBlob(field_no, 0, 0, nullptr, nullptr, length);
  });
}
// Copies part of the current row's blob. The engine clamps offset and length to the value, so
// copied can be less than length.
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

}  // namespace

// Positional initialiser: entries must follow the members of IDSBaseVtbl in order, as the slot
// assertions below check for the named members. Slots 3, 11, 14, 16 and 18 take NotSupported.
const IDSBaseVtbl engine::kBaseVtbl = {
    B_QueryInterface,     B_AddRef,           B_Release,
    NotSupported,         B_AddCalcField,     B_AddPacket,
    B_FindOptionalParam,  B_AddOptionalParam, B_DescribeDataSet,
    B_DescribeFields,     B_DescribeIndexes,  NotSupported,
    B_ExportPacket,       B_TakePacket,       NotSupported,
    B_DefineIndex,        NotSupported,       B_DescribeStatus,
    NotSupported,         B_QueryProperty,    B_AssignProperty,
    B_InstallCalcHandler,
};

// Same rule for the cursor table, whose size is asserted below as 45 pointers.
const IDSCursorVtbl engine::kCursorVtbl = {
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

namespace {

// ---- Class factories: one static object per class; their reference counts do nothing. ----

struct Factory {
  // Must stay the first member, because F_CreateInstance casts the interface pointer straight back
  // to Factory; the static_assert after the factory objects checks this.
  IDSClassFactory iface;
  // Selects what CreateInstance builds and which interface ID it accepts.
  bool cursor;
};

// Factories answer only to DS_IID_ClassFactory and DS_IID_Unknown. They add no reference, since
// their counts are fixed.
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
// The factories are static objects, so AddRef and Release both report 1 and never free anything.
std::uint32_t F_AddRef(IDSClassFactory*) noexcept {
  return 1;
}
std::uint32_t F_Release(IDSClassFactory*) noexcept {
  return 1;
}
// Rejects aggregation (a non-null outer) and checks the requested ID before creating anything. The
// new object starts with one reference, and that reference belongs to the caller.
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
  // Create can throw, for instance std::bad_alloc. Any exception becomes DS_E_OUT_OF_MEMORY_ENTRY,
  // with *out left null.
  try {
    *out =
        cursor ? static_cast<void*>(CursorImpl::Create()) : static_cast<void*>(BaseImpl::Create());
    return DS_OK;
  } catch (...) {
    return DS_E_OUT_OF_MEMORY_ENTRY;
  }
}
// Accepted and ignored; nothing is counted.
DSStatus F_LockServer(IDSClassFactory*, std::int32_t) noexcept {
  return DS_OK;
}

const IDSClassFactoryVtbl kFactoryVtbl = {F_QueryInterface, F_AddRef, F_Release, F_CreateInstance,
                                          F_LockServer};
// Both factories share one table; only the cursor flag tells them apart.
Factory kBaseFactory{{&kFactoryVtbl}, false};
Factory kCursorFactory{{&kFactoryVtbl}, true};
// Backs the cast in F_CreateInstance: a Factory's address equals its iface's address.
static_assert(std::is_standard_layout_v<Factory> && offsetof(Factory, iface) == 0);

// The slot numbers of the interfaces are fixed: check every named one.
#define QV_DS_SLOT(vtbl, member, slot) \
  static_assert(offsetof(vtbl, member) == (slot) * sizeof(void*), #member)
// Each check fails compilation, naming the member, if the member's byte offset differs from slot
// times pointer size. For example, AddCalcField at slot 4 must sit at offset 32 with 8-byte
// pointers.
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
// The total size pins the table at 22 slots, so a slot added to or dropped from the struct is also
// caught.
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
// Same total-size check for the cursor table's 45 slots.
static_assert(sizeof(IDSCursorVtbl) == 45 * sizeof(void*));
#undef QV_DS_SLOT

}  // namespace

// Validates the three pointers and answers for two class IDs only. The requested interface is
// resolved on the factory, so the caller receives the factory itself.
DSStatus DsGetClassObject(const DSGuid* clsid, const DSGuid* iid, void** out) noexcept {
  if (clsid == nullptr || iid == nullptr || out == nullptr) {
    return DS_E_INVALID_ARGUMENT_ENTRY;
  }
  *out = nullptr;
  // Initialised once per process; a function-local static makes concurrent first calls wait for
  // that one initialisation. Any exception counts as failure. A failure is cached, so every later
  // call returns DS_E_NO_CODEPAGE_LIBRARY without retrying.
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
  // Any other class ID leaves factory null and yields DS_E_CLASS_NOT_AVAILABLE.
  Factory* factory = SameGuid(clsid, DS_CLSID_DSBase)     ? &kBaseFactory
                     : SameGuid(clsid, DS_CLSID_DSCursor) ? &kCursorFactory
                                                          : nullptr;
  if (factory == nullptr) {
    return DS_E_CLASS_NOT_AVAILABLE;
  }
  return F_QueryInterface(&factory->iface, iid, out);
}

// Not noexcept: Data() throws when the base has no packet, and that exception reaches the caller.
// Views are indexed by field number minus one.
std::vector<DsColumnView> ColumnViews(IDSBase* base) {
  const DataSet& data = BaseImpl::From(base).Data();
  std::vector<DsColumnView> views;
  for (std::uint32_t no = 1; no <= data.FieldCount(); ++no) {
    const FieldInfo& f = data.Field(no);
    DsColumnView v{f.decl.type, f.decl.sub_type, f.decl.units1, 0,
                   nullptr,     nullptr,         nullptr,       nullptr};
    // Fields without a column keep width 0 and null pointers. Width is set only for fixed-shape
    // columns, so other columns report 0 and are read through offsets and arena.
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
