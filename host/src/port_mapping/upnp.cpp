/*
 * Implements the UPnP client over POSIX sockets. upnp_discover sends SSDP searches from the
 * engine's address and keeps the first answer whose source and Location both name the gateway. It
 * then fetches the device description and builds an UpnpGateway from a WAN connection service.
 * Each later call goes through soap_call, which posts one SOAP envelope through upnp_http_request
 * and turns a non-200 answer into a MapError. upnp_map_port and upnp_unmap keep mapped_port and
 * permanent_only in the UpnpGateway between calls. Deletions go through delete_if_ours, so only an
 * entry that names our address and port is removed.
 */
#include "port_mapping/upnp.h"

#include "core/fd.h"
#include "core/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace upnp {
namespace {

using port_mapping::ErrorKind;
using port_mapping::errno_text;
using port_mapping::invalid_data;
using port_mapping::map_fail;
using port_mapping::cancelled;
using port_mapping::Instant;

auto upnp_logger() { return core::log::get("vexlor_host::upnp"); }

constexpr auto kSlice = std::chrono::milliseconds(50);
constexpr uint16_t kNoSuchEntry = 714;

// Milliseconds left for poll, rounded up and clamped to 0..cap. For example, 1.2 ms left gives 2,
// and a deadline already past gives 0.
int ms_until(Instant deadline, std::chrono::milliseconds cap) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - core::Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, cap.count()));
}

// Errors after which the loops simply retry: no data yet, an interrupted call or a timeout.
bool ignorable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ETIMEDOUT; }

SocketAddr v4(in_addr a, uint16_t port) {
  return *SocketAddr::from_bytes(reinterpret_cast<const uint8_t*>(&a.s_addr), 4, port);
}

bool same_ip(const SocketAddr& a, in_addr b) {
  uint8_t bytes[16];
  // False for any address that is not IPv4.
  return a.is_ipv4() && a.ip_bytes(bytes) == 4 && std::memcmp(bytes, &b.s_addr, 4) == 0;
}

std::string dotted(in_addr a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

bool is_cancelled(const CancelCheck* cancel) { return cancel != nullptr && (*cancel)(); }

// Connects within the deadline, the socket bound to the engine's address so
// that the router sees the internal client it is asked to map.
MapResult<void> connect_from(int fd, in_addr local, const SocketAddr& to, Instant deadline) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr = local;
  // The port stays zero, so the kernel picks the source port and only the source address is fixed.
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return map_fail(ErrorKind::Other, errno_text(errno));
  if (connect(fd, to.raw(), to.raw_len()) == 0) return {};
  // The socket is non-blocking, so EINPROGRESS means the connect goes on; its result is read once
  // poll reports the socket writable.
  if (errno != EINPROGRESS) return map_fail(ErrorKind::Other, errno_text(errno));
  pollfd p{fd, POLLOUT, 0};
  int ready = poll(&p, 1, ms_until(deadline, std::chrono::milliseconds(60'000)));
  if (ready == 0) return map_fail(ErrorKind::TimedOut, "UPnP 연결 시간 초과");
  int err = 0;
  socklen_t len = sizeof err;
  // A poll error takes errno; otherwise SO_ERROR holds the outcome of the pending connect.
  if (ready < 0) err = errno;
  else getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return map_fail(ErrorKind::Other, errno_text(err));
  return {};
}

MapResult<void> write_all(int fd, std::string_view data, Instant deadline) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    int ready = poll(&p, 1, ms_until(deadline, std::chrono::milliseconds(60'000)));
    if (ready == 0) return map_fail(ErrorKind::TimedOut, "UPnP 요청 쓰기 시간 초과");
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error rather than a signal. After a short
    // send, the rest goes out in the next round.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (ignorable(errno)) continue;
      return map_fail(ErrorKind::Other, errno_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Deletes `port` only when the router's entry for it names our address and port.
MapResult<void> delete_if_ours(const UpnpGateway& gw, uint16_t port) {
  auto entry = specific_port_mapping(gw, port);
  if (!entry) return std::unexpected(entry.error());
  // Compares the router's NewInternalClient text with our dotted address, so only the plain dotted
  // form matches.
  if (entry->first != dotted(gw.local_addr) || entry->second != gw.local_port)
    return map_fail(ErrorKind::Other, "다른 장치(" + entry->first + ":" + std::to_string(entry->second) + ")의 매핑");
  return delete_port_mapping(gw, port);
}

}  // namespace

MapResult<HttpResponse> upnp_http_request(in_addr local, const HttpUrl& url, std::string_view method,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          std::string_view body, std::chrono::nanoseconds timeout,
                                          const CancelCheck* cancel) {
  if (is_cancelled(cancel)) return cancelled();
  // One deadline covers connect, write and the whole read of this fresh TCP connection.
  const Instant deadline = core::Clock::now() + timeout;
  core::Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return map_fail(ErrorKind::Other, errno_text(errno));
  if (auto c = connect_from(sock.get(), local, url.addr, deadline); !c) return std::unexpected(c.error());
  if (auto w = write_all(sock.get(), http_request(method, url, headers, body), deadline); !w) return std::unexpected(w.error());
  std::vector<uint8_t> received;
  uint8_t piece[4096];
  // Reads until one of three things: the peer closes, response_complete sees the whole
  // Content-Length body, or the total passes kResponseLimit. Cancel and the deadline are checked
  // at least every kSlice.
  while (true) {
    if (is_cancelled(cancel)) return cancelled();
    if (core::Clock::now() >= deadline) return map_fail(ErrorKind::TimedOut, "UPnP 응답 시간 초과");
    pollfd p{sock.get(), POLLIN, 0};
    int ready = poll(&p, 1, ms_until(deadline, kSlice));
    if (ready < 0 && !ignorable(errno)) return map_fail(ErrorKind::Other, errno_text(errno));
    // Poll timeouts and ignorable poll errors just go round the loop again.
    if (ready <= 0) continue;
    ssize_t n = recv(sock.get(), piece, sizeof piece, 0);
    if (n < 0) {
      if (ignorable(errno)) continue;
      return map_fail(ErrorKind::Other, errno_text(errno));
    }
    // On close, the collected bytes are parsed as they stand; a response without Content-Length
    // ends this way.
    if (n == 0) break;
    received.insert(received.end(), piece, piece + n);
    if (received.size() > kResponseLimit) return invalid_data("UPnP 응답이 너무 크다");
    if (response_complete(received)) break;
  }
  return parse_http_response(received);
}

MapResult<UpnpGateway> upnp_discover(const SocketAddr& local, in_addr gateway, std::chrono::nanoseconds timeout,
                                     const CancelCheck& cancel) {
  uint8_t bytes[16];
  // The internal client must be IPv4. The port of local becomes local_port of the result.
  if (!local.is_ipv4() || local.ip_bytes(bytes) != 4) return invalid_data("IPv4만");
  in_addr local_ip{};
  std::memcpy(&local_ip.s_addr, bytes, 4);

  core::Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return map_fail(ErrorKind::Other, errno_text(errno));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr = local_ip;
  if (bind(sock.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return map_fail(ErrorKind::Other, errno_text(errno));
  // A multicast TTL of 2 lets the search be forwarded at most once.
  int ttl = 2;
  if (setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
    return map_fail(ErrorKind::Other, errno_text(errno));
  // Leave by the interface that carries the engine's address.
  (void)setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_IF, &local_ip, sizeof local_ip);
  in_addr group{};
  inet_pton(AF_INET, "239.255.255.250", &group);
  auto ssdp = v4(group, 1900);
  // One M-SEARCH per search target, all sent before any answer is read; a failed send ends the
  // discovery.
  for (auto target : kSearchTargets) {
    auto search = ssdp_search(target);
    if (sendto(sock.get(), search.data(), search.size(), MSG_NOSIGNAL, ssdp.raw(), ssdp.raw_len()) < 0)
      return map_fail(ErrorKind::Other, errno_text(errno));
  }
  const Instant search_end = core::Clock::now() + kSearchTime;
  std::optional<HttpUrl> location;
  char buf[2048];
  // Waits up to kSearchTime. Answers without a 200 status line, a Location header or a parseable
  // http URL are skipped silently.
  while (!location) {
    if (cancel()) return cancelled();
    if (core::Clock::now() >= search_end) return map_fail(ErrorKind::TimedOut, "UPnP 검색 시간 초과");
    pollfd p{sock.get(), POLLIN, 0};
    int ready = poll(&p, 1, ms_until(search_end, kSlice));
    if (ready < 0 && !ignorable(errno)) return map_fail(ErrorKind::Other, errno_text(errno));
    if (ready <= 0) continue;
    sockaddr_storage src{};
    socklen_t len = sizeof src;
    ssize_t n = recvfrom(sock.get(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&src), &len);
    if (n < 0) {
      if (ignorable(errno)) continue;
      return map_fail(ErrorKind::Other, errno_text(errno));
    }
    auto where = ssdp_location(std::string_view(buf, static_cast<size_t>(n)));
    if (!where) continue;
    auto url = parse_http_url(*where);
    if (!url) continue;
    auto source = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&src), len);
    // Both the datagram's source and the Location host must be the gateway, so another device on
    // the network is never picked.
    if (!source || !same_ip(*source, gateway) || !same_ip(url->addr, gateway)) {
      upnp_logger()->debug("게이트웨이가 아닌 UPnP 응답을 버린다: {}", source ? source->to_string() : std::string("?"));
      continue;
    }
    location = std::move(url);
  }
  // Closes the SSDP socket before the HTTP exchanges start.
  sock.reset();

  auto description = upnp_http_request(local_ip, *location, "GET", {}, {}, timeout, &cancel);
  if (!description) return std::unexpected(description.error());
  if (description->status != 200) return invalid_data("UPnP 장치 설명을 받지 못했다");
  HttpUrl base = *location;
  // A parseable URLBase replaces the Location as the base for relative control URLs.
  if (auto text = xml_text(description->body, "URLBase"))
    if (auto url = parse_http_url(*text)) base = *url;
  // WANIPConnection services come first. The first control URL that resolves wins; if its host is
  // not the gateway, discovery fails instead of trying the next service.
  for (const auto& service : description_services(description->body)) {
    auto control = resolve_control_url(base, service.control_url);
    if (!control) continue;
    if (!same_ip(control->addr, gateway)) return invalid_data("게이트웨이가 아닌 제어 주소");
    upnp_logger()->info("UPnP 공유기를 찾았다: {}", service.service_type);
    return UpnpGateway{.control_path = control->path,
                       .control_addr = control->addr,
                       .service_type = service.service_type,
                       .timeout = timeout,
                       .local_addr = local_ip,
                       .local_port = local.port()};
  }
  return invalid_data("WAN 연결 서비스가 없다");
}

MapResult<std::string> soap_call(const UpnpGateway& gw, std::string_view action, const SoapArgs& args,
                                 const CancelCheck* cancel) {
  std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Type", "text/xml; charset=\"utf-8\""},
      {"SOAPAction", "\"" + gw.service_type + "#" + std::string(action) + "\""}};
  auto r = upnp_http_request(gw.local_addr, HttpUrl{gw.control_path, gw.control_addr}, "POST", headers,
                             soap_envelope(gw.service_type, action, args), gw.timeout, cancel);
  if (!r) return std::unexpected(r.error());
  // Any status other than 200 becomes the error that soap_fault builds from the body's errorCode.
  if (r->status != 200) return std::unexpected(soap_fault(r->status, r->body));
  return std::move(r->body);
}

MapResult<in_addr> get_external_ip(const UpnpGateway& gw, const CancelCheck& cancel) {
  auto body = soap_call(gw, "GetExternalIPAddress", {}, &cancel);
  if (!body) return std::unexpected(body.error());
  auto text = xml_text(*body, "NewExternalIPAddress");
  in_addr ip{};
  // Takes a dotted IPv4 text of at most 15 characters. usable_external_ipv4 then checks it in host
  // order.
  if (!text || text->size() > 15 || inet_pton(AF_INET, text->c_str(), &ip) != 1) return invalid_data("UPnP 외부 주소");
  if (!usable_external_ipv4(ntohl(ip.s_addr))) return invalid_data("UPnP 외부 주소 불일치");
  return ip;
}

MapResult<void> add_port_mapping(const UpnpGateway& gw, uint16_t external_port, uint32_t lease,
                                 const CancelCheck* cancel) {
  auto r = soap_call(gw, "AddPortMapping",
                     {{"NewRemoteHost", ""},
                      {"NewExternalPort", std::to_string(external_port)},
                      {"NewProtocol", "UDP"},
                      {"NewInternalPort", std::to_string(gw.local_port)},
                      {"NewInternalClient", dotted(gw.local_addr)},
                      {"NewEnabled", "1"},
                      {"NewPortMappingDescription", "Vexlor"},
                      {"NewLeaseDuration", std::to_string(lease)}},
                     cancel);
  if (!r) return std::unexpected(r.error());
  return {};
}

MapResult<void> delete_port_mapping(const UpnpGateway& gw, uint16_t external_port) {
  auto r = soap_call(gw, "DeletePortMapping",
                     {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external_port)}, {"NewProtocol", "UDP"}},
                     nullptr);
  if (!r) return std::unexpected(r.error());
  return {};
}

MapResult<std::pair<std::string, uint16_t>> specific_port_mapping(const UpnpGateway& gw, uint16_t external_port) {
  auto body = soap_call(gw, "GetSpecificPortMappingEntry",
                        {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external_port)}, {"NewProtocol", "UDP"}},
                        nullptr);
  if (!body) return std::unexpected(body.error());
  auto client = xml_text(*body, "NewInternalClient");
  auto port = xml_text(*body, "NewInternalPort");
  uint32_t p = 0;
  // The port must be 1 to 5 decimal digits and at most 65535; from_chars rejects a sign.
  if (!client || !port || port->empty() || port->size() > 5 ||
      std::from_chars(port->data(), port->data() + port->size(), p).ec != std::errc() || p > 65535)
    return invalid_data("UPnP 매핑 항목");
  return std::pair{*client, static_cast<uint16_t>(p)};
}

MapResult<uint16_t> upnp_map_port(UpnpGateway& gw, uint16_t suggested, const CancelCheck& cancel) {
  // The suggested or previous port comes first, then three derived ports; see port_candidates.
  auto candidates = port_candidates(suggested, gw.mapped_port, gw.local_port, static_cast<uint32_t>(getpid()));
  std::optional<uint16_t> chosen;
  for (uint16_t port : candidates) {
    if (cancel()) return cancelled();
    // An Unsupported answer marks the gateway permanent_only, and the same port is tried again
    // with lease 0. Later calls use lease 0 directly.
    auto r = add_port_mapping(gw, port, gw.permanent_only ? 0 : kLeaseSeconds, &cancel);
    if (!r && r.error().kind == ErrorKind::Unsupported && !gw.permanent_only) {
      gw.permanent_only = true;
      r = add_port_mapping(gw, port, 0, &cancel);
    }
    if (r) {
      chosen = port;
      break;
    }
    // A port conflict moves on to the next candidate; any other error ends the attempt.
    if (r.error().kind != ErrorKind::AlreadyExists) return std::unexpected(r.error());
  }
  if (!chosen) return map_fail(ErrorKind::AlreadyExists, "UPnP 포트를 잡지 못했다");
  // When the port differs from the previous mapping, the old entry is removed if still ours, and
  // the result of that removal is ignored.
  if (gw.mapped_port && *gw.mapped_port != *chosen) (void)delete_if_ours(gw, *gw.mapped_port);
  gw.mapped_port = chosen;
  return *chosen;
}

MapResult<void> upnp_unmap(UpnpGateway& gw) {
  // Cleared first, so the port is forgotten even when the deletion fails.
  auto port = std::exchange(gw.mapped_port, std::nullopt);
  if (!port) return {};
  auto r = delete_if_ours(gw, *port);
  if (!r) {
    // Matches the text that soap_fault builds for error code kNoSuchEntry. That fault can come
    // from either the entry lookup or the deletion.
    if (r.error().text == "UPnP 오류 " + std::to_string(kNoSuchEntry)) return {};  // gone already
    upnp_logger()->warn("UPnP 포트 해제 응답 미확인({}): {}", *port, r.error().describe());
    return std::unexpected(r.error());
  }
  upnp_logger()->info("UPnP 포트 해제: {}", *port);
  return {};
}

}  // namespace upnp
