/*
 * Table tests of the UPnP port-mapping helpers: URL parsing, SSDP search and answer reading,
 * device description services and control URL resolution, HTTP response framing with chunked
 * bodies, the SOAP envelope and fault mapping, and the choice of ports and external addresses.
 * Each test calls the parsers directly on fixed strings, so no socket is opened. A failed parse
 * carries both an ErrorKind and a text, and the tests check both.
 */
#include "port_mapping/upnp_parse.h"

#include <gtest/gtest.h>

using namespace upnp;
using port_mapping::ErrorKind;

namespace {
// Views the string's characters as unsigned bytes without copying, so the view is valid only while
// the string lives; each case's string outlives its call.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
}  // namespace

// Judging by the cases, only lower-case http with a literal dotted IPv4 host is accepted. The port
// defaults to 80 and an empty path to "/", and surrounding spaces are trimmed. A leading plus on
// the port is taken, but an empty, zero or above-65535 port is refused. Host names, IPv6 literals,
// https and a space in the path are refused too.
TEST(UpnpUrl, Table) {
  struct Case {
    const char* text;
    const char* addr;  // nullptr: invalid
    const char* path;
  } cases[] = {
      {"http://192.168.77.1:5000/rootDesc.xml", "192.168.77.1:5000", "/rootDesc.xml"},
      {"  http://192.168.77.1/  ", "192.168.77.1:80", "/"},
      {"http://192.168.77.1", "192.168.77.1:80", "/"},
      {"http://192.168.77.1:+8080/a", "192.168.77.1:8080", "/a"},
      {"http://192.168.77.1:/a", nullptr, nullptr},
      {"http://192.168.77.1:+/a", nullptr, nullptr},
      {"http://192.168.77.1:0/a", nullptr, nullptr},
      {"http://192.168.77.1:65536/a", nullptr, nullptr},
      {"http://router.lan:80/a", nullptr, nullptr},
      {"http://[fe80::1]:80/a", nullptr, nullptr},
      {"HTTP://192.168.77.1/a", nullptr, nullptr},
      {"https://192.168.77.1/a", nullptr, nullptr},
      {"http://192.168.77.1/a b", nullptr, nullptr},
      {"http://", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = parse_http_url(c.text);
    // ASSERT ends the loop at the first mismatch, so the checks below never dereference an empty
    // result.
    ASSERT_EQ(got.has_value(), c.addr != nullptr) << c.text;
    if (got) {
      EXPECT_EQ(got->addr.to_string(), c.addr) << c.text;
      EXPECT_EQ(got->path, c.path) << c.text;
    }
  }
  // The length limit lies between these two: a path of "/" plus 512 letters is refused, one with
  // 511 is accepted.
  EXPECT_FALSE(parse_http_url("http://1.2.3.4/" + std::string(512, 'a')));
  EXPECT_TRUE(parse_http_url("http://1.2.3.4/" + std::string(511, 'a')));
}

// Only answers whose status line is HTTP 200 yield a location. The header name matches in any
// case, spaces may stand around the colon, and bare "\n" line ends are read as well.
TEST(UpnpSsdp, Location) {
  struct Case {
    const char* answer;
    std::optional<std::string> location;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://192.168.77.1:5000/d.xml\r\n\r\n", "http://192.168.77.1:5000/d.xml"},
      {"HTTP/1.1 200 OK\r\nLocation:http://192.168.77.1/d.xml\r\n", "http://192.168.77.1/d.xml"},
      {"HTTP/1.1 200 OK\nlocation : http://1.2.3.4/x\n", "http://1.2.3.4/x"},
      {"HTTP/1.1 404 Not Found\r\nLocation: http://1.2.3.4/x\r\n", std::nullopt},
      {"NOTIFY * HTTP/1.1\r\nLocation: http://1.2.3.4/x\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ssdp_location(c.answer), c.location) << c.answer;
  // The search for the first target goes to the SSDP multicast address and port with MX 1, and
  // ends with an empty line.
  EXPECT_EQ(ssdp_search(kSearchTargets[0]),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
}

// Of the five services, only the WANIPConnection:2 and WANPPPConnection:1 entries survive.
// Layer3Forwarding, a type with trailing text and a service without a controlURL are dropped. The
// IP service comes out ahead of the PPP one, the reverse of document order.
TEST(UpnpDescription, ServicesAndControlUrls) {
  const std::string doc =
      "<root><URLBase>http://192.168.77.1:5000/base/desc.xml</URLBase>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType><controlURL>/ppp</controlURL></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType><controlURL>/l3</controlURL></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType>"
      "<controlURL> ctl/IPConn </controlURL></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1 x</serviceType><controlURL>/bad</controlURL></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType></service>"
      "</root>";
  auto services = description_services(doc);
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].service_type, "urn:schemas-upnp-org:service:WANIPConnection:2");
  EXPECT_EQ(services[1].service_type, "urn:schemas-upnp-org:service:WANPPPConnection:1");
  // xml_text gives the element's text, or nullopt when the tag is absent.
  EXPECT_EQ(xml_text(doc, "URLBase"), "http://192.168.77.1:5000/base/desc.xml");
  EXPECT_EQ(xml_text(doc, "missing"), std::nullopt);

  auto base = *parse_http_url("http://192.168.77.1:5000/base/desc.xml");
  // A relative control URL is joined to the base path's directory ("/base/desc.xml" gives
  // "/base/"). A leading "/" replaces the path, an empty string gives the directory itself, and a
  // full http URL is used whole, even for another host or port.
  struct Case {
    const char* control;
    const char* url;  // addr + path, nullptr: does not resolve
  } cases[] = {
      {"ctl/IPConn", "192.168.77.1:5000/base/ctl/IPConn"},
      {"/ctl/IPConn", "192.168.77.1:5000/ctl/IPConn"},
      {"", "192.168.77.1:5000/base/"},
      {"http://192.168.77.1:6000/c", "192.168.77.1:6000/c"},
      {"http://10.0.0.1:6000/c", "10.0.0.1:6000/c"},
      {"a b", nullptr},
  };
  for (const auto& c : cases) {
    auto got = resolve_control_url(base, c.control);
    ASSERT_EQ(got.has_value(), c.url != nullptr) << c.control;
    if (got) {
      EXPECT_EQ(got->addr.to_string() + got->path, c.url) << c.control;
    }
  }
  // A base with no path resolves as "/", so "ctl" becomes "/ctl".
  auto flat = *parse_http_url("http://192.168.77.1:5000");
  EXPECT_EQ(resolve_control_url(flat, "ctl")->path, "/ctl");
}

// The body is cut to Content-Length. Chunked is recognised in any case, and chunk sizes are hex
// with ";" extensions ignored: A plus 1F is 10 plus 31, a 41-byte body. A missing last chunk, a
// non-hex size, 17 hex digits, a chunk past the end, and 65537 bytes either chunked or plain all
// fail as InvalidData. A status of 70000 fails as it exceeds 16 bits. A 500 answer still parses,
// leaving its fault to be read from the body.
TEST(UpnpHttp, Responses) {
  struct Case {
    const char* name;
    std::string response;
    std::optional<uint16_t> status;
    std::string body;
    const char* error;
  } cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", ""},
      {"cut to content-length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhello", 200, "hel", ""},
      {"chunked mixed case", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\nA;ext=1\r\n0123456789\r\n1F\r\n" +
                                 std::string(31, 'x') + "\r\n0\r\n\r\n", 200, "0123456789" + std::string(31, 'x'), ""},
      {"chunked without last chunk", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n", std::nullopt, "",
       "chunk 머리가 없다"},
      {"chunk size junk", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", std::nullopt, "", "chunk 크기"},
      {"chunk size overflow", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n10000000000000000\r\n", std::nullopt, "",
       "chunk 크기"},
      {"chunk size not utf-8", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n\xff\r\n", std::nullopt, "", "chunk 크기"},
      {"chunk runs past end", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n10\r\nabc\r\n", std::nullopt, "", "chunk 길이"},
      {"chunks over the body limit", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n10001\r\n" + std::string(65537, 'a') +
                                         "\r\n0\r\n\r\n", std::nullopt, "", "chunk 길이"},
      {"no header end", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", std::nullopt, "", "HTTP 머리가 없다"},
      {"bad status", "HTTP/1.1 OK\r\n\r\n", std::nullopt, "", "HTTP 상태"},
      {"status too big", "HTTP/1.1 70000 OK\r\n\r\n", std::nullopt, "", "HTTP 상태"},
      {"body too big", "HTTP/1.1 200 OK\r\n\r\n" + std::string(65537, 'a'), std::nullopt, "", "UPnP 응답이 너무 크다"},
      {"fault", "HTTP/1.1 500 Internal Server Error\r\n\r\n<errorCode>718</errorCode>", 500, "<errorCode>718</errorCode>", ""},
  };
  for (const auto& c : cases) {
    auto got = parse_http_response(bytes(c.response));
    ASSERT_EQ(got.has_value(), c.status.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->status, *c.status) << c.name;
      EXPECT_EQ(got->body, c.body) << c.name;
    } else {
      EXPECT_EQ(got.error().text, c.error) << c.name;
      EXPECT_EQ(got.error().kind, ErrorKind::InvalidData) << c.name;
    }
  }
}

TEST(UpnpHttp, CompletenessAndRequest) {
  // Complete only once all Content-Length bytes are present; four of five is not enough.
  EXPECT_FALSE(response_complete(bytes("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhell")));
  EXPECT_TRUE(response_complete(bytes("HTTP/1.1 200 OK\r\nCONTENT-LENGTH: +5\r\n\r\nhello")));
  EXPECT_FALSE(response_complete(bytes("HTTP/1.1 200 OK\r\n\r\nhello")));  // only the end of the stream tells
  EXPECT_EQ(content_length("x\r\ncontent-length: 12\r\n"), 12u);
  EXPECT_EQ(content_length("content-length: -1"), std::nullopt);
  EXPECT_EQ(status_code_word("HTTP/1.1   404 Not Found"), 404);

  auto url = *parse_http_url("http://192.168.77.1:5000/ctl");
  // Request line, Host with port, Connection close and User-Agent come first, then the caller's
  // headers in order. The POST with a body ends with its Content-Length; the GET with an empty
  // body has none.
  EXPECT_EQ(http_request("POST", url, {{"SOAPAction", "\"x#y\""}}, "abc"),
            "POST /ctl HTTP/1.1\r\nHost: 192.168.77.1:5000\r\nConnection: close\r\nUser-Agent: Vexlor UPnP/1.0\r\n"
            "SOAPAction: \"x#y\"\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(http_request("GET", url, {}, ""),
            "GET /ctl HTTP/1.1\r\nHost: 192.168.77.1:5000\r\nConnection: close\r\nUser-Agent: Vexlor UPnP/1.0\r\n\r\n");
}

// All five XML special characters in values are escaped, and an empty value gives an empty
// element.
TEST(UpnpSoap, EnvelopeEscapesValuesAndFaultsMapToKinds) {
  EXPECT_EQ(soap_envelope("urn:schemas-upnp-org:service:WANIPConnection:1", "DeletePortMapping",
                          {{"NewRemoteHost", ""}, {"NewExternalPort", "40000"}, {"NewPortMappingDescription", "a<b&\"c'>"}}),
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>40000</NewExternalPort>"
            "<NewPortMappingDescription>a&lt;b&amp;&quot;c&apos;&gt;</NewPortMappingDescription>"
            "</u:DeletePortMapping></s:Body></s:Envelope>");
  // Code 718 maps to AlreadyExists and 725 to Unsupported, where spaces and a plus around 725 are
  // allowed. Another code that parses, such as 606, maps to Other with the code in its text. An
  // out-of-range code like 99999, or a body without one, falls back to a text naming the HTTP
  // status.
  struct Case {
    const char* body;
    const char* text;
    ErrorKind kind;
  } cases[] = {
      {"<UPnPError><errorCode>718</errorCode></UPnPError>", "UPnP 718 포트 충돌", ErrorKind::AlreadyExists},
      {"<errorCode> +725 </errorCode>", "UPnP 725 영구 임대만", ErrorKind::Unsupported},
      {"<errorCode>606</errorCode>", "UPnP 오류 606", ErrorKind::Other},
      {"<errorCode>99999</errorCode>", "UPnP HTTP 500", ErrorKind::Other},
      {"garbage", "UPnP HTTP 500", ErrorKind::Other},
  };
  for (const auto& c : cases) {
    auto e = soap_fault(500, c.body);
    EXPECT_EQ(e.text, c.text) << c.body;
    EXPECT_EQ(e.kind, c.kind) << c.body;
  }
}

// The first argument wins when non-zero, then the second if present, then the third. The rest come
// from a hash of the default port and pid, spread over 49152 plus 0 to 15999 and stepped by 7919
// between candidates.
TEST(UpnpPorts, CandidatesAndExternalAddresses) {
  auto c = port_candidates(0, std::nullopt, 40000, 1234);
  EXPECT_EQ(c[0], 40000);
  // The product wraps at 32 bits, so the test recomputes the hash in uint32_t to get the same
  // wrapped value.
  uint32_t h = 40000u * 2654435761u + 1234u;
  EXPECT_EQ(c[1], 49152 + h % 16000);
  EXPECT_EQ(c[2], 49152 + (h + 7919) % 16000);
  EXPECT_EQ(c[3], 49152 + (h + 15838) % 16000);
  EXPECT_EQ(port_candidates(0, 41000, 40000, 1234)[0], 41000);
  EXPECT_EQ(port_candidates(42000, 41000, 40000, 1234)[0], 42000);
  // Whatever the pid, every hashed candidate stays within 49152..65151; only the preferred 65535
  // lies outside.
  for (uint32_t pid : {1u, 77u, 4000000u})
    for (uint16_t p : port_candidates(0, std::nullopt, 65535, pid)) EXPECT_TRUE(p == 65535 || (p >= 49152 && p <= 65151));
  struct Case {
    uint32_t ip;
    bool ok;
  } cases[] = {{0, false}, {0xFFFFFFFF, false}, {0x7F000001, false}, {0xE0000001, false}, {0xEFFFFFFF, false},
               {0xCB007101, true}, {0xF0000001, true}};
  for (const auto& k : cases) EXPECT_EQ(usable_external_ipv4(k.ip), k.ok) << k.ip;
}
