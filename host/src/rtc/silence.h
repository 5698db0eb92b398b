// The silence rule: while nothing arrives from a viewer that sends
// heartbeats, the video bitrate's scale halves every second after two
// seconds of silence, down to 1/128; a second of steady traffic restores it.
#pragma once

#include "core/channel.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace silence {

using Instant = core::Clock::time_point;
using Duration = std::chrono::nanoseconds;

inline constexpr double kMinScale = 1.0 / 128;

struct Lowered {
  double scale;
  Duration silence;
};
struct Restored {
  Duration lowered_for;
};
using PollResult = std::variant<std::monostate, Lowered, Restored>;

struct SilenceState {
  // Reads VEXLOR_SILENCE and VEXLOR_SILENCE_TEST.
  static SilenceState create(Instant now);
  // The same with the two switches' texts given (absent: not set).
  static SilenceState create(Instant now, std::optional<std::string_view> silence_switch,
                             std::optional<std::string_view> test_switch);

  Instant last_activity;
  std::optional<Instant> next_lower;
  std::optional<Instant> lowered_since;
  std::optional<Instant> recovery_since;
  std::optional<std::pair<Instant, Instant>> test_window;  // [from, to)
  double scale = 1.0;
  uint32_t lower_count = 0;
  bool disabled = false;
  bool heartbeat_seen = false;
  bool paused = true;

  // A datagram of the viewer, received at `at`.
  void viewer_traffic(Instant at);
  // A message on "beat".
  void heartbeat() {
    if (!disabled) heartbeat_seen = true;
  }
  // Once per turn, before poll: whether video runs for a connected,
  // present viewer.
  void set_running(bool running, Instant now);
  PollResult poll(Instant now);
  // When poll may next lower the scale; none while it cannot.
  std::optional<Instant> next_check() const;
};

// "deaf:a-b" -> [now + a s, now + b s), or none when the text does not fit.
std::optional<std::pair<Instant, Instant>> parse_test_window(std::string_view text, Instant now);

}  // namespace silence
