#include "app/startup.h"

#include "support/expr.h"
#include "support/factory.h"

namespace qv {

void StartUp() {
  InitFactories();
  RegisterExpressionParser();
}

void ShutDown() {
  TerminateFactories();
}

}  // namespace qv
