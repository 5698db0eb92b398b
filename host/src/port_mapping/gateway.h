// Gateway discovery: the kernel's routing decision for a public destination,
// asked over netlink (RTM_GETROUTE sends nothing), and the addresses of the
// interface it names.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace port_mapping {

struct RouteAnswer {
  std::optional<in_addr> gateway;
  int output_interface = 0;
  std::optional<in_addr> preferred_source;
};

// Reads the RTM_NEWROUTE answer to one route request; nothing for an error
// answer or a malformed message.
std::optional<RouteAnswer> parse_route_answer(std::span<const uint8_t> bytes);
// The RTM_GETROUTE request toward `destination` with sequence number `seq`.
std::vector<uint8_t> route_request(in_addr destination, uint32_t seq);

// A gateway that may be asked: not 0.0.0.0, loopback or multicast.
bool gateway_qualifies(in_addr gateway);
// Any valid interface name: 1 to 15 bytes, no '/' and no white space.
bool interface_name_ok(const std::string& name);

// The default gateway when the route's interface carries `bound` among its
// IPv4 addresses; nothing otherwise.
std::optional<in_addr> discover_gateway(in_addr bound);

}  // namespace port_mapping
