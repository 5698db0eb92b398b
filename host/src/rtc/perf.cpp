/*
 * Gathers send-thread and input timing into one process-wide window guarded by a mutex. `perf_add`
 * merges each record into the window, `perf_take_window` hands the window over and starts a new
 * one, and `perf_reset` discards it. Counts and totals add up, while the `_max` fields keep the
 * largest value seen. `session_stats_text` formats a taken window over the seconds it covered.
 */
#include "rtc/perf.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace rtc {
namespace {

std::mutex g_window_mutex;
PerfCounters g_window;

}  // namespace

void PerfCounters::add(const PerfCounters& o) {
  busy_us += o.busy_us;
  apply_us += o.apply_us;
  hook_us += o.hook_us;
  busy_max_us = std::max(busy_max_us, o.busy_max_us);
  datagram_wait_max_us = std::max(datagram_wait_max_us, o.datagram_wait_max_us);
  send_max_us = std::max(send_max_us, o.send_max_us);
  send_failures += o.send_failures;
  inputs += o.inputs;
  apply_max_us = std::max(apply_max_us, o.apply_max_us);
  queue_wait_max_us = std::max(queue_wait_max_us, o.queue_wait_max_us);
  coalesced += o.coalesced;
  hooks += o.hooks;
  hooks_skipped += o.hooks_skipped;
}

// Negative durations become 0, and anything past UINT32_MAX microseconds (about 71.6 minutes) is
// capped there.
uint32_t saturated_us(std::chrono::nanoseconds d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(us, 0, UINT32_MAX));
}

void perf_add(const PerfCounters& record) {
  // An all-zero record would change nothing, so it returns before taking the lock.
  if (record == PerfCounters{}) return;
  std::lock_guard lock(g_window_mutex);
  g_window.add(record);
}

void perf_add_input(const input_worker::InputTiming& t) {
  perf_add(PerfCounters{.apply_us = t.apply_us,
                        .hook_us = t.apply_us,
                        .inputs = t.inputs,
                        .apply_max_us = t.apply_max_us,
                        .queue_wait_max_us = t.queue_wait_max_us,
                        .coalesced = t.coalesced,
                        .hooks = t.inputs});
}

PerfCounters perf_take_window() {
  std::lock_guard lock(g_window_mutex);
  // Returns the accumulated window and leaves an empty one in its place, all under a single lock,
  // so no concurrent record is lost.
  return std::exchange(g_window, {});
}

void perf_reset() {
  std::lock_guard lock(g_window_mutex);
  g_window = {};
}

std::string session_stats_text(const PerfCounters& r, double seconds) {
  std::string input;
  // The input section appears only when there was input. Its averages divide microsecond totals by
  // counts and convert to ms, with a zero count giving 0.
  if (r.inputs != 0 || r.coalesced != 0) {
    double apply_avg = r.inputs == 0 ? 0.0 : static_cast<double>(r.apply_us) / r.inputs / 1000.0;
    double hook_avg = r.hooks == 0 ? 0.0 : static_cast<double>(r.hook_us) / r.hooks / 1000.0;
    input = fmt::format(", 입력 {}번 평균 {:.2f}ms 최대 {:.1f}ms 대기 최대 {:.1f}ms 합침 {}, 훅 거침 {}번 평균 {:.2f}ms, 훅 건너뜀 {}번",
                        r.inputs, apply_avg, r.apply_max_us / 1000.0, r.queue_wait_max_us / 1000.0, r.coalesced, r.hooks,
                        hook_avg, r.hooks_skipped);
  }
  // Busy time as a percentage: microseconds divided by 10,000 gives hundredths of a second. For
  // example, 500,000 µs over 2 s gives 25.
  double busy = seconds > 0 ? static_cast<double>(r.busy_us) / 10000.0 / seconds : 0.0;
  return fmt::format("송신 스레드 바쁨 {}% 한 번 최대 {:.1f}ms, 받은 패킷 대기 최대 {:.1f}ms, 보내기 최대 {:.1f}ms 실패 {}{}", busy,
                     r.busy_max_us / 1000.0, r.datagram_wait_max_us / 1000.0, r.send_max_us / 1000.0, r.send_failures, input);
}

}  // namespace rtc
