/*
 * Brings up the factory registry, then registers the expression parser, views, constraints,
 * aggregates, journal, dataset layer and storage formats with it; ShutDown terminates that
 * registry.
 */
#include "app/startup.h"

#include "dataset/dataset.h"
#include "dataset/dataset_storage.h"
#include "engine/dats_aggregate.h"
#include "engine/dats_constraint.h"
#include "engine/dats_journal.h"
#include "engine/dats_view.h"
#include "support/expr.h"
#include "support/factory.h"

namespace qv {

void StartUp() {
  InitFactories();
  RegisterExpressionParser();
  RegisterViews();
  RegisterConstraints();
  RegisterAggregates();
  RegisterJournal();
  RegisterDataSetLayer();
  RegisterDataSetStorageFormats();
}

void ShutDown() {
  TerminateFactories();
}

}  // namespace qv
