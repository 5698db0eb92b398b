#pragma once
// One sending media track: packetizes access units (H.264, H.265) or Opus packets
// into RTP with header extensions, keeps a send history to answer NACKs, turns
// PLI/FIR into keyframe requests, produces sender reports and egress statistics.
// Sans-IO: time is always passed in; returned packets are unprotected (the caller
// protects them with SrtpSession).

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "webrtc/rtcp.h"
#include "webrtc/time.h"

namespace webrtc {

enum class KeyframeKind { Pli, Fir };

struct EgressStats {
  std::string mid;
  uint64_t bytes = 0;    // cumulative RTP bytes sent, retransmissions included
  uint64_t packets = 0;  // cumulative RTP packets sent, retransmissions included
  uint64_t nacks = 0;    // cumulative NACK feedback messages received
  uint64_t plis = 0;
  uint64_t firs = 0;
  std::optional<double> rtt_ms;  // when known
  std::optional<double> loss;    // fraction 0..1 from the latest report block
  // The latest report block's cumulative counts, which a later block still
  // carries when one is lost: packets the receiver counts as lost, and the
  // packets it expected (its extended highest sequence number less our first
  // one, plus one).
  std::optional<int64_t> reported_lost;
  std::optional<uint64_t> reported_expected;
};

// Negotiated header extension ids (RFC 8285); an absent id means "not negotiated".
struct ExtensionIds {
  std::optional<uint8_t> mid, playout_delay, abs_capture_time;
  bool two_byte = false;  // force the two-byte form
};

struct ExtensionValues {
  std::optional<std::pair<uint16_t, uint16_t>> playout_delay_10ms;  // min, max (12 bit each)
  std::optional<Instant> capture_instant;  // mapped to NTP by the sender's clock anchor
  // Wall-clock capture time for absolute-capture-time when the caller knows it;
  // takes precedence over capture_instant for the extension.
  std::optional<std::chrono::system_clock::time_point> abs_capture_time;
};

enum class MediaCodec { H264, H265, Opus };

class MediaSender {
 public:
  MediaSender(std::string mid, uint32_t ssrc, std::string cname, uint32_t clock_rate, ExtensionIds ids);

  // Ties the steady clock to wall-clock NTP time (64-bit, 32.32 since 1900): `ntp`
  // is the NTP time at `at`. Needed for absolute-capture-time and the NTP time of
  // sender reports; without it the capture time extension is left out and sender
  // reports use an arbitrary but consistent NTP origin.
  void set_clock_anchor(Instant at, uint64_t ntp);

  // Packetizes one access unit (Annex B for video) or one Opus packet; returns RTP
  // packets (unprotected), in sending order.
  std::vector<std::vector<uint8_t>> write(Instant now, uint8_t payload_type, MediaCodec codec, uint64_t rtp_time,
                                          std::vector<uint8_t> data, const ExtensionValues& ext);

  // Handles one parsed RTCP item addressed to this SSRC (see rtcp_media_ssrc);
  // items for other SSRCs are ignored. Returns RTP packets to retransmit
  // (unprotected).
  std::vector<std::vector<uint8_t>> handle_rtcp(Instant now, const RtcpItem& item);

  std::optional<KeyframeKind> poll_keyframe_request();
  std::optional<std::vector<uint8_t>> poll_sender_report(Instant now);  // due once a second
  std::optional<EgressStats> poll_stats(Instant now);                   // due once a second
  std::optional<Instant> next_timeout() const;

  uint32_t ssrc() const { return ssrc_; }
  const std::string& mid() const { return mid_; }

 private:
  struct SentPacket {
    uint16_t sequence = 0;
    Instant sent_at{};
    std::optional<Instant> last_resent;
    std::vector<uint8_t> bytes;
  };

  uint64_t ntp_at(Instant t) const;
  void remember(Instant now, uint16_t sequence, const std::vector<uint8_t>& packet);
  void prune_history(Instant now);
  SentPacket* find_sent(uint16_t sequence);
  void request_keyframe(KeyframeKind kind);

  std::string mid_;
  uint32_t ssrc_;
  std::string cname_;
  uint32_t clock_rate_;
  ExtensionIds ids_;
  std::optional<std::pair<Instant, uint64_t>> anchor_;

  uint16_t first_sequence_;
  uint16_t next_sequence_;
  std::deque<SentPacket> history_;  // consecutive sequence numbers, oldest first
  size_t history_bytes_ = 0;

  // Last media written (instant of its capture, 64-bit RTP time), for the RTP
  // time of sender reports.
  std::optional<std::pair<Instant, uint64_t>> last_rtp_;
  uint32_t report_packets_ = 0;  // original RTP packets sent, for SR
  uint32_t report_octets_ = 0;   // their payload octets, for SR

  std::deque<KeyframeKind> keyframe_requests_;
  std::optional<std::pair<uint32_t, uint8_t>> last_fir_;  // requester SSRC, FIR sequence number

  std::optional<double> smoothed_rtt_ms_;  // paces the resends of one packet
  std::optional<Instant> next_report_;
  std::optional<Instant> next_stats_;
  EgressStats stats_;
};

}  // namespace webrtc
