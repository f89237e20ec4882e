#pragma once
// The body both storage targets share: a data manager loaded from arbitrary bytes through one
// storage format. Any input either loads or raises an exception; nothing may crash, overrun,
// loop or leak.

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
#include "support/expr.h"
#include "support/factory.h"

namespace qv::fuzz {

// `RegisterFormats` registers the storage formats the target reads.
template <typename Storage, void (*RegisterFormats)()>
int LoadManagerFromBytes(const std::uint8_t* data, std::size_t size) {
  static const bool started = [] {
    InitFactories();
    RegisterExpressionParser();
    RegisterFormats();
    RegisterViews();
    RegisterConstraints();
    RegisterAggregates();
    RegisterJournal();
    RegisterEngineStorage();
    return true;
  }();
  (void)started;
  TMemoryStream mem;
  if (size > 0)
    mem.WriteBuffer(data, static_cast<std::int64_t>(size));
  mem.SetPosition(0);
  TQvDatSManager manager;
  try {
    IntfPtr<IQvStanStorage> st(new Storage);
    st->Open(nullptr, "", &mem, TQvStorageMode::smRead);
    LoadManagerFromStorage(manager, *st);
    st->Close();
  } catch (const std::exception&) {
  }
  return 0;
}

}  // namespace qv::fuzz
