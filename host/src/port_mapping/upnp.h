// The UPnP client: finds the router's Internet Gateway Device by SSDP, reads
// its description, and asks for the external address and a UDP mapping with
// SOAP over its own small HTTP client. Only answers from the gateway count.
#pragma once

#include "port_mapping/natpmp.h"
#include "port_mapping/upnp_parse.h"

#include <netinet/in.h>

namespace upnp {

using port_mapping::CancelCheck;

inline constexpr auto kRequestTimeout = std::chrono::seconds(2);
inline constexpr auto kSearchTime = std::chrono::milliseconds(1500);

struct UpnpGateway {
  std::string control_path;
  SocketAddr control_addr;  // the gateway's address with the control URL's port
  std::string service_type;
  std::chrono::nanoseconds timeout = kRequestTimeout;
  std::optional<uint16_t> mapped_port;
  in_addr local_addr{};  // the internal client
  uint16_t local_port = 0;
  bool permanent_only = false;
};

MapResult<UpnpGateway> upnp_discover(const SocketAddr& local, in_addr gateway, std::chrono::nanoseconds timeout,
                                     const CancelCheck& cancel);
MapResult<in_addr> get_external_ip(const UpnpGateway& gw, const CancelCheck& cancel);
// The mapped external port (lease 600 s).
MapResult<uint16_t> upnp_map_port(UpnpGateway& gw, uint16_t suggested, const CancelCheck& cancel);
// Deletes the mapped port, when there is one and the router's entry for it is
// still ours; logs its own outcome.
MapResult<void> upnp_unmap(UpnpGateway& gw);

MapResult<std::string> soap_call(const UpnpGateway& gw, std::string_view action, const SoapArgs& args,
                                 const CancelCheck* cancel);
MapResult<void> add_port_mapping(const UpnpGateway& gw, uint16_t external_port, uint32_t lease,
                                 const CancelCheck* cancel);
MapResult<void> delete_port_mapping(const UpnpGateway& gw, uint16_t external_port);
// The internal client and port the router keeps for one external UDP port.
MapResult<std::pair<std::string, uint16_t>> specific_port_mapping(const UpnpGateway& gw, uint16_t external_port);

// One HTTP exchange from `local` (the engine's address) to `url`.
MapResult<HttpResponse> upnp_http_request(in_addr local, const HttpUrl& url, std::string_view method,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          std::string_view body, std::chrono::nanoseconds timeout,
                                          const CancelCheck* cancel);

}  // namespace upnp
