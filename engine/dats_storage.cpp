/*
 * Saves an engine manager's object tree (tables, columns, constraints, views, mechanisms,
 * aggregates and relations) to a named-property storage stream, loads it back, and registers the
 * per-class loaders and savers that the storage manager dispatches to. Saving walks the tree from
 * the top, wrapping each object in SaveObjectBody, and loading reads the same bodies in the same
 * order. While loading, items are merged by name into existing ones, and unknown items are created
 * through the registry. Work that needs objects read later (relation links, activating views and
 * mechanisms, restoring constraint enforcement) is queued with QueueLoadAction. A queued action
 * runs at the end of the load only if a TreePath shows its object is still held by the tree. The
 * public load entry points call DropParentRefs both on success and when an exception propagates.
 */
#include "engine/dats_storage.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <typeinfo>

#include "engine/dats_aggregate.h"
#include "engine/dats_column.h"
#include "engine/dats_manager.h"
#include "engine/dats_mech.h"
#include "engine/dats_relation.h"
#include "engine/dats_storage_internal.h"
#include "engine/dats_table.h"
#include "engine/dats_view.h"
#include "storage/storage_registry.h"
#include "support/exception.h"

namespace qv {

namespace {

using namespace engine_internal;
using K = TQvStorageClassKind;

// Row-state names used by kRowStateEnumInfo at the end of the file. Renaming or reordering entries
// changes the text written to streams and what older streams read back as.
constexpr std::array<std::string_view, 14> kRowStateNames = {
    "rsInitializing",      "rsDetached",          "rsInserted",   "rsDeleted",
    "rsModified",          "rsUnchanged",         "rsEditing",    "rsCalculating",
    "rsChecking",          "rsDestroying",        "rsForceWrite", "rsImportingCurent",
    "rsImportingOriginal", "rsImportingProposed",
};

// Column attribute flag names for WriteFlags and ReadFlags. Columns pass a count of 16 for stream
// version 7 and above and 14 below it, so "Base" and "Expr" (the 15th and 16th names) appear only
// in streams of version 7 or later.
constexpr std::array<std::string_view, 16> kAttributeNames = {
    "Searchable", "AllowNull", "FixedLen",   "BlobData", "ReadOnly", "AutoInc", "ROWID", "Default",
    "RowVersion", "Internal",  "Calculated", "Volatile", "Unnamed",  "Virtual", "Base",  "Expr",
};
// Column option flag names, written and read with their full count.
constexpr std::array<std::string_view, 8> kOptionNames = {
    "OAllowNull", "OUnique", "OReadOnly",        "OInUpdate",
    "OInWhere",   "OInKey",  "OAfterInsChanged", "OAfterUpdChanged",
};
// Flag names for a sort mechanism's SortOptions.
constexpr std::array<std::string_view, 7> kSortOptionNames = {
    "NoCase", "NullFirst", "DescNullLast", "Descending", "Unique", "Primary", "NoSymbols",
};
// The same states as kRowStateNames without the "rs" prefix, used as flag names of a row-state
// mechanism's set rather than as enum value names.
constexpr std::array<std::string_view, 14> kRowStateFlagNames = {
    "Initializing", "Detached",        "Inserted",          "Deleted",           "Modified",
    "Unchanged",    "Editing",         "Calculating",       "Checking",          "Destroying",
    "ForceWrite",   "ImportingCurent", "ImportingOriginal", "ImportingProposed",
};
// Flag names for a filter mechanism's expression options.
constexpr std::array<std::string_view, 2> kExprOptionNames = {"NoCase", "Partial"};

// Reads a named list's items (merging by name): `find` looks an item up by name, `load_into`
// loads into an existing item, and unknown items go through the registry with `kind`.
template <class Find, class LoadInto>
void ReadNamedListItems(IQvStanStorage& st, std::string_view list_name, K kind,
                        TQvDatSObject& owner, Find&& find, LoadInto&& load_into) {
  // Each pass must consume exactly one item's object, either through load_into or LoadObject, or
  // the loop would not reach the list's end marker.
  while (!st.IsObjectEnd(list_name)) {
    // Peeks at the next item: the class and Name are read, then the stream is rewound to the
    // bookmark so the loader reads the whole object again from its beginning.
    std::unique_ptr<TQvStorageBookmark> mark = st.GetBookmark();
    const std::string class_name = st.ReadObjectBegin({}, kObj);
    const std::string item_name = st.ReadString("Name", class_name);
    st.SetBookmark(*mark);
    // The kind is checked before anything is made.
    TQvStorageReg reg = GetStorageManager().FindRegistration(class_name, kind);
    // find receives the class as well as the name, so a caller can decline a same-named item of
    // another class. FindRegisteredItem does this, and the item then loads as a new object.
    TQvDatSObject* existing = find(item_name, class_name);
    if (existing != nullptr) {
      // Merge: the stored properties are read into the object that already exists.
      load_into(*existing, class_name);
    } else {
      // With no existing object in the context, the registered loader creates the item and adds it
      // to owner.
      StorageLoadContext ctx{&owner, nullptr};
      GetStorageManager().LoadObject(st, kind, &ctx);
    }
  }
}

// ---- Columns ----------------------------------------------------------------------------------

void SaveColumn(const TQvDatSColumn& c, IQvStanStorage& st) {
  // LoadColumnProps reads the same properties with the same defaults. A default changed on one
  // side only changes what a column without that property loads as.
  const std::int32_t v = st.GetStreamVersion();
  WriteName(st, c, "Column");
  st.WriteString("SourceName", c.SourceName(), "");
  st.WriteInteger("SourceID", c.SourceID(), 0);
  st.WriteEnum("DataType", kDataTypeEnumInfo, static_cast<std::int32_t>(c.DataType()), 0);
  st.WriteInteger("Precision", c.Precision(), 0);
  st.WriteInteger("Scale", c.Scale(), 0);
  st.WriteInteger("Size", static_cast<std::int32_t>(c.Size()), 0);
  const TQvDataAttributes attrs = c.ActualAttributes();
  // With a stream version of 6, only the first 14 attribute names are written, so "Base" and
  // "Expr" are not stored.
  WriteFlags(st, kAttributeNames, attrs, v >= 7 ? 16 : 14);
  st.WriteBoolean("AutoIncrement", c.AutoIncrement(), attrs.Contains(TQvDataAttribute::caAutoInc));
  st.WriteInteger("AutoIncrementSeed", c.AutoIncrementSeed(), 1);
  st.WriteInteger("AutoIncrementStep", c.AutoIncrementStep(), 1);
  const std::string caption = c.ActualCaption();
  if (!caption.empty() && caption != c.Name())
    st.WriteString("Caption", caption, "");
  st.WriteString("Expression", c.Expression(), "");
  WriteFlags(st, kOptionNames, c.ActualOptions());
  // Streams before version 2 hold a single OriginName. Newer streams split it into table and
  // column names, and LoadColumnProps mirrors this split.
  if (v < 2) {
    st.WriteString("OriginName", c.ActualOriginColName(), "");
  } else {
    st.WriteString("OriginTabName", c.ActualOriginTabName(), "");
    st.WriteString("OriginColName", c.ActualOriginColName(), "");
  }
  if (c.SourceDataType() != TQvDataType::dtUnknown && c.SourceDataType() != c.DataType())
    st.WriteEnum("SourceDataType", kDataTypeEnumInfo, static_cast<std::int32_t>(c.SourceDataType()),
                 0);
  st.WriteInteger("SourcePrecision", c.SourcePrecision(), 0);
  st.WriteInteger("SourceScale", c.SourceScale(), 0);
  st.WriteInteger("SourceSize", static_cast<std::int32_t>(c.SourceSize()), 0);
  st.WriteString("SourceDataTypeName", c.SourceDataTypeName(), "");
  st.WriteString("SourceDirectory", c.SourceDataTypeName(), "");
  st.WriteString("SourceGenerator", c.ActualGenerator(), "");
}

void LoadColumnProps(TQvDatSColumn& c, IQvStanStorage& st) {
  const std::int32_t v = st.GetStreamVersion();
  ReadName(st, c);
  c.SetSourceName(st.ReadString("SourceName", ""));
  c.SetSourceID(st.ReadInteger("SourceID", 0));
  const auto type = static_cast<TQvDataType>(st.ReadEnum("DataType", kDataTypeEnumInfo, 0));
  if (type != c.DataType())
    c.SetDataType(type);
  c.SetPrecision(st.ReadInteger("Precision", 0));
  c.SetScale(st.ReadInteger("Scale", 0));
  const std::int32_t size = st.ReadInteger("Size", 0);
  // Rejecting negative sizes here stops the unsigned cast below from turning -1 into 4294967295.
  if (size < 0)
    st.RaiseDamaged();
  c.SetSize(static_cast<std::uint32_t>(size));
  // Uses the same 16/14 name count as SaveColumn, so both sides read and write the same flag set
  // for a given stream version.
  TQvDataAttributes attrs = ReadFlags<TQvDataAttribute>(st, kAttributeNames, v >= 7 ? 16 : 14);
  c.SetAttributes(attrs);
  c.SetAutoIncrement(st.ReadBoolean("AutoIncrement", attrs.Contains(TQvDataAttribute::caAutoInc)));
  c.SetAutoIncrementSeed(st.ReadInteger("AutoIncrementSeed", 1));
  c.SetAutoIncrementStep(st.ReadInteger("AutoIncrementStep", 1));
  c.SetCaption(st.ReadString("Caption", c.Caption()));
  const std::string expr = st.ReadString("Expression", "");
  if (expr != c.Expression())
    c.SetExpression(expr);
  c.SetOptions(ReadFlags<TQvDataOption>(st, kOptionNames));
  if (v < 2) {
    c.SetOriginColName(st.ReadString("OriginName", ""));
    // Old streams carry no origin table, so it is cleared rather than left over from the column's
    // previous state.
    c.SetOriginTabName("");
  } else {
    c.SetOriginTabName(st.ReadString("OriginTabName", ""));
    c.SetOriginColName(st.ReadString("OriginColName", ""));
  }
  if (st.TestProperty("SourceDataType"))
    c.SetSourceDataType(
        static_cast<TQvDataType>(st.ReadEnum("SourceDataType", kDataTypeEnumInfo, 0)));
  c.SetSourcePrecision(st.ReadInteger("SourcePrecision", 0));
  c.SetSourceScale(st.ReadInteger("SourceScale", 0));
  c.SetSourceSize(static_cast<std::uint32_t>(st.ReadInteger("SourceSize", 0)));
  c.SetSourceDataTypeName(st.ReadString("SourceDataTypeName", ""));
  // A non-empty SourceDirectory replaces the SourceDataTypeName set on the line before.
  const std::string dir = st.ReadString("SourceDirectory", "");
  if (!dir.empty())
    c.SetSourceDataTypeName(dir);
  const std::string gen = st.ReadString("SourceGenerator", "");
  if (!gen.empty())
    c.SetSourceGenerator(gen);
}

// Registry adapter: obj must point to a TQvDatSColumn.
void SaveColumnObj(const void* obj, IQvStanStorage& st) {
  SaveColumn(*static_cast<const TQvDatSColumn*>(obj), st);
}

// ctx.owner must be a TQvDatSTable. Each call builds a new column, reads its properties, then
// hands ownership to the table's column list.
void LoadColumnObj(IQvStanStorage& st, void* context) {
  auto& ctx = *static_cast<StorageLoadContext*>(context);
  auto& list = static_cast<TQvDatSTable*>(ctx.owner)->Columns();
  auto col = std::make_unique<TQvDatSColumn>();
  LoadColumnProps(*col, st);
  list.Add(std::move(col));
}

void SaveColumnList(const TQvDatSTable& t, IQvStanStorage& st) {
  TQvDatSColumnList& cols = t.Columns();
  SaveObjectBody(st, "ColumnList", kTyped, [&] {
    if (st.GetStreamVersion() < 12)
      st.WriteInteger("InlineDataSize", cols.InlineDataSize(), 1000);
    for (std::int32_t i = 0; i < cols.Count(); ++i)
      SaveObjectBody(st, "Column", kObj, [&] { SaveColumn(cols.ItemsI(i), st); });
  });
}

void LoadColumnList(TQvDatSTable& t, IQvStanStorage& st) {
  TQvDatSColumnList& cols = t.Columns();
  // Serializing stays set for the whole load and is reset on both the normal path and the rethrow
  // path below.
  cols.SetSerializing(true);
  try {
    LoadObjectBody(st, "ColumnList", kTyped, [&] {
      if (st.GetStreamVersion() < 12) {
        const std::int32_t n = st.ReadInteger("InlineDataSize", 1000);
        // The range 0..65535 keeps the uint16 cast exact. A stored 70000 raises damage instead of
        // becoming 4464.
        if (n < 0 || n > 65535)
          st.RaiseDamaged();
        cols.SetInlineDataSize(static_cast<std::uint16_t>(n));
      }
      // Columns merge by name alone. The class name is ignored, so a stored column always loads
      // into an existing column of the same name.
      ReadNamedListItems(
          st, "ColumnList", K::ckColumn, t,
          [&](const std::string& name, const std::string&) -> TQvDatSObject* {
            return cols.FindColumn(name);
          },
          [&](TQvDatSObject& existing, const std::string& class_name) {
            LoadObjectBody(st, class_name, kObj,
                           [&] { LoadColumnProps(static_cast<TQvDatSColumn&>(existing), st); });
          });
    });
  } catch (...) {
    cols.SetSerializing(false);
    throw;
  }
  cols.SetSerializing(false);
}

// ---- Constraints, relations, aggregates: items through the registry ----------------------------

void SaveRegisteredItems(const TQvDatSNamedList& list, K kind, IQvStanStorage& st) {
  for (std::int32_t i = 0; i < list.Count(); ++i) {
    const TQvDatSNamedObject& item = list.ItemsI(i);
    // The lookup uses the item's dynamic type, and the registered name becomes the stored class
    // name that loading dispatches on.
    TQvStorageReg reg = GetStorageManager().FindRegistration(typeid(item), kind);
    SaveObjectBody(st, reg.name, kObj, [&] {
      // Without a saver, the item is written as an empty body that carries only its class.
      if (reg.saver != nullptr)
        reg.saver(&item, st);
    });
  }
}

// Loads into an existing item of a registered class (merge by name).
void LoadRegisteredInto(TQvDatSObject& owner, TQvDatSObject& existing,
                        const std::string& class_name, K kind, IQvStanStorage& st) {
  // The class is looked up by its stored name. Without a loader, nothing is read into the item
  // inside its body.
  TQvStorageReg reg = GetStorageManager().FindRegistration(class_name, kind);
  LoadObjectBody(st, class_name, kObj, [&] {
    // The existing item is passed to the loader so it fills that item instead of creating one.
    StorageLoadContext ctx{&owner, &existing};
    if (reg.loader != nullptr)
      reg.loader(st, &ctx);
  });
}

TQvDatSObject* FindRegisteredItem(const TQvDatSNamedList& list, const std::string& name,
                                  const std::string& class_name, K kind) {
  TQvDatSNamedObject* found = list.FindName(name);
  if (found == nullptr)
    return nullptr;
  // Only an item of the same stored class is loaded into; otherwise a new one is made.
  TQvStorageReg reg = GetStorageManager().FindRegistration(typeid(*found), kind);
  // Case-insensitive match: a registration named "MechSort" accepts a stored "mechsort". On a
  // mismatch, nullptr makes ReadNamedListItems load the stored object as a new item.
  return reg.name.size() == class_name.size() &&
                 std::equal(reg.name.begin(), reg.name.end(), class_name.begin(),
                            [](char a, char b) { return std::tolower(a) == std::tolower(b); })
             ? found
             : nullptr;
}

void LoadRegisteredList(TQvDatSObject& owner, TQvDatSNamedList& list, std::string_view list_name,
                        K kind, IQvStanStorage& st) {
  ReadNamedListItems(
      st, list_name, kind, owner,
      [&](const std::string& name, const std::string& class_name) {
        return FindRegisteredItem(list, name, class_name, kind);
      },
      [&](TQvDatSObject& existing, const std::string& class_name) {
        LoadRegisteredInto(owner, existing, class_name, kind, st);
      });
}

// ---- Views and mechanisms ---------------------------------------------------------------------

void SaveRangeProps(const TQvDatSMechRange& m, IQvStanStorage& st) {
  st.WriteBoolean("BottomExclusive", m.BottomExclusive(), false);
  st.WriteBoolean("TopExclusive", m.TopExclusive(), false);
  // -1 is the default column count for both range ends, matching the reads in LoadMechProps.
  st.WriteInteger("BottomColumnCount", m.BottomColumnCount(), -1);
  st.WriteInteger("TopColumnCount", m.TopColumnCount(), -1);
}

void SaveMech(const void* obj, IQvStanStorage& st) {
  // Only the first matching cast is written. A mechanism that matches none of them writes only
  // Active and Locator.
  const auto& m = *static_cast<const TQvDatSMechBase*>(obj);
  st.WriteBoolean("Active", m.Active(), false);
  st.WriteBoolean("Locator", m.Locator(), false);
  if (const auto* s = dynamic_cast<const TQvDatSMechSort*>(&m)) {
    st.WriteString("Expression", s->Expression(), "");
    st.WriteString("Columns", s->Columns(), "");
    st.WriteString("DescendingColumns", s->DescendingColumns(), "");
    st.WriteString("CaseInsensitiveColumns", s->CaseInsensitiveColumns(), "");
    WriteFlags(st, kSortOptionNames, s->SortOptions());
  } else if (const auto* r = dynamic_cast<const TQvDatSMechRowState*>(&m)) {
    WriteFlags(st, kRowStateFlagNames, r->RowStates());
  } else if (const auto* g = dynamic_cast<const TQvDatSMechRange*>(&m)) {
    SaveRangeProps(*g, st);
  } else if (const auto* d = dynamic_cast<const TQvDatSMechDistinct*>(&m)) {
    st.WriteInteger("ColumnCount", d->ColumnCount(), -1);
  } else if (const auto* f = dynamic_cast<const TQvDatSMechFilter*>(&m)) {
    st.WriteString("Expression", f->Expression(), "");
    WriteFlags(st, kExprOptionNames, f->Options());
  } else if (const auto* rel = dynamic_cast<const TQvDatSMechRelated*>(&m)) {
    // The range properties keep their defaults: a related mechanism's range is its key row.
    const bool details = dynamic_cast<const TQvDatSMechDetails*>(rel) != nullptr;
    // The relation is stored by name only. A mechanism without a relation writes nothing, and on
    // load its relation stays unset.
    if (rel->Relation() != nullptr)
      st.WriteString(details ? "ParentRelation" : "ChildRelation", rel->Relation()->Name(), "");
  }
}

// Reads the mechanism's properties; activation is deferred to the end of the load.
void LoadMechProps(TQvDatSMechBase& m, IQvStanStorage& st) {
  const bool active = st.ReadBoolean("Active", false);
  m.SetActive(false);
  m.SetLocator(st.ReadBoolean("Locator", false));
  if (auto* s = dynamic_cast<TQvDatSMechSort*>(&m)) {
    s->SetExpression(st.ReadString("Expression", ""));
    s->SetColumns(st.ReadString("Columns", ""));
    s->SetDescendingColumns(st.ReadString("DescendingColumns", ""));
    s->SetCaseInsensitiveColumns(st.ReadString("CaseInsensitiveColumns", ""));
    s->SetSortOptions(ReadFlags<TQvSortOption>(st, kSortOptionNames));
  } else if (auto* r = dynamic_cast<TQvDatSMechRowState*>(&m)) {
    r->SetRowStates(ReadFlags<TQvDatSRowState>(st, kRowStateFlagNames));
  } else if (auto* g = dynamic_cast<TQvDatSMechRange*>(&m)) {
    g->SetBottomExclusive(st.ReadBoolean("BottomExclusive", false));
    g->SetTopExclusive(st.ReadBoolean("TopExclusive", false));
    g->SetBottomColumnCount(st.ReadInteger("BottomColumnCount", -1));
    g->SetTopColumnCount(st.ReadInteger("TopColumnCount", -1));
  } else if (auto* d = dynamic_cast<TQvDatSMechDistinct*>(&m)) {
    d->SetColumnCount(st.ReadInteger("ColumnCount", -1));
  } else if (auto* f = dynamic_cast<TQvDatSMechFilter*>(&m)) {
    f->SetExpression(st.ReadString("Expression", ""));
    f->SetOptions(ReadFlags<TQvExpressionOption>(st, kExprOptionNames));
  } else if (auto* rel = dynamic_cast<TQvDatSMechRelated*>(&m)) {
    // Range properties a related mechanism may carry are read and dropped; its range is not taken
    // from the stream.
    st.ReadBoolean("BottomExclusive", false);
    st.ReadBoolean("TopExclusive", false);
    st.ReadInteger("BottomColumnCount", -1);
    st.ReadInteger("TopColumnCount", -1);
    const bool details = dynamic_cast<TQvDatSMechDetails*>(rel) != nullptr;
    const std::string prop = details ? "ParentRelation" : "ChildRelation";
    const std::string name = st.ReadString(prop, "");
    if (!name.empty()) {
      // Relations are read after the tables: resolved when everything is loaded.
      QueueLoadAction(
          st, *rel, prop,
          [rel, name] {
            TQvDatSManager* mgr = rel->Manager();
            auto* rels =
                mgr != nullptr ? dynamic_cast<TQvDatSRelationList*>(&mgr->Relations()) : nullptr;
            // A manager without a TQvDatSRelationList cannot resolve the name, so the load fails
            // with an error that carries it.
            if (rels == nullptr)
              ThrowQvError(kLayersDatS, {name}, 2);
            rel->SetRelation(&rels->RelationByName(name));
          },
          false, name);
    }
  }
  // Activation is queued with restores_state true, like the view and enforcement restores.
  if (active)
    QueueLoadAction(
        st, m, "Active", [&m] { m.SetActive(true); }, true);
}

// One loader per mechanism class. ctx.owner must be a TQvDatSView. The mechanism is appended
// before its properties are read, so loading into an existing view adds mechanisms instead of
// merging them.
template <class M>
void LoadMechObj(IQvStanStorage& st, void* context) {
  auto& ctx = *static_cast<StorageLoadContext*>(context);
  auto& view = static_cast<TQvDatSView&>(*ctx.owner);
  TQvDatSMechBase& m = view.Mechanisms().Add(std::make_unique<M>());
  LoadMechProps(m, st);
}

void SaveView(const TQvDatSView& v, IQvStanStorage& st) {
  WriteName(st, v, "View");
  st.WriteBoolean("Active", v.Active(), false);
  // The source view is stored by name. LoadViewProps resolves it at once in the table's view list,
  // so it must already be there when this view is read.
  if (v.SourceView() != nullptr)
    st.WriteString("SourceView", v.SourceView()->Name(), "");
  // Mechanisms go out flat, each through SaveObject by its dynamic type. LoadViewProps reads them
  // back with LoadObject until "ViewMechList" ends.
  SaveObjectBody(st, "ViewMechList", kFlat, [&] {
    const TQvDatSViewMechList& mechs = v.Mechanisms();
    for (std::int32_t i = 0; i < mechs.Count(); ++i) {
      const TQvDatSMechBase& m = mechs.ItemsI(i);
      GetStorageManager().SaveObject(&m, typeid(m), K::ckMechanism, st);
    }
  });
  SaveObjectBody(st, "AggregateList", kTyped, [&] {
    // The list is made on first use; an empty one changes nothing.
    SaveRegisteredItems(const_cast<TQvDatSView&>(v).Aggregates(), K::ckAggregate, st);
  });
}

void LoadViewProps(TQvDatSView& v, IQvStanStorage& st) {
  ReadName(st, v);
  const bool active = st.ReadBoolean("Active", false);
  v.SetActive(false);
  const std::string source = st.ReadString("SourceView", "");
  if (!source.empty()) {
    TQvDatSTable* t = v.Table();
    auto* views = t != nullptr ? dynamic_cast<TQvDatSViewList*>(&t->Views()) : nullptr;
    // Only a table whose views form a TQvDatSViewList can resolve a source view by name. Otherwise
    // the load fails, with the source name in the error.
    if (views == nullptr)
      ThrowQvError(kLayersStan, {source}, 712);
    v.SetSourceView(&views->ViewByName(source));
  }
  LoadObjectBody(st, "ViewMechList", kFlat, [&] {
    while (!st.IsObjectEnd("ViewMechList")) {
      StorageLoadContext ctx{&v, nullptr};
      GetStorageManager().LoadObject(st, K::ckMechanism, &ctx);
    }
  });
  LoadObjectBody(st, "AggregateList", kTyped, [&] {
    LoadRegisteredList(v, v.Aggregates(), "AggregateList", K::ckAggregate, st);
  });
  if (active)
    QueueLoadAction(
        st, v, "Active", [&v] { v.SetActive(true); }, true);
}

void SaveViewObj(const void* obj, IQvStanStorage& st) {
  SaveView(*static_cast<const TQvDatSView*>(obj), st);
}

void LoadViewObj(IQvStanStorage& st, void* context) {
  auto& ctx = *static_cast<StorageLoadContext*>(context);
  auto& table = static_cast<TQvDatSTable&>(*ctx.owner);
  // Merge path: the stored view is read into the view the list already holds.
  if (ctx.existing != nullptr) {
    LoadViewProps(static_cast<TQvDatSView&>(*ctx.existing), st);
    return;
  }
  auto* views = dynamic_cast<TQvDatSViewList*>(&table.Views());
  if (views == nullptr)
    ThrowQvError(kLayersStan, {std::string("View")}, 715);
  // The new view is named "View" until ReadName in LoadViewProps applies the stored name.
  auto view = std::make_unique<TQvDatSView>(table, "View", TQvDatSViewCreator::vcUser, false);
  TQvDatSView& v = views->Add(std::move(view));
  LoadViewProps(v, st);
}

void SaveViewList(const TQvDatSTable& t, IQvStanStorage& st) {
  SaveObjectBody(st, "ViewList", kTyped, [&] {
    const TQvDatSViewListBase& views = t.Views();
    for (std::int32_t i = 0; i < views.Count(); ++i) {
      const auto* v = dynamic_cast<const TQvDatSView*>(&views.ItemsI(i));
      // Views that a dataset, index, filter or the engine made for itself are not written.
      if (v == nullptr || v->Creator() != TQvDatSViewCreator::vcUser)
        continue;
      SaveObjectBody(st, "View", kObj, [&] { SaveView(*v, st); });
    }
  });
}

// ---- Table ------------------------------------------------------------------------------------

void SaveTableProps(const TQvDatSTable& t, IQvStanStorage& st) {
  const std::int32_t v = st.GetStreamVersion();
  WriteName(st, t, "Table");
  st.WriteString("SourceName", t.SourceName(), "");
  st.WriteInteger("SourceID", t.SourceID(), 0);
  // Structure is written only when meta is stored. Rows and the journal depend on the data and
  // delta items independently, so a data-only stream carries names and rows without columns.
  const bool meta = st.IsItemStored(TQvStoreItem::siMeta);
  if (meta) {
    // Load reads TabID and drops it, so the table's index is not restored from the stream.
    st.WriteInteger("TabID", t.Index(), -1);
    st.WriteBoolean("CaseSensitive", t.CaseSensitive(), true);
    st.WriteBoolean("EnforceConstraints", t.EnforceConstraints(), true);
    st.WriteLongWord("Locale", t.Locale(), 1024);
    st.WriteInteger("MinimumCapacity", t.MinimumCapacity(), 0);
    st.WriteBoolean("Nested", t.Nested(), false);
    st.WriteBoolean("Round2Scale", t.Round2Scale(), false);
    if (v >= 14)
      st.WriteBoolean("CheckPrecision", t.CheckPrecision(), false);
    if (v >= 7)
      st.WriteBoolean("StrsTrim2Len", t.StrsTrim2Len(), false);
    st.WriteBoolean("CheckNotNull", t.CheckNotNull(), true);
    if (v >= 6)
      st.WriteBoolean("CheckReadOnly", t.CheckReadOnly(), true);
    if (v >= 12)
      st.WriteInteger("InlineDataSize", t.Columns().InlineDataSize(), 1000);
    SaveColumnList(t, st);
    SaveObjectBody(st, "ConstraintList", kTyped, [&] {
      // Streams before version 12 keep the enforcement flag inside the constraint list as
      // "Enforce".
      if (v < 12)
        st.WriteBoolean("Enforce", t.EnforceConstraints(), true);
      SaveRegisteredItems(t.Constraints(), K::ckConstraint, st);
    });
    SaveViewList(t, st);
  }
  if (st.IsItemStored(TQvStoreItem::siData) || st.IsItemStored(TQvStoreItem::siDelta))
    engine_internal::SaveRows(t, st);
  // The journal is written only when the table keeps an updates registry and delta is stored.
  if (t.UpdatesRegistry() && st.IsItemStored(TQvStoreItem::siDelta))
    SaveJournal(const_cast<TQvDatSTable&>(t), false, st);
}

// Switches enforcement off while rows load; a deferred action restores it.
void DeferEnforce(TQvDatSTable& t, IQvStanStorage& st, bool value) {
  // Enforcement is off at once. The restore is queued only when the stored value is true; a stored
  // false leaves it off without an action.
  t.SetEnforceConstraints(false);
  if (value)
    QueueLoadAction(
        st, t, "EnforceConstraints", [&t] { t.SetEnforceConstraints(true); }, true);
}

void LoadTableProps(TQvDatSTable& t, IQvStanStorage& st) {
  const std::int32_t v = st.GetStreamVersion();
  t.Clear();
  ReadName(st, t);
  t.SetSourceName(st.ReadString("SourceName", ""));
  t.SetSourceID(st.ReadInteger("SourceID", 0));
  const bool meta = st.IsItemStored(TQvStoreItem::siMeta);
  if (meta) {
    st.ReadInteger("TabID", -1);
    t.SetCaseSensitive(st.ReadBoolean("CaseSensitive", true));
    const bool enforce = st.ReadBoolean("EnforceConstraints", true);
    if (v >= 12)
      DeferEnforce(t, st, enforce);
    else
      t.SetEnforceConstraints(enforce);
    const std::uint32_t locale = st.ReadLongWord("Locale", 1024);
    if (locale != t.Locale())
      t.SetLocale(locale);
    // Only a hint for the row array: never more than the stream could hold.
    std::int32_t cap = st.ReadInteger("MinimumCapacity", 0);
    // Limits the hint to 0..1048576: a stored 5000000 becomes 1048576, and -3 becomes 0.
    cap = std::clamp<std::int32_t>(cap, 0, 1 << 20);
    t.SetMinimumCapacity(cap);
    t.SetNested(st.ReadBoolean("Nested", false));
    t.SetRound2Scale(st.ReadBoolean("Round2Scale", false));
    if (v >= 14)
      t.SetCheckPrecision(st.ReadBoolean("CheckPrecision", false));
    if (v >= 7)
      t.SetStrsTrim2Len(st.ReadBoolean("StrsTrim2Len", false));
    t.SetCheckNotNull(st.ReadBoolean("CheckNotNull", true));
    if (v >= 6)
      t.SetCheckReadOnly(st.ReadBoolean("CheckReadOnly", true));
    if (v >= 12) {
      const std::int32_t n = st.ReadInteger("InlineDataSize", 1000);
      // The same 0..65535 check as in LoadColumnList, here for version 12 streams that store the
      // size with the table.
      if (n < 0 || n > 65535)
        st.RaiseDamaged();
      if (n != t.Columns().InlineDataSize())
        t.Columns().SetInlineDataSize(static_cast<std::uint16_t>(n));
    }
    LoadColumnList(t, st);
    LoadObjectBody(st, "ConstraintList", kTyped, [&] {
      if (v < 12)
        DeferEnforce(t, st, st.ReadBoolean("Enforce", true));
      LoadRegisteredList(t, t.Constraints(), "ConstraintList", K::ckConstraint, st);
    });
    LoadObjectBody(st, "ViewList", kTyped, [&] {
      ReadNamedListItems(
          st, "ViewList", K::ckView, t,
          [&](const std::string& name, const std::string&) -> TQvDatSObject* {
            // Views merge by name. For an existing object that is not a TQvDatSView, its body is
            // read with nothing loaded into it.
            return t.Views().FindName(name);
          },
          [&](TQvDatSObject& existing, const std::string& class_name) {
            LoadObjectBody(st, class_name, kObj, [&] {
              if (auto* view = dynamic_cast<TQvDatSView*>(&existing))
                LoadViewProps(*view, st);
            });
          });
    });
  }
  if (st.IsItemStored(TQvStoreItem::siData) || st.IsItemStored(TQvStoreItem::siDelta))
    engine_internal::LoadRows(t, st);
  // TestObject lets a delta stream that has no journal load without failing.
  if (st.IsItemStored(TQvStoreItem::siDelta) && st.TestObject("UpdatesJournal"))
    LoadJournal(t, false, st);
}

void SaveTableObj(const void* obj, IQvStanStorage& st) {
  SaveTableProps(*static_cast<const TQvDatSTable*>(obj), st);
}

void LoadTableObj(IQvStanStorage& st, void* context) {
  auto& ctx = *static_cast<StorageLoadContext*>(context);
  // Merge path: LoadTableProps fills the table found by name, or the first table in a data-only
  // load.
  if (ctx.existing != nullptr) {
    LoadTableProps(static_cast<TQvDatSTable&>(*ctx.existing), st);
    return;
  }
  auto& manager = static_cast<TQvDatSManager&>(*ctx.owner);
  auto table = std::make_unique<TQvDatSTable>();
  TQvDatSTable& t = *table;
  // The new table is added to the manager before its properties load, so it is already in the list
  // if reading fails.
  manager.Tables().Add(std::move(table));
  LoadTableProps(t, st);
}

// ---- Manager ----------------------------------------------------------------------------------

void SaveManagerProps(const TQvDatSManager& m, IQvStanStorage& st) {
  const std::int32_t v = st.GetStreamVersion();
  WriteName(st, m, "Manager");
  const bool meta = st.IsItemStored(TQvStoreItem::siMeta);
  if (meta) {
    st.WriteBoolean("CaseSensitive", m.CaseSensitive(), true);
    st.WriteBoolean("EnforceConstraints", m.EnforceConstraints(), true);
    st.WriteLongWord("Locale", m.Locale(), 1024);
    st.WriteBoolean("UpdatesRegistry", m.UpdatesRegistry(), false);
    st.WriteBoolean("Round2Scale", m.Round2Scale(), false);
    if (v >= 14)
      st.WriteBoolean("CheckPrecision", m.CheckPrecision(), false);
    if (v >= 7)
      st.WriteBoolean("StrsTrim2Len", m.StrsTrim2Len(), false);
    st.WriteBoolean("CheckNotNull", m.CheckNotNull(), true);
    if (v >= 6)
      st.WriteBoolean("CheckReadOnly", m.CheckReadOnly(), true);
  }
  // Tables are always written, even without meta, because rows live inside each table's body.
  // Relations follow the tables and only with meta.
  SaveObjectBody(st, "TableList", kTyped, [&] {
    for (std::int32_t i = 0; i < m.Tables().Count(); ++i)
      SaveObjectBody(st, "Table", kObj, [&] { SaveTableProps(m.Tables().ItemsI(i), st); });
  });
  if (meta) {
    SaveObjectBody(st, "RelationList", kTyped,
                   [&] { SaveRegisteredItems(m.Relations(), K::ckRelation, st); });
  }
  if (m.UpdatesRegistry() && st.IsItemStored(TQvStoreItem::siDelta))
    SaveJournal(const_cast<TQvDatSManager&>(m), true, st);
}

void LoadManagerProps(TQvDatSManager& m, IQvStanStorage& st) {
  const std::int32_t v = st.GetStreamVersion();
  m.Clear();
  ReadName(st, m);
  const bool meta = st.IsItemStored(TQvStoreItem::siMeta);
  if (meta) {
    m.SetCaseSensitive(st.ReadBoolean("CaseSensitive", true));
    m.SetEnforceConstraints(st.ReadBoolean("EnforceConstraints", true));
    m.SetLocale(st.ReadLongWord("Locale", 1024));
    m.SetUpdatesRegistry(st.ReadBoolean("UpdatesRegistry", false));
    m.SetRound2Scale(st.ReadBoolean("Round2Scale", false));
    if (v >= 14)
      m.SetCheckPrecision(st.ReadBoolean("CheckPrecision", false));
    if (v >= 7)
      m.SetStrsTrim2Len(st.ReadBoolean("StrsTrim2Len", false));
    m.SetCheckNotNull(st.ReadBoolean("CheckNotNull", true));
    if (v >= 6)
      m.SetCheckReadOnly(st.ReadBoolean("CheckReadOnly", true));
  }
  LoadObjectBody(st, "TableList", kTyped, [&] {
    // first is true only while the first stored table is being looked up, so the fallback below
    // applies to it alone.
    bool first = true;
    ReadNamedListItems(
        st, "TableList", K::ckTable, m,
        [&](const std::string& name, const std::string&) -> TQvDatSObject* {
          TQvDatSObject* found = m.Tables().FindName(name);
          // Data without structure fills the first existing table, whatever its name.
          if (found == nullptr && first && m.Tables().Count() > 0 &&
              !st.IsItemStored(TQvStoreItem::siMeta))
            found = &m.Tables().ItemsI(0);
          // Example of a data-only load into tables "A" and "B": a stored "Orders" fills "A". A
          // second unmatched stored table finds nothing and loads as a new table.
          first = false;
          return found;
        },
        [&](TQvDatSObject& existing, const std::string& class_name) {
          LoadObjectBody(st, class_name, kObj,
                         [&] { LoadTableProps(static_cast<TQvDatSTable&>(existing), st); });
        });
  });
  if (meta) {
    LoadObjectBody(st, "RelationList", kTyped, [&] {
      LoadRegisteredList(m, m.Relations(), "RelationList", K::ckRelation, st);
    });
  }
  if (m.UpdatesRegistry() && st.IsItemStored(TQvStoreItem::siDelta) &&
      st.TestObject("UpdatesJournal"))
    LoadJournal(m, true, st);
  // Version 15 and newer streams queue one more resolution step on the manager after the tables
  // and relations are read.
  if (v >= 15)
    QueueResolveInvars(m, st);
}

}  // namespace

namespace engine_internal {

namespace {

// True when `child` is one of the objects `parent` holds directly (a list's items, a manager's,
// table's or view's own lists). `index` is where a list held it when queued: looked at first.
// Compares addresses only: `child` may be gone.
bool HoldsDirectly(TQvDatSObject& parent, const TQvDatSObject* child, std::int32_t index) {
  // Checks the index recorded when the action was queued first, then scans the whole list. This
  // handles items that moved. Only pointers are compared, so a deleted child is never
  // dereferenced.
  if (TQvDatSList* list = parent.AsList()) {
    const auto items = list->Items();
    if (index >= 0 && static_cast<std::size_t>(index) < items.size() &&
        items[static_cast<std::size_t>(index)].get() == child)
      return true;
    return std::any_of(items.begin(), items.end(),
                       [child](const auto& item) { return item.get() == child; });
  }
  // Compares the addresses of the parent's own lists with child, without touching child itself.
  const auto is = [child](const TQvDatSObject& member) { return &member == child; };
  if (TQvDatSManager* m = parent.AsManager())
    return is(m->Tables()) || is(m->Relations());
  if (TQvDatSTable* t = parent.AsTable())
    return is(t->Columns()) || is(t->Constraints()) || is(t->Views());
  // Views have no As accessor, so they are recognised by dynamic_cast.
  if (auto* v = dynamic_cast<TQvDatSView*>(&parent))
    return is(v->Mechanisms()) || is(v->Aggregates());
  return false;
}

// The way from a tree's root down to an object, as it was when an action was queued.
struct TreePath {
  // One step of the path. Holds enters child only after its parent has been shown to hold it.
  struct Step {
    TQvDatSObject* child;  // entered only once its parent is seen to hold it
    std::int32_t index;    // in its parent list, or -1
  };
  TQvDatSObject* root = nullptr;
  std::vector<Step> steps;  // root's child first

  // Walks Owner links up to the root, noting each object's position when its owner is a list, then
  // reverses the steps so they run root first.
  explicit TreePath(TQvDatSObject& object) {
    TQvDatSObject* o = &object;
    while (o->Owner() != nullptr) {
      TQvDatSObject* owner = o->Owner();
      std::int32_t index = -1;
      if (TQvDatSList* list = owner->AsList()) {
        // From the end: a loaded object was mostly added last.
        const auto items = list->Items();
        const auto it = std::find_if(items.rbegin(), items.rend(),
                                     [o](const auto& item) { return item.get() == o; });
        if (it != items.rend())
          index = static_cast<std::int32_t>(items.rend() - it) - 1;
      }
      steps.push_back({o, index});
      o = owner;
    }
    root = o;
    std::reverse(steps.begin(), steps.end());
  }

  // True while every step still holds: each object is entered only after its parent held it,
  // so nothing gone is touched. Costs the depth when no list moved its items.
  bool Holds() const {
    // Starts at the root, which TreePath holds by raw pointer, and follows each step only while
    // its parent still holds it.
    TQvDatSObject* parent = root;
    for (const Step& s : steps) {
      if (!HoldsDirectly(*parent, s.child, s.index))
        return false;
      parent = s.child;
    }
    return true;
  }
};

}  // namespace

// The path is taken now, while the object is in its tree. The stored callback ignores its two
// string arguments and runs action only if that path still holds when the storage runs deferred
// actions.
void QueueLoadAction(IQvStanStorage& st, TQvDatSObject& object, std::string_view prop,
                     std::function<void()> action, bool restores_state, std::string_view value) {
  TQvDatSObject* obj = &object;
  st.AddDeferredAction(
      obj, prop, value,
      [path = TreePath(object), action = std::move(action)](std::string_view, std::string_view) {
        if (path.Holds())
          action();
      },
      restores_state);
}

}  // namespace engine_internal

// Enum type information for data types and row states, named after the enum types they describe.
const TQvEnumTypeInfo kDataTypeEnumInfo{"TQvDataType", kDataTypeNames};
const TQvEnumTypeInfo kRowStateEnumInfo{"TQvDatSRowState", kRowStateNames};

// Loading and saving find classes through these registrations by name, kind and type. Every
// mechanism class shares SaveMech and gets its own LoadMechObj instantiation. The names registered
// here are the class names written into streams.
void RegisterEngineStorage() {
  TQvStorageManager& reg = GetStorageManager();
  reg.RegisterClass({"Table", K::ckTable, &typeid(TQvDatSTable), LoadTableObj, SaveTableObj});
  reg.RegisterClass({"Column", K::ckColumn, &typeid(TQvDatSColumn), LoadColumnObj, SaveColumnObj});
  reg.RegisterClass({"View", K::ckView, &typeid(TQvDatSView), LoadViewObj, SaveViewObj});
  reg.RegisterClass({"MechSort", K::ckMechanism, &typeid(TQvDatSMechSort),
                     LoadMechObj<TQvDatSMechSort>, SaveMech});
  reg.RegisterClass({"MechRowState", K::ckMechanism, &typeid(TQvDatSMechRowState),
                     LoadMechObj<TQvDatSMechRowState>, SaveMech});
  reg.RegisterClass({"MechRange", K::ckMechanism, &typeid(TQvDatSMechRange),
                     LoadMechObj<TQvDatSMechRange>, SaveMech});
  reg.RegisterClass({"MechDistinct", K::ckMechanism, &typeid(TQvDatSMechDistinct),
                     LoadMechObj<TQvDatSMechDistinct>, SaveMech});
  reg.RegisterClass({"MechFilter", K::ckMechanism, &typeid(TQvDatSMechFilter),
                     LoadMechObj<TQvDatSMechFilter>, SaveMech});
  reg.RegisterClass({"MechError", K::ckMechanism, &typeid(TQvDatSMechError),
                     LoadMechObj<TQvDatSMechError>, SaveMech});
  reg.RegisterClass({"MechChilds", K::ckMechanism, &typeid(TQvDatSMechChilds),
                     LoadMechObj<TQvDatSMechChilds>, SaveMech});
  reg.RegisterClass({"MechParent", K::ckMechanism, &typeid(TQvDatSMechParent),
                     LoadMechObj<TQvDatSMechParent>, SaveMech});
  reg.RegisterClass({"MechDetails", K::ckMechanism, &typeid(TQvDatSMechDetails),
                     LoadMechObj<TQvDatSMechDetails>, SaveMech});
  reg.RegisterClass({"MechMaster", K::ckMechanism, &typeid(TQvDatSMechMaster),
                     LoadMechObj<TQvDatSMechMaster>, SaveMech});
  engine_internal::RegisterConstraintStorage();
  engine_internal::RegisterAggregateStorage();
  RegisterExceptionStorage();
}

void SaveManagerToStorage(const TQvDatSManager& manager, IQvStanStorage& storage) {
  // The manager is wrapped as one "Manager" object, which is what LoadManagerFromStorage expects.
  SaveObjectBody(storage, "Manager", kObj, [&] { SaveManagerProps(manager, storage); });
}

void LoadManagerFromStorage(TQvDatSManager& manager, IQvStanStorage& storage) {
  try {
    LoadObjectBody(storage, "Manager", kObj, [&] { LoadManagerProps(manager, storage); });
  } catch (...) {
    // Runs when the load fails as well as when it succeeds, so parent references gathered during
    // loading are dropped in either case.
    engine_internal::DropParentRefs();
    throw;
  }
  engine_internal::DropParentRefs();
}

void TQvDatSManager::LoadFromStorage(IQvStanStorage& storage, TQvMergeDataMode data_mode,
                                     TQvMergeMetaMode meta_mode) {
  // With both modes None, the stream loads straight into this manager, replacing its contents
  // through LoadManagerProps' Clear.
  if (data_mode == TQvMergeDataMode::dmNone && meta_mode == TQvMergeMetaMode::mmNone) {
    LoadManagerFromStorage(*this, storage);
    return;
  }
  TQvDatSManager temp;
  // Without meta the stream holds only rows, so temp first takes this manager's structure (no
  // data, add meta) to give those rows tables to fill.
  const bool shaped = !storage.IsItemStored(TQvStoreItem::siMeta);
  if (shaped) {
    // Rows without structure fill tables shaped as this manager's.
    temp.Merge(this, TQvMergeDataMode::dmNone, TQvMergeMetaMode::mmAdd);
  }
  // Any other mode loads into temp, so this manager changes only through the Merge below.
  LoadManagerFromStorage(temp, storage);
  if (shaped) {
    // The first stored table filled the first table whatever its stored name, and took that
    // name: it merges into the table it was shaped from.
    const std::int32_t n = std::min(Tables().Count(), temp.Tables().Count());
    if (n > 0 && temp.Tables().ItemsI(0).Name() != Tables().ItemsI(0).Name() &&
        temp.Tables().FindName(Tables().ItemsI(0).Name()) == nullptr)
      temp.Tables().ItemsI(0).SetName(Tables().ItemsI(0).Name());
  }
  // Merges temp into this manager using the requested data and meta modes.
  Merge(&temp, data_mode, meta_mode);
}

void TQvDatSManager::SaveToStorage(IQvStanStorage& storage) const {
  SaveManagerToStorage(*this, storage);
}

void SaveTableToStorage(const TQvDatSTable& table, IQvStanStorage& storage) {
  // A single table is wrapped as a "Table" object, matching LoadTableFromStorage.
  SaveObjectBody(storage, "Table", kObj, [&] { SaveTableProps(table, storage); });
}

void LoadTableFromStorage(TQvDatSTable& table, IQvStanStorage& storage) {
  try {
    LoadObjectBody(storage, "Table", kObj, [&] { LoadTableProps(table, storage); });
  } catch (...) {
    // As for the manager, parent references are dropped on both the failing and the succeeding
    // path.
    engine_internal::DropParentRefs();
    throw;
  }
  engine_internal::DropParentRefs();
}

}  // namespace qv
