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
// A viewer that sends heartbeats and has been silent this long has its held
// keys and buttons given back: its network may be gone, and a key left down
// repeats into the focused window until the session times out.
inline constexpr std::chrono::seconds kInputRelease{2};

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
  // For the release of held input, kept whatever the switches above say: the
  // latest viewer datagram, and whether a message arrived on "beat".
  Instant last_heard;
  bool beats = false;

  // A datagram of the viewer, received at `at`.
  void viewer_traffic(Instant at);
  // A message on "beat".
  void heartbeat() {
    beats = true;
    if (!disabled) heartbeat_seen = true;
  }
  // Once per turn, before poll: whether video runs for a connected,
  // present viewer.
  void set_running(bool running, Instant now);
  PollResult poll(Instant now);
  // When poll may next lower the scale; none while it cannot.
  std::optional<Instant> next_check() const;
  // When what the viewer holds is to be given back: kInputRelease into its
  // silence; none for a viewer that sends no heartbeats.
  std::optional<Instant> input_release_at() const;
};

// "deaf:a-b" -> [now + a s, now + b s), or none when the text does not fit.
std::optional<std::pair<Instant, Instant>> parse_test_window(std::string_view text, Instant now);

}  // namespace silence
