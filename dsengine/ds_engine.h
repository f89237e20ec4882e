#pragma once
// The external dataset engine behind the C interface of ds_abi.h: the entry point, the class
// factories, base objects (the data) and cursors (an order, a range and a position over it).
//
//   IDSClassFactory* f;  DsGetClassObject(&DS_CLSID_DSBase, &DS_IID_ClassFactory, (void**)&f);
//
// libdsengine.so exports DsGetClassObject under the entry point's name and nothing else; the
// fuzz target and in-process tools call it directly. Each slot is a noexcept thunk that turns
// every exception into a status. Engine objects are not thread-safe: one thread at a time.

#include <cstdint>
#include <vector>

#include "dsengine/ds_abi.h"

namespace qv::dsengine {

DSStatus DsGetClassObject(const DSGuid* clsid, const DSGuid* iid, void** out) noexcept;

// The UTF-8 text of a status ("Unknown engine status" for one the engine never returns).
const char* StatusText(DSStatus status);

// The values of one field as the filter evaluator reads them. Same members, same order as the
// evaluator's column record; pointers stay valid while the base object lives.
struct DsColumnView {
  std::uint32_t field_type;
  std::uint32_t sub_type;
  std::uint32_t units;
  std::uint32_t width;
  const std::uint8_t* fixed;
  const std::uint64_t* offsets;
  const std::uint8_t* arena;
  const std::uint64_t* null_bits;
};

// One view per field (field number - 1); object and calculated fields have null pointers.
std::vector<DsColumnView> ColumnViews(IDSBase* base);

}  // namespace qv::dsengine
