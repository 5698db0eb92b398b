/*
 * Parses compound RTCP into typed items and builds a sender report followed by an SDES CNAME
 * chunk. parse_rtcp walks the common headers, strips padding from the last packet and hands each
 * body to parse_one, which appends to one shared item list. Any malformed packet rejects the whole
 * compound. rtcp_media_ssrc gives the SSRC each item concerns, so items can be routed to senders.
 */
#include "webrtc/rtcp.h"

#include "core/big_endian.h"

#include <algorithm>
#include <type_traits>

namespace webrtc {
namespace {

// RTCP packet types. For feedback packets the header's count field carries the format, which is
// why NACK and PLI can both be 1 under different types.
constexpr uint8_t kSr = 200, kRr = 201, kSdes = 202, kRtpfb = 205, kPsfb = 206;
constexpr uint8_t kFmtNack = 1, kFmtPli = 1, kFmtFir = 4;

using core::be::rd16;
using core::be::rd32;

// Appends a 32-bit value in network byte order.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Report blocks start at `p`, `count` of them, 24 bytes each; caller checked the size.
void read_report_blocks(const uint8_t* p, size_t count, uint32_t reporter, std::vector<RtcpItem>& items) {
  for (size_t i = 0; i < count; ++i, p += 24) {
    RtcpReportBlock b;
    b.reporter_ssrc = reporter;
    b.source_ssrc = rd32(p);
    b.fraction_lost = p[4];
    // Cumulative lost is a signed 24-bit field: when bit 23 is set the value is sign-extended, so
    // 0xFFFFFF becomes -1.
    uint32_t lost = (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
    b.cumulative_lost = (lost & 0x800000) ? static_cast<int32_t>(lost) - 0x1000000 : static_cast<int32_t>(lost);
    b.highest_sequence = rd32(p + 8);
    b.jitter = rd32(p + 12);
    b.last_sr = rd32(p + 16);
    b.delay_since_last_sr = rd32(p + 20);
    items.emplace_back(b);
  }
}

// Parses one RTCP packet body (after the 4-byte common header, padding removed).
bool parse_one(uint8_t count, uint8_t type, std::span<const uint8_t> body, std::vector<RtcpItem>& items) {
  const uint8_t* p = body.data();
  const size_t n = body.size();
  switch (type) {
    case kSr: {
      // Sender info takes 24 bytes (SSRC, 64-bit NTP, RTP time, packet and octet counts), followed
      // by count report blocks of 24 bytes each.
      if (n < 24 + size_t{count} * 24) return false;
      RtcpSenderInfo info;
      info.sender_ssrc = rd32(p);
      info.ntp = (uint64_t{rd32(p + 4)} << 32) | rd32(p + 8);
      info.rtp_time = rd32(p + 12);
      info.packet_count = rd32(p + 16);
      info.octet_count = rd32(p + 20);
      items.emplace_back(info);
      read_report_blocks(p + 24, count, info.sender_ssrc, items);
      return true;
    }
    case kRr: {
      // A receiver report has only the reporter's SSRC before its blocks.
      if (n < 4 + size_t{count} * 24) return false;
      read_report_blocks(p + 4, count, rd32(p), items);
      return true;
    }
    case kRtpfb: {
      if (n < 8) return false;
      if (count != kFmtNack) return true;  // other transport feedback is not ours
      // A generic NACK needs at least one 4-byte entry after the two SSRCs.
      if ((n - 8) % 4 != 0 || n == 8) return false;
      RtcpNack nack;
      nack.sender_ssrc = rd32(p);
      nack.media_ssrc = rd32(p + 4);
      // Each entry is a packet id plus a 16-bit mask of later losses: pid 100 with blp 0x0005
      // yields 100, 101 and 103, with 16-bit wraparound.
      for (size_t i = 8; i < n; i += 4) {
        uint16_t pid = rd16(p + i), blp = rd16(p + i + 2);
        nack.sequence_numbers.push_back(pid);
        for (int bit = 0; bit < 16; ++bit) {
          if (blp & (1u << bit)) nack.sequence_numbers.push_back(static_cast<uint16_t>(pid + bit + 1));
        }
      }
      items.emplace_back(std::move(nack));
      return true;
    }
    case kPsfb: {
      if (n < 8) return false;
      uint32_t sender = rd32(p), media = rd32(p + 4);
      // PLI has no entries; payload-specific formats other than PLI and FIR are accepted and
      // skipped.
      if (count == kFmtPli) {
        items.emplace_back(RtcpPli{sender, media});
      } else if (count == kFmtFir) {
        if ((n - 8) % 8 != 0 || n == 8) return false;
        // Each 8-byte FIR entry holds the SSRC to refresh and a command sequence number.
        for (size_t i = 8; i < n; i += 8) items.emplace_back(RtcpFir{sender, rd32(p + i), p[i + 4]});
      }
      return true;
    }
    default:
      return true;  // SDES, BYE, APP, XR and the rest: skipped
  }
}

}  // namespace

uint32_t rtcp_media_ssrc(const RtcpItem& item) {
  return std::visit(
      [](const auto& v) -> uint32_t {
        using T = std::decay_t<decltype(v)>;
        // Sender info is keyed by its sender SSRC, report blocks by the reported source, and the
        // feedback types by their media SSRC.
        if constexpr (std::is_same_v<T, RtcpSenderInfo>) return v.sender_ssrc;
        else if constexpr (std::is_same_v<T, RtcpReportBlock>) return v.source_ssrc;
        else return v.media_ssrc;
      },
      item);
}

std::optional<std::vector<RtcpItem>> parse_rtcp(std::span<const uint8_t> packet) {
  std::vector<RtcpItem> items;
  if (packet.size() < 4) return std::nullopt;
  size_t pos = 0;
  while (pos < packet.size()) {
    if (packet.size() - pos < 4) return std::nullopt;
    const uint8_t* h = packet.data() + pos;
    // The version bits must be 2.
    if ((h[0] >> 6) != 2) return std::nullopt;
    bool padding = h[0] & 0x20;
    uint8_t count = h[0] & 0x1F;
    uint8_t type = h[1];
    // The length field counts 32-bit words minus one, so 1 means 8 bytes including the header.
    size_t length = (size_t{rd16(h + 2)} + 1) * 4;
    if (length > packet.size() - pos) return std::nullopt;
    size_t body_len = length - 4;
    if (padding) {
      // Only the last packet of a compound packet may be padded.
      if (pos + length != packet.size()) return std::nullopt;
      // The last byte gives the pad count, which must be nonzero and fit inside the body; a
      // 12-byte body ending in 4 leaves 8 bytes.
      size_t pad = h[length - 1];
      if (pad == 0 || pad > body_len) return std::nullopt;
      body_len -= pad;
    }
    if (!parse_one(count, type, packet.subspan(pos + 4, body_len), items)) return std::nullopt;
    pos += length;
  }
  // The list can be empty when every packet is a skipped type.
  return items;
}

std::vector<uint8_t> build_sender_report(const RtcpSenderInfo& info, const std::string& cname) {
  std::vector<uint8_t> out;
  out.reserve(28 + 12 + cname.size());
  // 0x80 is version 2 with no padding and no report blocks; a length of 6 words gives 28 bytes.
  out.push_back(0x80);
  out.push_back(kSr);
  out.push_back(0);
  out.push_back(6);
  put32(out, info.sender_ssrc);
  put32(out, static_cast<uint32_t>(info.ntp >> 32));
  put32(out, static_cast<uint32_t>(info.ntp));
  put32(out, info.rtp_time);
  put32(out, info.packet_count);
  put32(out, info.octet_count);
  if (cname.empty()) return out;

  // CNAME text is cut to 255 bytes to fit the one-byte item length.
  size_t text = std::min<size_t>(cname.size(), 255);
  size_t chunk = 4 + 2 + text + 1;  // SSRC, CNAME item, at least one null octet
  // Rounded up to whole words; a 16-byte CNAME gives 4+2+16+1 = 23, padded to 24, which is 6
  // words.
  chunk = (chunk + 3) / 4 * 4;
  size_t start = out.size();
  // 0x81 is version 2 with a source count of one.
  out.push_back(0x81);  // one chunk
  out.push_back(kSdes);
  // The length field is words minus one and the header adds one word, so chunk/4 is exactly the
  // value needed.
  uint16_t words = static_cast<uint16_t>(chunk / 4);
  out.push_back(static_cast<uint8_t>(words >> 8));
  out.push_back(static_cast<uint8_t>(words));
  put32(out, info.sender_ssrc);
  out.push_back(1);  // CNAME
  out.push_back(static_cast<uint8_t>(text));
  out.insert(out.end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(text));
  // Zero-fills from the end of the text to the end of the chunk, which gives the null terminator
  // and the padding.
  out.resize(start + 4 + chunk, 0);
  return out;
}

}  // namespace webrtc
