// The pure half of the UPnP client: everything that reads a router's replies
// (SSDP answers, HTTP responses with chunked bodies, the device description,
// SOAP faults) and writes its requests. No sockets, no clock.
#pragma once

#include "port_mapping/map_error.h"
#include "webrtc/socket_addr.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace upnp {

using port_mapping::MapResult;
using SocketAddr = webrtc::SocketAddr;

inline constexpr size_t kResponseLimit = 73728;
inline constexpr size_t kBodyLimit = 65536;
inline constexpr uint32_t kLeaseSeconds = 600;

inline constexpr std::string_view kSearchTargets[2] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                                       "urn:schemas-upnp-org:device:InternetGatewayDevice:2"};

std::string ssdp_search(std::string_view target);

// An http://a.b.c.d:port/path URL.
struct HttpUrl {
  std::string path;
  SocketAddr addr;  // IPv4
};
std::optional<HttpUrl> parse_http_url(std::string_view text);

// The Location of an SSDP answer (status 200 on its first line); nothing when
// the answer is no such answer.
std::optional<std::string> ssdp_location(std::string_view answer);

// The trimmed text between <name> and the following </name>.
std::optional<std::string> xml_text(std::string_view doc, std::string_view name);

struct ServiceEntry {
  std::string service_type;
  std::string control_url;
  bool wan_ip = false;
};
// The WAN connection services of a description, WANIPConnection ones first.
std::vector<ServiceEntry> description_services(std::string_view doc);
// The control URL resolved against the base URL.
std::optional<HttpUrl> resolve_control_url(const HttpUrl& base, std::string_view control_url);

// HTTP responses.
std::optional<size_t> find_header_end(std::span<const uint8_t> bytes);  // offset of the first CR LF CR LF
std::optional<size_t> content_length(std::string_view lower_header);     // of a "content-length:" line
std::optional<uint16_t> status_code_word(std::string_view first_line);    // the second word
bool response_complete(std::span<const uint8_t> bytes);
MapResult<std::vector<uint8_t>> decode_chunked(std::span<const uint8_t> bytes);
struct HttpResponse {
  uint16_t status = 0;
  std::string body;
};
MapResult<HttpResponse> parse_http_response(std::span<const uint8_t> bytes);
std::string http_request(std::string_view method, const HttpUrl& url,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);

// SOAP.
std::string xml_escape(std::string_view text);
using SoapArgs = std::vector<std::pair<std::string, std::string>>;
std::string soap_envelope(std::string_view service_type, std::string_view action, const SoapArgs& args);
std::optional<uint16_t> soap_error_code(std::string_view body);
// The error of a SOAP answer that is not 200.
port_mapping::MapError soap_fault(uint16_t status, std::string_view body);

// The four external ports tried in order; fixed for a process and local port.
std::array<uint16_t, 4> port_candidates(uint16_t suggested, std::optional<uint16_t> mapped, uint16_t local_port,
                                        uint32_t pid);

// An IPv4 address that may be published: not 0.0.0.0, 255.255.255.255,
// loopback or multicast.
bool usable_external_ipv4(uint32_t host_order);

}  // namespace upnp
