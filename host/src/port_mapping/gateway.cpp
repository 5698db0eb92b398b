/*
 * Finds the IPv4 gateway by asking the kernel, over rtnetlink, for its route to a public address.
 * discover_gateway builds the request with route_request, sends it with ask_kernel, and parses the
 * reply with parse_route_answer. The gateway is accepted only if it is a usable address and its
 * output interface holds the bound address.
 */
#include "port_mapping/gateway.h"

#include "core/fd.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

namespace port_mapping {
namespace {

// Any public address serves: the kernel only looks up its route.
constexpr const char* kPublicProbe = "192.0.2.1";

// Opens a netlink socket for each call and sends one request. It reads up to 8 replies, waiting up
// to 500 ms for each, and keeps the first whose header sequence matches. A failed send, a timeout
// or a read error gives nothing.
std::optional<std::vector<uint8_t>> ask_kernel(const std::vector<uint8_t>& request, uint32_t seq) {
  core::Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<std::vector<uint8_t>> out;
  if (sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(request.size())) {
    std::vector<uint8_t> buf(8192);
    for (int turns = 0; turns < 8 && !out; ++turns) {
      pollfd p{fd.get(), POLLIN, 0};
      if (poll(&p, 1, 500) <= 0) break;
      ssize_t n = recv(fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      // Replies shorter than a netlink header are skipped.
      if (static_cast<size_t>(n) >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        std::memcpy(&h, buf.data(), sizeof h);
        if (h.nlmsg_seq == seq) out = std::vector<uint8_t>(buf.begin(), buf.begin() + n);
      }
    }
  }
  return out;
}

// True only if the named interface has an IPv4 address equal to `bound`. The address list is freed
// on every path after it is obtained.
bool interface_has(const std::string& name, in_addr bound) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (auto* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || name != i->ifa_name) continue;
    found = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == bound.s_addr;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

// The request carries a header, an rtmsg, and one RTA_DST attribute holding the destination. A
// 32-bit prefix asks for the route to that exact host.
std::vector<uint8_t> route_request(in_addr destination, uint32_t seq) {
  struct {
    nlmsghdr h;
    rtmsg r;
    rtattr a;
    in_addr dst;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.h.nlmsg_seq = seq;
  req.r.rtm_family = AF_INET;
  req.r.rtm_dst_len = 32;
  req.a.rta_type = RTA_DST;
  req.a.rta_len = RTA_LENGTH(sizeof(in_addr));
  req.dst = destination;
  const auto* p = reinterpret_cast<const uint8_t*>(&req);
  return {p, p + sizeof req};
}

// Reads only the first message, which must be RTM_NEWROUTE and lie within the bytes. From its
// attributes it takes the gateway, the preferred source and the output interface. Values of the
// wrong size and other attribute types are ignored.
std::optional<RouteAnswer> parse_route_answer(std::span<const uint8_t> bytes) {
  if (bytes.size() < sizeof(nlmsghdr)) return std::nullopt;
  nlmsghdr h;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (h.nlmsg_type != RTM_NEWROUTE || h.nlmsg_len > bytes.size() || h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
    return std::nullopt;
  rtmsg r;
  std::memcpy(&r, bytes.data() + NLMSG_HDRLEN, sizeof r);
  if (r.rtm_family != AF_INET) return std::nullopt;
  RouteAnswer out;
  size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg));
  while (at + sizeof(rtattr) <= h.nlmsg_len) {
    rtattr a;
    std::memcpy(&a, bytes.data() + at, sizeof a);
    // An attribute shorter than its own header, or reaching past the message end, rejects the
    // whole answer.
    if (a.rta_len < sizeof(rtattr) || at + a.rta_len > h.nlmsg_len) return std::nullopt;
    const uint8_t* value = bytes.data() + at + RTA_LENGTH(0);
    size_t len = a.rta_len - RTA_LENGTH(0);
    if ((a.rta_type == RTA_GATEWAY || a.rta_type == RTA_PREFSRC) && len == sizeof(in_addr)) {
      in_addr v;
      std::memcpy(&v, value, sizeof v);
      (a.rta_type == RTA_GATEWAY ? out.gateway : out.preferred_source) = v;
    } else if (a.rta_type == RTA_OIF && len == sizeof(int)) {
      std::memcpy(&out.output_interface, value, sizeof(int));
    }
    // RTA_ALIGN rounds up to 4 bytes. For example, rta_len 5 advances by 8.
    at += RTA_ALIGN(a.rta_len);
  }
  // Bytes left over that cannot hold an attribute header: a cut answer.
  if (at < h.nlmsg_len) return std::nullopt;
  return out;
}

bool gateway_qualifies(in_addr gateway) {
  uint32_t h = ntohl(gateway.s_addr);
  return h != 0 && (h >> 24) != 127 && (h >> 28) != 0xE;
}

bool interface_name_ok(const std::string& name) {
  // IFNAMSIZ counts the terminator, so names of that length or longer are rejected, as are names
  // with slashes, whitespace or colons.
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  for (char c : name)
    if (c == '/' || c == ' ' || c == '\t' || c == '\n' || c == ':') return false;
  return true;
}

std::optional<in_addr> discover_gateway(in_addr bound) {
  // The sequence counter is shared by all calls and atomic, so concurrent calls get distinct
  // numbers and ask_kernel matches only its own reply.
  static std::atomic<uint32_t> seq{1};
  uint32_t s = seq.fetch_add(1);
  in_addr probe{};
  inet_pton(AF_INET, kPublicProbe, &probe);
  auto reply = ask_kernel(route_request(probe, s), s);
  if (!reply) return std::nullopt;
  auto route = parse_route_answer(*reply);
  // Requires a gateway attribute that qualifies and a positive output interface index.
  if (!route || !route->gateway || !gateway_qualifies(*route->gateway) || route->output_interface <= 0)
    return std::nullopt;
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(static_cast<unsigned>(route->output_interface), name) == nullptr) return std::nullopt;
  if (!interface_name_ok(name) || !interface_has(name, bound)) return std::nullopt;
  return route->gateway;
}

}  // namespace port_mapping
