// The session's statistics line and the main video track's egress
// statistics.
#pragma once

#include "core/channel.h"
#include "rtc/media.h"

#include <cstdint>
#include <optional>
#include <string>

namespace rtc {

using Instant = core::Clock::time_point;

struct Egress {
  uint64_t bytes = 0, packets = 0, nacks = 0, plis = 0, firs = 0;
  std::optional<double> rtt_ms;
  std::optional<float> loss;
};

inline constexpr auto kStatsInterval = std::chrono::seconds(5);

struct StatsState {
  Instant since;                       // start of the current window
  std::optional<Egress> last_egress;   // set once the video track reports egress statistics
  std::optional<Egress> egress_at_last_line;

  bool line_due(Instant now, const FrameWindow& window) const { return now - since >= kStatsInterval && window.frames > 0; }
};

// The egress part of the statistics line: differences to `previous` over `elapsed` seconds.
std::string egress_text(const Egress& now, const std::optional<Egress>& previous, double elapsed);

}  // namespace rtc
