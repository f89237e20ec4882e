// Loads a data manager from arbitrary bytes in the JSON storage format. Any input either loads
// or raises EQvException (or a runtime library error); nothing may crash, overrun, loop or leak.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "engine/dats_aggregate.h"
#include "engine/dats_constraint.h"
#include "engine/dats_journal.h"
#include "engine/dats_manager.h"
#include "engine/dats_storage.h"
#include "engine/dats_view.h"
#include "platform/rtl/stream.h"
#include "storage/bin_storage.h"
#include "storage/json_storage.h"
#include "support/expr.h"
#include "support/factory.h"

namespace {

void StartUp() {
  static const bool done = [] {
    qv::InitFactories();
    qv::RegisterExpressionParser();
    qv::RegisterBinStorage();
    qv::RegisterJSONStorage();
    qv::RegisterViews();
    qv::RegisterConstraints();
    qv::RegisterAggregates();
    qv::RegisterJournal();
    qv::RegisterEngineStorage();
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StartUp();
  qv::TMemoryStream mem;
  if (size > 0)
    mem.WriteBuffer(data, static_cast<std::int64_t>(size));
  mem.SetPosition(0);
  qv::TQvDatSManager manager;
  try {
    qv::IntfPtr<qv::IQvStanStorage> st(new qv::TQvJSONStorage);
    st->Open(nullptr, "", &mem, qv::TQvStorageMode::smRead);
    qv::LoadManagerFromStorage(manager, *st);
    st->Close();
  } catch (const std::exception&) {
  }
  return 0;
}
