// Parses arbitrary text as an expression over a small table and evaluates it on one row. Any
// input either evaluates or raises an exception; nothing may crash, overrun or loop.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "engine/dats_table.h"
#include "platform/rtl/variant.h"
#include "support/expr.h"
#include "support/factory.h"

namespace {

qv::TQvDatSTable& Table() {
  static qv::TQvDatSTable* table = [] {
    qv::InitFactories();
    qv::RegisterExpressionParser();
    auto* t = new qv::TQvDatSTable("Fuzz");
    t->Columns().Add("ID", qv::TQvDataType::dtInt32);
    t->Columns().Add("Name", qv::TQvDataType::dtWideString).SetSize(20);
    t->Columns().Add("Amount", qv::TQvDataType::dtDouble);
    t->Columns().Add("Since", qv::TQvDataType::dtDateTime);
    t->Rows().Add(qv::Variant::Array(
        {qv::Variant(7), qv::Variant(u"Larkmoor"), qv::Variant(12.5), qv::Variant::Null()}));
    return t;
  }();
  return *table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::TQvDatSTable& t = Table();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto parser = qv::CreateStanInterface<qv::IQvStanExpressionParser>();
    qv::IntfPtr<qv::IQvStanExpressionDataSource> ds = t.ExpressionDataSource();
    auto ev = parser->PrepareExpression(ds.get(), text, {}, {}, "");
    if (ev) {
      ds->SetCurrentPosition(&t.Rows().GetItemsI(0));
      (void)ev->EvaluateValue();
      ds->SetCurrentPosition(nullptr);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
