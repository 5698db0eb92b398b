/*
 * Encodes and decodes DCEP DATA_CHANNEL_OPEN and ACK messages in network byte order. parse_open
 * checks the type byte and that the label and protocol lengths fit inside the message.
 * serialize_open writes the same 12-byte header followed by the label and then the protocol. An
 * ACK is just its one message-type byte.
 */
#include "webrtc/data_channel.h"

namespace webrtc::dcep {

namespace {

// Message type 1, channel type 1, priority 2, reliability parameter 4, label length 2 and protocol
// length 2 bytes.
constexpr size_t kOpenHeaderSize = 12;

uint16_t read_u16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
uint32_t read_u32(std::span<const uint8_t> b, size_t at) {
  return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
         (static_cast<uint32_t>(b[at + 2]) << 8) | b[at + 3];
}
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Accepts low bits 0x00 to 0x02 with or without the 0x80 flag. Example: 0x81 passes, while 0x03
// and 0x41 fail.
bool known_channel_type(uint8_t type) {
  switch (type & 0x7f) {
    case kReliable:
    case kPartialReliableRexmit:
    case kPartialReliableTimed:
      return (type & ~(kUnorderedBit | 0x03)) == 0;
    default:
      return false;
  }
}

}  // namespace

std::optional<OpenMessage> parse_open(std::span<const uint8_t> bytes) {
  if (bytes.size() < kOpenHeaderSize || bytes[0] != kMessageOpen) return std::nullopt;
  OpenMessage msg;
  msg.channel_type = bytes[1];
  if (!known_channel_type(msg.channel_type)) return std::nullopt;
  msg.priority = read_u16(bytes, 2);
  msg.reliability_parameter = read_u32(bytes, 4);
  size_t label_len = read_u16(bytes, 8);
  size_t protocol_len = read_u16(bytes, 10);
  // The header size was checked first, so this subtraction cannot wrap. Bytes after the protocol
  // are ignored.
  if (label_len + protocol_len > bytes.size() - kOpenHeaderSize) return std::nullopt;
  auto text = [&](size_t at, size_t len) {
    return std::string(reinterpret_cast<const char*>(bytes.data() + at), len);
  };
  msg.label = text(kOpenHeaderSize, label_len);
  msg.protocol = text(kOpenHeaderSize + label_len, protocol_len);
  return msg;
}

std::vector<uint8_t> serialize_open(const OpenMessage& msg) {
  std::vector<uint8_t> out;
  // Strings longer than 65535 bytes are cut to what the 16-bit length field can carry, and the
  // length written matches the bytes written.
  size_t label_len = std::min<size_t>(msg.label.size(), 0xffff);
  size_t protocol_len = std::min<size_t>(msg.protocol.size(), 0xffff);
  out.reserve(kOpenHeaderSize + label_len + protocol_len);
  out.push_back(kMessageOpen);
  out.push_back(msg.channel_type);
  put_u16(out, msg.priority);
  put_u32(out, msg.reliability_parameter);
  put_u16(out, static_cast<uint16_t>(label_len));
  put_u16(out, static_cast<uint16_t>(protocol_len));
  out.insert(out.end(), msg.label.begin(), msg.label.begin() + static_cast<std::ptrdiff_t>(label_len));
  out.insert(out.end(), msg.protocol.begin(), msg.protocol.begin() + static_cast<std::ptrdiff_t>(protocol_len));
  return out;
}

// Only the first byte is checked; trailing bytes are accepted.
bool is_ack(std::span<const uint8_t> bytes) { return !bytes.empty() && bytes[0] == kMessageAck; }

std::vector<uint8_t> serialize_ack() { return {kMessageAck}; }

}  // namespace webrtc::dcep
