// The storage formats a dataset reads and writes: each format's storage object over the
// dataset's stream, with the engine's persisted layout of the data manager.

#include "dataset/dataset_storage.h"
#include "engine/dats_manager.h"
#include "engine/dats_storage.h"
#include "storage/bin_storage.h"
#include "storage/json_storage.h"
#include "support/factory.h"

namespace qv {
namespace {

IntfPtr<IQvStanStorage> OpenStorage(std::string_view provider, TStream& stream,
                                    const TQvStorageRequest& request, TQvStorageMode mode) {
  IntfPtr<IQvStanStorage> storage = CreateStanInterface<IQvStanStorage>(true, provider);
  storage->Open(dynamic_cast<const TQvBottomResourceOptions*>(request.options), "", &stream, mode);
  return storage;
}

template <const char* Provider>
void Read(TQvDatSManager& manager, TStream& stream, const TQvStorageRequest& request) {
  IntfPtr<IQvStanStorage> storage = OpenStorage(Provider, stream, request, TQvStorageMode::smRead);
  LoadManagerFromStorage(manager, *storage);
  storage->Close();
}

template <const char* Provider>
void Write(TQvDatSManager& manager, TStream& stream, const TQvStorageRequest& request) {
  IntfPtr<IQvStanStorage> storage = OpenStorage(Provider, stream, request, TQvStorageMode::smWrite);
  SaveManagerToStorage(manager, *storage);
  storage->Close();
}

constexpr char kBin[] = "BIN";
constexpr char kJson[] = "JSON";

}  // namespace

void RegisterDataSetStorageFormats() {
  RegisterBinStorage();
  RegisterJSONStorage();
  RegisterEngineStorage();
  RegisterManagerStorage("BIN;.FDS;.FDB;.BIN;.DAT;", &Read<kBin>, &Write<kBin>);
  RegisterManagerStorage("JSON;.JSON", &Read<kJson>, &Write<kJson>);
}

}  // namespace qv
