// The stored form of a view's aggregates ("Aggregate" items of the view's "AggregateList"):
// "Name", "Active" (switched on by a deferred action once the view is active again),
// "Expression" and "GroupingLevel".

#include <memory>
#include <string>
#include <typeinfo>

#include "engine/dats_aggregate.h"
#include "engine/dats_storage.h"
#include "engine/dats_storage_internal.h"
#include "engine/dats_view.h"
#include "support/exception.h"

namespace qv {

namespace {

using namespace engine_internal;

void SaveAggregate(const void* obj, IQvStanStorage& st) {
  const auto& a = *static_cast<const TQvDatSAggregate*>(obj);
  WriteName(st, a, "Aggregate");
  st.WriteBoolean("Active", a.Active(), false);
  st.WriteString("Expression", a.Expression(), "");
  st.WriteInteger("GroupingLevel", a.GroupingLevel(), 0);
}

void LoadAggregateObj(IQvStanStorage& st, void* context) {
  auto& ctx = *static_cast<StorageLoadContext*>(context);
  auto* a = ctx.existing != nullptr ? dynamic_cast<TQvDatSAggregate*>(ctx.existing) : nullptr;
  if (a == nullptr) {
    auto* view = dynamic_cast<TQvDatSView*>(ctx.owner);
    if (view == nullptr)
      ThrowQvError(kLayersStan, {std::string("AggregateList")}, 712);
    auto made = std::make_unique<TQvDatSAggregate>();
    a = made.get();
    view->Aggregates().Add(std::move(made));
  }
  ReadName(st, *a);
  const bool active = st.ReadBoolean("Active", false);
  a->SetActive(false);
  a->SetExpression(st.ReadString("Expression", ""));
  const std::int32_t level = st.ReadInteger("GroupingLevel", 0);
  // The view's sort decides which levels exist; a negative level exists in none.
  if (level < 0)
    ThrowQvError(kLayersStan, {}, 710);
  a->SetGroupingLevel(level);
  if (active)
    QueueLoadAction(
        st, *a, "Active", [a] { a->SetActive(true); }, true);
}

}  // namespace

namespace engine_internal {

void RegisterAggregateStorage() {
  GetStorageManager().RegisterClass({"Aggregate", TQvStorageClassKind::ckAggregate,
                                     &typeid(TQvDatSAggregate), LoadAggregateObj, SaveAggregate});
}

}  // namespace engine_internal

}  // namespace qv
