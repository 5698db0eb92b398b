#pragma once
// Data Channel Establishment Protocol (DCEP) messages and per-channel bookkeeping.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace webrtc::dcep {

// SCTP payload protocol identifiers used by WebRTC data channels.
inline constexpr uint32_t kPpidControl = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidBinaryPartial = 52;  // deprecated
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidStringPartial = 54;  // deprecated
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

inline constexpr uint8_t kMessageAck = 0x02;
inline constexpr uint8_t kMessageOpen = 0x03;

// Channel types (reliability flavour in the low bits, 0x80 = unordered).
inline constexpr uint8_t kReliable = 0x00;
inline constexpr uint8_t kPartialReliableRexmit = 0x01;
inline constexpr uint8_t kPartialReliableTimed = 0x02;
inline constexpr uint8_t kUnorderedBit = 0x80;

struct OpenMessage {
  uint8_t channel_type = kReliable;
  uint16_t priority = 0;
  uint32_t reliability_parameter = 0;
  std::string label;
  std::string protocol;

  bool ordered() const { return (channel_type & kUnorderedBit) == 0; }
  // Low bits without the unordered flag.
  uint8_t reliability() const { return channel_type & 0x7f; }
};

// Parses DATA_CHANNEL_OPEN; nullopt when truncated, lengths disagree with the size, or the type is unknown.
std::optional<OpenMessage> parse_open(std::span<const uint8_t> bytes);
std::vector<uint8_t> serialize_open(const OpenMessage& msg);
bool is_ack(std::span<const uint8_t> bytes);
std::vector<uint8_t> serialize_ack();

}  // namespace webrtc::dcep

namespace webrtc {

// Bookkeeping of one data channel: state, reliability, send queue and buffered-low tracking.
struct DataChannelState {
  enum class State { Opening, Open, Closing, Closed };
  uint16_t id = 0;
  State state = State::Opening;
  std::string label;
  std::string protocol;
  bool ordered = true;
  uint8_t reliability = dcep::kReliable;
  uint32_t reliability_parameter = 0;

  struct Pending {
    uint32_t ppid;
    std::vector<uint8_t> bytes;  // empty messages carry one zero byte on the wire
  };
  std::deque<Pending> queue;  // accepted by send(), not yet taken by SCTP
  size_t buffered = 0;       // sum of the user payload sizes in queue
  size_t low_threshold = 0;
  bool above_threshold = false;  // armed: buffered went above low_threshold since the last event
};

}  // namespace webrtc
