#pragma once
// RTP fixed header (RFC 3550) with RFC 8285 header extensions in the one-byte
// or two-byte form, and the values of the extensions a sender writes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace webrtc {

struct RtpExtension {
  uint8_t id = 0;
  std::vector<uint8_t> value;
};

struct RtpHeader {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<RtpExtension> extensions;
  bool force_two_byte = false;  // use the two-byte form even when one-byte would do
};

// True when the extensions need the two-byte form (an id above 14, an empty value
// or a value longer than 16 bytes) or it is forced.
bool needs_two_byte_extensions(const RtpHeader& header);

// Size in bytes of the serialized header, extension block and padding included.
size_t rtp_header_size(const RtpHeader& header);

// Writes the header into out[0 .. rtp_header_size()). Returns false (writing
// nothing useful) when out is too small or an extension cannot be encoded
// (id 0 or 15 in one-byte form, id 0, a value above 255 bytes).
bool write_rtp_header(const RtpHeader& header, std::span<uint8_t> out);

struct ParsedRtp {
  RtpHeader header;
  std::span<const uint8_t> payload;  // padding removed
};

// Bounds-checked parser (used by tests and diagnostics).
std::optional<ParsedRtp> parse_rtp(std::span<const uint8_t> packet);

// playout-delay: 12-bit minimum and maximum in 10 ms units, 3 bytes.
std::array<uint8_t, 3> encode_playout_delay(uint16_t min_10ms, uint16_t max_10ms);
// absolute-capture-time: 64-bit NTP timestamp (the short form without the offset).
std::array<uint8_t, 8> encode_abs_capture_time(uint64_t ntp);

}  // namespace webrtc
