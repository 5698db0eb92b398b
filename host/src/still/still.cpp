/*
 * Decides when the last image of a still screen is encoded again, from a frame interval and a
 * per-frame byte budget set from fps and bitrate. note_fresh opens a refine phase, each
 * note_repeat moves the reference instant and may settle it, and next_resend turns that state into
 * the capture loop's next deadline.
 */
#include "still/still.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace still {

namespace {

// Only a value of exactly three letters spelling "off" in any case disables re-encodes; "OFF"
// counts, "off " or "0" do not.
bool disabled_by_env() {
  const char* v = std::getenv("VEXLOR_STILL");
  if (v == nullptr) return false;
  std::string_view s(v);
  if (s.size() != 3) return false;
  const char* off = "off";
  for (size_t i = 0; i < 3; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != off[i]) return false;
  return true;
}

}  // namespace

StillState::StillState(uint32_t fps, uint32_t bitrate) {
  uint32_t f = fps == 0 ? 1 : fps;
  interval_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / f));
  // Bytes per frame, for example 6,000,000 bit/s at 30 fps gives 25,000.
  budget_ = uint64_t{bitrate} / f / 8;
  disabled_ = disabled_by_env();
}

std::optional<Clock::time_point> StillState::next_resend() const {
  if (disabled_ || !last_change_) return std::nullopt;
  if (settled_) return *last_change_ + std::chrono::seconds(1);
  if (repeats_ > 0) return *last_change_ + interval_;
  // The first repeat waits two intervals but at least 50 ms: at 60 fps that is 50 ms, at 10 fps
  // 200 ms.
  Clock::duration first = std::max<Clock::duration>(2 * interval_, std::chrono::milliseconds(50));
  return *last_change_ + first;
}

void StillState::note_repeat(Clock::time_point now, bool has_data, uint64_t len) {
  last_change_ = now;
  if (settled_) return;
  ++repeats_;
  // Counts consecutive repeats that came back smaller than a quarter of the budget; an empty or
  // large one resets it.
  small_run_ = (has_data && len < budget_ / 4) ? small_run_ + 1 : 0;
  if (small_run_ >= 2 || repeats_ >= 60 || (first_change_ && now - *first_change_ >= std::chrono::seconds(2)))
    settled_ = true;
}

void StillState::note_fresh(Clock::time_point now) {
  last_change_ = now;
  first_change_ = now;
  repeats_ = 0;
  small_run_ = 0;
  settled_ = false;
}

void StillState::set_bitrate(uint32_t bitrate) {
  // The fps is recovered from the stored interval by rounding, for example 33,333,333 ns gives 30.
  double per_second = 1.0 / std::chrono::duration<double>(interval_).count();
  double f = std::clamp(std::round(per_second), 1.0, 4294967295.0);
  budget_ = uint64_t{bitrate} / static_cast<uint64_t>(f) / 8;
}

}  // namespace still
