/*
 * Finds the local address the kernel would pick for the default route: a UDP socket is connected
 * toward a fixed remote address and its bound name is read back. Each public function asks the
 * family-matched helper, then drops results that cannot be a usable route address (unspecified or
 * loopback IPv4, IPv6 outside 2000::/3).
 */
#include "netwatch/addresses.h"

#include "core/fd.h"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace netwatch {
namespace {

// Connecting a UDP socket sends nothing: it only makes the kernel choose the
// route and the local address toward the destination.
template <typename Addr>
std::optional<Addr> local_address_toward(const Addr& destination) {
  int family = reinterpret_cast<const sockaddr*>(&destination)->sa_family;
  const core::Fd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  std::optional<Addr> out;
  // sizeof destination is the size of the concrete family struct, so Addr must be the sockaddr_in
  // or sockaddr_in6 that matches its sa_family.
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&destination), sizeof destination) == 0) {
    Addr local{};
    socklen_t len = sizeof local;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0) out = local;
  }
  return out;
}

}  // namespace

std::optional<in_addr> default_route_ipv4() {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  inet_pton(AF_INET, "192.0.2.1", &dst.sin_addr);
  auto local = local_address_toward(dst);
  if (!local || local->sin_family != AF_INET) return std::nullopt;
  uint32_t host = ntohl(local->sin_addr.s_addr);
  if (host == 0 || (host >> 24) == 127) return std::nullopt;
  return local->sin_addr;
}

std::optional<in6_addr> global_ipv6() {
  sockaddr_in6 dst{};
  dst.sin6_family = AF_INET6;
  dst.sin6_port = htons(80);
  inet_pton(AF_INET6, "2001:db8::1", &dst.sin6_addr);
  auto local = local_address_toward(dst);
  if (!local || local->sin6_family != AF_INET6) return std::nullopt;
  // Only the top three bits 001 mark 2000::/3; e.g. a first byte 0x2a masks to 0x20 and passes,
  // while 0xfe (link-local) masks to 0xe0 and fails.
  if ((local->sin6_addr.s6_addr[0] & 0xE0) != 0x20) return std::nullopt;
  return local->sin6_addr;
}

}  // namespace netwatch
