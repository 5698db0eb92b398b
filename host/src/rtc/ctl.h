// The "ctl" channel's session state: the texts waiting for the channel and
// the away deadline. The handlers of the viewer's "ctl" requests are
// `Engine::handle_ctl_message` and its helpers in ctl.cpp.
#pragma once

#include "core/channel.h"
#include "webrtc/peer_connection.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace rtc {

using Instant = core::Clock::time_point;

inline constexpr size_t kCtlQueueLimit = 128;
// How long a viewer that went to the background may stay away.
inline constexpr auto kAwayGrace = std::chrono::seconds(11);

struct CtlState {
  std::deque<std::string> queue;  // texts waiting for "ctl", in order
  std::optional<Instant> away_deadline;

  // "away" on: sets the deadline unless one is set; true when it was set now.
  bool go_away(Instant now);
  // "away" off: true when a deadline was cleared.
  bool come_back();
  bool away_expired(Instant now) const { return away_deadline && now >= *away_deadline; }
  std::optional<Instant> deadline() const { return away_deadline; }
};

// The outcome of one write on the "ctl" channel.
enum class CtlWrite { Written, Full, Closed, Dropped };

// The one write path on "ctl": writes `text` when the channel `id` is open.
// A text the channel can never take (larger than the viewer's message limit)
// is logged and dropped, so that it never blocks the texts behind it.
CtlWrite write_ctl(webrtc::PeerConnection& pc, std::optional<uint16_t> id, std::string_view sid, std::string_view text);

}  // namespace rtc
