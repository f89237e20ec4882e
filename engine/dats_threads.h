#pragma once
// Work split over the machine's two cores: RunTwo runs one part on a helper thread and the other
// on the caller's, and passes on the first exception of either once both ended.

#include <exception>
#include <system_error>
#include <thread>

namespace qv {

// Runs fn(0) on a second thread and fn(1) on this one when `split`, else both here in order;
// the first exception of either passes on after both ended. Without a thread to be had, both
// parts run here.
template <class Fn>
void RunTwo(bool split, Fn&& fn) {
  std::exception_ptr errors[2];
  auto guarded = [&](int part) {
    try {
      fn(part);
    } catch (...) {
      errors[part] = std::current_exception();
    }
  };
  std::thread worker;
  if (split) {
    try {
      worker = std::thread(guarded, 0);
    } catch (const std::system_error&) {
      split = false;
    }
  }
  if (!split)
    guarded(0);
  guarded(1);
  if (worker.joinable())
    worker.join();
  for (const std::exception_ptr& e : errors) {
    if (e)
      std::rethrow_exception(e);
  }
}

}  // namespace qv
