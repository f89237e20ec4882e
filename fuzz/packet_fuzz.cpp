// libFuzzer target: the engine's packet reader (AddPacket of arbitrary bytes), then everything
// a client does with a packet that was accepted: describe it, walk every record, read every
// field, select every index, export the data again and take the packet back. Links
// qv_dsengine_core.
#include <cstdint>
#include <cstring>
#include <vector>

#include "dsengine/ds_abi.h"
#include "dsengine/ds_engine.h"

namespace {

template <typename T>
T Get(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof(T));
  return v;
}

template <typename Iface>
Iface* Create(const DSGuid& clsid, const DSGuid& iid) {
  IDSClassFactory* factory = nullptr;
  if (qv::dsengine::DsGetClassObject(&clsid, &DS_IID_ClassFactory,
                                     reinterpret_cast<void**>(&factory)) != DS_OK) {
    __builtin_trap();
  }
  Iface* object = nullptr;
  if (factory->vtbl->CreateInstance(factory, nullptr, &iid, reinterpret_cast<void**>(&object)) !=
      DS_OK) {
    __builtin_trap();
  }
  return object;
}

void Walk(IDSBase* base, IDSCursor* cursor) {
  std::vector<std::uint8_t> desc(DS_DATASET_DESC_SIZE);
  if (base->vtbl->DescribeDataSet(base, desc.data()) != DS_OK) {
    __builtin_trap();
  }
  const auto fields = Get<std::uint32_t>(desc, DS_DSD_FIELD_COUNT);
  const auto record_size = Get<std::uint32_t>(desc, DS_DSD_RECORD_SIZE);
  const auto indexes = Get<std::uint32_t>(desc, DS_DSD_INDEX_COUNT);
  std::vector<std::uint8_t> field_descs(std::size_t{fields} * DS_FIELD_DESC_SIZE);
  base->vtbl->DescribeFields(base, fields, field_descs.data());
  std::vector<std::uint8_t> index_descs(std::size_t{indexes} * DS_INDEX_DESC_SIZE + 1);
  base->vtbl->DescribeIndexes(base, indexes, index_descs.data());
  std::vector<std::uint8_t> record(record_size);
  std::vector<std::uint8_t> value(record_size + 8);
  for (std::uint32_t i = 0; i <= indexes; ++i) {
    char name[32] = {};
    if (i > 0) {
      std::memcpy(name, index_descs.data() + std::size_t{i - 1} * DS_INDEX_DESC_SIZE, 31);
    }
    cursor->vtbl->SelectIndexOrder(cursor, name);
    cursor->vtbl->GoBeforeFirst(cursor);
    int steps = 0;
    while (cursor->vtbl->Step(cursor, 1) == DS_OK && ++steps < 64) {
      cursor->vtbl->ReadCurrentRecord(cursor, record.data());
      for (std::uint32_t f = 1; f <= fields; ++f) {
        std::int32_t blank = 0;
        cursor->vtbl->ReadField(cursor, nullptr, f, value.data(), &blank);
        cursor->vtbl->ReadField(cursor, record.data(), f, value.data(), &blank);
      }
      if (i > 0) {
        // Every record finds itself by its own key.
        if (cursor->vtbl->SeekKey(cursor, 1, 0, record.data(), nullptr) != DS_OK) {
          __builtin_trap();
        }
      }
    }
  }
  DSBuffer out{};
  if (base->vtbl->ExportPacket(base, &out) == DS_OK) {
    IDSBase* again = Create<IDSBase>(DS_CLSID_DSBase, DS_IID_DSBase);
    // An exported packet is always valid.
    if (again->vtbl->AddPacket(again, &out, -1) != DS_OK) {
      __builtin_trap();
    }
    again->vtbl->Release(again);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> packet(data, data + size);
  IDSBase* base = Create<IDSBase>(DS_CLSID_DSBase, DS_IID_DSBase);
  // As the client: 8-bit text of a packet in another code page is read as wide text.
  base->vtbl->AssignProperty(base, DS_PROP_ANSI_CODEPAGE, 1252);
  DSBuffer buffer{packet.data(), packet.size(), nullptr, nullptr};
  if (base->vtbl->AddPacket(base, &buffer, -1) == DS_OK) {
    IDSCursor* cursor = Create<IDSCursor>(DS_CLSID_DSCursor, DS_IID_DSCursor);
    if (cursor->vtbl->OpenOnBase(cursor, base) != DS_OK) {
      __builtin_trap();
    }
    Walk(base, cursor);
    cursor->vtbl->Release(cursor);
    // Once no cursor reads it, unchanged data goes back to the caller as the same bytes.
    DSBuffer back{};
    if (base->vtbl->TakePacket(base, &back) == DS_OK && back.data != packet.data()) {
      __builtin_trap();
    }
  }
  base->vtbl->Release(base);
  return 0;
}
