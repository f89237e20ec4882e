// The storage formats a dataset reads and writes: each format's storage object over the
// dataset's stream, with the engine's persisted layout of the data manager.

#include "dataset/dataset_storage.h"
#include "engine/dats_manager.h"
#include "engine/dats_storage.h"
#include "engine/dats_view.h"
#include "storage/bin_storage.h"
#include "storage/json_storage.h"
#include "support/factory.h"

namespace qv {
namespace {

// A storage over `stream`, or over the file the request names when `stream` is nullptr.
IntfPtr<IQvStanStorage> OpenStorage(std::string_view provider, TStream* stream,
                                    const TQvStorageRequest& request, TQvStorageMode mode) {
  IntfPtr<IQvStanStorage> storage = CreateStanInterface<IQvStanStorage>(true, provider);
  storage->Open(dynamic_cast<const TQvBottomResourceOptions*>(request.options),
                stream != nullptr ? std::string_view() : std::string_view(request.file_name),
                stream, mode);
  return storage;
}

template <const char* Provider>
void Read(TQvDatSManager& manager, TStream& stream, const TQvStorageRequest& request) {
  IntfPtr<IQvStanStorage> storage = OpenStorage(Provider, &stream, request, TQvStorageMode::smRead);
  // The manager's own load: it merges by the request's modes (none: it replaces).
  manager.LoadFromStorage(*storage, request.data_merge, request.meta_merge);
  storage->Close();
}

template <const char* Provider>
void Write(TQvDatSManager& manager, TStream* stream, const TQvStorageRequest& request) {
  IntfPtr<IQvStanStorage> storage = OpenStorage(Provider, stream, request, TQvStorageMode::smWrite);
  // siVisible: the table's rows are those of the dataset's view, for this write only.
  struct FilterScope {
    IQvStanStorage& st;
    const TQvStorageRequest& rq;
    FilterScope(IQvStanStorage& s, const TQvStorageRequest& r) : st(s), rq(r) {
      if (rq.filter_table != nullptr && rq.filter_view != nullptr)
        st.AddFilterObject(rq.filter_table, static_cast<const TQvDatSObject*>(rq.filter_view));
    }
    ~FilterScope() { st.RemoveFilterObject(rq.filter_table); }
  } filter{*storage, request};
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
