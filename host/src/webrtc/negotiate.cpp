/*
 * Builds the SDP answer to a parsed offer, plus the values the transport and senders need.
 * negotiate picks the transport section, takes its ICE credentials, fingerprint and candidates,
 * and derives the DTLS role from its setup attribute. It then answers each offered section in
 * order. Data sections with an SCTP port are accepted, and so are audio or video RTP sections with
 * at least one codec that payload_params accepts. Each accepted RTP section becomes a
 * NegotiatedTrack carrying its payload parameters and the extension ids from take_extensions.
 * Every offered section gets an answer section, rejected ones inactive, so answer indices match
 * offer indices.
 */
#include "webrtc/negotiate.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

#include "webrtc/sctp_association.h"

namespace webrtc {
namespace {

constexpr const char* kUriMid = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr const char* kUriPlayoutDelay = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
constexpr const char* kUriAbsCaptureTime = "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";
// Video sections past this count are rejected even when a codec matches; audio sections are not
// counted.
constexpr size_t kMaxVideoSections = 4;

// ASCII case-insensitive comparison; each byte goes to tolower as unsigned char, because a
// negative char argument is undefined behaviour.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// "a=b;c=d" -> value of key, if any.
std::optional<std::string_view> fmtp_value(std::string_view fmtp, std::string_view key) {
  // For "level-asymmetry-allowed=1; packetization-mode=1" and key "packetization-mode", the second
  // item loses its leading space and yields "1". Items without '=' are skipped, only spaces before
  // a key are trimmed, and the first match wins.
  size_t i = 0;
  while (i < fmtp.size()) {
    size_t j = fmtp.find(';', i);
    if (j == std::string_view::npos) j = fmtp.size();
    auto item = fmtp.substr(i, j - i);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    auto eq = item.find('=');
    if (eq != std::string_view::npos && iequals(item.substr(0, eq), key)) return item.substr(eq + 1);
    // On the last item j equals fmtp.size(), so i moves past the end and the loop stops.
    i = j + 1;
  }
  return std::nullopt;
}

// We only send: an offer able to receive is answered sendonly, a sendonly offer recvonly, and
// inactive stays inactive. The final return covers values outside the enumerators.
Direction answer_direction(Direction offered) {
  switch (offered) {
    case Direction::RecvOnly:
    case Direction::SendRecv: return Direction::SendOnly;
    case Direction::SendOnly: return Direction::RecvOnly;
    case Direction::Inactive: return Direction::Inactive;
  }
  return Direction::Inactive;
}

// Only these three exact strings are echoed, in this order, and only when offered verbatim; all
// other feedback types are dropped.
std::vector<std::string> answer_feedback(const std::vector<std::string>& offered) {
  std::vector<std::string> out;
  for (const char* fb : {"nack", "nack pli", "ccm fir"})
    if (std::find(offered.begin(), offered.end(), fb) != offered.end()) out.emplace_back(fb);
  return out;
}

// The transport: the first live section of the BUNDLE group, else the first
// live section.
const SdpMediaSection* transport_section(const SdpOffer& offer) {
  // BUNDLE order decides: the first listed mid whose section has a nonzero port. Port 0 marks a
  // section the offerer disabled.
  for (const auto& mid : offer.bundle)
    for (const auto& m : offer.media)
      if (m.mid == mid && m.port != 0) return &m;
  for (const auto& m : offer.media)
    if (m.port != 0) return &m;
  return nullptr;
}

// The payload parameters of one offered codec, when we send it.
std::optional<PayloadParams> payload_params(const SdpCodec& c, bool video, const MediaOptions& options) {
  // Starts as Opus with no H.264 parameters; only the video branches below change the codec.
  PayloadParams p{c.payload_type, MediaCodec::Opus, std::nullopt, std::nullopt};
  if (video && options.h264 && iequals(c.name, "H264") && c.clock_rate == 90000) {
    auto mode = fmtp_value(c.fmtp, "packetization-mode");
    // Only packetization mode 1 is accepted; a codec with no mode given is rejected.
    if (!mode || *mode != "1") return std::nullopt;
    p.codec = MediaCodec::H264;
    p.packetization_mode = 1;
    // profile-level-id is six hex digits, and the first two give profile_idc: "42e01f" gives 0x42,
    // 66. A malformed pair leaves profile_idc empty but keeps the codec.
    if (auto pli = fmtp_value(c.fmtp, "profile-level-id"); pli && pli->size() == 6) {
      unsigned v = 0;
      auto [ptr, ec] = std::from_chars(pli->data(), pli->data() + 2, v, 16);
      if (ec == std::errc() && ptr == pli->data() + 2) p.profile_idc = static_cast<uint8_t>(v);
    }
    return p;
  }
  // H.265 gets no fmtp checks; either encoding name is taken.
  if (video && options.h265 && (iequals(c.name, "H265") || iequals(c.name, "HEVC")) && c.clock_rate == 90000) {
    p.codec = MediaCodec::H265;
    return p;
  }
  if (!video && options.opus && iequals(c.name, "opus") && c.clock_rate == 48000) return p;
  return std::nullopt;
}

// The offered header extensions we write (mid and the configured ones), with
// their ids.
ExtensionIds take_extensions(const SdpMediaSection& m, const MediaOptions& options, std::vector<SdpExtmap>& taken) {
  // Each taken extension keeps its offered id and the configured id (cid) is ignored, so the
  // answer echoes the offer's ids. Offered URIs matching nothing are left out of the answer.
  ExtensionIds ids;
  for (const auto& e : m.extmaps) {
    bool take = false;
    if (e.uri == kUriMid) {
      take = true;
      ids.mid = static_cast<uint8_t>(e.id);
    } else {
      for (const auto& [cid, ext] : options.extensions) {
        (void)cid;
        if (e.uri != extension_uri(ext)) continue;
        take = true;
        if (ext == HeaderExtension::PlayoutDelay) ids.playout_delay = static_cast<uint8_t>(e.id);
        if (ext == HeaderExtension::AbsCaptureTime) ids.abs_capture_time = static_cast<uint8_t>(e.id);
      }
    }
    if (take) {
      // The one-byte form holds ids 1 to 14, so any larger taken id forces the two-byte form.
      if (e.id > 14) ids.two_byte = true;
      taken.push_back(e);
    }
  }
  return ids;
}

}  // namespace

const char* extension_uri(HeaderExtension ext) {
  return ext == HeaderExtension::PlayoutDelay ? kUriPlayoutDelay : kUriAbsCaptureTime;
}

const char* to_string(MediaKind kind) { return kind == MediaKind::Audio ? "Audio" : "Video"; }

core::Result<Negotiation> negotiate(const SdpOffer& offer, const MediaOptions& options, const LocalIdentity& local) {
  const SdpMediaSection* transport = transport_section(offer);
  if (!transport) return core::fail("받을 수 있는 미디어 섹션이 없음");
  // A non-transport section joins only when both it and the transport section are listed in the
  // BUNDLE group.
  auto in_bundle = [&](const SdpMediaSection& m) {
    if (&m == transport) return true;
    return std::find(offer.bundle.begin(), offer.bundle.end(), m.mid) != offer.bundle.end() &&
           std::find(offer.bundle.begin(), offer.bundle.end(), transport->mid) != offer.bundle.end();
  };

  auto ufrag = offer.ufrag_of(*transport);
  auto pwd = offer.pwd_of(*transport);
  auto fingerprint = offer.fingerprint_of(*transport);
  if (!ufrag || !pwd || !fingerprint) return core::fail("전송 섹션에 ICE/DTLS 정보가 없음");
  Negotiation n;
  // A missing setup counts as actpass. On actpass or passive we become the DTLS client and answer
  // active; on active we are the server and answer passive.
  std::string setup = offer.setup_of(*transport).value_or("actpass");
  if (setup == "actpass" || setup == "passive") {
    n.dtls_client = true;
  } else if (setup == "active") {
    n.dtls_client = false;
  } else {
    return core::fail("알 수 없는 setup: " + setup);
  }
  n.remote_ufrag = *ufrag;
  n.remote_pwd = *pwd;
  n.remote_fingerprint = *fingerprint;
  n.remote_candidates = transport->candidates;

  SdpAnswer& answer = n.answer;
  answer.session_id = local.session_id;
  answer.ice_ufrag = local.ice_ufrag;
  answer.ice_pwd = local.ice_pwd;
  answer.fingerprint_sha256 = local.fingerprint_sha256;
  answer.setup = n.dtls_client ? "active" : "passive";
  answer.extmap_allow_mixed = offer.extmap_allow_mixed;
  answer.cname = local.cname;

  size_t videos = 0;
  for (const auto& m : offer.media) {
    AnswerMediaSection a;
    a.kind = m.kind;
    a.proto = m.proto;
    a.mid = m.mid;
    a.formats = m.formats;
    a.rejected = true;
    if (m.port != 0 && in_bundle(m)) {
      // Only the first data section with an SCTP port is accepted, since remote_sctp_port is set
      // afterwards and rejects later ones.
      if (m.is_data() && !n.remote_sctp_port && m.sctp_port) {
        a.rejected = false;
        a.sctpmap_form = m.sctpmap_form;
        a.sctp_port = kLocalSctpPort;
        // The sctpmap form lists the SCTP port as the section's format, so the formats become our
        // port.
        if (m.sctpmap_form) a.formats = {std::to_string(kLocalSctpPort)};
        a.max_message_size = kLocalMaxMessageSize;
        n.remote_sctp_port = *m.sctp_port;
        if (m.max_message_size) n.remote_max_message_size = *m.max_message_size;
      } else if (m.is_rtp() && (m.kind == "video" || m.kind == "audio")) {
        const bool video = m.kind == "video";
        // section is the index this section will get in answer.media, which receives exactly one
        // entry per offered section.
        NegotiatedTrack track{.section = answer.media.size(), .mid = m.mid,
                              .kind = video ? MediaKind::Video : MediaKind::Audio};
        std::vector<AnswerCodec> codecs;
        for (const auto& c : m.codecs) {
          auto p = payload_params(c, video, options);
          if (!p) continue;
          track.params.push_back(*p);
          codecs.push_back({c.payload_type, c.name, c.clock_rate, c.channels, c.fmtp, answer_feedback(c.feedback)});
          // Audio codecs are answered without any feedback lines.
          if (!video) codecs.back().feedback.clear();
        }
        // A video section with no usable codec does not use up a slot, since videos only grows
        // when the section is accepted.
        const bool room = !video || videos < kMaxVideoSections;
        if (!codecs.empty() && room) {
          if (video) ++videos;
          a.rejected = false;
          a.codecs = std::move(codecs);
          a.formats.clear();
          for (const auto& c : a.codecs) a.formats.push_back(std::to_string(c.payload_type));
          a.direction = answer_direction(m.direction);
          a.rtcp_mux = true;
          a.rtcp_rsize = m.rtcp_rsize;
          track.extension_ids = take_extensions(m, options, a.extmaps);
          // Sections answered recvonly or inactive still yield a track, with send false.
          track.send = a.direction == Direction::SendOnly;
          n.tracks.push_back(std::move(track));
        }
      }
    }
    if (a.rejected) {
      a.direction = Direction::Inactive;
    } else {
      answer.bundle.push_back(a.mid);
    }
    answer.media.push_back(std::move(a));
  }
  if (answer.bundle.empty()) return core::fail("받아들일 수 있는 미디어 섹션이 없음");
  // With no BUNDLE group in the offer, only the transport section stays accepted and the answer
  // carries no group.
  if (offer.bundle.empty() && answer.bundle.size() > 1) {
    // Without BUNDLE each section would need its own transport; keep the first.
    for (auto& a : answer.media)
      if (!a.rejected && a.mid != transport->mid) a.rejected = true;
    answer.bundle.clear();
  }
  return n;
}

}  // namespace webrtc
