#include "storage/storage.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "storage/bin_storage.h"

namespace qv {
namespace {

// Deferred actions run once, when the outermost level ends, in queue order; after a failure only
// the actions that restore a state run, and the first error is the one raised.
TEST(TQvStorage, DeferredActionsRunAtTheOutermostEndInOrder) {
  IntfPtr<TQvBinStorage> st(new TQvBinStorage);
  std::vector<std::string> log;
  auto note = [&log](std::string_view p, std::string_view v) {
    log.push_back(std::string(p) + "=" + std::string(v));
  };
  st->BeginDeferral();
  st->AddDeferredAction("A", "1", note);
  st->BeginDeferral();
  st->AddDeferredAction("B", "2", note);
  st->AddDeferredAction("Empty", "", note);  // an empty value is not queued
  st->EndDeferral();
  EXPECT_TRUE(log.empty());
  st->EndDeferral();
  EXPECT_EQ(log, (std::vector<std::string>{"A=1", "B=2"}));
}

TEST(TQvStorage, AfterAFailureOnlyRestoringActionsRunAndTheFirstErrorIsRaised) {
  IntfPtr<TQvBinStorage> st(new TQvBinStorage);
  std::vector<std::string> log;
  int owner = 0;
  st->BeginDeferral();
  st->AddDeferredAction(
      nullptr, "Resolve", "x",
      [](std::string_view, std::string_view) { throw std::runtime_error("first"); }, false);
  st->AddDeferredAction(
      nullptr, "Link", "y", [&](std::string_view, std::string_view) { log.push_back("link"); },
      false);
  st->AddDeferredAction(
      nullptr, "Enforce", "True",
      [&](std::string_view, std::string_view) {
        log.push_back("enforce");
        throw std::runtime_error("second");
      },
      true);
  st->AddDeferredAction(
      &owner, "Active", "True", [&](std::string_view, std::string_view) { log.push_back("gone"); },
      true);
  st->PurgeDeferredActions(&owner);  // its object was destroyed
  try {
    st->EndDeferral();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_EQ(log, (std::vector<std::string>{"enforce"}));

  log.clear();
  st->BeginDeferral();
  st->AddDeferredAction(
      nullptr, "Link", "y", [&](std::string_view, std::string_view) { log.push_back("link"); },
      false);
  st->AddDeferredAction(
      nullptr, "Enforce", "True",
      [&](std::string_view, std::string_view) { log.push_back("enforce"); }, true);
  st->CancelDeferral();  // a failed load
  EXPECT_EQ(log, (std::vector<std::string>{"enforce"}));
}

}  // namespace
}  // namespace qv
