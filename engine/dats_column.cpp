/*
 * Defines table columns and the column list that turns them into a row buffer layout. Column
 * setters first ask the host, through CheckNoRows, before any change that alters a row's
 * structure, and then announce the edit as a column-definition notification. The column list
 * catches that notification and clears its layout when the row shape changed. BuildLayout later
 * rebuilds the layout: fixed slots after a two-byte header, then a null bitmap, then one character
 * region per inline string. The layout also holds the autoincrement counters and each column's
 * prepared expression evaluator, and Pack and Unpack move inline string characters between that
 * spread layout and a compact form. Sublists resolve semicolon-separated name lists into column
 * pointers, using QvTakeFieldName to split them, and the host and metadata hooks default to doing
 * nothing.
 */
#include "engine/dats_column.h"

#include <cstring>
#include <limits>
#include <utility>

#include "engine/dats_column_expr.h"
#include "engine/dats_table.h"
#include "platform/rtl/variant.h"
#include "support/exception.h"
#include "support/expr.h"
#include "support/factory.h"

namespace qv {

namespace {

using A = TQvDataAttribute;
using O = TQvDataOption;
using T = TQvDataType;

// Attribute changes that alter the row layout.
const TQvDataAttributes kStructuralAttributes{A::caBlobData, A::caAutoInc, A::caCalculated,
                                              A::caVirtual};

}  // namespace

// ---- ColumnMetadata / ColumnListHost defaults ---------------------------------------------------

void ColumnMetadata::Caption(const TQvDatSColumn&, std::string&) {}
// Like Caption above, each default metadata hook leaves the passed value untouched, so the Actual*
// getters return the column's own fields unless a provider overrides the hook.
void ColumnMetadata::OriginName(const TQvDatSTable&, std::string&) {}
void ColumnMetadata::Attributes(const TQvDatSColumn&, TQvDataAttributes&) {}
void ColumnMetadata::Options(const TQvDatSColumn&, TQvDataOptions&) {}
void ColumnMetadata::OriginTabName(const TQvDatSColumn&, std::string&) {}
void ColumnMetadata::OriginColName(const TQvDatSColumn&, std::string&) {}
void ColumnMetadata::Generator(const TQvDatSColumn&, std::string&) {}

// Returns null when the host has no column list; PrepareEvaluator then leaves the column without
// an evaluator.
IntfPtr<IQvStanExpressionDataSource> ColumnListHost::ExpressionDataSource() {
  TQvDatSColumnList* columns = HostColumns();
  if (columns == nullptr)
    return nullptr;
  // The new data source is released from its unique_ptr and handed to IntfPtr, which holds it from
  // then on.
  return IntfPtr<IQvStanExpressionDataSource>(
      std::make_unique<TQvDatSTableExpressionDS>(*columns, *this).release());
}
// The default row hooks describe a host without rows: a null value, a write that does nothing,
// index -1 and no buffer.
Variant ColumnListHost::RowValue(TQvDatSRow&, std::int32_t) {
  return Variant::Null();
}
void ColumnListHost::SetRowValue(TQvDatSRow&, std::int32_t, const Variant&) {}
std::int32_t ColumnListHost::RowIndex(const TQvDatSRow&) const {
  return -1;
}
const std::byte* ColumnListHost::RowBuffer(const TQvDatSRow&) const {
  return nullptr;
}
TQvDatSTable* ColumnListHost::NestedTableOf(const TQvDatSColumn&) const {
  return nullptr;
}
TQvDatSColumn* ColumnListHost::ParentColumnOf(const TQvDatSColumn&) const {
  return nullptr;
}

// ---- TQvDatSColumn ----------------------------------------------------------------------------

TQvDatSColumn::TQvDatSColumn() : TQvDatSBindedObject("TQvDatSColumn") {
  // The layout descriptor points at FName rather than copying it, so it always reads the column's
  // current name.
  slot_.name = &FName;
}

TQvDatSColumn::~TQvDatSColumn() = default;

std::unique_ptr<TQvDatSObject> TQvDatSColumn::NewInstance() const {
  return std::make_unique<TQvDatSColumn>();
}

TQvDatSColumnList* TQvDatSColumn::ColumnList() const {
  // FOwner is a column list only while the column sits in one; otherwise this is null and every
  // host-dependent call below falls back to its default.
  return dynamic_cast<TQvDatSColumnList*>(FOwner);
}

ColumnListHost* TQvDatSColumn::Host() const {
  TQvDatSColumnList* list = ColumnList();
  return list != nullptr ? list->Host() : nullptr;
}

std::int32_t TQvDatSColumn::Index() const {
  // BuildLayoutOnce sets FIndex and ClearLayout resets it to -1, so without a layout the index
  // comes from a linear search of the list.
  if (FIndex >= 0)
    return FIndex;
  TQvDatSColumnList* list = ColumnList();
  return list != nullptr ? list->IndexOf(*this) : -1;
}

void TQvDatSColumn::CheckStructureChange(bool data_type_change) const {
  // Without a host every structural change is allowed. Setters call this before touching any
  // field, so an exception from CheckNoRows leaves the column unchanged.
  if (ColumnListHost* host = Host())
    host->CheckNoRows(*this, data_type_change);
}

void TQvDatSColumn::DefChanged(bool layout_affected) {
  // The layout goes at once, even with notifications held back: a stale layout would let rows
  // write past their buffers.
  if (layout_affected) {
    if (TQvDatSColumnList* list = ColumnList())
      list->ClearLayout();
  }
  Notify(TQvDatSNotificationKind::snColumnDefChanged, TQvDatSNotificationReason::srMetaChange, this,
         nullptr, layout_affected ? 1 : 0);
}

void TQvDatSColumn::FixAttributesForType() {
  // Blob and invariant types never keep caSearchable. caBlobData follows the type here, so a flag
  // that BuildLayoutOnce added for a long string is dropped again after a change to a non-blob
  // type.
  if (IsBlobType(FDataType) || IsInvariantType(FDataType))
    FAttributes -= A::caSearchable;
  if (IsBlobType(FDataType)) {
    FAttributes += A::caBlobData;
  } else {
    FAttributes -= A::caBlobData;
  }
}

void TQvDatSColumn::SetDataType(TQvDataType value) {
  if (value == FDataType)
    return;
  // Passing true tells the host that the data type itself changes, not just the size.
  CheckStructureChange(true);
  TQvDataType old_type = FDataType;
  std::uint32_t old_size = FSize;
  std::int32_t old_precision = FPrecision;
  FDataType = value;
  // Example: in a list whose InlineDataSize is 100, a string column gets FSize 100, which is not
  // above the limit, so it stays inline. With InlineDataSize 0 it gets the int32 maximum and
  // BuildLayoutOnce makes it a blob. Outside a list it gets 50.
  if (IsStringType(value)) {
    TQvDatSColumnList* list = ColumnList();
    if (list == nullptr) {
      FSize = 50;
    } else {
      FSize = list->InlineDataSize() != 0
                  ? list->InlineDataSize()
                  : static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    }
  } else {
    FSize = 0;
  }
  FPrecision = DefaultPrecision(value);
  if (!IsAutoIncType(value))
    FAutoIncrement = false;
  FixAttributesForType();
  // Each Source* value follows the new value only while it still equals the old one. A source
  // value that was set apart from the current one is kept.
  if (FSourceDataType == old_type)
    FSourceDataType = value;
  if (FSourceSize == old_size)
    FSourceSize = FSize;
  if (FSourcePrecision == old_precision)
    FSourcePrecision = FPrecision;
  DefChanged(true);
}

// A size change is structural but keeps the type, so the host check gets false.
void TQvDatSColumn::SetSize(std::uint32_t value) {
  if (value == FSize)
    return;
  CheckStructureChange(false);
  // The source size is compared before FSize changes, so it follows only while it matched the old
  // size.
  if (FSourceSize == FSize)
    FSourceSize = value;
  FSize = value;
  DefChanged(true);
}

void TQvDatSColumn::SetPrecision(std::int32_t value) {
  // Precision and scale are not structural: they skip the host check, write straight into the
  // existing slot descriptor and keep the layout.
  if (value == FPrecision)
    return;
  if (FSourcePrecision == FPrecision)
    FSourcePrecision = value;
  FPrecision = value;
  slot_.precision = value;
  DefChanged(false);
}

void TQvDatSColumn::SetScale(std::int32_t value) {
  if (value == FScale)
    return;
  if (FSourceScale == FScale)
    FSourceScale = value;
  FScale = value;
  slot_.scale = value;
  DefChanged(false);
}

void TQvDatSColumn::SetAttributes(TQvDataAttributes value) {
  // caSearchable is stripped before the equality test, so asking for it on a blob or invariant
  // type counts as no change.
  if (IsBlobType(FDataType) || IsInvariantType(FDataType))
    value -= A::caSearchable;
  if (value == FAttributes)
    return;
  // Attributes set on only one side. Example: old {caReadOnly}, new {caReadOnly, caAllowNull}
  // gives changed = {caAllowNull}.
  TQvDataAttributes changed = (value - FAttributes) + (FAttributes - value);
  bool structural = changed.ContainsAny(kStructuralAttributes);
  if (structural)
    CheckStructureChange(false);
  TQvDataAttributes old = FAttributes;
  FAttributes = value;
  // Dropping caCalculated discards the expression and its evaluator together.
  if (old.Contains(A::caCalculated) && !value.Contains(A::caCalculated)) {
    FExpression.clear();
    FEvaluator.reset();
  }
  // caAllowNull and caReadOnly are copied into the matching options only when the attribute itself
  // changed, so an option set on its own survives unrelated attribute edits.
  if (changed.Contains(A::caAllowNull)) {
    if (value.Contains(A::caAllowNull)) {
      FOptions += O::coAllowNull;
    } else {
      FOptions -= O::coAllowNull;
    }
  }
  if (changed.Contains(A::caReadOnly)) {
    if (value.Contains(A::caReadOnly)) {
      FOptions += O::coReadOnly;
    } else {
      FOptions -= O::coReadOnly;
    }
  }
  // Only a change to a structural attribute (blob, autoinc, calculated, virtual) clears the
  // layout.
  DefChanged(structural);
}

void TQvDatSColumn::SetOptions(TQvDataOptions value) {
  if (value == FOptions)
    return;
  bool unique_changed = value.Contains(O::coUnique) != FOptions.Contains(O::coUnique);
  FOptions = value;
  if (unique_changed) {
    if (ColumnListHost* host = Host()) {
      // If the host refuses the uniqueness change, the coUnique bit goes back to its old value and
      // the exception propagates without a notification.
      try {
        host->UniqueChanged(*this, value.Contains(O::coUnique));
      } catch (...) {
        if (value.Contains(O::coUnique)) {
          FOptions -= O::coUnique;
        } else {
          FOptions += O::coUnique;
        }
        throw;
      }
    }
  }
  DefChanged(false);
}

void TQvDatSColumn::SetAutoIncrement(bool value) {
  if (value == FAutoIncrement)
    return;
  // The type switch comes first because a counter needs an autoincrement type. SetDataType does
  // its own host check and notification.
  CheckStructureChange(false);
  if (value && !IsAutoIncType(FDataType))
    SetDataType(T::dtUInt32);
  FAutoIncrement = value;
  DefChanged(true);
}

bool TQvDatSColumn::ServerAutoIncrement() const {
  // True only for the exact state that SetServerAutoIncrement(true) produces, including seed and
  // step both at -1.
  return FAutoIncrement && FAttributes.Contains(A::caAllowNull) &&
         FAttributes.Contains(A::caAutoInc) && FOptions.Contains(O::coAfterInsChanged) &&
         !FOptions.Contains(O::coInUpdate) && FAutoIncrementSeed == -1 && FAutoIncrementStep == -1;
}

void TQvDatSColumn::SetServerAutoIncrement(bool value) {
  // SetAutoIncrement goes first so the type is valid before the attributes change. Seed and step
  // are plain fields and change without a notification.
  if (value) {
    SetAutoIncrement(true);
    SetAttributes(FAttributes + A::caAllowNull + A::caAutoInc);
    SetOptions((FOptions + O::coAfterInsChanged) - O::coInUpdate);
    FAutoIncrementSeed = -1;
    FAutoIncrementStep = -1;
  } else {
    SetAutoIncrement(false);
    SetAttributes(FAttributes - A::caAutoInc);
    SetOptions((FOptions + O::coInUpdate) - O::coAfterInsChanged);
    FAutoIncrementSeed = 1;
    FAutoIncrementStep = 1;
  }
}

void TQvDatSColumn::SetSourceGenerator(std::string_view value) {
  if (value == FSourceGenerator)
    return;
  FSourceGenerator = value;
  // Setting a generator always adds coInUpdate, even when the new value is empty.
  FOptions += O::coInUpdate;
  DefChanged(false);
}

void TQvDatSColumn::SetCaption(std::string_view value) {
  // A caption equal to the name is stored empty, so ActualCaption falls back to FName and follows
  // later renames.
  FCaption = value == FName ? std::string() : std::string(value);
}

void TQvDatSColumn::SetExpression(std::string_view value) {
  if (value == FExpression)
    return;
  FEvaluator.reset();
  FExpression = value;
  // Only when FSourceID is below 1 does the expression drive the calculated and read-only flags;
  // otherwise only the text changes.
  if (FSourceID < 1) {
    if (!FExpression.empty()) {
      FAttributes += A::caReadOnly;
      FAttributes += A::caCalculated;
      FOptions += O::coReadOnly;
    } else {
      FAttributes -= A::caCalculated;
    }
  }
  TQvDatSColumnList* list = ColumnList();
  // With a live layout, the evaluator is prepared at once and the list flags are added in place,
  // so the layout is kept. Without one, the change is announced as a layout change.
  if (list != nullptr && list->HasLayout()) {
    if (!FExpression.empty()) {
      list->FHasThings += FAttributes.Contains(A::caCalculated) ? TQvDatSColumnThing::ctCalcs
                                                                : TQvDatSColumnThing::ctExps;
      list->FHasThings += TQvDatSColumnThing::ctDefs;
      list->PrepareEvaluator(*this);
    }
    DefChanged(false);
  } else {
    DefChanged(true);
  }
}

const IntfPtr<IQvStanExpressionEvaluator>& TQvDatSColumn::Evaluator() const {
  return FEvaluator;
}

void TQvDatSColumn::SetEvaluator(IntfPtr<IQvStanExpressionEvaluator> value) {
  // Installing a ready evaluator drops any expression text and makes the column read-only and
  // calculated, without sending a notification.
  FExpression.clear();
  FEvaluator = std::move(value);
  FAttributes += A::caReadOnly;
  FAttributes += A::caCalculated;
  FOptions += O::coReadOnly;
}

std::int32_t TQvDatSColumn::DisplayWidth() const {
  return DefaultDisplayWidth(FDataType, FPrecision, FSize);
}

std::uint32_t TQvDatSColumn::StorageSize() const {
  // Zero means the size is not yet computed. ClearLayout, DoListRemoved and BuildLayoutOnce reset
  // it, so it is worked out again for the current type and size.
  if (FStorageSize == 0)
    FStorageSize = DataTypeStorageSize(FDataType, FSize, IsBlob(), FName);
  return FStorageSize;
}

TQvDatSTable* TQvDatSColumn::NestedTable() const {
  ColumnListHost* host = Host();
  return host != nullptr ? host->NestedTableOf(*this) : nullptr;
}

TQvDatSColumn* TQvDatSColumn::ParentColumn() const {
  ColumnListHost* host = Host();
  return host != nullptr ? host->ParentColumnOf(*this) : nullptr;
}

std::string TQvDatSColumn::ActualCaption() const {
  // Each Actual* getter starts from the column's own field and lets the host's metadata adjust it;
  // the caption falls back to the name and the origin column to FSourceName.
  std::string v = FCaption.empty() ? FName : FCaption;
  if (ColumnListHost* host = Host()) {
    if (ColumnMetadata* m = host->Metadata())
      m->Caption(*this, v);
  }
  return v;
}

TQvDataAttributes TQvDatSColumn::ActualAttributes() const {
  TQvDataAttributes v = FAttributes;
  if (ColumnListHost* host = Host()) {
    if (ColumnMetadata* m = host->Metadata())
      m->Attributes(*this, v);
  }
  return v;
}

TQvDataOptions TQvDatSColumn::ActualOptions() const {
  TQvDataOptions v = FOptions;
  if (ColumnListHost* host = Host()) {
    if (ColumnMetadata* m = host->Metadata())
      m->Options(*this, v);
  }
  return v;
}

std::string TQvDatSColumn::ActualOriginTabName() const {
  std::string v = FOriginTabName;
  if (ColumnListHost* host = Host()) {
    if (ColumnMetadata* m = host->Metadata())
      m->OriginTabName(*this, v);
  }
  return v;
}

std::string TQvDatSColumn::ActualOriginColName() const {
  std::string v = FOriginColName.empty() ? FSourceName : FOriginColName;
  if (ColumnListHost* host = Host()) {
    if (ColumnMetadata* m = host->Metadata())
      m->OriginColName(*this, v);
  }
  return v;
}

std::string TQvDatSColumn::ActualGenerator() const {
  std::string v = FSourceGenerator;
  if (ColumnListHost* host = Host()) {
    if (ColumnMetadata* m = host->Metadata())
      m->Generator(*this, v);
  }
  return v;
}

void TQvDatSColumn::Assign(const TQvDatSObject& source) {
  const auto* s = dynamic_cast<const TQvDatSColumn*>(&source);
  // Other object types and self-assignment are ignored without error.
  if (s == nullptr || s == this)
    return;
  CheckStructureChange(false);
  TQvDatSBindedObject::Assign(source);
  FDataType = s->FDataType;
  FSize = s->FSize;
  FPrecision = s->FPrecision;
  FScale = s->FScale;
  FAttributes = s->FAttributes;
  FOptions = s->FOptions;
  FAutoIncrement = s->FAutoIncrement;
  FAutoIncrementSeed = s->FAutoIncrementSeed;
  FAutoIncrementStep = s->FAutoIncrementStep;
  FCaption = s->FCaption;
  FExpression = s->FExpression;
  // The definition is copied but not the evaluator, index or cached storage size. Those belong to
  // the layout and are rebuilt when the next layout prepares the expression.
  FEvaluator.reset();
  FSourceDataType = s->FSourceDataType;
  FSourcePrecision = s->FSourcePrecision;
  FSourceScale = s->FSourceScale;
  FSourceSize = s->FSourceSize;
  FSourceDataTypeName = s->FSourceDataTypeName;
  FOriginTabName = s->FOriginTabName;
  FOriginColName = s->FOriginColName;
  FSourceGenerator = s->FSourceGenerator;
  DefChanged(true);
}

bool TQvDatSColumn::IsEqualTo(const TQvDatSObject& other) const {
  if (!TQvDatSBindedObject::IsEqualTo(other))
    return false;
  const auto& o = static_cast<const TQvDatSColumn&>(other);
  // Compares the same definition fields that Assign copies; the evaluator and the layout-derived
  // fields are not part of equality.
  return FDataType == o.FDataType && FSize == o.FSize && FPrecision == o.FPrecision &&
         FScale == o.FScale && FAttributes == o.FAttributes && FOptions == o.FOptions &&
         FAutoIncrement == o.FAutoIncrement && FAutoIncrementSeed == o.FAutoIncrementSeed &&
         FAutoIncrementStep == o.FAutoIncrementStep && FCaption == o.FCaption &&
         FExpression == o.FExpression && FSourceDataType == o.FSourceDataType &&
         FSourcePrecision == o.FSourcePrecision && FSourceScale == o.FSourceScale &&
         FSourceSize == o.FSourceSize && FSourceDataTypeName == o.FSourceDataTypeName &&
         FOriginTabName == o.FOriginTabName && FOriginColName == o.FOriginColName &&
         FSourceGenerator == o.FSourceGenerator;
}

void TQvDatSColumn::DoListRemoved(TQvDatSObject* owner) {
  // A column that leaves its list drops everything tied to that list's layout.
  FIndex = -1;
  FStorageSize = 0;
  FEvaluator.reset();
  TQvDatSBindedObject::DoListRemoved(owner);
}

// ---- TQvDatSColumnList ------------------------------------------------------------------------

TQvDatSColumnList::TQvDatSColumnList(TQvDatSObject* owner, ColumnListHost* host)
    : TQvDatSBindedList(owner, TQvDatSNotificationReason::srMetaChange), host_(host) {}

TQvDatSColumnList::~TQvDatSColumnList() = default;

std::unique_ptr<TQvDatSObject> TQvDatSColumnList::NewInstance() const {
  return std::make_unique<TQvDatSColumnList>(nullptr);
}

std::int32_t TQvDatSColumnList::Add(std::unique_ptr<TQvDatSColumn> column) {
  // Index -1 appends at the end.
  return Insert(-1, std::move(column));
}

TQvDatSColumn& TQvDatSColumnList::Add(std::string_view name, TQvDataType type,
                                      std::string_view expression) {
  // The setters run before the insert, while ColumnList() is null. A string type therefore gets
  // size 50 here, not the list's inline limit.
  auto column = std::make_unique<TQvDatSColumn>();
  column->SetName(name);
  column->SetDataType(type);
  column->SetExpression(expression);
  TQvDatSColumn& ref = *column;
  Insert(-1, std::move(column));
  return ref;
}

TQvDatSColumn& TQvDatSColumnList::ColumnByName(std::string_view name) const {
  return static_cast<TQvDatSColumn&>(ItemByName(name));
}

TQvDatSColumn* TQvDatSColumnList::FindColumn(std::string_view name) const {
  return static_cast<TQvDatSColumn*>(FindName(name));
}

std::int32_t TQvDatSColumnList::Insert(std::int32_t index, std::unique_ptr<TQvDatSObject> item) {
  auto* column = dynamic_cast<TQvDatSColumn*>(item.get());
  // Only columns may be inserted; anything else throws before the host is asked.
  if (column == nullptr)
    throw Exception("A column list holds columns only");
  // The host is asked before the item joins the list, so a refusal leaves the list unchanged.
  if (host_ != nullptr)
    host_->CheckNoRows(*column, false);
  std::int32_t at = TQvDatSBindedList::Insert(index, std::move(item));
  if (host_ != nullptr && column->Unique()) {
    // If the host rejects the unique column, the column stays in the list with coUnique cleared
    // and the exception propagates.
    try {
      host_->UniqueChanged(*column, true);
    } catch (...) {
      column->FOptions -= TQvDataOption::coUnique;
      throw;
    }
  }
  return at;
}

void TQvDatSColumnList::CheckInsert(TQvDatSObject& item) {
  TQvDatSBindedList::CheckInsert(item);
}

void TQvDatSColumnList::CheckRemove(TQvDatSObject& item) {
  TQvDatSBindedList::CheckRemove(item);
  // Removing a column changes the row shape, so the host may refuse it like any structural change.
  if (host_ != nullptr)
    host_->CheckNoRows(static_cast<TQvDatSColumn&>(item), false);
}

void TQvDatSColumnList::ItemInserted(TQvDatSObject& item) {
  TQvDatSBindedList::ItemInserted(item);
  if (!has_layout_) {
    // Nothing was laid out since the last clear: only the new column needs it (a load adds
    // columns one by one and lays them out once at the end).
    auto& column = static_cast<TQvDatSColumn&>(item);
    column.FIndex = -1;
    column.FEvaluator.reset();
    column.FStorageSize = 0;
    return;
  }
  // An existing layout is dropped as a whole, since the data offsets and indexes it holds no
  // longer fit the list.
  ClearLayout();
}

void TQvDatSColumnList::ItemRemoved(TQvDatSObject& item) {
  auto& column = static_cast<TQvDatSColumn&>(item);
  // The layout is cleared before the base removal runs. A unique column is unregistered from the
  // host only after it has left the list.
  ClearLayout();
  column.FIndex = -1;
  column.FStorageSize = 0;
  column.FEvaluator.reset();
  TQvDatSBindedList::ItemRemoved(item);
  if (host_ != nullptr && column.Unique())
    host_->UniqueChanged(column, false);
}

void TQvDatSColumnList::Notify(const TQvDatSNotifyParam& param) {
  if (param.FKind == TQvDatSNotificationKind::snColumnDefChanged) {
    // Column definition changes stop here: only the layout depends on them.
    if (param.FValue != 0)
      ClearLayout();
    return;
  }
  // All other notification kinds go to the base list as usual.
  TQvDatSBindedList::Notify(param);
}

void TQvDatSColumnList::Assign(const TQvDatSObject& source) {
  const auto* s = dynamic_cast<const TQvDatSColumnList*>(&source);
  if (s == nullptr || s == this)
    return;
  // The layout is cleared before the columns are replaced, and the inline limit is copied first so
  // the next layout uses the source's limit.
  ClearLayout();
  FInlineDataSize = s->FInlineDataSize;
  TQvDatSBindedList::Assign(source);
}

void TQvDatSColumnList::SetSerializing(bool value) {
  if (value) {
    // ctSerializing is the one flag that ClearLayout keeps; all other thing flags come back only
    // from a layout build.
    FHasThings += TQvDatSColumnThing::ctSerializing;
  } else {
    FHasThings -= TQvDatSColumnThing::ctSerializing;
  }
}

void TQvDatSColumnList::SetInlineDataSize(std::uint16_t value) {
  if (value == FInlineDataSize)
    return;
  // The limit decides which string columns are blob slots: existing rows would keep buffers of
  // the old layout, so a table with rows refuses it like any other structural change.
  if (host_ != nullptr && Count() > 0)
    host_->CheckNoRows(ItemsI(0), false);
  FInlineDataSize = value;
  ClearLayout();
}

void TQvDatSColumnList::ClearLayout() {
  // The serializing flag is saved because it describes the list's state, not its layout, and must
  // survive the reset of FHasThings below.
  bool serializing = FHasThings.Contains(TQvDatSColumnThing::ctSerializing);
  has_layout_ = false;
  FAutoIncs.clear();
  FDataOffsets.clear();
  FNullOffsets.clear();
  FNullMasks.clear();
  FInvariantMap.clear();
  FFetchedSize = 0;
  FInvariantSize = 0;
  FInvariants = 0;
  FInfoSize = 0;
  FStorageSize = 0;
  FFixedSize = 0;
  FInlineSlots.clear();
  FParentRowRefCol = -1;
  FParentCol = -1;
  FHasThings = {};
  if (serializing)
    FHasThings += TQvDatSColumnThing::ctSerializing;
  // Every column's index, cached storage size and evaluator are derived from the layout, so each
  // is reset with it.
  for (std::int32_t i = 0; i < Count(); ++i) {
    TQvDatSColumn& c = ItemsI(i);
    c.FIndex = -1;
    c.FEvaluator.reset();
    c.FStorageSize = 0;
  }
}

void TQvDatSColumnList::UpdateLayout() {
  if (has_layout_)
    return;
  // If the build fails, the partly built layout is wiped, so has_layout_ is never left true over
  // half-filled tables.
  try {
    BuildLayout();
  } catch (...) {
    ClearLayout();
    throw;
  }
}

namespace {

// Bytes of a column's slot in the fixed part of a row buffer.
std::uint32_t FixedSlotSize(const TQvDatSColumn& c) {
  // An inline string keeps only a header in the fixed part, and its characters go to a separate
  // region. Every other column keeps its storage size rounded by EvenSize.
  if (IsStringType(c.DataType()) && !c.IsBlob())
    return kInlineHeader;
  return EvenSize(c.StorageSize());
}

}  // namespace

void TQvDatSColumnList::BuildLayout() {
  // An inline string whose characters would lie too far from its slot is laid out as a blob:
  // each such column makes the fixed part larger, so the layout is made again.
  for (;;) {
    BuildLayoutOnce();
    bool moved = false;
    for (std::int32_t i = 0; i < Count(); ++i) {
      TQvDatSColumn& c = ItemsI(i);
      const SlotDesc& d = c.slot_;
      // region_rel + region is the distance from the slot's start to the end of its characters.
      if (d.region != 0 && d.region_rel + d.region > kMaxInlineDistance) {
        c.FAttributes += A::caBlobData;
        moved = true;
        break;
      }
    }
    if (!moved)
      return;
  }
}

void TQvDatSColumnList::BuildLayoutOnce() {
  using C = TQvDatSColumnThing;
  const std::int32_t n = Count();
  // A layout of zero columns is an error.
  if (n == 0)
    ThrowQvError(kLayersDatS, {}, 4);
  ClearLayout();
  const auto un = static_cast<std::size_t>(n);
  // FDataOffsets holds n + 1 entries: the last one is the offset of the null bitmap.
  FDataOffsets.assign(un + 1, 0);
  FNullOffsets.assign(un, 0);
  FNullMasks.assign(un, 0);
  FAutoIncs.assign(un, 0);
  FInvariantMap.assign(un, -1);

  // The buffer's first two bytes: the packed flag and a spare byte that keeps slots even.
  std::uint64_t sum = kPackedFlagSize;
  for (std::int32_t i = 0; i < n; ++i) {
    TQvDatSColumn& c = ItemsI(i);
    const auto ui = static_cast<std::size_t>(i);
    c.FIndex = i;
    // A string column longer than the inline limit becomes a blob. The attribute stays on the
    // column after later layouts.
    if (IsStringType(c.FDataType) && c.FSize > FInlineDataSize)
      c.FAttributes += A::caBlobData;
    c.FStorageSize = 0;
    FDataOffsets[ui] = static_cast<std::uint32_t>(sum);
    sum += FixedSlotSize(c);
    // The running sum is 64-bit so the check catches a layout beyond the int32 range before the
    // value is stored.
    if (sum > std::numeric_limits<std::int32_t>::max()) {
      throw Exception("Row layout exceeds the largest row buffer");
    }
    if (c.FAutoIncrement)
      FHasThings += C::ctAutoIncs;
    if (c.FDataType == T::dtParentRowRef) {
      // Only one parent-row reference column is allowed, and the index of its parent column comes
      // from the host.
      if (FParentRowRefCol >= 0)
        ThrowQvError(kLayersDatS, {}, 21);
      FParentRowRefCol = i;
      TQvDatSColumn* parent = host_ != nullptr ? host_->ParentColumnOf(c) : nullptr;
      FParentCol = parent != nullptr ? parent->Index() : -1;
    }
    if (IsInvariantType(c.FDataType)) {
      FInvariantMap[ui] = FInvariants++;
      FHasThings += C::ctInvars;
    }
    if (c.FAttributes.Contains(A::caCalculated)) {
      FHasThings += C::ctCalcs;
    } else if (!c.FExpression.empty()) {
      FHasThings += C::ctExps;
    }
    if (!c.FExpression.empty() || c.FAutoIncrement)
      FHasThings += C::ctDefs;
    if (c.FAttributes.Contains(A::caBlobData) || c.FDataType == T::dtObject) {
      FHasThings += C::ctComp;
    }
    // This range test depends on the enum order of TQvDataType from dtByteString through dtHBFile.
    if (c.FDataType >= T::dtByteString && c.FDataType <= T::dtHBFile)
      FHasThings += C::ctLateSer;
  }
  const auto bitmap = static_cast<std::uint32_t>(sum);
  FDataOffsets[un] = bitmap;
  // The fixed part is the slots plus the null bitmap, rounded by EvenSize. The inline character
  // regions are placed after it in column order.
  FFixedSize = EvenSize(bitmap + NullBitmapSize());
  FInlineSlots.clear();
  std::uint64_t region_at = FFixedSize;
  for (std::int32_t i = 0; i < n; ++i) {
    const auto ui = static_cast<std::size_t>(i);
    // Each column has one null bit. Example: column 10 uses byte bitmap + 1 with mask 1 << 2 = 4.
    FNullOffsets[ui] = bitmap + static_cast<std::uint32_t>(i / 8);
    FNullMasks[ui] = static_cast<std::uint8_t>(1u << (i % 8));
    TQvDatSColumn& c = ItemsI(i);
    SlotDesc& d = c.slot_;
    d.data_type = c.FDataType;
    d.blob = c.FAttributes.Contains(A::caBlobData) || IsBlobType(c.FDataType);
    d.size = c.FSize;
    d.precision = c.FPrecision;
    d.scale = c.FScale;
    d.storage_size = c.StorageSize();
    d.slot_size = FixedSlotSize(c);
    d.region = 0;
    d.region_rel = 0;
    d.data_offset = FDataOffsets[ui];
    if (IsStringType(d.data_type) && d.slot_size == kInlineHeader) {
      d.region = EvenSize(d.size * static_cast<std::uint32_t>(CharWidth(d.data_type)));
      // region_rel is measured from the slot's own offset, so a slot finds its characters without
      // knowing where the fixed part ends.
      d.region_rel = static_cast<std::uint32_t>(region_at - d.data_offset);
      region_at += d.region;
      if (region_at > std::numeric_limits<std::int32_t>::max())
        throw Exception("Row layout exceeds the largest row buffer");
      // FInlineSlots records what PackedSize, Pack and Unpack need for each inline string, in
      // region order.
      FInlineSlots.push_back({d.data_offset, FNullOffsets[ui], d.region_rel, FNullMasks[ui],
                              static_cast<std::uint8_t>(CharWidth(d.data_type))});
    }
    d.null_offset = FNullOffsets[ui];
    d.null_mask = FNullMasks[ui];
    d.name = &c.FName;
    if (c.FAutoIncrement) {
      // The counter starts one step before the seed. Example: seed 1 and step 1 store 0, so the
      // first NextAutoIncValue returns 1.
      FAutoIncs[ui] = static_cast<std::int64_t>(c.FAutoIncrementSeed) - c.FAutoIncrementStep;
    }
  }
  // One fetched bit per column: 10 columns need (10 + 7) / 8 = 2 bytes. Invariant types take one
  // pointer each.
  FFetchedSize = (static_cast<std::uint32_t>(n) + 7) / 8;
  FInvariantSize =
      static_cast<std::uint32_t>(sizeof(void*)) * static_cast<std::uint32_t>(FInvariants);
  FInfoSize = FFetchedSize + FInvariantSize;
  FStorageSize = static_cast<std::uint32_t>(region_at);
  has_layout_ = true;
  // Evaluators are prepared only once the whole layout is in place.
  for (std::int32_t i = 0; i < n; ++i) {
    TQvDatSColumn& c = ItemsI(i);
    if (!c.FExpression.empty())
      PrepareEvaluator(c);
  }
}

std::uint32_t TQvDatSColumnList::PackedSize(const std::byte* buffer) const {
  // Example: besides the fixed part, a present width-2 string of 3 characters adds EvenSize(6)
  // bytes.
  std::uint32_t size = FFixedSize;
  for (const InlineSlot& d : FInlineSlots) {
    if (d.HasValue(buffer))
      size += EvenSize(InlineLength(buffer + d.data_offset) * d.width);
  }
  return size;
}

void TQvDatSColumnList::Pack(const std::byte* buffer, std::byte* out) const {
  // out must hold PackedSize(buffer) bytes. The first byte marks the buffer as packed.
  std::memcpy(out, buffer, FFixedSize);
  out[0] = std::byte{1};
  std::uint32_t at = FFixedSize;
  // Present strings are appended right after the fixed part in FInlineSlots order, and each header
  // is rewritten with its new distance from its slot. An absent value gets a zeroed header.
  for (const InlineSlot& d : FInlineSlots) {
    std::byte* slot = out + d.data_offset;
    if (!d.HasValue(buffer)) {
      std::memset(slot, 0, kInlineHeader);
      continue;
    }
    // The length is read from out's slot, which holds the same header as buffer right after the
    // copy above.
    const std::uint32_t bytes = InlineLength(slot) * d.width;
    std::memcpy(out + at, InlineChars(buffer + d.data_offset), bytes);
    StoreInlineHeader(slot, InlineLength(slot), at - d.data_offset);
    at += EvenSize(bytes);
  }
}

void TQvDatSColumnList::Unpack(const std::byte* buffer, std::byte* out) const {
  // out needs room for the full spread layout, up to StorageSize() bytes. The first byte is
  // cleared to mark the buffer as unpacked.
  std::memcpy(out, buffer, FFixedSize);
  out[0] = std::byte{0};
  for (const InlineSlot& d : FInlineSlots) {
    std::byte* slot = out + d.data_offset;
    if (!d.HasValue(buffer)) {
      std::memset(slot, 0, kInlineHeader);
      continue;
    }
    // The characters return to each slot's fixed region, and the header again points region_rel
    // bytes ahead.
    std::memcpy(slot + d.region_rel, InlineChars(buffer + d.data_offset),
                InlineLength(slot) * d.width);
    StoreInlineHeader(slot, InlineLength(slot), d.region_rel);
  }
}

void TQvDatSColumnList::PrepareEvaluator(TQvDatSColumn& column) {
  // The old evaluator is always dropped. It stays empty when there is no host, no expression or no
  // data source.
  column.FEvaluator.reset();
  if (host_ == nullptr || column.FExpression.empty())
    return;
  IntfPtr<IQvStanExpressionDataSource> source = host_->ExpressionDataSource();
  if (!source)
    return;
  IntfPtr<IQvStanExpressionParser> parser = CreateStanInterface<IQvStanExpressionParser>();
  // Each call creates a new parser and prepares the expression under poDefaultExpr, with the
  // column's name passed to the parser.
  column.FEvaluator = parser->PrepareExpression(source.get(), column.FExpression, {},
                                                {TQvParserOption::poDefaultExpr}, column.FName);
}

std::int64_t TQvDatSColumnList::NextAutoIncValue(std::int32_t index) {
  // There is no range check: the index must be valid and a layout built, since BuildLayoutOnce
  // sizes FAutoIncs.
  auto& counter = FAutoIncs[static_cast<std::size_t>(index)];
  counter += ItemsI(index).FAutoIncrementStep;
  return counter;
}

void TQvDatSColumnList::AdjustAutoIncValue(std::int32_t index, std::int64_t value) {
  auto& counter = FAutoIncs[static_cast<std::size_t>(index)];
  // The counter moves only in the step's direction. Example: step 1, counter 5, value 9 gives 9,
  // so the next value is 10; a value of 3 leaves it at 5.
  if (ItemsI(index).FAutoIncrementStep > 0) {
    if (value > counter)
      counter = value;
  } else if (value < counter) {
    counter = value;
  }
}

namespace {

// The counter as a value of the column's type.
Variant CounterVariant(TQvDataType t, std::int64_t v) {
  // static_cast cuts the counter to the column type's width, BCD types go through Int64ToBcd, and
  // any other type gives Null.
  switch (t) {
    case T::dtSByte:
      return Variant(static_cast<signed char>(static_cast<std::int8_t>(v)));
    case T::dtInt16:
      return Variant(static_cast<short>(static_cast<std::int16_t>(v)));
    case T::dtInt32:
      return Variant(static_cast<int>(static_cast<std::int32_t>(v)));
    case T::dtInt64:
      return Variant(static_cast<long long>(v));
    case T::dtByte:
      return Variant(static_cast<unsigned char>(static_cast<std::uint8_t>(v)));
    case T::dtUInt16:
      return Variant(static_cast<unsigned short>(static_cast<std::uint16_t>(v)));
    case T::dtUInt32:
      return Variant(static_cast<unsigned>(static_cast<std::uint32_t>(v)));
    case T::dtUInt64:
      return Variant(static_cast<unsigned long long>(static_cast<std::uint64_t>(v)));
    case T::dtSingle:
    case T::dtDouble:
    case T::dtExtended:
      return Variant(static_cast<double>(v));
    case T::dtBCD:
    case T::dtFmtBCD:
      return Variant(Int64ToBcd(v));
    default:
      return Variant::Null();
  }
}

}  // namespace

Variant TQvDatSColumnList::GetCurrValues(std::int32_t index) const {
  // Without a layout, or for an index out of range, the answer is Null rather than an error.
  if (!has_layout_ || index < 0 || index >= Count())
    return Variant::Null();
  const TQvDatSColumn& c = ItemsI(index);
  if (!c.FAutoIncrement)
    return Variant::Null();
  return CounterVariant(c.FDataType, FAutoIncs[static_cast<std::size_t>(index)]);
}

// ---- TQvDatSColumnSublist ---------------------------------------------------------------------

void TQvDatSColumnSublist::Clear() {
  FArray.clear();
  FNames.clear();
}

void TQvDatSColumnSublist::Fill(const TQvDatSColumnList& columns, std::string_view names,
                                TQvDatSColumnSublist* no_case, TQvDatSColumnSublist* descending) {
  Clear();
  if (no_case != nullptr)
    no_case->Clear();
  if (descending != nullptr)
    descending->Clear();
  // "*" takes every column in list order and builds FNames from their names; it never fills
  // no_case or descending.
  if (names == "*") {
    for (std::int32_t i = 0; i < columns.Count(); ++i) {
      TQvDatSColumn& c = columns.ItemsI(i);
      if (i > 0)
        FNames += ';';
      FNames += c.Name();
      FArray.push_back(&c);
    }
    return;
  }
  try {
    // pos is 1-based, as QvTakeFieldName expects, and that function moves it past each separator.
    std::size_t pos = 1;
    while (pos <= names.size()) {
      std::string name = QvTakeFieldName(names, pos);
      // An empty part such as the middle of "a;;b" is skipped; pos has already advanced, so the
      // loop still ends.
      if (name.empty())
        continue;
      bool desc = false;
      bool nocase = false;
      std::size_t colon = name.rfind(':');
      // The flags may be empty ("Name:"); a column whose own name ends so is taken whole.
      if (colon != std::string::npos && colon > 0 &&
          name.find_first_not_of("AaDdNn", colon + 1) == std::string::npos &&
          columns.IndexOfName(name) < 0) {
        for (std::size_t i = colon + 1; i < name.size(); ++i) {
          char ch = name[i];
          if (ch == 'A' || ch == 'a')
            desc = false;
          if (ch == 'D' || ch == 'd')
            desc = true;
          if (ch == 'N' || ch == 'n')
            nocase = true;
        }
        name.resize(colon);
      }
      TQvDatSColumn& c = columns.ColumnByName(name);
      FArray.push_back(&c);
      if (desc && descending != nullptr)
        descending->Add(c);
      if (nocase && no_case != nullptr)
        no_case->Add(c);
    }
  } catch (...) {
    Clear();
    if (no_case != nullptr)
      no_case->Clear();
    if (descending != nullptr)
      descending->Clear();
    throw;
  }
  // FNames keeps the input text as given, flags included.
  FNames = names;
}

void TQvDatSColumnSublist::Fill(const TQvDatSObject& owner, std::string_view names,
                                TQvDatSColumnSublist* no_case, TQvDatSColumnSublist* descending) {
  // Names resolve against the owner's table when it has one, or else against the owner itself if
  // it is a column list.
  if (TQvDatSTable* table = owner.Table()) {
    Fill(table->Columns(), names, no_case, descending);
    return;
  }
  if (const auto* columns = dynamic_cast<const TQvDatSColumnList*>(&owner)) {
    Fill(*columns, names, no_case, descending);
    return;
  }
  // Any other owner resolves against an empty temporary list.
  TQvDatSColumnList none(nullptr);
  Fill(none, names, no_case, descending);
}

std::int32_t TQvDatSColumnSublist::IndexOf(const TQvDatSColumn& column) const {
  for (std::size_t i = 0; i < FArray.size(); ++i) {
    if (FArray[i] == &column)
      return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::int32_t TQvDatSColumnSublist::IndexOfName(std::string_view name) const {
  for (std::size_t i = 0; i < FArray.size(); ++i) {
    if (SameName(FArray[i]->Name(), name))
      return static_cast<std::int32_t>(i);
  }
  return -1;
}

TQvDatSColumn* TQvDatSColumnSublist::FindColumn(std::string_view name) const {
  std::int32_t i = IndexOfName(name);
  return i >= 0 ? FArray[static_cast<std::size_t>(i)] : nullptr;
}

bool TQvDatSColumnSublist::Matches(const TQvDatSColumnSublist* other, std::int32_t count) const {
  if (other == nullptr)
    return true;
  // count -1 compares the whole of other as a prefix of this list; -2 also requires equal lengths.
  // Example: [a,b,c] against [a,b] matches with -1 but not with -2.
  if (count == -1) {
    count = other->Count();
  } else if (count == -2) {
    if (Count() != other->Count())
      return false;
    count = other->Count();
  }
  if (count < 0 || Count() < count || other->Count() < count)
    return false;
  for (std::int32_t i = 0; i < count; ++i) {
    if (FArray[static_cast<std::size_t>(i)] != other->FArray[static_cast<std::size_t>(i)]) {
      return false;
    }
  }
  return true;
}

bool TQvDatSColumnSublist::HandleNotification(const TQvDatSNotifyParam& param) const {
  // Only metadata changes matter: a rename of a member (FParam1) or a removal of one (FParam2).
  if (param.FReason != TQvDatSNotificationReason::srMetaChange)
    return false;
  auto contains = [this](const TQvDatSObject* o) {
    for (TQvDatSColumn* c : FArray) {
      if (c == o)
        return true;
    }
    return false;
  };
  if (param.FKind == TQvDatSNotificationKind::snObjectNameChanged)
    return contains(param.FParam1);
  if (param.FKind == TQvDatSNotificationKind::snObjectRemoved)
    return contains(param.FParam2);
  return false;
}

// ---- QvTakeFieldName --------------------------------------------------------------------------

std::string QvTakeFieldName(std::string_view names, std::size_t& pos) {
  // Takes the next part of names, starting at the 1-based pos, up to a ';' outside quotes and
  // braces. It advances pos, trims the part, and reduces doubled quotes while keeping single
  // quotes.
  const std::size_t n = names.size();
  const std::size_t start = pos > 0 ? pos - 1 : 0;
  if (start >= n) {
    // Past the end, pos becomes n + 1 and an empty string is returned, which ends the caller's
    // loop.
    pos = n + 1;
    return {};
  }
  std::size_t i = start;
  bool in_quote = false;
  bool seen_quote = false;
  int depth = 0;
  while (i < n) {
    char c = names[i];
    if (c == '"') {
      seen_quote = true;
      // Inside quotes, a doubled quote is a literal quote and does not end the quoted part.
      if (in_quote && i + 1 < n && names[i + 1] == '"') {
        i += 2;
        continue;
      }
      in_quote = !in_quote;
    } else if (!in_quote) {
      if (c == '{') {
        ++depth;
      } else if (c == '}') {
        // A '}' without a matching '{' is ignored rather than driving the depth negative.
        if (depth > 0)
          --depth;
      } else if (c == ';' && depth == 0) {
        break;
      }
    }
    ++i;
  }
  std::string_view taken = names.substr(start, i - start);
  // Example: for names a;"b;c" with pos 1, the ';' is at index 1, so pos becomes 3. The next call
  // takes "b;c" with its quotes, because that ';' is inside them, and pos becomes n + 1 = 8.
  pos = i < n ? i + 2 : n + 1;
  std::size_t b = 0, e = taken.size();
  // Trimming drops every byte up to and including space, so control characters go too.
  while (b < e && static_cast<unsigned char>(taken[b]) <= ' ')
    ++b;
  while (e > b && static_cast<unsigned char>(taken[e - 1]) <= ' ')
    --e;
  std::string out(taken.substr(b, e - b));
  if (seen_quote) {
    std::string reduced;
    reduced.reserve(out.size());
    // The doubled-quote reduction runs over the whole trimmed text, not only inside quotes.
    for (std::size_t k = 0; k < out.size(); ++k) {
      reduced += out[k];
      if (out[k] == '"' && k + 1 < out.size() && out[k + 1] == '"')
        ++k;
    }
    out = std::move(reduced);
  }
  return out;
}

}  // namespace qv
