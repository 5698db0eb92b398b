// ICE candidates (RFC 8445, RFC 8839 grammar) as our agent keeps them and as
// the browser's candidate line carries them ("candidate:..." without "a=").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "webrtc/socket_addr.h"

namespace webrtc {

enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relay };

const char* to_string(CandidateType type);  // "host", "srflx", "prflx", "relay"

struct Candidate {
  std::string foundation;
  uint16_t component = 1;
  std::string protocol = "udp";  // lower case
  uint32_t priority = 0;
  // The candidate's address. For a name the peer hides its address behind
  // (".local"), `address` is invalid and `hostname` holds the name.
  SocketAddr address;
  std::string hostname;
  uint16_t hostname_port = 0;
  CandidateType type = CandidateType::Host;
  std::optional<SocketAddr> related;  // raddr/rport
  // Local candidates: the host address we send from (the address itself for
  // host candidates).
  SocketAddr base;
  // Anything after the mandatory fields that we do not interpret
  // ("generation 0", "ufrag abc", "network-id 1", "tcptype passive", ...).
  std::vector<std::pair<std::string, std::string>> extensions;

  // The standard candidate attribute value, beginning "candidate:".
  std::string to_sdp() const;
  // Same kind of candidate at the same address (foundation and priority aside).
  bool same_as(const Candidate& other) const;
};

// Priority per RFC 8445 5.1.2.1 for a local candidate of that type on that address.
uint32_t candidate_priority(CandidateType type, const SocketAddr& address, uint16_t component = 1);

// A host candidate on a bound socket address. Fails for an unspecified
// address, port 0 or a protocol other than "udp".
core::Result<Candidate> make_host_candidate(const SocketAddr& address, std::string_view protocol);
// A server-reflexive candidate: the public address, sent from `base`.
core::Result<Candidate> make_srflx_candidate(const SocketAddr& address, const SocketAddr& base,
                                             std::string_view protocol);

// Parses "candidate:..." (a leading "a=" is tolerated). Names ending in
// ".local" parse with an empty `address` and the name in `hostname`.
core::Result<Candidate> parse_candidate(std::string_view line);

}  // namespace webrtc
