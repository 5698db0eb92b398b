/*
 * Wraps an IPv4 or IPv6 socket address in a zeroed sockaddr_storage, and its ss_family field
 * decides how every accessor reads the bytes: AF_INET as sockaddr_in, AF_INET6 as sockaddr_in6,
 * anything else as no address. The factories build it from a kernel sockaddr, from IP text with an
 * optional IPv6 zone, from "host:port" text or from raw address bytes, and on bad input they
 * return nullopt. The accessors, the address-class tests and the text forms all read the same
 * storage, and raw() with raw_len() hands it to socket calls.
 */
#include "webrtc/socket_addr.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

namespace webrtc {

// All bytes are zero, so family() is 0, valid() is false and port() is 0 until a factory fills the
// storage.
SocketAddr::SocketAddr() { std::memset(&storage_, 0, sizeof(storage_)); }

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  SocketAddr out;
  // Only the family's own struct size is copied, and the rest stays zero; a len too short for that
  // struct, or any other family, gives nullopt.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&out.storage_, sa, sizeof(sockaddr_in));
    return out;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&out.storage_, sa, sizeof(sockaddr_in6));
    return out;
  }
  return std::nullopt;
}

std::optional<SocketAddr> SocketAddr::from_ip(std::string_view ip, uint16_t port) {
  if (ip.empty() || ip.size() > 100) return std::nullopt;
  std::string text(ip);
  SocketAddr out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage_);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return out;
  }
  // A failed IPv4 attempt may have written into the address field, so the storage is cleared
  // before it is reused as sockaddr_in6.
  std::memset(&out.storage_, 0, sizeof(out.storage_));
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage_);
  uint32_t scope = 0;
  // The zone is cut off before inet_pton, which would reject it: "fe80::1%3" gives scope 3 and
  // text "fe80::1". A '%' with nothing after it is refused.
  if (auto pct = text.find('%'); pct != std::string::npos) {
    std::string zone = text.substr(pct + 1);
    text.resize(pct);
    if (zone.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
    // A zone that is not all digits, or is too large for uint32_t, is looked up as an interface
    // name; an unknown name yields index 0 and refuses the address.
    if (ec != std::errc() || p != zone.data() + zone.size()) {
      scope = if_nametoindex(zone.c_str());
      if (scope == 0) return std::nullopt;
    }
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_scope_id = scope;
    return out;
  }
  return std::nullopt;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The ']' must be followed directly by ':', so "[::1]" and "[::1]x5" are refused, while
    // "[::1]:5" gives host "::1" and port text "5".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    // The last colon splits off the port, so unbracketed IPv6 text such as "::1:5" leaves a colon
    // in the host and is refused.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  uint16_t port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size()) return std::nullopt;
  return from_ip(host, port);
}

std::optional<SocketAddr> SocketAddr::from_bytes(const uint8_t* bytes, size_t len, uint16_t port) {
  SocketAddr out;
  if (len == 4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage_);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, bytes, 4);
    return out;
  }
  if (len == 16) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage_);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    std::memcpy(&v6->sin6_addr, bytes, 16);
    return out;
  }
  return std::nullopt;
}

uint16_t SocketAddr::port() const {
  if (is_ipv4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (is_ipv6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

void SocketAddr::set_port(uint16_t port) {
  if (is_ipv4()) reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
  if (is_ipv6()) reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
}

size_t SocketAddr::ip_bytes(uint8_t out[16]) const {
  if (is_ipv4()) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, 4);
    return 4;
  }
  if (is_ipv6()) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, 16);
    return 16;
  }
  return 0;
}

bool SocketAddr::is_loopback() const {
  uint8_t b[16];
  size_t n = ip_bytes(b);
  if (n == 4) return b[0] == 127;
  if (n == 16) {
    static const uint8_t lo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(b, lo, 16) == 0;
  }
  return false;
}

bool SocketAddr::is_unspecified() const {
  uint8_t b[16];
  size_t n = ip_bytes(b);
  // With no family, n is 0 and the loop never runs, so a default-constructed address also counts
  // as unspecified.
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

bool SocketAddr::is_link_local() const {
  uint8_t b[16];
  size_t n = ip_bytes(b);
  if (n == 4) return b[0] == 169 && b[1] == 254;
  if (n == 16) return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return false;
}

std::string SocketAddr::ip_string() const {
  char buf[INET6_ADDRSTRLEN + 16] = {};
  if (is_ipv4()) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf, sizeof(buf));
    return buf;
  }
  if (is_ipv6()) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof(buf));
    std::string s = buf;
    // The scope is printed as its number, not an interface name, so from_ip reads it back through
    // from_chars with no name lookup.
    if (v6->sin6_scope_id != 0) s += fmt::format("%{}", v6->sin6_scope_id);
    return s;
  }
  return "?";
}

std::string SocketAddr::to_string() const {
  // IPv6 is bracketed so that parse() can read the result back; an address with no family prints
  // "?:0".
  if (is_ipv6()) return fmt::format("[{}]:{}", ip_string(), port());
  return fmt::format("{}:{}", ip_string(), port());
}

socklen_t SocketAddr::raw_len() const {
  if (is_ipv4()) return sizeof(sockaddr_in);
  if (is_ipv6()) return sizeof(sockaddr_in6);
  return 0;
}

// Ports and addresses are compared in their stored network order. Two addresses with no family
// compare equal.
bool operator==(const SocketAddr& a, const SocketAddr& b) {
  if (a.family() != b.family()) return false;
  if (a.is_ipv4()) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage_);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage_);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.is_ipv6()) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage_);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage_);
    return x->sin6_port == y->sin6_port && x->sin6_flowinfo == y->sin6_flowinfo &&
           x->sin6_scope_id == y->sin6_scope_id && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
  }
  return true;
}

size_t SocketAddr::hash() const {
  uint8_t b[16];
  size_t n = ip_bytes(b);
  // Equal addresses always hash equal, because every field hashed here is also compared by
  // operator==. IPv6 addresses that differ only in scope or flow information share a hash.
  size_t h = std::hash<int>()(family()) * 31 + port();
  for (size_t i = 0; i < n; ++i) h = h * 131 + b[i];
  return h;
}

}  // namespace webrtc
