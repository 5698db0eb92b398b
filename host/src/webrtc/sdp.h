// SDP offers as browsers and aiortc write them (RFC 8866, JSEP) and the answer
// we print for them: one BUNDLE transport, DTLS-SRTP and SCTP data channels.
#pragma once

#include "webrtc/message_size.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "webrtc/candidate.h"

namespace webrtc {

enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };
const char* to_string(Direction d);

struct SdpCodec {
  uint8_t payload_type = 0;
  std::string name;  // as written ("H264", "opus")
  uint32_t clock_rate = 0;
  std::optional<uint16_t> channels;
  std::string fmtp;                   // parameters of a=fmtp, empty when absent
  std::vector<std::string> feedback;  // a=rtcp-fb values ("nack", "nack pli", "ccm fir", ...)
};

struct SdpExtmap {
  uint16_t id = 0;
  std::string uri;
};

struct SdpMediaSection {
  std::string kind;  // "audio", "video", "application", or anything else offered
  uint16_t port = 0;
  std::string proto;
  std::vector<std::string> formats;
  std::string mid;
  std::optional<std::string> ice_ufrag, ice_pwd;
  std::optional<std::string> fingerprint_sha256;  // only sha-256 is used
  std::optional<std::string> setup;               // "actpass", "active", "passive"
  Direction direction = Direction::SendRecv;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  std::vector<SdpCodec> codecs;  // in the order of the m= line
  std::vector<SdpExtmap> extmaps;
  // Data channels: "UDP/DTLS/SCTP webrtc-datachannel" + a=sctp-port, or the
  // older "DTLS/SCTP 5000" + a=sctpmap.
  bool sctpmap_form = false;
  std::optional<uint16_t> sctp_port;
  std::optional<uint64_t> max_message_size;
  std::vector<Candidate> candidates;  // parsed a=candidate lines (unparsable ones skipped)

  bool is_data() const { return kind == "application" && proto.find("SCTP") != std::string::npos; }
  bool is_rtp() const { return proto.find("RTP/") != std::string::npos; }
};

struct SdpOffer {
  std::vector<SdpMediaSection> media;
  std::vector<std::string> bundle;  // mids of the first a=group:BUNDLE
  bool extmap_allow_mixed = false;
  // Session-level values; a section's own value wins.
  std::optional<std::string> ice_ufrag, ice_pwd, fingerprint_sha256, setup;
  bool ice_lite = false;

  // The effective transport values of a section (its own or the session's).
  std::optional<std::string> ufrag_of(const SdpMediaSection& m) const { return m.ice_ufrag ? m.ice_ufrag : ice_ufrag; }
  std::optional<std::string> pwd_of(const SdpMediaSection& m) const { return m.ice_pwd ? m.ice_pwd : ice_pwd; }
  std::optional<std::string> fingerprint_of(const SdpMediaSection& m) const {
    return m.fingerprint_sha256 ? m.fingerprint_sha256 : fingerprint_sha256;
  }
  std::optional<std::string> setup_of(const SdpMediaSection& m) const { return m.setup ? m.setup : setup; }
};

// Parses an offer. Fails on texts that are not SDP, on sections without a mid
// or ICE credentials or a sha-256 fingerprint, and on inputs beyond sane
// limits (256 KiB, 64 sections, 4096 lines a section).
core::Result<SdpOffer> parse_offer(std::string_view text);

struct AnswerCodec {
  uint8_t payload_type = 0;
  std::string name;
  uint32_t clock_rate = 0;
  std::optional<uint16_t> channels;
  std::string fmtp;
  std::vector<std::string> feedback;
};

struct AnswerMediaSection {
  std::string kind;
  std::string proto;
  std::string mid;
  bool rejected = false;
  std::vector<std::string> formats;  // m= line formats (rejected: echoed from the offer)
  Direction direction = Direction::Inactive;
  std::vector<AnswerCodec> codecs;
  std::vector<SdpExtmap> extmaps;
  bool rtcp_mux = true;
  bool rtcp_rsize = false;
  // Sending track.
  std::optional<uint32_t> ssrc;
  std::string msid_stream, msid_track;
  // Data channels.
  bool sctpmap_form = false;
  uint16_t sctp_port = 5000;
  uint64_t max_message_size = kLocalMaxMessageSize;
};

struct SdpAnswer {
  uint64_t session_id = 0;
  std::string ice_ufrag, ice_pwd;
  std::string fingerprint_sha256;  // "AB:CD:..."
  std::string setup;               // "active" or "passive"
  std::vector<std::string> bundle;
  bool extmap_allow_mixed = false;
  std::string cname;
  std::vector<Candidate> candidates;  // written into every accepted section
  std::vector<AnswerMediaSection> media;
};

// The SDP text of an answer, lines ending in CRLF.
std::string print_answer(const SdpAnswer& answer);

}  // namespace webrtc
