// A UDP socket as the router clients see it, so that a test can drive the
// exchanges on its own clock.
#pragma once

#include "core/channel.h"
#include "port_mapping/map_error.h"
#include "webrtc/socket_addr.h"

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace port_mapping {

using SocketAddr = webrtc::SocketAddr;
using Instant = core::Clock::time_point;

struct Received {
  SocketAddr from;
  std::vector<uint8_t> bytes;
};

class DatagramIo {
 public:
  virtual ~DatagramIo() = default;
  virtual Instant now() = 0;
  virtual MapResult<void> send(const SocketAddr& to, std::span<const uint8_t> bytes) = 0;
  // Waits at most `wait` for one datagram of at most `limit` bytes (longer
  // ones arrive cut); nothing when none came. Interrupted and would-block
  // waits count as nothing.
  virtual MapResult<std::optional<Received>> receive(std::chrono::nanoseconds wait, size_t limit) = 0;
};

// A UDP socket bound to `local` with port 0.
MapResult<std::unique_ptr<DatagramIo>> open_udp(in_addr local);

std::string errno_text(int err);

}  // namespace port_mapping
