/*
 * Checks TStopwatch with real sleeps, asserting only lower bounds on time that passes, since
 * sleeps can overrun, and exact equality only while the watch is stopped.
 */
#include "platform/rtl/stopwatch.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(TStopwatch, CountsWholeMillisecondsWhileRunning) {
  TStopwatch sw;
  EXPECT_FALSE(sw.IsRunning());
  EXPECT_EQ(sw.ElapsedMilliseconds(), 0);
  sw.Start();
  std::this_thread::sleep_for(20ms);
  sw.Stop();
  std::int64_t first = sw.ElapsedMilliseconds();
  EXPECT_GE(first, 20);
  // Stopped: the time stands still.
  std::this_thread::sleep_for(15ms);
  EXPECT_EQ(sw.ElapsedMilliseconds(), first);
  // Started again: it adds on.
  sw.Start();
  std::this_thread::sleep_for(10ms);
  EXPECT_GE(sw.ElapsedMilliseconds(), first + 10);
  sw.Reset();
  EXPECT_FALSE(sw.IsRunning());
  EXPECT_EQ(sw.ElapsedMilliseconds(), 0);
}

TEST(TStopwatch, StartNewAndRestartBeginAtZero) {
  TStopwatch sw = TStopwatch::StartNew();
  EXPECT_TRUE(sw.IsRunning());
  std::this_thread::sleep_for(60ms);
  EXPECT_GE(sw.ElapsedMilliseconds(), 60);
  sw.Restart();
  // Any earlier reading would already be at least 60 ms, so a smaller one shows Restart cleared
  // it.
  EXPECT_LT(sw.ElapsedMilliseconds(), 60);
}

}  // namespace
}  // namespace qv
