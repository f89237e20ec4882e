/*
 * Checks that an expression parser can be created between StartUp and ShutDown, and no longer
 * after ShutDown.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include "support/expr.h"
#include "support/factory.h"

namespace qv {
namespace {

TEST(StartUp, RegistersTheServicesUntilShutDown) {
  StartUp();
  EXPECT_TRUE(CreateStanInterface<IQvStanExpressionParser>(true));
  ShutDown();
  EXPECT_FALSE(CreateStanInterface<IQvStanExpressionParser>(true));
}

}  // namespace
}  // namespace qv
