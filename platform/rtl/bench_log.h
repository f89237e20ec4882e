#pragma once
// What a benchmark run writes, and the clock it measures with.
//
// A run appends log lines, as the window's memo shows them, and reports each measured step in
// microseconds beside the whole milliseconds of its line:
//
//   TBenchTimer timer;
//   timer.Start();
//   ReadFile();
//   TBenchLap lap = timer.Read();                      // one instant, in ms and in µs
//   sink.Log(Format("File load: %dms", {lap.step_ms}));
//   sink.Step("File load", lap.step_us);
//   timer.TakeMark();                                  // the next step starts here
//
// The stopwatch is started once and only read. A step's milliseconds are the reading minus the
// mark, where the mark keeps the low 32 bits of the reading taken after the previous step's
// line, widened back with its sign; the first step counts from the start.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace qv {

// Receives a run's log lines and step figures.
class TBenchSink {
 public:
  virtual ~TBenchSink() = default;
  // Appends one log line ("" appends an empty line).
  virtual void Log(std::string_view line) = 0;
  // A measured step: `name` is the words of its log line before the colon or parenthesis.
  virtual void Step(std::string_view name, std::int64_t micros) {
    (void)name;
    (void)micros;
  }
  // The number of records the run loaded.
  virtual void Records(std::int64_t count) { (void)count; }
};

// One reading of a TBenchTimer.
struct TBenchLap {
  std::int64_t elapsed_ms = 0;  // whole milliseconds since Start
  std::int64_t step_ms = 0;     // elapsed_ms minus the mark
  std::int64_t step_us = 0;     // microseconds since the last TakeMark (or Start)
};

class TBenchTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the stopwatch; the mark is 0.
  void Start();
  // Reads the stopwatch once.
  TBenchLap Read() const;
  // Stores the current reading in the mark.
  void TakeMark();

 private:
  Clock::time_point start_{};
  Clock::time_point mark_time_{};
  std::int32_t mark_ = 0;
};

}  // namespace qv
