/*
 * Converts raw socket addresses to SocketAddress, formats them as text and compares them; only
 * IPv4 and IPv6 are accepted and handled.
 */
#include "rtc/command.h"

#include <arpa/inet.h>

#include <cstring>

namespace rtc {

// Null, a length above sockaddr_storage, another family, or a length shorter than the family's
// struct each give none; a longer input records only the family's struct size as `length`.
std::optional<SocketAddress> SocketAddress::from(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr || len > sizeof(sockaddr_storage)) return std::nullopt;
  if (!((sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) || (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6))))
    return std::nullopt;
  SocketAddress a;
  std::memcpy(&a.storage, sa, len);
  a.length = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  return a;
}

std::string SocketAddress::to_string() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "?";
}

// Only family, port and address are compared, so IPv6 flow info and scope id are ignored; any
// other family compares unequal.
bool SocketAddress::operator==(const SocketAddress& o) const {
  if (storage.ss_family != o.storage.ss_family) return false;
  if (storage.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&o.storage);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (storage.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&o.storage);
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return false;
}

}  // namespace rtc
