#pragma once
// The expression data source over a table: expression columns, filters and aggregates read and
// write the columns of the data source's current row through it.
//
//   auto source = host.ExpressionDataSource();        // a TQvDatSTableExpressionDS
//   source->SetCurrentPosition(&row);                  // a TQvDatSRow of the table
//   evaluator->EvaluateValue();                        // reads the row's columns by name

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/dats_column.h"
#include "support/expr.h"

namespace qv {

// Variables are the columns of `columns` (looked up by name, case-insensitive); the position is
// a TQvDatSRow*. Row values go through the list's ColumnListHost. Both must outlive the source.
class TQvDatSTableExpressionDS final : public IQvStanExpressionDataSource,
                                       public TInterfacedObject {
 public:
  TQvDatSTableExpressionDS(TQvDatSColumnList& columns, ColumnListHost& host)
      : columns_(columns), host_(host) {}

  bool QueryInterface(const TGUID& iid, void** out) override;
  std::int32_t AddRef() override { return DoAddRef(); }
  std::int32_t Release() override { return DoRelease(); }

  std::int32_t VarIndexOf(std::string_view name) override;
  TQvDataType VarDataTypeOf(std::int32_t index) override;
  TQvExpressionScopeKind VarScopeOf(std::int32_t index) override;
  // The current row's rvDefault value; null without a current row.
  Variant ReadVar(std::int32_t index) override;
  // The row's variant write. REQUIRES: a current row.
  void WriteVar(std::int32_t index, const Variant& value) override;
  Variant SubAggregateValueOf(std::int32_t index) override;
  void* CurrentPosition() override { return row_; }
  void SetCurrentPosition(void* position) override { row_ = static_cast<TQvDatSRow*>(position); }
  // The row's index + 1 (0 without a row in the table).
  std::int32_t RowNumber() override;
  std::string DatabaseName() override { return {}; }
  std::string UserName() override { return {}; }
  // Typed reads straight from the row buffer, when the host offers it.
  ExprVarRead ReadVarAnsi(std::int32_t index, std::string_view& out) override;
  ExprVarRead ReadVarWide(std::int32_t index, std::u16string_view& out) override;

 private:
  bool ValidIndex(std::int32_t index) const { return index >= 0 && index < columns_.Count(); }

  TQvDatSColumnList& columns_;
  ColumnListHost& host_;
  TQvDatSRow* row_ = nullptr;
};

}  // namespace qv
