/*
 * Builds, prints and parses ICE candidate lines. make_host_candidate and make_srflx_candidate fill
 * the priority through candidate_priority and the foundation from a CRC-32 of type, base IP and
 * protocol, so candidates that share those three share a foundation. parse_candidate turns a
 * peer's line into the same Candidate struct and keeps unknown name/value pairs in extensions, so
 * to_sdp can print them back after the fixed fields. The helpers in the anonymous namespace do the
 * blank splitting, strict number parsing and ASCII lower-casing for both directions.
 */
#include "webrtc/candidate.h"

#include <algorithm>

#include <charconv>

#include "webrtc/stun.h"

namespace webrtc {
namespace {

// Skips runs of spaces and tabs, so no empty token is produced, and stops once max_tokens tokens
// are collected, leaving the rest unread. Example: "a  b\tc" with max_tokens 2 gives "a" and "b".
std::vector<std::string_view> split_ws(std::string_view s, size_t max_tokens) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size() && out.size() < max_tokens) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    // j equals i only when trailing blanks ran to the end of the string.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Succeeds only when from_chars consumes the whole string without error or overflow. "12x", "" and
// out-of-range values all fail, so "70000" fails for a uint16_t.
template <typename T>
bool parse_num(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// ASCII-only lower-casing that does not depend on the locale; every other byte passes through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Only the tail of s is lowered, so suffix must already be lower case to match.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && lower(s.substr(s.size() - suffix.size())) == suffix;
}

std::string foundation_of(CandidateType type, const SocketAddr& base, std::string_view protocol) {
  std::string key = std::string(to_string(type)) + "|" + base.ip_string() + "|" + std::string(protocol);
  uint32_t crc = stun::crc32({reinterpret_cast<const uint8_t*>(key.data()), key.size()});
  return std::to_string(crc);
}

}  // namespace

const char* to_string(CandidateType type) {
  switch (type) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
  }
  // Reached only for a value outside the enumerators, which then prints as host.
  return "host";
}

// Packs type preference << 24, local preference << 8 and 256 - component. Example: an IPv4 host
// candidate with component 1 gives 126<<24 | 65535<<8 | 255 = 2130706431.
uint32_t candidate_priority(CandidateType type, const SocketAddr& address, uint16_t component) {
  uint32_t type_pref = 0;
  switch (type) {
    case CandidateType::Host: type_pref = 126; break;
    case CandidateType::PeerReflexive: type_pref = 110; break;
    case CandidateType::ServerReflexive: type_pref = 100; break;
    case CandidateType::Relay: type_pref = 0; break;
  }
  // Prefer IPv4 slightly: that is where the viewers we meet connect best.
  uint32_t local_pref = address.is_ipv6() ? 65534 : 65535;
  return (type_pref << 24) | (local_pref << 8) | (256u - component);
}

// A non-empty hostname replaces the address and port. related adds raddr/rport, and extensions
// follow it in their stored order.
std::string Candidate::to_sdp() const {
  std::string out = "candidate:" + foundation + " " + std::to_string(component) + " " + protocol + " " +
                    std::to_string(priority) + " ";
  if (!hostname.empty()) {
    out += hostname + " " + std::to_string(hostname_port);
  } else {
    out += address.ip_string() + " " + std::to_string(address.port());
  }
  out += " typ ";
  out += to_string(type);
  if (related) out += " raddr " + related->ip_string() + " rport " + std::to_string(related->port());
  for (const auto& [k, v] : extensions) out += " " + k + " " + v;
  return out;
}

// Foundation, priority, related and extensions are ignored, so re-gathering the same socket with a
// new priority still counts as the same candidate.
bool Candidate::same_as(const Candidate& other) const {
  return type == other.type && protocol == other.protocol && component == other.component &&
         address == other.address && hostname == other.hostname && base == other.base;
}

// The protocol check ignores case, but the stored protocol is always "udp". The base is the
// address itself.
core::Result<Candidate> make_host_candidate(const SocketAddr& address, std::string_view protocol) {
  if (lower(protocol) != "udp") return core::fail("지원하지 않는 후보 프로토콜: " + std::string(protocol));
  if (!address.valid() || address.is_unspecified() || address.port() == 0)
    return core::fail("후보 주소가 올바르지 않음: " + address.to_string());
  Candidate c;
  c.type = CandidateType::Host;
  c.protocol = "udp";
  c.address = address;
  c.base = address;
  // The component takes its default of 1 here.
  c.priority = candidate_priority(c.type, address);
  c.foundation = foundation_of(c.type, address, c.protocol);
  return c;
}

// The foundation hashes the base rather than the public address. related is set to the base, so
// to_sdp emits raddr/rport from it.
core::Result<Candidate> make_srflx_candidate(const SocketAddr& address, const SocketAddr& base,
                                             std::string_view protocol) {
  if (lower(protocol) != "udp") return core::fail("지원하지 않는 후보 프로토콜: " + std::string(protocol));
  if (!address.valid() || address.is_unspecified() || address.port() == 0)
    return core::fail("후보 주소가 올바르지 않음: " + address.to_string());
  if (!base.valid() || base.port() == 0) return core::fail("후보 기준 주소가 올바르지 않음: " + base.to_string());
  Candidate c;
  c.type = CandidateType::ServerReflexive;
  c.protocol = "udp";
  c.address = address;
  c.base = base;
  // This is what makes to_sdp print raddr and rport for this candidate.
  c.related = base;
  c.priority = candidate_priority(c.type, address);
  c.foundation = foundation_of(c.type, base, c.protocol);
  return c;
}

core::Result<Candidate> parse_candidate(std::string_view line) {
  // The length cap is checked before trimming, so a trailing CRLF counts toward the 1024 bytes.
  if (line.size() > 1024) return core::fail("후보 줄이 너무 김");
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  // A candidate line is printable text; a stray control character (a CR in
  // the middle of an SDP line) would not survive printing and parsing again.
  if (std::any_of(line.begin(), line.end(), [](char ch) {
        auto u = static_cast<unsigned char>(ch);
        return (u < 0x20 && ch != '\t') || u == 0x7f;
      }))
    return core::fail("후보 줄에 제어 문자가 있음");
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (!line.starts_with("candidate:")) return core::fail("후보 줄이 candidate:로 시작하지 않음");
  // 10 is the length of "candidate:".
  line.remove_prefix(10);
  // At most 64 tokens are read; anything after the 64th is ignored.
  auto t = split_ws(line, 64);
  // The eight fixed fields are foundation, component, protocol, priority, address, port, "typ" and
  // the type name.
  if (t.size() < 8) return core::fail("후보 필드가 모자람");
  Candidate c;
  c.foundation = std::string(t[0]);
  if (c.foundation.empty() || c.foundation.size() > 32) return core::fail("후보 foundation이 올바르지 않음");
  if (!parse_num(t[1], c.component) || c.component == 0) return core::fail("후보 component가 올바르지 않음");
  // The protocol is lower-cased but not checked against "udp", so candidates with other protocols
  // still parse.
  c.protocol = lower(t[2]);
  if (!parse_num(t[3], c.priority)) return core::fail("후보 priority가 올바르지 않음");
  uint16_t port = 0;
  // The port is parsed before the address because from_ip needs it. Port 0 passes here.
  if (!parse_num(t[5], port)) return core::fail("후보 포트가 올바르지 않음");
  // A literal IP is tried first. Otherwise only a name ending in ".local" in any case, at most 253
  // bytes long, is kept, and address stays default-constructed.
  if (auto addr = SocketAddr::from_ip(t[4], port)) {
    c.address = *addr;
  } else if (ends_with_ci(t[4], ".local") && t[4].size() <= 253) {
    c.hostname = std::string(t[4]);
    c.hostname_port = port;
  } else {
    return core::fail("후보 주소가 올바르지 않음: " + std::string(t[4]));
  }
  if (t[6] != "typ") return core::fail("후보에 typ이 없음");
  if (t[7] == "host") c.type = CandidateType::Host;
  else if (t[7] == "srflx") c.type = CandidateType::ServerReflexive;
  else if (t[7] == "prflx") c.type = CandidateType::PeerReflexive;
  else if (t[7] == "relay") c.type = CandidateType::Relay;
  else return core::fail("후보 종류를 모름: " + std::string(t[7]));
  std::optional<std::string_view> raddr;
  std::optional<uint16_t> rport;
  // The remaining tokens are read as name/value pairs, and an odd final token is not kept. A
  // repeated raddr or rport keeps its last value.
  for (size_t i = 8; i + 1 < t.size(); i += 2) {
    if (t[i] == "raddr") {
      raddr = t[i + 1];
    } else if (t[i] == "rport") {
      uint16_t p = 0;
      if (!parse_num(t[i + 1], p)) return core::fail("후보 rport가 올바르지 않음");
      rport = p;
    } else {
      c.extensions.emplace_back(std::string(t[i]), std::string(t[i + 1]));
    }
  }
  // related is set only when both raddr and rport appear and raddr is an IP literal; otherwise it
  // stays empty and parsing still succeeds.
  if (raddr && rport) {
    if (auto r = SocketAddr::from_ip(*raddr, *rport)) c.related = *r;  // "0.0.0.0" stays as it is
  }
  // For a parsed candidate the base is its own address; for a ".local" name both stay default.
  c.base = c.address;
  return c;
}

}  // namespace webrtc
