#pragma once
#include <chrono>
namespace webrtc {
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Time passed in never goes back: `last` becomes the later of itself and
// `now`, and is returned.
inline Instant advance_monotonic(Instant& last, Instant now) {
  if (now > last) last = now;
  return last;
}
}  // namespace webrtc
