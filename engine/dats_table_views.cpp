// Table operations over views: Compute and the import of a view's rows.
#include "engine/dats_table.h"
#include "engine/dats_view.h"
#include "platform/rtl/exception.h"

namespace qv {

Variant TQvDatSTable::Compute(std::string_view expression, std::string_view filter) {
  auto compute = GetEngineHooks().compute;
  if (compute == nullptr)
    throw Exception("Compute needs the aggregates unit, which is not registered");
  TQvDatSView& view = Select(filter, {}, {});
  // The view is temporary: it leaves the table whatever happens.
  struct Drop {
    TQvDatSViewListBase& list;
    TQvDatSView& view;
    ~Drop() { list.Remove(view); }
  } drop{Views(), view};
  if (view.Rows().Count() == 0)
    return Variant::Null();
  return compute(view, expression);
}

void TQvDatSTable::Import(const TQvDatSView& view) {
  ImportRows(view.Rows().Items());
}

}  // namespace qv
