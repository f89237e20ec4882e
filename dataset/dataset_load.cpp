// Loading and saving through the registered storage readers and writers, and the persistent mode.
#include <filesystem>

#include "dataset/dataset.h"
#include "support/exception.h"

namespace qv {

namespace {

constexpr std::string_view kOptionalParamsTable = "_FD_OPTIONAL_PARAMS";

bool FileExists(const std::string& name) {
  std::error_code ec;
  return !name.empty() && std::filesystem::is_regular_file(name, ec);
}

}  // namespace

void TQvDataSet::LoadFromStream(TStream& stream, TQvStorageFormat format) {
  DoLoad(&stream, {}, format);
}

void TQvDataSet::LoadFromFile(std::string_view file_name, TQvStorageFormat format) {
  DoLoad(nullptr, file_name, format);
}

void TQvDataSet::SaveToStream(TStream& stream, TQvStorageFormat format) {
  DoSave(&stream, {}, format);
}

void TQvDataSet::SaveToFile(std::string_view file_name, TQvStorageFormat format) {
  DoSave(nullptr, file_name, format);
}

// The path of a load, for a reader new to it: DoLoad picks the format (ChooseManagerStorage) and
// leaves it in FStorage; Open() reaches OpenCursor, which calls ReadDataFromStorage; that calls the
// format's reader (Read<> in dataset_storage_formats.cpp), which makes the storage object through
// the factory registry and calls LoadManagerFromStorage (engine/dats_storage.cpp); a table's rows
// are read in engine/dats_table_load.cpp. A merging load skips Open() and reads straight into the
// open tables.
void TQvDataSet::DoLoad(TStream* stream, std::string_view file_name, TQvStorageFormat format) {
  DisableControls();
  struct Restore {
    TQvDataSet& ds;
    ~Restore() {
      ds.FStorage = nullptr;
      ds.storage_stream_ = nullptr;
      ds.storage_file_.clear();
      ds.StopWait();
      ds.EnableControls();
    }
  } restore{*this};
  StartWait();
  const TQvBottomResourceOptions& ro = ResourceOptions();
  const bool merge = Active() && (ro.StoreMergeData() != TQvMergeDataMode::dmNone ||
                                  ro.StoreMergeMeta() != TQvMergeMetaMode::mmNone);
  if (!merge) {
    Close();
    FieldDefs().SetUpdated(false);
    IndexDefs().SetUpdated(false);
  } else {
    CheckBrowseMode();
  }
  // Without a stream the file is read; an empty name stands for the persistent file.
  std::string resolved;
  if (stream == nullptr)
    resolved = ro.ResolveFileName(file_name);
  const TQvManagerStorage storage =
      ChooseManagerStorage(resolved, format, ro.DefaultStoreExt(), ro.DefaultStoreFormat());
  std::unique_ptr<TFileStream> file;
  if (stream == nullptr) {
    file = std::make_unique<TFileStream>(resolved, TFileMode::fmOpenRead);
    stream = file.get();
  }
  if (!merge) {
    FStorage = &storage;
    storage_stream_ = stream;
    storage_file_ = resolved;
    Open();
    return;
  }
  const std::int32_t columns_before = FTable != nullptr ? FTable->Columns().Count() : 0;
  std::vector<std::string> names_before;
  if (FTable != nullptr) {
    for (std::int32_t i = 0; i < columns_before; ++i)
      names_before.push_back(FTable->Columns().ItemsI(i).Name());
  }
  ReadDataFromStorage(*stream, resolved, storage, true);
  bool same_columns = FTable != nullptr && FTable->Columns().Count() == columns_before;
  for (std::int32_t i = 0; same_columns && i < columns_before; ++i)
    same_columns = FTable->Columns().ItemsI(i).Name() == names_before[static_cast<std::size_t>(i)];
  if (!same_columns) {
    // A new column list needs new fields and key buffers: reopen.
    Close();
    FieldDefs().SetUpdated(false);
    Open();
  } else {
    Resync({});
  }
}

void TQvDataSet::ReadDataFromStorage(TStream& stream, const std::string& file_name,
                                     const TQvManagerStorage& storage, bool merge) {
  TQvDatSManager* manager = DatSManager();
  if (manager == nullptr)
    DatabaseError("A dataset without a data manager cannot load data", this);
  const TQvBottomResourceOptions& ro = ResourceOptions();
  TQvStorageRequest request;
  request.mode = TQvStorageMode::smRead;
  request.options = &ro;
  request.items = ro.StoreItems();
  if (merge) {
    request.data_merge = ro.StoreMergeData();
    request.meta_merge = ro.StoreMergeMeta();
  }
  request.file_name = file_name;
  const bool meta = request.items.Contains(TQvStoreItem::siMeta);
  if (!merge) {
    // Replace mode starts from an empty manager: views of the old table go first.
    for (std::int32_t i = 0; i < FIndexes->Count(); ++i)
      FIndexes->Items(i).ReleaseView();
    ReleaseTempIndexViews();
    if (meta) {
      FTable = nullptr;
      FView = nullptr;
      HoldTable(nullptr);
      RenewSharedManager();
      manager = DatSManager();
      manager->Reset();
    } else {
      PrepareTable();
    }
  }
  try {
    storage.reader(*manager, stream, request);
  } catch (...) {
    if (!merge) {
      FTable = nullptr;
      FView = nullptr;
      HoldTable(nullptr);
      RenewSharedManager();
      DatSManager()->Reset();
    }
    throw;
  }
  if (!merge && meta) {
    for (TQvDatSTable* t : manager->RootTables()) {
      if (!SameText(t->Name(), kOptionalParamsTable)) {
        FTable = t;
        for (auto& l : EventListeners)
          l(*this, *FTable, true);
        break;
      }
    }
    FieldDefs().SetUpdated(false);
  }
  FLastSavePoint = change_count_;
  FSourceEOF = true;
}

void TQvDataSet::DoSave(TStream* stream, std::string_view file_name, TQvStorageFormat format) {
  struct Stop {
    TQvDataSet& ds;
    ~Stop() { ds.StopWait(); }
  } stop{*this};
  StartWait();
  if (Active())
    CheckBrowseMode();
  TQvDatSManager* manager = DatSManager();
  if (manager == nullptr)
    DatabaseError("A dataset without a data manager cannot save data", this);
  const TQvBottomResourceOptions& ro = ResourceOptions();
  std::string resolved;
  if (stream == nullptr)
    resolved = ro.ResolveFileName(file_name);
  const TQvManagerStorage storage =
      ChooseManagerStorage(resolved, format, ro.DefaultStoreExt(), ro.DefaultStoreFormat());
  TQvStorageRequest request;
  request.mode = TQvStorageMode::smWrite;
  request.options = &ro;
  request.items = ro.StoreItems();
  request.file_name = resolved;
  if (request.items.Contains(TQvStoreItem::siVisible) && FSourceView != nullptr) {
    request.filter_table = FTable;
    request.filter_view = FSourceView;
  }
  // The check constraints opening made belong to the dataset, not to its data: they stay out of
  // the file (a copy there would outlive the dataset and come back doubled at the next open).
  const bool rebind = !check_constraints_.empty();
  if (rebind)
    UnbindConstraints();
  try {
    // A file goes to the writer by name (stream nullptr): the storage writes a work file and puts
    // it in place only when the whole write succeeded.
    storage.writer(*manager, stream, request);
  } catch (...) {
    if (rebind)
      BindConstraints();
    throw;
  }
  if (rebind)
    BindConstraints();
  FLastSavePoint = change_count_;
}

bool TQvDataSet::LoadFromFileAtOpen() {
  if (DatSManager() == nullptr || FStorage != nullptr || !ResourceOptions().Persistent())
    return false;
  return FileExists(ResourceOptions().ResolveFileName(""));
}

bool TQvDataSet::SaveToFileAtClose() {
  if (DatSManager() == nullptr || FStorage != nullptr || !ResourceOptions().Persistent())
    return false;
  const std::string name = ResourceOptions().ResolveFileName("");
  if (name.empty())
    return false;
  // The dataset counts its own posts and deletes, so that a manager without a journal still
  // saves its edits.
  return change_count_ > FLastSavePoint || !FileExists(name);
}

}  // namespace qv
