// Still-screen pacing: when an unchanged screen should be encoded again.
//
// A still screen produces no new images, so the encoder would stay at the
// quality of the last changed frame. After a fresh frame the capture loop
// re-encodes the last image quickly and repeatedly ("refine") until the
// output stops improving, then once a second ("keep-alive"). The pacer owns
// no clock: the loop passes in the current monotonic instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace still {

using Clock = std::chrono::steady_clock;

class StillState {
 public:
  // fps 0 counts as 1. VEXLOR_STILL=off (any letter case) disables re-encodes.
  StillState(uint32_t fps, uint32_t bitrate);

  // Deadline of the next re-encode; none while disabled or before the first
  // fresh frame.
  std::optional<Clock::time_point> next_resend() const;
  // A re-encode of the last image came back (with or without data).
  void note_repeat(Clock::time_point now, bool has_data, uint64_t len);
  // A fresh frame with data came back.
  void note_fresh(Clock::time_point now);
  void set_bitrate(uint32_t bitrate);
  bool is_settled() const { return settled_; }

  Clock::duration interval() const { return interval_; }
  uint64_t budget() const { return budget_; }
  bool disabled() const { return disabled_; }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_change_;
  std::optional<Clock::time_point> first_change_;
  uint64_t budget_ = 0;
  uint32_t repeats_ = 0;
  uint32_t small_run_ = 0;
  bool disabled_ = false;
  bool settled_ = false;
};

}  // namespace still
