#pragma once
// SCTP association (usrsctp, no threads) carrying WebRTC data channels over DTLS.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "webrtc/message_size.h"
#include "webrtc/time.h"

namespace webrtc {

enum class WriteResult { Accepted, Full, Error };

struct SctpChannelOpen {
  uint16_t id;
  std::string label;
  std::string protocol;
};
struct SctpChannelData {
  uint16_t id;
  bool binary;
  std::vector<uint8_t> bytes;
};
struct SctpChannelClosed {
  uint16_t id;
};
struct SctpBufferedLow {
  uint16_t id;
};
struct SctpAssociationLost {
  std::string reason;
};  // ABORT from peer or fatal failure
using SctpEvent =
    std::variant<SctpChannelOpen, SctpChannelData, SctpChannelClosed, SctpBufferedLow, SctpAssociationLost>;

// Per-channel cap on bytes accepted by send() and not yet taken by SCTP (beyond it send() says Full).
inline constexpr size_t kSctpChannelBufferCap = 4 * 1024 * 1024;
// Largest message we send even when the peer allows more (or announces no limit with 0).
inline constexpr size_t kSctpMaxSendMessage = 1024 * 1024;

// How the opening side wants a channel delivered (DCEP channel type and reliability parameter).
struct SctpChannelOptions {
  bool ordered = true;
  std::optional<uint32_t> max_retransmits;
  std::optional<uint32_t> max_packet_life_time_ms;
  std::string protocol;
};

class SctpAssociation {
 public:
  SctpAssociation(uint16_t local_port, uint16_t remote_port, size_t remote_max_message_size, bool dtls_client);
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  void start(Instant now);  // after DTLS connected (both sides send INIT)
  void handle_packet(Instant now, std::span<const uint8_t> packet);  // decrypted DTLS application data
  void handle_timeout(Instant now);
  std::optional<Instant> next_timeout() const;
  std::vector<std::vector<uint8_t>> poll_outgoing();  // SCTP packets to hand to DtlsTransport
  std::vector<SctpEvent> poll_events();
  bool is_open(uint16_t id) const;
  WriteResult send(uint16_t id, bool binary, std::span<const uint8_t> data);
  size_t buffered_amount(uint16_t id) const;
  void set_buffered_low_threshold(uint16_t id, size_t bytes);
  void close_channel(uint16_t id);

  // True once the association is established (COMM_UP) and not lost.
  bool established() const;

  // Opens a channel from our side with DCEP (the engine never does; tests act as the browser with it).
  // Returns the stream id, or nullopt when not established or no id is free.
  std::optional<uint16_t> open_channel(const std::string& label, const SctpChannelOptions& options = {});

 struct Impl;  // implementation detail (also reached from usrsctp callbacks)

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace webrtc
