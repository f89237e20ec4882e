#pragma once
// The persisted layout of the engine: what the manager, tables, columns, views, mechanisms and
// rows write through a storage (storage/stan_storage.h) and how they read themselves back, in
// the writer's order, with each property's default and version condition.
//
//   RegisterEngineStorage();                 // start-up: the engine's classes in the registry
//   IntfPtr<IQvStanStorage> st = ...;        // opened for writing
//   SaveManagerToStorage(manager, *st);
//   st->Close();
//   ...
//   LoadManagerFromStorage(manager, *st);    // opened for reading: merges into `manager`
//
// Classes that other units add (constraints, relations, aggregates, the update journal) plug in
// through the storage registry: each registers its stored name with its kind, a loader and a
// saver (storage/storage_registry.h). The loader of a list item gets a StorageLoadContext.
//
// Row loading takes the binary format's direct cursor when the storage offers one: dictionary
// names resolved once, a column plan per table, values copied straight into the row buffers
// (engine/dats_table_load.cpp).

#include <cstdint>
#include <string_view>

#include "engine/engine_fwd.h"
#include "storage/stan_storage.h"

namespace qv {

// What a registered loader of an engine list item receives as its context.
struct StorageLoadContext {
  TQvDatSObject* owner = nullptr;     // the table, view or manager whose list gets the item
  TQvDatSObject* existing = nullptr;  // an item of the same name and class to load into, or null
};

// Persisted enumerations.
extern const TQvEnumTypeInfo kDataTypeEnumInfo;
extern const TQvEnumTypeInfo kRowStateEnumInfo;

// Registers the engine's stored classes (manager, table, column, view, mechanisms, row) and the
// exception classes with the storage registry. Safe to call more than once.
void RegisterEngineStorage();

// Writes the manager as the top-level "Manager" object.
void SaveManagerToStorage(const TQvDatSManager& manager, IQvStanStorage& storage);
// Reads the top-level "Manager" object into `manager`: its tables' rows are removed first, its
// structure stays and is merged with what the stream holds.
void LoadManagerFromStorage(TQvDatSManager& manager, IQvStanStorage& storage);

// One table as a "Table" object (and back), for callers that store a single table.
void SaveTableToStorage(const TQvDatSTable& table, IQvStanStorage& storage);
void LoadTableFromStorage(TQvDatSTable& table, IQvStanStorage& storage);

namespace engine_internal {
// The row list: writing and reading the "RowList" object's rows (dats_table_load.cpp).
void SaveRows(const TQvDatSTable& table, IQvStanStorage& storage);
void LoadRows(TQvDatSTable& table, IQvStanStorage& storage);
// One row's content after its "Row" begin, and the row's end is left to the caller.
void SaveRow(const TQvDatSRow& row, IQvStanStorage& storage);
void LoadRow(TQvDatSRow& row, IQvStanStorage& storage);
}  // namespace engine_internal

}  // namespace qv
