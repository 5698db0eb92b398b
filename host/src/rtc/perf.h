// Timing counters of the busiest threads: the rtc loop, its output pump and
// the input worker each fill a PerfCounters record and add it to one
// process-wide window, which the statistics line takes.
#pragma once

#include "input_worker/worker.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace rtc {

struct PerfCounters {
  uint64_t busy_us = 0;               // sum: rtc loop turns
  uint64_t apply_us = 0;              // sum: input applied
  uint64_t hook_us = 0;               // sum: same as apply_us
  uint32_t busy_max_us = 0;           // max: longest rtc turn
  uint32_t datagram_wait_max_us = 0;  // max: longest datagram wait in the queue
  uint32_t send_max_us = 0;           // max: longest send call
  uint32_t send_failures = 0;         // sum
  uint32_t inputs = 0;                // sum: input messages applied
  uint32_t apply_max_us = 0;          // max
  uint32_t queue_wait_max_us = 0;     // max: longest wait of an input message
  uint32_t coalesced = 0;             // sum: merged pointer messages
  uint32_t hooks = 0;                 // sum: same as inputs
  uint32_t hooks_skipped = 0;         // sum: nothing fills it
  bool operator==(const PerfCounters&) const = default;

  // Adds `o`: sums wrap in their width, maxima are raised.
  void add(const PerfCounters& o);
};

// Whole microseconds of a duration, saturated to 32 bits (negative: 0).
uint32_t saturated_us(std::chrono::nanoseconds d);

// The window accumulator (process-wide, behind a mutex).
void perf_add(const PerfCounters& record);  // nothing for an all-zero record
PerfCounters perf_take_window();
// The input worker's share: its applied inputs count as hooks too.
void perf_add_input(const input_worker::InputTiming& timing);
void perf_reset();

// The timing text of the statistics line for a window of `seconds`.
std::string session_stats_text(const PerfCounters& r, double seconds);

}  // namespace rtc
