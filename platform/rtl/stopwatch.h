#pragma once
// A stopwatch over the monotonic clock that answers whole elapsed milliseconds.
//
//   TStopwatch sw = TStopwatch::StartNew();
//   LoadFile();
//   std::int64_t ms = sw.ElapsedMilliseconds();  // truncated, never negative
//
// Stop keeps the elapsed time; a later Start adds to it. Reset stops and clears it.

#include <chrono>
#include <cstdint>

namespace qv {

class TStopwatch {
 public:
  using Clock = std::chrono::steady_clock;

  TStopwatch() = default;
  static TStopwatch StartNew();

  void Start();
  void Stop();
  void Reset();
  // Reset and Start.
  void Restart();

  bool IsRunning() const { return running_; }
  Clock::duration Elapsed() const;
  std::int64_t ElapsedMilliseconds() const;

 private:
  Clock::duration elapsed_{};
  Clock::time_point started_{};
  bool running_ = false;
};

}  // namespace qv
