/*
 * Checks that SDP offers parse into the expected media sections and that a PeerConnection answers
 * them correctly. Offers come from fixture files or inline text and go through parse_offer, then
 * accept_offer on a PeerConnection from make_pc. The answer is rendered with print_answer and
 * checked as exact lines, either for the whole text or for one media section picked by its mid.
 * The tests also inspect the per-mid writers and the events drained from poll_output after the
 * answer. A PeerConnection that has already answered refuses any further offer.
 */
#include "webrtc/sdp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "webrtc/peer_connection.h"

using namespace webrtc;

namespace {

// Reads the whole fixture file from the directory named by VEXLOR_TEST_FIXTURES. A file that
// cannot be opened yields an empty string, which parse_offer rejects, so the test's ASSERT reports
// it.
std::string fixture(const char* name) {
  auto path = std::filesystem::path(VEXLOR_TEST_FIXTURES) / name;
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// With no mid, returns every line with any trailing CR removed. With a mid, returns one media
// section, from its m= line up to the next m= line, but only if that section holds an exact
// a=mid:<mid> line; otherwise it returns an empty vector. Session-level lines before the first m=
// are never collected. A non-empty result therefore always starts with the m= line, which the
// tests read as element 0.
std::vector<std::string> lines_of(const std::string& sdp, std::string_view section_mid = {}) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  std::string line;
  bool in_section = section_mid.empty();
  std::vector<std::string> section;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (section_mid.empty()) {
      out.push_back(line);
      continue;
    }
    if (line.starts_with("m=")) {
      // Reaching the next m= line ends the previous section. If that section matched the mid, it
      // is returned here; otherwise collection restarts at this line.
      if (in_section && !section.empty()) return section;
      section = {line};
      in_section = false;
      continue;
    }
    // Lines before the first m= line are skipped because section is still empty.
    if (!section.empty()) section.push_back(line);
    if (line == "a=mid:" + std::string(section_mid)) in_section = true;
  }
  if (section_mid.empty()) return out;
  // The last section has no following m= line to trigger the early return, so a match there is
  // returned here.
  return in_section ? section : std::vector<std::string>{};
}

// Compares whole lines exactly, so a prefix or a line with extra parameters does not count.
bool has(const std::vector<std::string>& lines, std::string_view l) {
  return std::find(lines.begin(), lines.end(), l) != lines.end();
}

std::unique_ptr<PeerConnection> make_pc(ConfigBuilder b = ConfigBuilder()) {
  auto pc = b.build(Instant{}).value();
  pc->add_local_candidate(make_host_candidate(SocketAddr::parse("10.9.0.1:40000").value(), "udp").value());
  return pc;
}

}  // namespace

TEST(SdpOffer, ParsesAiortcOffer) {
  auto offer = parse_offer(fixture("aiortc-1.4.0-offer.sdp"));
  ASSERT_TRUE(offer) << offer.error().context();
  // The aiortc offer bundles three sections: video with H264 first at payload type 99, audio, and
  // data in the older sctpmap form on port 5000.
  EXPECT_EQ(offer->bundle, (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(offer->media.size(), 3u);
  const auto& v = offer->media[0];
  EXPECT_EQ(v.kind, "video");
  EXPECT_EQ(v.direction, Direction::RecvOnly);
  EXPECT_TRUE(v.rtcp_mux);
  ASSERT_GE(v.codecs.size(), 2u);
  EXPECT_EQ(v.codecs[0].name, "H264");
  EXPECT_EQ(v.codecs[0].payload_type, 99);
  EXPECT_NE(v.codecs[0].fmtp.find("packetization-mode=1"), std::string::npos);
  EXPECT_EQ(v.candidates.size(), 2u);
  EXPECT_EQ(v.ice_ufrag, "VSWQ");
  const auto& a = offer->media[1];
  EXPECT_EQ(a.kind, "audio");
  EXPECT_EQ(a.ice_ufrag, "pv4Z");  // aiortc gives each section its own credentials
  const auto& d = offer->media[2];
  EXPECT_TRUE(d.is_data());
  EXPECT_TRUE(d.sctpmap_form);
  EXPECT_EQ(d.sctp_port, 5000);
  EXPECT_EQ(d.max_message_size, 65536u);
}

// Each case breaks the offer at a different stage: no text, text that is not SDP, no m= line, a
// section without a mid, without a fingerprint or without ICE credentials, an m= line with no
// fields, and input of over 300 KiB.
TEST(SdpOffer, RejectsBrokenOffers) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not sdp", "hello world"},
      {"no media", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"},
      {"no mid", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:a\r\na=ice-pwd:b\r\n"},
      {"no fingerprint",
       "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\na=ice-ufrag:a\r\na=ice-pwd:b\r\n"},
      {"no credentials", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
                         "a=fingerprint:sha-256 AA\r\n"},
      {"bad m line", "v=0\r\nm=video\r\n"},
      {"too big", "v=0\r\n" + std::string(300 * 1024, 'x')},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_offer(c.text)) << c.what;
}

TEST(SdpAnswer, AnswersAiortcWithOneBundleTransport) {
  auto offer = parse_offer(fixture("aiortc-1.4.0-offer.sdp")).value();
  // Clears the default codecs and enables only H264 and Opus. Playout-delay is mapped to id 6 and
  // abs-capture-time to id 7.
  auto pc = make_pc(ConfigBuilder()
                        .clear_codecs()
                        .enable_h264()
                        .enable_opus()
                        .set_extension(6, HeaderExtension::PlayoutDelay)
                        .set_extension(7, HeaderExtension::AbsCaptureTime));
  auto answer = pc->accept_offer(offer);
  ASSERT_TRUE(answer) << answer.error().context();
  std::string text = print_answer(*answer);
  auto all = lines_of(text);
  EXPECT_TRUE(has(all, "a=group:BUNDLE 0 1 2")) << text;

  auto video = lines_of(text, "0");
  // The answer keeps the offer's payload numbers, 99 and 101, rather than choosing its own.
  EXPECT_EQ(video[0], "m=video 9 UDP/TLS/RTP/SAVPF 99 101") << text;
  // The offer's video is recvonly, so the answer sends.
  EXPECT_TRUE(has(video, "a=sendonly"));
  EXPECT_TRUE(has(video, "a=setup:active"));
  EXPECT_TRUE(has(video, "a=rtcp-mux"));
  EXPECT_TRUE(has(video, "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid"));
  // The mid extension at id 1 is kept, while abs-send-time at id 2 and the goog-remb feedback are
  // left out of the answer.
  EXPECT_FALSE(has(video, "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"));
  EXPECT_TRUE(has(video, "a=rtcp-fb:99 nack pli"));
  EXPECT_FALSE(has(video, "a=rtcp-fb:99 goog-remb"));
  EXPECT_TRUE(has(video, "a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"));
  EXPECT_TRUE(has(video, "a=" + answer->candidates[0].to_sdp()));

  auto audio = lines_of(text, "1");
  EXPECT_EQ(audio[0], "m=audio 9 UDP/TLS/RTP/SAVPF 96");
  EXPECT_TRUE(has(audio, "a=rtpmap:96 opus/48000/2"));
  EXPECT_TRUE(has(audio, "a=ice-ufrag:" + answer->ice_ufrag));

  auto data = lines_of(text, "2");
  // The data section is answered in the same older DTLS/SCTP and sctpmap form the offer used. It
  // advertises 262144 as its max-message-size, not the offered 65536.
  EXPECT_EQ(data[0], "m=application 9 DTLS/SCTP 5000");
  EXPECT_TRUE(has(data, "a=sctpmap:5000 webrtc-datachannel 65535"));
  EXPECT_TRUE(has(data, "a=max-message-size:262144"));

  // One set of credentials and one fingerprint for every section.
  size_t ufrags = 0;
  // aiortc offered a different ufrag per section, but the answer repeats its single ufrag in all
  // three, hence the count of 3.
  for (const auto& l : all)
    if (l.starts_with("a=ice-ufrag:")) {
      ++ufrags;
      EXPECT_EQ(l, "a=ice-ufrag:" + answer->ice_ufrag);
    }
  EXPECT_EQ(ufrags, 3u);

  // Sending sections get writers and the data section does not. Video has two payload parameter
  // sets, and the first is PT 99 with profile_idc 0x42.
  auto w = pc->writer("0");
  ASSERT_TRUE(w);
  ASSERT_EQ(w->payload_params().size(), 2u);
  EXPECT_EQ(w->payload_params()[0].payload_type, 99);
  EXPECT_EQ(w->payload_params()[0].profile_idc, 0x42);
  EXPECT_TRUE(pc->writer("1"));
  EXPECT_FALSE(pc->writer("2"));

  // The media lines are announced in the offer's order.
  std::vector<std::string> mids;
  // Drains poll_output until it yields a Timeout, which means nothing more is pending, and
  // collects the mid of each MediaAdded event. The data section produces no MediaAdded.
  for (;;) {
    auto out = pc->poll_output().value();
    if (std::holds_alternative<Timeout>(out)) break;
    if (auto* e = std::get_if<Event>(&out))
      if (auto* m = std::get_if<MediaAdded>(e)) mids.push_back(m->mid);
  }
  EXPECT_EQ(mids, (std::vector<std::string>{"0", "1"}));
}

// A Chromium-style offer: SCTP in the new form, playout-delay as id 5,
// other extensions at 6 and 7, a section with no codec we send, and an
// active offerer.
TEST(SdpAnswer, ChromiumFormsAndRoles) {
  // Section 1 offers only VP8, which this config does not enable. It is answered with port 0 and
  // left out of the BUNDLE group, as checked below.
  std::string offer_text =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1 2\r\na=extmap-allow-mixed\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n"
      "a=fingerprint:sha-256 AA:BB\r\na=setup:active\r\na=mid:0\r\n"
      "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
      "a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/video-content-type\r\n"
      "a=extmap:13 http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time\r\n"
      "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
      "a=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n"
      "a=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 ccm fir\r\n"
      "a=rtcp-fb:96 transport-cc\r\na=fmtp:96 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
      "a=rtpmap:97 H264/90000\r\na=rtcp-fb:97 nack\r\na=fmtp:97 "
      "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
      "a=rtpmap:98 rtx/90000\r\na=fmtp:98 apt=97\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 100\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\na=fingerprint:sha-256 AA:BB\r\na=recvonly\r\na=rtcp-mux\r\n"
      "a=rtpmap:100 VP8/90000\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\na=fingerprint:sha-256 AA:BB\r\n"
      "a=sctp-port:5000\r\na=max-message-size:262144\r\n"
      "a=candidate:1 1 udp 2122260223 4f6c1f4e-5f3d-4a7e-9a4b-0b1c2d3e4f50.local 54321 typ host\r\n";
  auto offer = parse_offer(offer_text);
  ASSERT_TRUE(offer) << offer.error().context();
  auto pc = make_pc(ConfigBuilder()
                        .clear_codecs()
                        .enable_h264()
                        .set_extension(6, HeaderExtension::PlayoutDelay)
                        .set_extension(7, HeaderExtension::AbsCaptureTime));
  auto answer = pc->accept_offer(*offer);
  ASSERT_TRUE(answer) << answer.error().context();
  std::string text = print_answer(*answer);
  auto all = lines_of(text);
  EXPECT_TRUE(has(all, "a=group:BUNDLE 0 2")) << text;
  EXPECT_TRUE(has(all, "a=extmap-allow-mixed"));
  auto video = lines_of(text, "0");
  // Of 96 (packetization-mode 0), 97 (mode 1) and 98 (rtx for 97), only 97 is answered.
  EXPECT_EQ(video[0], "m=video 9 UDP/TLS/RTP/SAVPF 97") << text;
  // The offerer's setup:active makes the answer passive.
  EXPECT_TRUE(has(video, "a=setup:passive"));
  // Extension ids follow the offer (5, 13, 9) even though the config uses 6 and 7.
  // video-content-type at id 6 is dropped.
  EXPECT_TRUE(has(video, "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"));
  EXPECT_TRUE(has(video, "a=extmap:13 http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time"));
  EXPECT_TRUE(has(video, "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid"));
  EXPECT_FALSE(has(video, "a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/video-content-type"));
  EXPECT_TRUE(has(video, "a=rtcp-rsize"));
  EXPECT_FALSE(has(video, "a=rtcp-fb:97 transport-cc"));
  // The sending video section must carry an a=ssrc line with a cname and an a=msid line.
  bool ssrc = false, msid = false;
  for (const auto& l : video) {
    ssrc |= l.starts_with("a=ssrc:") && l.find(" cname:") != std::string::npos;
    msid |= l.starts_with("a=msid:");
  }
  EXPECT_TRUE(ssrc && msid) << text;
  auto rejected = lines_of(text, "1");
  EXPECT_EQ(rejected[0], "m=video 0 UDP/TLS/RTP/SAVPF 100");
  auto data = lines_of(text, "2");
  // The data section is answered in the offer's newer form, with sctp-port instead of sctpmap.
  EXPECT_EQ(data[0], "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  EXPECT_TRUE(has(data, "a=sctp-port:5000"));
  EXPECT_FALSE(pc->writer("1"));
  ASSERT_TRUE(pc->writer("0"));
  EXPECT_EQ(pc->writer("0")->payload_params().size(), 1u);

  // A second offer is refused.
  EXPECT_FALSE(pc->accept_offer(*offer));
}

TEST(SdpAnswer, AnswersChromiumFixturesWithTheOfferedExtensionIds) {
  struct Case {
    const char* fixture;
    bool abs_capture_time;
  } cases[] = {{"chromium-156-offer.sdp", false}, {"chromium-156-offer-abs-capture-time.sdp", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto offer = parse_offer(fixture(c.fixture));
    ASSERT_TRUE(offer) << offer.error().context();
    auto pc = make_pc(ConfigBuilder()
                          .clear_codecs()
                          .enable_h264()
                          .enable_opus()
                          .set_extension(6, HeaderExtension::PlayoutDelay)
                          .set_extension(7, HeaderExtension::AbsCaptureTime));
    auto answer = pc->accept_offer(*offer);
    ASSERT_TRUE(answer) << answer.error().context();
    std::string text = print_answer(*answer);
    EXPECT_TRUE(has(lines_of(text), "a=group:BUNDLE 0 1 2")) << text;
    auto video = lines_of(text, "0");
    // Only H.264 with packetization-mode 1, in the offer's order.
    EXPECT_EQ(video[0], "m=video 9 UDP/TLS/RTP/SAVPF 102 108 116 41") << text;
    EXPECT_TRUE(has(video, "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"));
    EXPECT_TRUE(has(video, "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid"));
    EXPECT_EQ(has(video, "a=extmap:13 http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time"),
              c.abs_capture_time);
    // The configured ids 6 and 7 never appear, and no line carries transport-cc or goog-remb.
    for (const auto& l : video) {
      EXPECT_FALSE(l.starts_with("a=extmap:6 ") || l.starts_with("a=extmap:7 ")) << l;
      EXPECT_EQ(l.find("transport-cc"), std::string::npos) << l;
      EXPECT_EQ(l.find("goog-remb"), std::string::npos) << l;
    }
    EXPECT_TRUE(has(video, "a=rtcp-fb:102 ccm fir"));
    EXPECT_TRUE(has(video, "a=rtcp-rsize"));
    EXPECT_TRUE(has(video, "a=sendonly"));
    auto audio = lines_of(text, "1");
    EXPECT_EQ(audio[0], "m=audio 9 UDP/TLS/RTP/SAVPF 111");
    EXPECT_TRUE(has(audio, "a=rtpmap:111 opus/48000/2"));
    auto data = lines_of(text, "2");
    EXPECT_EQ(data[0], "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
    EXPECT_TRUE(has(data, "a=sctp-port:5000"));

    auto w = pc->writer("0");
    ASSERT_TRUE(w);
    std::vector<std::pair<int, int>> params;
    // A missing profile_idc is compared as 0. The expected pairs follow the payload order of the
    // answer's m= line.
    for (const auto& p : w->payload_params()) params.emplace_back(p.payload_type, p.profile_idc.value_or(0));
    EXPECT_EQ(params, (std::vector<std::pair<int, int>>{{102, 0x42}, {108, 0x42}, {116, 0x4d}, {41, 0xf4}}));
  }
}
