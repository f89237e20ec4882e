/*
 * Measures benchmark steps with a steady clock. Start fixes the origin and the mark. Read turns
 * the time since the origin into whole milliseconds and the time since the mark into microseconds.
 * TakeMark moves the mark to now.
 */
#include "platform/rtl/bench_log.h"

namespace qv {

void TBenchTimer::Start() {
  start_ = Clock::now();
  mark_time_ = start_;
  mark_ = 0;
}

TBenchLap TBenchTimer::Read() const {
  const Clock::time_point now = Clock::now();
  TBenchLap lap;
  // Whole milliseconds: 100-nanosecond ticks divided by 10 000, the remainder dropped.
  const auto ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count() / 100;
  lap.elapsed_ms = ticks / 10000;
  lap.step_ms = lap.elapsed_ms - static_cast<std::int64_t>(mark_);
  // Measured from the mark's own time point rather than from the 32-bit millisecond mark, so the
  // microseconds keep their full resolution.
  lap.step_us = std::chrono::duration_cast<std::chrono::microseconds>(now - mark_time_).count();
  return lap;
}

void TBenchTimer::TakeMark() {
  const Clock::time_point now = Clock::now();
  const auto ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count() / 100;
  // Keeps only the low 32 bits of the millisecond reading, stored as a signed value that Read
  // widens back.
  mark_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(ticks / 10000));
  mark_time_ = now;
}

}  // namespace qv
