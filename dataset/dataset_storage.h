#pragma once
// How datasets reach the storage formats: a registry of data-manager readers and writers by
// provider name. The storage layer registers one entry per format; a dataset's LoadFromStream,
// LoadFromFile, SaveToStream and SaveToFile choose the entry by the rule of the resource
// options (an extension names a provider with sfAuto, else the format's provider name) and
// hand it the data manager and the stream.
//
//   RegisterManagerStorage("BIN;.FDS;.FDB;.BIN;.DAT;", &ReadBin, &WriteBin);
//   table.LoadFromStream(stream, TQvStorageFormat::sfBinary);   // calls ReadBin
//
// Without a registered entry the choice fails with error 716, "Unknown storage format [%s]",
// naming the extension or the provider ("[Quorvane][Stan]-716. Unknown storage format [BIN]...").
//
// Thread safety: registration and look-up are guarded by one lock; register at start-up.

#include <functional>
#include <string>
#include <string_view>

#include "storage/stan_storage.h"
#include "support/options.h"

namespace qv {

class TStream;
class TQvDatSManager;
class TQvDatSTable;
class TQvDatSView;

// What a reader or writer is asked to do.
struct TQvStorageRequest {
  TQvStorageMode mode = TQvStorageMode::smRead;
  // The dataset's resource options (StoreItems, StoreVersion, StorePrettyPrint ...).
  const TQvResourceOptions* options = nullptr;
  // Items to read or write (ResourceOptions.StoreItems).
  TQvStoreItems items = kDefaultStoreItems;
  TQvMergeDataMode data_merge = TQvMergeDataMode::dmNone;
  TQvMergeMetaMode meta_merge = TQvMergeMetaMode::mmNone;
  // The resolved file name ("" for a stream).
  std::string file_name;
  // siVisible on save: of `filter_table` only the rows of `filter_view` are written.
  const TQvDatSTable* filter_table = nullptr;
  const TQvDatSView* filter_view = nullptr;
};

// Reads the manager's objects from the stream at its current position (replace mode: the
// manager was reset; merge mode: merges by the request's modes). Raises the format's errors.
using TQvManagerReader =
    std::function<void(TQvDatSManager& manager, TStream& stream, const TQvStorageRequest&)>;
// Writes the manager's objects to `stream`, or, when it is nullptr, to the file named by the
// request's `file_name` (through the storage's work file, so that a failed write leaves the old
// file as it was and the options' backup applies).
using TQvManagerWriter =
    std::function<void(TQvDatSManager& manager, TStream* stream, const TQvStorageRequest&)>;

struct TQvManagerStorage {
  std::string providers;  // "BIN;.FDS;.FDB;.BIN;.DAT;"
  TQvManagerReader reader;
  TQvManagerWriter writer;
};

// Registers a reader and writer for the provider names and extensions in `providers` (a ";"
// list, compared without regard to case). A later registration of a name wins.
void RegisterManagerStorage(std::string_view providers, TQvManagerReader reader,
                            TQvManagerWriter writer);
// Registers the binary and JSON formats (and the engine's stored classes) for datasets:
// "BIN;.FDS;.FDB;.BIN;.DAT;" and "JSON;.JSON". Call at start-up, after the factory registry exists.
void RegisterDataSetStorageFormats();

// Removes every registration whose provider list is `providers`.
void UnregisterManagerStorage(std::string_view providers);
// The entry for `file_name` and `format` by the options' rule (see the file comment), with
// `default_ext` and `default_format` standing in for an empty extension and sfAuto.
// Error 716 when none is registered.
TQvManagerStorage ChooseManagerStorage(std::string_view file_name, TQvStorageFormat format,
                                       std::string_view default_ext,
                                       TQvStorageFormat default_format);

}  // namespace qv
