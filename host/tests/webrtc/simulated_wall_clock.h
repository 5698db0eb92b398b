// usrsctp runs its timers on the time the stack hands it, but stamps the
// chunks it sends and measures round trips with gettimeofday, and its
// retransmission timer resends only the chunks outstanding for a round trip
// by that clock. A simulation runs far ahead of real time: a test program that
// includes this header (in one file) makes gettimeofday run ahead with it, the
// real clock plus all simulated time that has passed, and moves its simulated
// time on through simulated_time_passes.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "webrtc/time.h"

namespace webrtc::testing {

inline std::atomic<int64_t> simulated_ns{0};

inline void simulated_time_passes(Duration d) {
  if (d > Duration(0)) simulated_ns += d.count();
}

}  // namespace webrtc::testing

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);
  const int64_t ns = real.tv_sec * 1'000'000'000LL + real.tv_nsec + webrtc::testing::simulated_ns.load();
  tv->tv_sec = static_cast<time_t>(ns / 1'000'000'000LL);
  tv->tv_usec = static_cast<suseconds_t>(ns % 1'000'000'000LL / 1000);
  return 0;
}
