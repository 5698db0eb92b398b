// libFuzzer entry for the parsers that read a router's replies: SSDP answers,
// HTTP responses (chunked bodies too), the device description and its control
// URLs, SOAP faults, NAT-PMP answers and the kernel's route answer. Each gets the
// same bytes; whatever they accept must hold within the stated limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "port_mapping/gateway.h"
#include "port_mapping/natpmp.h"
#include "port_mapping/upnp_parse.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto location = upnp::ssdp_location(text)) (void)upnp::parse_http_url(*location);

  if (auto response = upnp::parse_http_response(input)) {
    check(response->body.size() <= upnp::kBodyLimit);
    if (response->status != 200) (void)upnp::soap_fault(response->status, response->body);
  }
  if (auto chunks = upnp::decode_chunked(input)) check(chunks->size() <= upnp::kBodyLimit);
  (void)upnp::response_complete(input);

  auto base = upnp::parse_http_url("http://192.168.77.1:5000/dir/desc.xml");
  check(base.has_value());
  for (const auto& service : upnp::description_services(text)) {
    check(service.service_type.size() > 44 && service.service_type.size() <= 100);
    if (auto url = upnp::resolve_control_url(*base, service.control_url)) check(url->path.size() <= 512);
  }
  (void)upnp::xml_text(text, "NewExternalIPAddress");

  for (uint8_t opcode : {0, 1})
    for (bool removal : {false, true}) {
      auto r = port_mapping::check_natpmp_response(input, opcode, 40000, removal);
      if (r && *r == port_mapping::NatPmpCheck::TheAnswer) {
        check(size == (opcode == 0 ? 12u : 16u));
        if (opcode == 1 && !removal) check(port_mapping::natpmp_lifetime(input) <= 60);
      }
    }

  (void)port_mapping::parse_route_answer(input);
  return 0;
}
