// Answering an offer: which sections we take, with which codecs and header
// extensions, which section carries the transport and which DTLS role we
// play. A pure function of the offer, our configuration and our identity, so
// that offers from browsers can be checked from their SDP alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "webrtc/candidate.h"
#include "webrtc/media_sender.h"
#include "webrtc/sdp.h"

namespace webrtc {

enum class HeaderExtension { PlayoutDelay, AbsCaptureTime };
const char* extension_uri(HeaderExtension ext);

enum class MediaKind { Audio, Video };
const char* to_string(MediaKind kind);

struct PayloadParams {
  uint8_t payload_type;
  MediaCodec codec;
  std::optional<uint8_t> packetization_mode;  // H.264
  std::optional<uint8_t> profile_idc;         // H.264, from profile-level-id
};

// What we can send, as configured.
struct MediaOptions {
  bool h264 = true;
  bool h265 = false;
  bool opus = true;
  std::vector<std::pair<uint8_t, HeaderExtension>> extensions;  // configured id, extension
};

// Our side of the answer.
struct LocalIdentity {
  uint64_t session_id = 0;
  std::string ice_ufrag, ice_pwd;
  std::string fingerprint_sha256;
  std::string cname;
};

// One accepted media section.
struct NegotiatedTrack {
  size_t section = 0;  // index in the answer's media
  std::string mid;
  MediaKind kind;
  std::vector<PayloadParams> params;  // in the offer's order
  ExtensionIds extension_ids;
  bool send = false;  // we send on it (the answer's direction is sendonly)
};

struct Negotiation {
  SdpAnswer answer;  // without candidates, and without SSRC and msid on the sending sections
  bool dtls_client = true;
  std::string remote_ufrag, remote_pwd, remote_fingerprint;
  std::vector<Candidate> remote_candidates;  // those of the transport section
  std::vector<NegotiatedTrack> tracks;
  std::optional<uint16_t> remote_sctp_port;  // set when a data section was accepted
  uint64_t remote_max_message_size = 65536;  // 0: the peer takes any size
};

inline constexpr uint16_t kLocalSctpPort = 5000;

// Fails when no section can be taken or the transport section lacks its ICE
// or DTLS values.
core::Result<Negotiation> negotiate(const SdpOffer& offer, const MediaOptions& options, const LocalIdentity& local);

}  // namespace webrtc
