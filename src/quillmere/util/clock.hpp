// Injectable time sources for code that waits or reads the date: the real
// ones by default, fakes in tests so that nothing actually sleeps.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "quillmere/util/timeutil.hpp"

namespace quillmere {

// The current UTC instant.
using Clock = std::function<TimePoint()>;
// Blocks the calling thread for the given number of seconds.
using Sleeper = std::function<void(double seconds)>;

inline Clock system_clock_source() {
  return [] { return utc_now(); };
}

inline Sleeper thread_sleeper() {
  return [](double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
}

}  // namespace quillmere
