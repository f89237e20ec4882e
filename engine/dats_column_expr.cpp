/*
 * Implements the table expression data source by resolving variable names to column indices and
 * routing reads and writes of the current row through the host. The string reads skip variants by
 * reading a slot straight from the host's row buffer. They answer kUnsupported when the row,
 * layout or buffer is missing, when the column is under check or when its type does not match, so
 * the caller falls back to ReadVar.
 */
#include "engine/dats_column_expr.h"

#include "engine/dats_row.h"
#include "platform/rtl/variant.h"

namespace qv {

// Answers only the data source and base interfaces, adding a reference before handing out the
// pointer.
bool TQvDatSTableExpressionDS::QueryInterface(const TGUID& iid, void** out) {
  if (iid == IQvStanExpressionDataSource::IID || iid == IInterface::IID) {
    AddRef();
    *out = static_cast<IQvStanExpressionDataSource*>(this);
    return true;
  }
  *out = nullptr;
  return false;
}

std::int32_t TQvDatSTableExpressionDS::VarIndexOf(std::string_view name) {
  return columns_.IndexOfName(name);
}

TQvDataType TQvDatSTableExpressionDS::VarDataTypeOf(std::int32_t index) {
  return ValidIndex(index) ? columns_.ItemsI(index).DataType() : TQvDataType::dtUnknown;
}

TQvExpressionScopeKind TQvDatSTableExpressionDS::VarScopeOf(std::int32_t) {
  return TQvExpressionScopeKind::ckField;
}

// A missing row or an out-of-range index yields null instead of raising.
Variant TQvDatSTableExpressionDS::ReadVar(std::int32_t index) {
  if (row_ == nullptr || !ValidIndex(index))
    return Variant::Null();
  return host_.RowValue(*row_, index);
}

void TQvDatSTableExpressionDS::WriteVar(std::int32_t index, const Variant& value) {
  if (row_ == nullptr || !ValidIndex(index))
    return;
  host_.SetRowValue(*row_, index, value);
}

Variant TQvDatSTableExpressionDS::SubAggregateValueOf(std::int32_t) {
  return Variant::Null();
}

// A row at index 4 gives 5; a row outside the table (RowIndex -1) gives 0, the same as having no
// row.
std::int32_t TQvDatSTableExpressionDS::RowNumber() {
  return row_ != nullptr ? host_.RowIndex(*row_) + 1 : 0;
}

ExprVarRead TQvDatSTableExpressionDS::ReadVarAnsi(std::int32_t index, std::string_view& out) {
  // A value under check is read through the row's variant read, which knows where it is.
  if (row_ == nullptr || !ValidIndex(index) || !columns_.HasLayout() ||
      row_->CheckingColumn(index)) {
    return ExprVarRead::kUnsupported;
  }
  const SlotDesc& d = columns_.ItemsI(index).Slot();
  // Only one-byte string types are read here; two-byte ones go through ReadVarWide.
  if (d.data_type != TQvDataType::dtAnsiString && d.data_type != TQvDataType::dtMemo &&
      d.data_type != TQvDataType::dtHMemo) {
    return ExprVarRead::kUnsupported;
  }
  const std::byte* buffer = host_.RowBuffer(*row_);
  if (buffer == nullptr)
    return ExprVarRead::kUnsupported;
  if (!SlotHasValue(d, buffer))
    return ExprVarRead::kNull;
  out = ReadAnsiString(d, SlotData(d, buffer));
  return ExprVarRead::kValue;
}

ExprVarRead TQvDatSTableExpressionDS::ReadVarWide(std::int32_t index, std::u16string_view& out) {
  // A value under check is read through the row's variant read, which knows where it is.
  if (row_ == nullptr || !ValidIndex(index) || !columns_.HasLayout() ||
      row_->CheckingColumn(index)) {
    return ExprVarRead::kUnsupported;
  }
  const SlotDesc& d = columns_.ItemsI(index).Slot();
  // Invariant two-byte types are left to the variant read.
  if (CharWidth(d.data_type) != 2 || IsInvariantType(d.data_type))
    return ExprVarRead::kUnsupported;
  const std::byte* buffer = host_.RowBuffer(*row_);
  if (buffer == nullptr)
    return ExprVarRead::kUnsupported;
  if (!SlotHasValue(d, buffer))
    return ExprVarRead::kNull;
  out = ReadWideString(d, SlotData(d, buffer));
  return ExprVarRead::kValue;
}

}  // namespace qv
