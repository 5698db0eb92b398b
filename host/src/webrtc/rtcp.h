#pragma once
// RTCP for a media sender: a bounds-checked parser for compound (and reduced-size)
// RTCP packets that yields the feedback a sender acts on, and a builder for the
// sender report.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace webrtc {

// One report block of an SR or RR (RFC 3550 6.4.1).
struct RtcpReportBlock {
  uint32_t reporter_ssrc = 0;   // SSRC of the SR/RR packet carrying the block
  uint32_t source_ssrc = 0;     // the SSRC the block reports on (ours)
  uint8_t fraction_lost = 0;    // fixed point, /256
  int32_t cumulative_lost = 0;  // signed 24 bit
  uint32_t highest_sequence = 0;
  uint32_t jitter = 0;
  uint32_t last_sr = 0;         // middle 32 bits of the NTP time of the last SR received
  uint32_t delay_since_last_sr = 0;  // in 1/65536 s
};

// Sender information of an SR (RFC 3550 6.4.1).
struct RtcpSenderInfo {
  uint32_t sender_ssrc = 0;
  uint64_t ntp = 0;
  uint32_t rtp_time = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
};

// Generic NACK (RFC 4585 6.2.1), expanded to the list of lost sequence numbers.
struct RtcpNack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<uint16_t> sequence_numbers;
};

// Picture loss indication (RFC 4585 6.3.1).
struct RtcpPli {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
};

// One FCI entry of a full intra request (RFC 5104 4.3.1).
struct RtcpFir {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;  // the SSRC in the FCI entry
  uint8_t sequence_number = 0;
};

using RtcpItem = std::variant<RtcpSenderInfo, RtcpReportBlock, RtcpNack, RtcpPli, RtcpFir>;

// The SSRC of the media source an item concerns (the sender it must be routed to);
// for RtcpSenderInfo this is the remote sender's own SSRC.
uint32_t rtcp_media_ssrc(const RtcpItem& item);

// Parses one (compound or reduced-size) RTCP packet. Returns nullopt when the
// packet is malformed anywhere (bad version, lengths that overrun, truncated
// bodies); unknown packet types and feedback formats are skipped.
std::optional<std::vector<RtcpItem>> parse_rtcp(std::span<const uint8_t> packet);

// Builds an SR without report blocks (the stack receives no media) followed by an
// SDES chunk with the CNAME; with an empty cname only the SR (reduced-size RTCP,
// RFC 5506). A CNAME longer than 255 bytes is cut.
std::vector<uint8_t> build_sender_report(const RtcpSenderInfo& info, const std::string& cname);

// Middle 32 bits of an NTP timestamp, the unit of LSR.
inline uint32_t ntp_compact(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

}  // namespace webrtc
