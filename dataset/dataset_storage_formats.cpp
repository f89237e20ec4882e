// The storage formats a dataset reads and writes: each format's storage object over the
// dataset's stream, with the engine's persisted layout of the data manager.

#include "dataset/dataset_storage.h"
#include "engine/dats_manager.h"
#include "engine/dats_storage.h"
#include "storage/bin_storage.h"
#include "support/factory.h"

namespace qv {
namespace {

IntfPtr<IQvStanStorage> OpenStorage(std::string_view provider, TStream& stream,
                                    const TQvStorageRequest& request, TQvStorageMode mode) {
  IntfPtr<IQvStanStorage> storage = CreateStanInterface<IQvStanStorage>(true, provider);
  storage->Open(dynamic_cast<const TQvBottomResourceOptions*>(request.options), "", &stream, mode);
  return storage;
}

void ReadBin(TQvDatSManager& manager, TStream& stream, const TQvStorageRequest& request) {
  IntfPtr<IQvStanStorage> storage = OpenStorage("BIN", stream, request, TQvStorageMode::smRead);
  LoadManagerFromStorage(manager, *storage);
  storage->Close();
}

void WriteBin(TQvDatSManager& manager, TStream& stream, const TQvStorageRequest& request) {
  IntfPtr<IQvStanStorage> storage = OpenStorage("BIN", stream, request, TQvStorageMode::smWrite);
  SaveManagerToStorage(manager, *storage);
  storage->Close();
}

}  // namespace

void RegisterDataSetStorageFormats() {
  RegisterBinStorage();
  RegisterEngineStorage();
  RegisterManagerStorage("BIN;.FDS;.FDB;.BIN;.DAT;", &ReadBin, &WriteBin);
}

}  // namespace qv
