/*
 * Tests ICE candidate lines: browser-made lines must parse and print back byte for byte, malformed
 * lines must fail, and local host and server-reflexive candidates must be built with consistent
 * priorities and foundations.
 */
#include "webrtc/candidate.h"

#include <gtest/gtest.h>

using namespace webrtc;

// to_sdp must reproduce each line exactly, trailing attributes such as generation, ufrag and
// network-cost included, and a reparse must be same_as the first parse. The lines cover srflx,
// IPv6, an mDNS name, a hex foundation, tcp and prflx.
TEST(Candidate, BrowserLinesRoundTrip) {
  const char* lines[] = {
      ("candidate:842163049 1 udp 1677729535 203.0.113.7 61235 typ srflx raddr 192.168.1.20 rport 61235 generation 0 "
       "ufrag EsAw network-cost 999"),
      "candidate:3715488285 1 udp 2122260223 192.168.1.20 61235 typ host generation 0 ufrag EsAw network-id 1",
      "candidate:1 1 udp 2122262783 2001:db8::5 50000 typ host",
      "candidate:2 1 udp 2113937151 4f6c1f4e-5f3d-4a7e-9a4b-0b1c2d3e4f50.local 54321 typ host generation 0",
      "candidate:f957a2332b1715da3b0ef8ba684454eb 1 udp 2130706431 192.0.2.2 41224 typ host",
      "candidate:4 1 tcp 1518280447 192.168.1.20 9 typ host tcptype active generation 0",
      "candidate:5 1 udp 1845501695 198.51.100.1 3478 typ prflx raddr 0.0.0.0 rport 0",
  };
  for (const char* line : lines) {
    auto c = parse_candidate(line);
    ASSERT_TRUE(c) << line << ": " << c.error().context();
    EXPECT_EQ(c->to_sdp(), line);
    auto again = parse_candidate(c->to_sdp());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->same_as(*c));
  }
  // An mDNS ".local" name leaves address invalid, and its port is kept in hostname_port instead.
  auto mdns = parse_candidate(lines[3]).value();
  EXPECT_FALSE(mdns.address.valid());
  EXPECT_EQ(mdns.hostname_port, 54321);
  EXPECT_TRUE(parse_candidate(std::string("a=") + lines[0]));
}

// Each line breaks one rule: a missing or misspelled "typ", a non-numeric priority, a port over
// 65535, component 0, a plain DNS name, an unknown type, a missing "candidate:" prefix, a CR
// inside the line, or a control byte in a value.
TEST(Candidate, BadLinesFail) {
  const char* lines[] = {
      "",
      "candidate:",
      "candidate:1 1 udp 1 1.2.3.4 5 typ",
      "candidate:1 1 udp 1 1.2.3.4 5 type host",
      "candidate:1 1 udp x 1.2.3.4 5 typ host",
      "candidate:1 1 udp 1 1.2.3.4 70000 typ host",
      "candidate:1 0 udp 1 1.2.3.4 5 typ host",
      "candidate:1 1 udp 1 example.com 5 typ host",
      "candidate:1 1 udp 1 1.2.3.4 5 typ weird",
      "1 1 udp 1 1.2.3.4 5 typ host",
      "candidate:1 1 udp 1 1.2.3.4 5 typ host generation 0\r ufrag x",  // a CR inside the line
      "candidate:1 1 udp 1 1.2.3.4 5 typ host network-id \x01",
  };
  for (const char* line : lines) EXPECT_FALSE(parse_candidate(line)) << line;
}

// A host candidate's base is its own address and its priority comes from candidate_priority. A
// srflx candidate is printed with raddr and rport of its base, ranks lower than host and gets a
// different foundation. An unspecified address, port 0, tcp and a default SocketAddr are all
// refused.
TEST(Candidate, LocalConstructors) {
  auto host = make_host_candidate(SocketAddr::parse("10.0.0.1:5000").value(), "udp").value();
  EXPECT_EQ(host.type, CandidateType::Host);
  EXPECT_EQ(host.base, host.address);
  EXPECT_EQ(host.priority, candidate_priority(CandidateType::Host, host.address));
  auto line = host.to_sdp();
  EXPECT_TRUE(line.starts_with("candidate:")) << line;
  EXPECT_NE(line.find(" 1 udp "), std::string::npos);
  EXPECT_TRUE(line.ends_with("10.0.0.1 5000 typ host")) << line;

  auto srflx = make_srflx_candidate(SocketAddr::parse("203.0.113.9:40000").value(),
                                    SocketAddr::parse("10.0.0.1:5000").value(), "udp")
                   .value();
  EXPECT_TRUE(srflx.to_sdp().ends_with("203.0.113.9 40000 typ srflx raddr 10.0.0.1 rport 5000")) << srflx.to_sdp();
  EXPECT_LT(srflx.priority, host.priority);
  EXPECT_NE(srflx.foundation, host.foundation);

  EXPECT_FALSE(make_host_candidate(SocketAddr::parse("0.0.0.0:5000").value(), "udp"));
  EXPECT_FALSE(make_host_candidate(SocketAddr::parse("10.0.0.1:0").value(), "udp"));
  EXPECT_FALSE(make_host_candidate(SocketAddr::parse("10.0.0.1:5000").value(), "tcp"));
  EXPECT_FALSE(make_host_candidate(SocketAddr(), "udp"));
}
