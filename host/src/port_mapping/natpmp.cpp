/*
 * Builds NAT-PMP requests and runs one request-answer exchange with the gateway over the client's
 * DatagramIo. exchange sends, resends on a doubling interval and reads in short slices until
 * check_natpmp_response accepts an answer, the deadline passes or cancel returns true.
 * natpmp_unmap runs the same exchange as a removal, driven by the map_sent flag that the exchange
 * sets.
 */
#include "port_mapping/natpmp.h"

#include "core/big_endian.h"
#include "port_mapping/log.h"

#include <arpa/inet.h>

#include <cstring>

namespace port_mapping {
namespace {

using core::be::rd16;
using core::be::rd32;
using core::be::wr16;
using core::be::wr32;

// The wait before the first resend; the interval doubles after each send.
constexpr auto kFirstResend = std::chrono::milliseconds(250);
// The longest single receive, so cancel and the deadline are checked at least this often.
constexpr auto kReceiveSlice = std::chrono::milliseconds(20);

MapResult<std::vector<uint8_t>> exchange(NatPmpClient& client, std::span<const uint8_t> request,
                                         const CancelCheck* cancel, bool removal) {
  auto& io = *client.socket;
  const Instant deadline = io.now() + client.timeout;
  Instant next_send = io.now();
  std::chrono::nanoseconds interval = kFirstResend;
  // Answers carry this opcode plus 128. A request shorter than two bytes counts as opcode 0.
  const uint8_t opcode = request.size() > 1 ? request[1] : 0;
  if (cancel != nullptr && (*cancel)()) return cancelled();
  if (removal && io.now() >= deadline) return map_fail(ErrorKind::TimedOut);
  while (true) {
    if (cancel != nullptr && (*cancel)()) return cancelled();
    Instant now = io.now();
    if (now >= deadline) return map_fail(ErrorKind::TimedOut);
    if (now >= next_send) {
      if (auto sent = io.send(client.gateway, request); !sent) return std::unexpected(sent.error());
      // Set on the first send, before any answer arrives, so natpmp_unmap also removes a mapping
      // whose answer never came.
      if (opcode == 1 && !removal) client.map_sent = true;
      next_send = now + interval;
      interval *= 2;
    }
    // Wake for the next resend too, so that it leaves on time.
    auto wait = std::min<std::chrono::nanoseconds>({kReceiveSlice, deadline - io.now(), next_send - io.now()});
    // Clamped at zero because the deadline or the resend time may already have passed; at most
    // kNatPmpAnswerLimit bytes are read.
    auto got = io.receive(std::max<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds(0)), kNatPmpAnswerLimit);
    if (!got) return std::unexpected(got.error());
    if (*got) {
      const Received& r = **got;
      // Other senders and other opcodes are skipped. A matching datagram that fails the check ends
      // the exchange with that error.
      if (r.from == client.gateway && r.bytes.size() >= 2 && r.bytes[1] == uint8_t(opcode + 128)) {
        auto checked = check_natpmp_response(r.bytes, opcode, client.internal_port, removal);
        if (!checked) return std::unexpected(checked.error());
        if (*checked == NatPmpCheck::TheAnswer) return r.bytes;
      }
    }
  }
}

}  // namespace

std::array<uint8_t, 2> natpmp_external_request() { return {0, 0}; }

std::array<uint8_t, 12> natpmp_map_request(uint16_t internal_port, uint16_t suggested_port, uint32_t lifetime) {
  // Version 0 and opcode 1, the UDP map request. Bytes 2 and 3 stay zero.
  std::array<uint8_t, 12> r{0, 1};
  wr16(r.data() + 4, internal_port);
  wr16(r.data() + 6, suggested_port);
  wr32(r.data() + 8, lifetime);
  return r;
}

std::array<uint8_t, 12> natpmp_unmap_request(uint16_t internal_port) { return natpmp_map_request(internal_port, 0, 0); }

MapResult<NatPmpCheck> check_natpmp_response(std::span<const uint8_t> b, uint8_t opcode, uint16_t internal_port,
                                             bool removal) {
  // Needs the 8-byte head of version 0 and opcode plus 128. A nonzero result code becomes
  // PermissionDenied.
  if (b.size() < 8 || b[0] != 0 || b[1] != uint8_t(opcode + 128)) return invalid_data("NAT-PMP 응답 머리 불일치");
  if (uint16_t code = rd16(b.data() + 2); code != 0)
    return map_fail(ErrorKind::PermissionDenied, "NAT-PMP 응답 코드 " + std::to_string(code));
  if ((opcode == 0 && b.size() != 12) || (opcode == 1 && b.size() != 16)) return invalid_data("NAT-PMP 응답 길이 불일치");
  if (opcode == 0) return NatPmpCheck::TheAnswer;
  // An answer for another internal port is not this exchange's answer, so the exchange keeps
  // waiting.
  if (rd16(b.data() + 8) != internal_port) return NatPmpCheck::NotTheAnswer;
  uint16_t mapped = rd16(b.data() + 10);
  uint32_t lifetime = rd32(b.data() + 12);
  // Only mapped port 0 with lifetime 0 confirms a removal.
  if (removal) return mapped == 0 && lifetime == 0 ? NatPmpCheck::TheAnswer : NatPmpCheck::NotTheAnswer;
  if (lifetime == 0) return NatPmpCheck::NotTheAnswer;
  // Accepts a nonzero port with a lifetime of at most kNatPmpLifetime. Port 0 or a longer lifetime
  // is InvalidData.
  if (mapped != 0 && lifetime <= kNatPmpLifetime) return NatPmpCheck::TheAnswer;
  return invalid_data("NAT-PMP 포트 또는 수명 불일치");
}

in_addr natpmp_external_address(std::span<const uint8_t> a) {
  in_addr out{};
  std::memcpy(&out.s_addr, a.data() + 8, 4);
  return out;
}
uint16_t natpmp_mapped_port(std::span<const uint8_t> a) { return rd16(a.data() + 10); }
uint32_t natpmp_lifetime(std::span<const uint8_t> a) { return rd32(a.data() + 12); }

MapResult<std::vector<uint8_t>> natpmp_request(NatPmpClient& client, std::span<const uint8_t> request,
                                               const CancelCheck* cancel) {
  return exchange(client, request, cancel, false);
}

MapResult<void> natpmp_unmap(NatPmpClient& client) {
  // Cleared before anything else, so a later call sends nothing, even after a failed removal.
  bool was_sent = std::exchange(client.map_sent, false);
  if (!was_sent) return {};
  if (client.internal_port == 0) return invalid_data("허용하지 않은 포트 매핑 요청");
  auto request = natpmp_unmap_request(client.internal_port);
  auto r = exchange(client, request, nullptr, true);
  if (!r) {
    logger()->warn("임시 UDP 매핑 삭제 응답 미확인({}): {}", client.internal_port, r.error().describe());
    return std::unexpected(r.error());
  }
  logger()->info("공유기 UDP 포트 해제 확인: {}", client.internal_port);
  return {};
}

}  // namespace port_mapping
