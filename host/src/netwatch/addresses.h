// The machine's addresses on its default routes.
#pragma once

#include <netinet/in.h>

#include <optional>

namespace netwatch {

// The local IPv4 address the default route would use; none for 0.0.0.0 or loopback.
std::optional<in_addr> default_route_ipv4();
// The local global-unicast (2000::/3) IPv6 address of the default route.
std::optional<in6_addr> global_ipv6();

}  // namespace netwatch
