// Reachability as the session sees it: STUN observations, the public and
// router-mapped addresses, the NAT kind and the server-reflexive candidates
// announced to the viewer. The commands that feed it are handled in reach.cpp.
#pragma once

#include "core/channel.h"
#include "webrtc/socket_addr.h"

#include <optional>
#include <string>
#include <vector>

namespace rtc {

using Instant = core::Clock::time_point;
using SocketAddress = webrtc::SocketAddr;

struct StunObservation {
  SocketAddress server;
  SocketAddress mapped;
  Instant seen;
};

// The engine's reachability record; it outlives sessions.
struct Reach {
  SocketAddress local_addr;  // the main socket's address
  std::optional<SocketAddress> ipv6_addr;
  std::optional<SocketAddress> public_addr, stun_server, mapped_addr;
  std::vector<StunObservation> stun_observations;

  // Remembers an answer; true when the public address should follow it.
  bool observe(const SocketAddress& server, const SocketAddress& mapped, Instant now);
  // True when the router-mapped address changed.
  bool set_mapped(std::optional<SocketAddress> mapped);
  std::string nat_kind(Instant now) const;
  // The public and mapped addresses, without the local one, each once.
  std::vector<SocketAddress> public_addresses() const;
};

// Pure helpers.
std::vector<SocketAddress> recent_mapped_addresses(const std::vector<StunObservation>& list, Instant now);
void prune_stun_observations(std::vector<StunObservation>& list, const SocketAddress& server, Instant now);
std::string nat_kind_of(const std::vector<StunObservation>& list, Instant now);

}  // namespace rtc
