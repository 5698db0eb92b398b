// An IPv4 or IPv6 socket address, stored as the system's sockaddr_storage so
// that the engine can hand it to sendto() as it is.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace webrtc {

class SocketAddr {
 public:
  SocketAddr();  // unspecified family; never equal to a real address

  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);
  // "1.2.3.4:5", "[::1]:5" or "[fe80::1%3]:5".
  static std::optional<SocketAddr> parse(std::string_view text);
  // A bare IP text ("1.2.3.4", "::1") and a port.
  static std::optional<SocketAddr> from_ip(std::string_view ip, uint16_t port);
  // Raw address bytes: 4 for IPv4, 16 for IPv6.
  static std::optional<SocketAddr> from_bytes(const uint8_t* bytes, size_t len, uint16_t port);

  bool valid() const { return family() == AF_INET || family() == AF_INET6; }
  bool is_ipv4() const { return family() == AF_INET; }
  bool is_ipv6() const { return family() == AF_INET6; }
  int family() const { return storage_.ss_family; }
  uint16_t port() const;
  void set_port(uint16_t port);
  // 4 or 16 address bytes (nothing for an unspecified address).
  size_t ip_bytes(uint8_t out[16]) const;

  bool is_loopback() const;
  bool is_unspecified() const;
  bool is_link_local() const;

  std::string ip_string() const;  // "1.2.3.4", "::1", "fe80::1%3"
  std::string to_string() const;  // "1.2.3.4:5", "[::1]:5"

  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t raw_len() const;

  // Family, address and port; for IPv6 also flow information and scope.
  friend bool operator==(const SocketAddr& a, const SocketAddr& b);
  size_t hash() const;

 private:
  sockaddr_storage storage_;
};

}  // namespace webrtc

template <>
struct std::hash<webrtc::SocketAddr> {
  size_t operator()(const webrtc::SocketAddr& a) const noexcept { return a.hash(); }
};
