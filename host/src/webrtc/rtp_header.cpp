/*
 * Serializes and parses the RTP fixed header with its RFC 8285 extension block. rtp_header_size
 * and write_rtp_header both choose the form through needs_two_byte_extensions, so the size a
 * caller reserves matches what is written. parse_rtp sets force_two_byte when it reads the
 * two-byte form, so writing a parsed header again keeps that form.
 */
#include "webrtc/rtp_header.h"

#include "core/big_endian.h"

#include <cstring>

namespace webrtc {
namespace {

using core::be::rd16;
using core::be::rd32;
using core::be::wr16;
using core::be::wr32;

constexpr uint16_t kOneByteProfile = 0xBEDE;
constexpr uint16_t kTwoByteProfile = 0x1000;  // 0x100 in the top 12 bits, appbits 0

// Unpadded extension body: each element costs its value plus a 1-byte header in one-byte form or a
// 2-byte header in two-byte form.
size_t extension_body_size(const RtpHeader& header, bool two_byte) {
  size_t n = 0;
  for (const auto& e : header.extensions) n += (two_byte ? 2 : 1) + e.value.size();
  return n;
}

}  // namespace

bool needs_two_byte_extensions(const RtpHeader& header) {
  if (header.force_two_byte) return true;
  for (const auto& e : header.extensions) {
    if (e.id > 14 || e.value.empty() || e.value.size() > 16) return true;
  }
  return false;
}

size_t rtp_header_size(const RtpHeader& header) {
  size_t size = 12;
  if (!header.extensions.empty()) {
    size_t body = extension_body_size(header, needs_two_byte_extensions(header));
    // Profile and length take 4 bytes, then the body rounded up to whole words; one 2-byte value
    // in one-byte form gives body 3, padded to 4, so 12 + 4 + 4 = 20 bytes.
    size += 4 + (body + 3) / 4 * 4;
  }
  return size;
}

bool write_rtp_header(const RtpHeader& header, std::span<uint8_t> out) {
  size_t size = rtp_header_size(header);
  if (out.size() < size) return false;
  uint8_t* p = out.data();
  bool has_ext = !header.extensions.empty();
  p[0] = static_cast<uint8_t>(0x80 | (has_ext ? 0x10 : 0));
  p[1] = static_cast<uint8_t>((header.marker ? 0x80 : 0) | (header.payload_type & 0x7F));
  wr16(p + 2, header.sequence);
  wr32(p + 4, header.timestamp);
  wr32(p + 8, header.ssrc);
  if (!has_ext) return true;

  bool two_byte = needs_two_byte_extensions(header);
  size_t body = extension_body_size(header, two_byte);
  size_t words = (body + 3) / 4;
  // The length field counts 32-bit words in 16 bits.
  if (words > 0xFFFF) return false;
  wr16(p + 12, two_byte ? kTwoByteProfile : kOneByteProfile);
  wr16(p + 14, static_cast<uint16_t>(words));
  uint8_t* q = p + 16;
  for (const auto& e : header.extensions) {
    if (e.id == 0) return false;
    if (two_byte) {
      if (e.value.size() > 255) return false;
      *q++ = e.id;
      *q++ = static_cast<uint8_t>(e.value.size());
    } else {
      // One-byte form stores the length minus one in four bits; id 3 with a 2-byte value gives the
      // element header 0x31.
      if (e.id > 14 || e.value.empty() || e.value.size() > 16) return false;
      *q++ = static_cast<uint8_t>((e.id << 4) | (e.value.size() - 1));
    }
    if (!e.value.empty()) std::memcpy(q, e.value.data(), e.value.size());
    q += e.value.size();
  }
  // Pad bytes are zero, which parse_rtp reads as id-0 padding and skips.
  std::memset(q, 0, words * 4 - body);  // padding
  return true;
}

std::optional<ParsedRtp> parse_rtp(std::span<const uint8_t> packet) {
  if (packet.size() < 12) return std::nullopt;
  const uint8_t* p = packet.data();
  if ((p[0] >> 6) != 2) return std::nullopt;
  bool padding = p[0] & 0x20;
  bool has_ext = p[0] & 0x10;
  size_t csrc = p[0] & 0x0F;
  ParsedRtp out;
  out.header.marker = p[1] & 0x80;
  out.header.payload_type = p[1] & 0x7F;
  out.header.sequence = rd16(p + 2);
  out.header.timestamp = rd32(p + 4);
  out.header.ssrc = rd32(p + 8);
  size_t pos = 12 + csrc * 4;
  if (pos > packet.size()) return std::nullopt;
  if (has_ext) {
    if (pos + 4 > packet.size()) return std::nullopt;
    uint16_t profile = rd16(p + pos);
    size_t len = size_t{rd16(p + pos + 2)} * 4;
    pos += 4;
    if (pos + len > packet.size()) return std::nullopt;
    const uint8_t* b = p + pos;
    size_t i = 0;
    if (profile == kOneByteProfile) {
      while (i < len) {
        uint8_t id = b[i] >> 4;
        if (id == 0) { ++i; continue; }  // padding byte
        // Id 15 ends the block; the bytes after it are ignored.
        if (id == 15) break;
        size_t l = (b[i] & 0x0F) + 1u;
        if (i + 1 + l > len) return std::nullopt;
        out.header.extensions.push_back({id, std::vector<uint8_t>(b + i + 1, b + i + 1 + l)});
        i += 1 + l;
      }
    } else if ((profile & 0xFFF0) == kTwoByteProfile) {
      out.header.force_two_byte = true;
      while (i < len) {
        uint8_t id = b[i];
        if (id == 0) { ++i; continue; }
        if (i + 2 > len) return std::nullopt;
        size_t l = b[i + 1];
        if (i + 2 + l > len) return std::nullopt;
        out.header.extensions.push_back({id, std::vector<uint8_t>(b + i + 2, b + i + 2 + l)});
        i += 2 + l;
      }
    }
    // A block with any other profile is skipped whole.
    pos += len;
  }
  size_t end = packet.size();
  if (padding) {
    // The last byte counts the padding, itself included; zero, or a count reaching back past the
    // header and extensions, is malformed.
    size_t pad = packet[end - 1];
    if (pad == 0 || pos + pad > end) return std::nullopt;
    end -= pad;
  }
  out.payload = packet.subspan(pos, end - pos);
  return out;
}

std::array<uint8_t, 3> encode_playout_delay(uint16_t min_10ms, uint16_t max_10ms) {
  min_10ms = min_10ms > 0xFFF ? 0xFFF : min_10ms;
  max_10ms = max_10ms > 0xFFF ? 0xFFF : max_10ms;
  // The two 12-bit values are clamped to 0xFFF and packed back to back: min 0x123 and max 0x456
  // give 0x12, 0x34, 0x56.
  return {static_cast<uint8_t>(min_10ms >> 4), static_cast<uint8_t>(((min_10ms & 0x0F) << 4) | (max_10ms >> 8)),
          static_cast<uint8_t>(max_10ms)};
}

std::array<uint8_t, 8> encode_abs_capture_time(uint64_t ntp) {
  std::array<uint8_t, 8> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(ntp >> (56 - 8 * i));
  return out;
}

}  // namespace webrtc
