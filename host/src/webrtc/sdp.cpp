/*
 * Turns an SDP offer into an SdpOffer and prints an SdpAnswer back as text. parse_offer walks the
 * text line by line and requires v=0 first. Each m= line opens a new section and seeds its codecs
 * from numeric formats. Each a= line goes either to the session, if it comes before any m=, or to
 * the current section through parse_media_attribute. apply_common fills the four transport values
 * for either level through the pointers in Common. After parsing, each section is checked for a
 * unique mid and for credentials and a fingerprint, which may come from the section or the
 * session. print_answer writes each answer section with CRLF endings.
 */
#include "webrtc/sdp.h"

#include <charconv>

namespace webrtc {
namespace {

// Going past the byte, section or line limits fails the whole parse. Codecs and candidates past
// their limits are dropped without an error.
constexpr size_t kMaxOfferBytes = 256 * 1024;
constexpr size_t kMaxSections = 64;
constexpr size_t kMaxLinesPerSection = 4096;
constexpr size_t kMaxCodecs = 128;
constexpr size_t kMaxCandidatesPerSection = 64;

// The whole view must be a number. from_chars reports overflow, so "300" fails for a uint8_t, and
// a leading sign or trailing text fails too.
template <typename T>
bool parse_num(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Empty pieces are skipped, so "a  b" splits on ' ' into {"a","b"}. Looping while i <= size keeps
// the last piece, so "opus/48000/2" on '/' gives three parts.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A trailing '\r' is stripped, but only spaces and tabs are stripped at the front.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Compares ASCII letters without regard to case, so "SHA-256" matches "sha-256".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Returns the first codec with this payload type, or null. The pointer points into m.codecs and
// stays valid only while that vector is not resized.
SdpCodec* codec_of(SdpMediaSection& m, uint8_t pt) {
  for (auto& c : m.codecs)
    if (c.payload_type == pt) return &c;
  return nullptr;
}

// Session-level or section-level attribute shared by both.
struct Common {
  // Each member points either at the offer's session fields or at one section's fields, so one
  // routine serves both levels.
  std::optional<std::string>* ufrag;
  std::optional<std::string>* pwd;
  std::optional<std::string>* fingerprint;
  std::optional<std::string>* setup;
};

// Returns true when the name is one of the four transport attributes, so the caller stops looking.
// A fingerprint with another hash is still treated as handled but is not stored, so an earlier
// sha-256 value stays. A repeated attribute overwrites the earlier value.
bool apply_common(std::string_view name, std::string_view value, const Common& c) {
  if (name == "ice-ufrag") {
    *c.ufrag = std::string(trim(value));
  } else if (name == "ice-pwd") {
    *c.pwd = std::string(trim(value));
  } else if (name == "fingerprint") {
    auto sp = value.find(' ');
    if (sp != std::string_view::npos && iequals(value.substr(0, sp), "sha-256"))
      *c.fingerprint = std::string(trim(value.substr(sp + 1)));
  } else if (name == "setup") {
    *c.setup = std::string(trim(value));
  } else {
    return false;
  }
  return true;
}

// Fails only on a malformed rtpmap, sctp-port or sctpmap. Other malformed or unknown attributes
// are ignored.
core::Result<void> parse_media_attribute(SdpMediaSection& m, std::string_view name, std::string_view value) {
  if (apply_common(name, value, Common{&m.ice_ufrag, &m.ice_pwd, &m.fingerprint_sha256, &m.setup})) return {};
  if (name == "mid") {
    m.mid = std::string(trim(value));
  } else if (name == "sendrecv") {
    m.direction = Direction::SendRecv;
  } else if (name == "sendonly") {
    m.direction = Direction::SendOnly;
  } else if (name == "recvonly") {
    m.direction = Direction::RecvOnly;
  } else if (name == "inactive") {
    m.direction = Direction::Inactive;
  } else if (name == "rtcp-mux") {
    m.rtcp_mux = true;
  } else if (name == "rtcp-rsize") {
    m.rtcp_rsize = true;
  } else if (name == "rtpmap") {
    // "96 H264/90000" or "111 opus/48000/2"
    auto sp = value.find(' ');
    if (sp == std::string_view::npos) return core::fail("rtpmap 형식 오류");
    uint8_t pt = 0;
    // A uint8_t can hold values up to 255, but RTP payload types stop at 127.
    if (!parse_num(value.substr(0, sp), pt) || pt > 127) return core::fail("rtpmap payload type 오류");
    auto parts = split(trim(value.substr(sp + 1)), '/');
    if (parts.size() < 2) return core::fail("rtpmap 코덱 형식 오류");
    SdpCodec* c = codec_of(m, pt);
    // Only payload types listed on the m= line get names. An rtpmap for any other type is dropped.
    if (!c) return {};  // not on the m= line
    c->name = std::string(parts[0]);
    if (!parse_num(parts[1], c->clock_rate)) return core::fail("rtpmap clock rate 오류");
    if (parts.size() >= 3) {
      uint16_t ch = 0;
      // An unparsable channel count is ignored, and channels stays unset.
      if (parse_num(parts[2], ch)) c->channels = ch;
    }
  } else if (name == "fmtp") {
    auto sp = value.find(' ');
    if (sp == std::string_view::npos) return {};
    uint8_t pt = 0;
    if (!parse_num(value.substr(0, sp), pt)) return {};
    if (SdpCodec* c = codec_of(m, pt)) c->fmtp = std::string(trim(value.substr(sp + 1)));
  } else if (name == "rtcp-fb") {
    auto sp = value.find(' ');
    if (sp == std::string_view::npos) return {};
    auto pt_text = value.substr(0, sp);
    auto fb = std::string(trim(value.substr(sp + 1)));
    // "*" adds the feedback to every codec of the section. Each codec keeps at most 16 feedback
    // entries.
    if (pt_text == "*") {
      for (auto& c : m.codecs)
        if (c.feedback.size() < 16) c.feedback.push_back(fb);
    } else {
      uint8_t pt = 0;
      if (!parse_num(pt_text, pt)) return {};
      if (SdpCodec* c = codec_of(m, pt); c && c->feedback.size() < 16) c->feedback.push_back(fb);
    }
  } else if (name == "extmap") {
    // "3 urn:..." or "3/sendonly urn:..."
    auto sp = value.find(' ');
    if (sp == std::string_view::npos) return {};
    auto id_text = value.substr(0, sp);
    // A direction suffix is removed, so "3/sendonly" yields id 3.
    if (auto slash = id_text.find('/'); slash != std::string_view::npos) id_text = id_text.substr(0, slash);
    uint16_t id = 0;
    if (!parse_num(id_text, id) || id == 0 || id > 255) return {};
    auto rest = trim(value.substr(sp + 1));
    // Only the URI is kept; any extension attributes after it are dropped. At most 32 extmaps are
    // stored per section.
    auto uri = rest.substr(0, rest.find(' '));
    if (m.extmaps.size() < 32) m.extmaps.push_back({id, std::string(uri)});
  } else if (name == "sctp-port") {
    uint16_t port = 0;
    if (!parse_num(trim(value), port)) return core::fail("sctp-port 오류");
    m.sctp_port = port;
  } else if (name == "sctpmap") {
    // "5000 webrtc-datachannel 65535"
    auto sp = value.find(' ');
    uint16_t port = 0;
    // Only the port is read from sctpmap. sctpmap_form lets the answer reply in the same older
    // form.
    if (sp == std::string_view::npos || !parse_num(value.substr(0, sp), port)) return core::fail("sctpmap 오류");
    m.sctp_port = port;
    m.sctpmap_form = true;
  } else if (name == "max-message-size") {
    uint64_t size = 0;
    // An unparsable size leaves max_message_size unset instead of failing.
    if (parse_num(trim(value), size)) m.max_message_size = size;
  } else if (name == "candidate") {
    if (m.candidates.size() < kMaxCandidatesPerSection) {
      // The attribute split removed the "candidate:" prefix, and parse_candidate gets it back
      // here. Lines it cannot parse are skipped.
      std::string line = "candidate:" + std::string(value);
      if (auto c = parse_candidate(line)) m.candidates.push_back(std::move(*c));
    }
  }
  return {};
}

}  // namespace

const char* to_string(Direction d) {
  switch (d) {
    case Direction::SendRecv: return "sendrecv";
    case Direction::SendOnly: return "sendonly";
    case Direction::RecvOnly: return "recvonly";
    case Direction::Inactive: return "inactive";
  }
  // Reached only for a value outside the four enumerators.
  return "inactive";
}

core::Result<SdpOffer> parse_offer(std::string_view text) {
  if (text.size() > kMaxOfferBytes) return core::fail("SDP가 너무 큼");
  SdpOffer offer;
  SdpMediaSection* cur = nullptr;
  size_t lines_in_section = 0;
  bool saw_version = false;
  size_t pos = 0;
  size_t line_no = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are not counted, so v=0 has to be the first non-blank line.
    if (line.empty()) continue;
    ++line_no;
    if (line.size() < 2 || line[1] != '=') return core::fail("SDP 줄 형식 오류: " + std::string(line.substr(0, 40)));
    // The count covers the session lines before the first m= as well, and it restarts at each m=.
    if (++lines_in_section > kMaxLinesPerSection) return core::fail("SDP 줄이 너무 많음");
    char type = line[0];
    std::string_view value = line.substr(2);
    if (line_no == 1) {
      if (type != 'v' || trim(value) != "0") return core::fail("SDP가 v=0으로 시작하지 않음");
      saw_version = true;
      continue;
    }
    if (type == 'm') {
      if (offer.media.size() >= kMaxSections) return core::fail("미디어 섹션이 너무 많음");
      auto parts = split(value, ' ');
      if (parts.size() < 3) return core::fail("m= 줄 형식 오류");
      SdpMediaSection m;
      m.kind = std::string(parts[0]);
      auto port_text = parts[1];
      // "9/2" keeps only the port 9.
      if (auto slash = port_text.find('/'); slash != std::string_view::npos) port_text = port_text.substr(0, slash);
      if (!parse_num(port_text, m.port)) return core::fail("m= 포트 오류");
      m.proto = std::string(parts[2]);
      for (size_t i = 3; i < parts.size(); ++i) {
        m.formats.emplace_back(parts[i]);
        uint8_t pt = 0;
        // formats keeps every token as text. A codec is created only for RTP protos and payload
        // types 0..127.
        if (m.is_rtp() && parse_num(parts[i], pt) && pt <= 127 && m.codecs.size() < kMaxCodecs) {
          SdpCodec c;
          c.payload_type = pt;
          m.codecs.push_back(std::move(c));
        }
      }
      offer.media.push_back(std::move(m));
      // push_back may move the sections, so cur is taken again right after it. An older cur is
      // never used.
      cur = &offer.media.back();
      lines_in_section = 0;
      continue;
    }
    // Lines other than a= and m=, such as o=, c= and t=, are ignored.
    if (type != 'a') continue;
    auto colon = value.find(':');
    std::string_view name = colon == std::string_view::npos ? value : value.substr(0, colon);
    std::string_view attr_value = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
    if (cur == nullptr) {
      if (apply_common(name, attr_value,
                       Common{&offer.ice_ufrag, &offer.ice_pwd, &offer.fingerprint_sha256, &offer.setup}))
        continue;
      if (name == "group") {
        auto parts = split(trim(attr_value), ' ');
        // Only the first BUNDLE group is kept, and other group semantics are skipped.
        if (!parts.empty() && parts[0] == "BUNDLE" && offer.bundle.empty())
          for (size_t i = 1; i < parts.size() && i <= kMaxSections; ++i) offer.bundle.emplace_back(parts[i]);
      } else if (name == "extmap-allow-mixed") {
        offer.extmap_allow_mixed = true;
      } else if (name == "ice-lite") {
        offer.ice_lite = true;
      }
      continue;
    }
    if (auto r = parse_media_attribute(*cur, name, attr_value); !r) return std::unexpected(r.error());
  }
  if (!saw_version) return core::fail("빈 SDP");
  if (offer.media.empty()) return core::fail("미디어 섹션이 없음");
  for (size_t i = 0; i < offer.media.size(); ++i) {
    auto& m = offer.media[i];
    if (m.mid.empty()) return core::fail("mid가 없는 미디어 섹션 " + std::to_string(i));
    for (size_t j = 0; j < i; ++j)
      if (offer.media[j].mid == m.mid) return core::fail("mid가 겹침: " + m.mid);
    // A section with port 0 skips the credential checks and keeps its unnamed codecs.
    if (m.port == 0) continue;  // already rejected by the offerer
    // The section's own values are used first; if missing, the session's values are used.
    if (!offer.ufrag_of(m) || !offer.pwd_of(m)) return core::fail("ICE 자격 정보가 없음: mid " + m.mid);
    if (!offer.fingerprint_of(m)) return core::fail("sha-256 fingerprint가 없음: mid " + m.mid);
    // Codecs the m= line names without an rtpmap keep an empty name; the
    // static payload types we could answer have none we use, so drop them.
    std::erase_if(m.codecs, [](const SdpCodec& c) { return c.name.empty(); });
  }
  return offer;
}

std::string print_answer(const SdpAnswer& a) {
  std::string s;
  auto line = [&s](std::string_view l) {
    s += l;
    s += "\r\n";
  };
  line("v=0");
  // The o= line embeds session_id with version 2.
  line("o=- " + std::to_string(a.session_id) + " 2 IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  if (!a.bundle.empty()) {
    std::string g = "a=group:BUNDLE";
    for (const auto& mid : a.bundle) g += " " + mid;
    line(g);
  }
  if (a.extmap_allow_mixed) line("a=extmap-allow-mixed");
  line("a=msid-semantic: WMS");
  for (const auto& m : a.media) {
    // Accepted sections use port 9 and rejected ones use port 0, echoing the offered formats.
    std::string mline = "m=" + m.kind + " " + (m.rejected ? "0" : "9") + " " + m.proto;
    for (const auto& f : m.formats) mline += " " + f;
    line(mline);
    line("c=IN IP4 0.0.0.0");
    // A rejected section carries only its mid and a=inactive: no ICE, fingerprint or candidates.
    if (m.rejected) {
      line("a=mid:" + m.mid);
      line("a=inactive");
      continue;
    }
    line("a=ice-ufrag:" + a.ice_ufrag);
    line("a=ice-pwd:" + a.ice_pwd);
    line("a=fingerprint:sha-256 " + a.fingerprint_sha256);
    line("a=setup:" + a.setup);
    line("a=mid:" + m.mid);
    // Data sections answer with sctpmap or sctp-port, matching the form the offer used.
    if (m.kind == "application") {
      if (m.sctpmap_form) {
        line("a=sctpmap:" + std::to_string(m.sctp_port) + " webrtc-datachannel 65535");
      } else {
        line("a=sctp-port:" + std::to_string(m.sctp_port));
      }
      line("a=max-message-size:" + std::to_string(m.max_message_size));
    } else {
      for (const auto& e : m.extmaps) line("a=extmap:" + std::to_string(e.id) + " " + e.uri);
      line(std::string("a=") + to_string(m.direction));
      // msid and the ssrc line are written only for a section that sends a track.
      if (m.ssrc) line("a=msid:" + m.msid_stream + " " + m.msid_track);
      if (m.rtcp_mux) line("a=rtcp-mux");
      if (m.rtcp_rsize) line("a=rtcp-rsize");
      for (const auto& c : m.codecs) {
        std::string r = "a=rtpmap:" + std::to_string(c.payload_type) + " " + c.name + "/" + std::to_string(c.clock_rate);
        if (c.channels) r += "/" + std::to_string(*c.channels);
        line(r);
        for (const auto& fb : c.feedback) line("a=rtcp-fb:" + std::to_string(c.payload_type) + " " + fb);
        if (!c.fmtp.empty()) line("a=fmtp:" + std::to_string(c.payload_type) + " " + c.fmtp);
      }
      if (m.ssrc) line("a=ssrc:" + std::to_string(*m.ssrc) + " cname:" + a.cname);
    }
    // The same candidate list follows every accepted section.
    for (const auto& c : a.candidates) line("a=" + c.to_sdp());
  }
  return s;
}

}  // namespace webrtc
