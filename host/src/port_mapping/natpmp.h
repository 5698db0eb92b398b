// NAT-PMP (RFC 6886): the external-address and UDP map requests, the check of
// the gateway's answers, and the exchange with its resends and time limit.
#pragma once

#include "port_mapping/datagram_io.h"
#include "port_mapping/map_error.h"

#include <array>
#include <functional>

namespace port_mapping {

inline constexpr uint16_t kNatPmpPort = 5351;
inline constexpr auto kNatPmpTimeout = std::chrono::milliseconds(900);
inline constexpr uint32_t kNatPmpLifetime = 60;
inline constexpr size_t kNatPmpAnswerLimit = 64;

// True when the worker's work is to stop (stopped, inactive or another generation).
using CancelCheck = std::function<bool()>;

std::array<uint8_t, 2> natpmp_external_request();
std::array<uint8_t, 12> natpmp_map_request(uint16_t internal_port, uint16_t suggested_port, uint32_t lifetime);
std::array<uint8_t, 12> natpmp_unmap_request(uint16_t internal_port);

enum class NatPmpCheck { NotTheAnswer, TheAnswer };

// Checks one datagram that carries the request's opcode + 128 in its second byte.
MapResult<NatPmpCheck> check_natpmp_response(std::span<const uint8_t> bytes, uint8_t opcode, uint16_t internal_port,
                                             bool removal);

// Fields of checked answers.
in_addr natpmp_external_address(std::span<const uint8_t> answer);  // bytes 8-11
uint16_t natpmp_mapped_port(std::span<const uint8_t> answer);      // bytes 10-11
uint32_t natpmp_lifetime(std::span<const uint8_t> answer);         // bytes 12-15

struct NatPmpClient {
  std::chrono::nanoseconds timeout = kNatPmpTimeout;
  SocketAddr gateway;  // the default gateway, port 5351
  std::unique_ptr<DatagramIo> socket;
  uint16_t internal_port = 0;
  bool map_sent = false;
};

// One exchange: sends at 0, 250 and 750 ms until the deadline, gives the
// matching answer's bytes. `cancel` absent: the removal's exchange, which no
// session change cuts short.
MapResult<std::vector<uint8_t>> natpmp_request(NatPmpClient& client, std::span<const uint8_t> request,
                                               const CancelCheck* cancel);

// Removes the mapping when a map request was ever sent; logs its own outcome.
MapResult<void> natpmp_unmap(NatPmpClient& client);

}  // namespace port_mapping
