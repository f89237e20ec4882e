/*
 * Implements TStopwatch as a stored total plus, while running, the steady_clock instant of the
 * latest Start; Elapsed adds the open span to the total without stopping.
 */
#include "platform/rtl/stopwatch.h"

namespace qv {

TStopwatch TStopwatch::StartNew() {
  TStopwatch sw;
  sw.Start();
  return sw;
}

void TStopwatch::Start() {
  // Start on a running watch is ignored, so the open span is not restarted.
  if (!running_) {
    started_ = Clock::now();
    running_ = true;
  }
}

void TStopwatch::Stop() {
  if (running_) {
    elapsed_ += Clock::now() - started_;
    running_ = false;
  }
}

void TStopwatch::Reset() {
  elapsed_ = {};
  running_ = false;
}

void TStopwatch::Restart() {
  Reset();
  Start();
}

TStopwatch::Clock::duration TStopwatch::Elapsed() const {
  return running_ ? elapsed_ + (Clock::now() - started_) : elapsed_;
}

std::int64_t TStopwatch::ElapsedMilliseconds() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Elapsed()).count();
}

}  // namespace qv
