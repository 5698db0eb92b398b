// The STUN client: learns the public address of the primary media socket by
// sending Binding requests from that very socket. The `stun` thread resolves
// the servers and sends; the socket's receive loop picks the answers out of the
// media traffic with `claim_stun_response`. Both meet in one `StunState`.
#pragma once

#include "core/channel.h"
#include "core/error.h"
#include "net/udp_socket.h"
#include "webrtc/socket_addr.h"
#include "webrtc/stun.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace stun {

using SocketAddr = webrtc::SocketAddr;
using TransactionId = webrtc::stun::TransactionId;
using Instant = core::Clock::time_point;

inline constexpr auto kCycle = std::chrono::seconds(25);
inline constexpr auto kResolveAfter = std::chrono::seconds(300);
inline constexpr size_t kPendingLimit = 16;  // more than this: the oldest 8 go
inline constexpr size_t kPendingDrop = 8;

// Shared by the `stun` thread (writer of both lists) and the primary receive
// loop (reader of the servers, remover of ids). One mutex guards both.
struct StunState {
  std::mutex mutex;
  std::vector<SocketAddr> servers;       // latest resolution, configuration order
  std::vector<TransactionId> pending;    // sent and not yet answered
};

// The mapped public address when the datagram answers one of our pending
// requests from one of our servers; nothing otherwise (then it is media).
std::optional<SocketAddr> claim_stun_response(StunState& state, const SocketAddr& source,
                                              std::span<const uint8_t> datagram);

// One XOR-MAPPED-ADDRESS value: IPv4 with the cookie, IPv6 with the cookie
// and the transaction id.
std::optional<SocketAddr> parse_xor_mapped_address(std::span<const uint8_t> value, const TransactionId& id);

// A 20-byte Binding request without attributes.
std::vector<uint8_t> binding_request(const TransactionId& id);

// Appends an id to the pending list, dropping the first 8 when it holds more
// than 16 (so it never holds more than 17).
void record_pending(StunState& state, const TransactionId& id);

// True when the servers must be looked up: never yet, or more than 300 s ago.
bool resolve_due(std::optional<Instant> last_success, Instant now);

// What the loop needs from the world; the thread body gives the real one,
// tests a driven one.
class StunIo {
 public:
  enum class Wake { Woken, TimedOut, Closed };
  virtual ~StunIo() = default;
  virtual Instant now() = 0;
  // AF_INET or AF_INET6: the family of the media socket's local address.
  virtual int wanted_family() = 0;
  // Every address the resolver finds for one "host:port" text, or its error text.
  virtual std::expected<std::vector<SocketAddr>, std::string> resolve(const std::string& server) = 0;
  virtual TransactionId new_transaction_id() = 0;
  virtual void send(const SocketAddr& to, std::span<const uint8_t> bytes) = 0;  // errors ignored
  virtual Wake wait_wake(std::chrono::nanoseconds limit) = 0;
};

// The body of the `stun` thread; returns when the wake channel is closed.
void stun_loop(StunIo& io, const std::vector<std::string>& servers, StunState& state);

// Starts the thread `stun` on a duplicate of the media socket (the thread
// closes it) and detaches it.
core::Result<void> spawn_stun(const net::UdpSocket& socket, std::vector<std::string> servers,
                              std::shared_ptr<StunState> state, core::Receiver<std::monostate> wake);

}  // namespace stun
