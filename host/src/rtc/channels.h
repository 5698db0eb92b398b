// The data channels of a session and the label -> handler routes. A label
// the table does not know is refused; the viewer learns nothing. A new
// channel is one row in `channel_routes()` (channels.cpp) with handlers of
// its own Part beside that Part's state.
#pragma once

#include "core/channel.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rtc {

using Instant = core::Clock::time_point;
class Engine;

struct ChannelRoute {
  std::string_view label;
  // May the current session open this label? Absent: always.
  bool (*accepts)(const Engine& engine) = nullptr;
  // A refused open leaves no log line.
  bool silent_refusal = false;
  // A second channel of this label replaces the first; otherwise the first wins.
  bool replaces = false;
  void (*on_open)(Engine& engine, uint16_t id, Instant now) = nullptr;
  void (*on_data)(Engine& engine, uint16_t id, bool binary, std::span<const uint8_t> bytes, Instant now) = nullptr;
  void (*on_close)(Engine& engine, uint16_t id, Instant now) = nullptr;
};

// Every label the engine serves.
std::span<const ChannelRoute> channel_routes();
const ChannelRoute* find_route(std::string_view label);

// The session's open channels: at most one per label.
class Channels {
 public:
  std::optional<uint16_t> id_of(std::string_view label) const;
  const ChannelRoute* route_of(uint16_t id) const;
  // Binds `id` to the route; a channel of the same label is replaced.
  void bind(uint16_t id, const ChannelRoute& route);
  void unbind(uint16_t id);

 private:
  struct Open {
    uint16_t id;
    const ChannelRoute* route;
  };
  std::vector<Open> open_;
};

}  // namespace rtc
