/*
 * Learns the public address of the media socket by STUN: stun_loop resolves the servers, records a
 * transaction id and sends a Binding request to each, and claim_stun_response checks incoming
 * datagrams against those same lists to pull out the mapped address. Both sides share one
 * StunState, whose mutex guards the server list and the pending ids. The attribute walk and the
 * two address parsers decode only the reply's value bytes.
 */
#include "stun/client.h"

#include "core/big_endian.h"
#include "core/log.h"

#include <algorithm>

namespace stun {
namespace {

using core::be::rd16;
using core::be::rd32;

namespace wire = webrtc::stun;

auto logger() { return core::log::get("vexlor_host::stun"); }

constexpr uint16_t kBindingSuccess = 0x0101;

// Value layout: family in byte 1 (1 IPv4, 2 IPv6), port in bytes 2..3, address from byte 4; IPv6
// needs 20 bytes.
std::optional<SocketAddr> parse_mapped_address(std::span<const uint8_t> v) {
  if (v.size() < 8) return std::nullopt;
  uint16_t port = rd16(v.data() + 2);
  if (v[1] == 1) return SocketAddr::from_bytes(v.data() + 4, 4, port);
  if (v[1] == 2 && v.size() >= 20) return SocketAddr::from_bytes(v.data() + 4, 16, port);
  return std::nullopt;
}

// The attribute walk over bytes 20 .. 20 + L of a pending reply.
std::optional<SocketAddr> mapped_of(std::span<const uint8_t> msg, const TransactionId& id) {
  std::optional<SocketAddr> fallback;
  size_t at = wire::kHeaderSize;
  while (at + 4 <= msg.size()) {
    uint16_t type = rd16(msg.data() + at);
    size_t len = rd16(msg.data() + at + 2);
    // Values are padded to four bytes: a length of 5 moves the walk on by 4 + 8 bytes.
    size_t padded = (len + 3) & ~size_t(3);
    // An overrunning attribute voids the whole reply, even a MAPPED-ADDRESS already parsed.
    if (at + 4 + padded > msg.size()) return std::nullopt;  // overruns the message
    auto value = msg.subspan(at + 4, len);
    if (type == wire::attr::kMappedAddress) {
      fallback = parse_mapped_address(value);
    } else if (type == wire::attr::kXorMappedAddress) {
      // XOR-MAPPED-ADDRESS wins at once; a plain MAPPED-ADDRESS only serves as the fallback, and a
      // later one replaces an earlier one.
      return parse_xor_mapped_address(value, id);
    }
    at += 4 + padded;
  }
  return fallback;
}

}  // namespace

std::optional<SocketAddr> parse_xor_mapped_address(std::span<const uint8_t> v, const TransactionId& id) {
  if (v.size() < 8) return std::nullopt;
  // The port is XORed with the top 16 bits of the magic cookie.
  uint16_t port = rd16(v.data() + 2) ^ uint16_t(wire::kMagicCookie >> 16);
  // The mask is the 4 cookie bytes followed by the 12 id bytes, so IPv4 uses only the cookie and
  // IPv6 all 16 bytes.
  uint8_t mask[16] = {uint8_t(wire::kMagicCookie >> 24), uint8_t(wire::kMagicCookie >> 16),
                      uint8_t(wire::kMagicCookie >> 8), uint8_t(wire::kMagicCookie)};
  std::copy(id.begin(), id.end(), mask + 4);
  uint8_t ip[16];
  if (v[1] == 1) {
    for (int i = 0; i < 4; ++i) ip[i] = v[4 + i] ^ mask[i];
    return SocketAddr::from_bytes(ip, 4, port);
  }
  if (v[1] == 2 && v.size() >= 20) {
    for (int i = 0; i < 16; ++i) ip[i] = v[4 + i] ^ mask[i];
    return SocketAddr::from_bytes(ip, 16, port);
  }
  return std::nullopt;
}

std::optional<SocketAddr> claim_stun_response(StunState& state, const SocketAddr& source,
                                              std::span<const uint8_t> d) {
  // Every media datagram passes here: reject by the first 8 bytes, unlocked.
  if (d.size() < wire::kHeaderSize || rd16(d.data()) != kBindingSuccess || rd32(d.data() + 4) != wire::kMagicCookie)
    return std::nullopt;
  TransactionId id;
  // Bytes 8..20 of the header hold the transaction id.
  std::copy(d.begin() + 8, d.begin() + 20, id.begin());
  std::lock_guard lock(state.mutex);
  // A reply from any address not in the latest resolution is left to the media path.
  if (std::find(state.servers.begin(), state.servers.end(), source) == state.servers.end()) return std::nullopt;
  auto it = std::find(state.pending.begin(), state.pending.end(), id);
  if (it == state.pending.end()) return std::nullopt;
  *it = state.pending.back();  // consumed even when the rest fails
  state.pending.pop_back();
  size_t length = rd16(d.data() + 2);
  // A length under 4 cannot hold one attribute header; bytes past the declared length are cut off
  // by first().
  if (wire::kHeaderSize + length > d.size() || length < 4) return std::nullopt;
  return mapped_of(d.first(wire::kHeaderSize + length), id);
}

std::vector<uint8_t> binding_request(const TransactionId& id) {
  return wire::Builder(wire::Class::Request, wire::kMethodBinding, id).finish();
}

void record_pending(StunState& state, const TransactionId& id) {
  std::lock_guard lock(state.mutex);
  // With 17 ids the first 8 are erased, leaving 9, and the new one makes 10.
  if (state.pending.size() > kPendingLimit)
    state.pending.erase(state.pending.begin(), state.pending.begin() + kPendingDrop);
  state.pending.push_back(id);
}

bool resolve_due(std::optional<Instant> last_success, Instant now) {
  return !last_success || now - *last_success > kResolveAfter;
}

void stun_loop(StunIo& io, const std::vector<std::string>& servers, StunState& state) {
  std::optional<Instant> resolved_at;
  while (true) {
    // resolved_at is set only when some server resolved, so a failed lookup is retried on the next
    // cycle, 25 s later.
    if (resolve_due(resolved_at, io.now())) {
      int family = io.wanted_family();
      std::vector<SocketAddr> taken;
      for (const auto& text : servers) {
        auto found = io.resolve(text);
        if (!found) {
          logger()->info("STUN 서버 {} 주소를 찾지 못했다: {}", text, found.error());
          continue;
        }
        // Only the first address of the socket's family is kept per server; others cannot be
        // reached from that socket.
        auto of_family = std::find_if(found->begin(), found->end(), [&](const SocketAddr& a) { return a.family() == family; });
        if (of_family != found->end()) taken.push_back(*of_family);
      }
      if (!taken.empty()) {
        std::string list;
        for (const auto& a : taken) list += (list.empty() ? "" : ", ") + a.to_string();
        logger()->debug("STUN 서버 [{}]", list);
        resolved_at = io.now();
      }
      std::lock_guard lock(state.mutex);
      // Replaced even when empty: then nothing is sent and every reply is rejected until a lookup
      // succeeds.
      state.servers = std::move(taken);
    }
    std::vector<SocketAddr> copy;
    {
      std::lock_guard lock(state.mutex);
      // Copied so that sending does not hold the mutex the receive loop needs.
      copy = state.servers;
    }
    for (const auto& server : copy) {
      auto id = io.new_transaction_id();
      // Recorded before sending so that a fast reply already finds its id.
      record_pending(state, id);
      io.send(server, binding_request(id));
    }
    // Woken and TimedOut both start a new cycle at once.
    if (io.wait_wake(kCycle) == StunIo::Wake::Closed) return;
  }
}

}  // namespace stun
