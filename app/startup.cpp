#include "app/startup.h"

#include "support/factory.h"

namespace qv {

void StartUp() {
  InitFactories();
}

void ShutDown() {
  TerminateFactories();
}

}  // namespace qv
