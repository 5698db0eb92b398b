#include "webrtc/media_sender.h"

#include <gtest/gtest.h>

#include "webrtc/rtp_header.h"
#include "webrtc/srtp_session.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSsrc = 0x5EED0001, kPeer = 0x0BADCAFE;
const Instant t0 = Instant{} + 1000s;
// NTP time of t0: some instant in 2026, with a fraction of exactly 0.5 s.
constexpr uint64_t kNtpAtT0 = (3974400000ull << 32) | 0x80000000ull;

Bytes access_unit(size_t picture) {
  Bytes au = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65};
  for (size_t i = 0; i < picture; ++i) au.push_back(static_cast<uint8_t>(1 + i % 200));
  return au;
}

struct Fixture {
  MediaSender sender{"v0", kSsrc, "cname-1", 90000, ExtensionIds{1, 5, 13, false}};
  Fixture() { sender.set_clock_anchor(t0, kNtpAtT0); }
  std::vector<Bytes> write(Instant at, size_t picture, uint64_t rtp_time = 0) {
    ExtensionValues ext{std::make_pair(uint16_t{0}, uint16_t{0}), at - 5ms};
    return sender.write(at, 96, MediaCodec::H264, rtp_time, access_unit(picture), ext);
  }
};

uint16_t seq_of(const Bytes& p) { return static_cast<uint16_t>((p[2] << 8) | p[3]); }

TEST(MediaSender, WritesRtpWithExtensions) {
  Fixture f;
  auto packets = f.write(t0, 20000, (uint64_t{1} << 32) + 4500);
  ASSERT_GE(packets.size(), 17u);
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    EXPECT_LE(p.size() + SrtpSession::kMaxRtpOverhead, 1200u);
    auto rtp = parse_rtp(p);
    ASSERT_TRUE(rtp.has_value());
    EXPECT_EQ(rtp->header.ssrc, kSsrc);
    EXPECT_EQ(rtp->header.payload_type, 96);
    EXPECT_EQ(rtp->header.timestamp, 4500u);  // 64-bit RTP time modulo 2^32
    EXPECT_EQ(rtp->header.marker, i + 1 == packets.size());
    EXPECT_EQ(rtp->header.sequence, static_cast<uint16_t>(seq_of(packets[0]) + i));
    EXPECT_FALSE(rtp->header.force_two_byte);
    ASSERT_EQ(rtp->header.extensions.size(), 3u);
    EXPECT_EQ(rtp->header.extensions[0].id, 1);
    EXPECT_EQ(rtp->header.extensions[0].value, (Bytes{'v', '0'}));
    EXPECT_EQ(rtp->header.extensions[1].id, 5);
    EXPECT_EQ(rtp->header.extensions[1].value, (Bytes{0, 0, 0}));
    EXPECT_EQ(rtp->header.extensions[2].id, 13);
    // capture 5 ms before t0
    uint64_t ntp = kNtpAtT0 - (uint64_t{5} << 32) / 1000;
    Bytes want;
    for (int s = 56; s >= 0; s -= 8) want.push_back(static_cast<uint8_t>(ntp >> s));
    Bytes got = rtp->header.extensions[2].value;
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), Bytes(want.begin(), want.begin() + 6));
  }
  EXPECT_EQ(packets[0][12 + 20], 0x78);  // first payload: STAP-A (NRI 3) with SPS and PPS

  // A wall-clock capture time given by the caller wins over the mapped instant.
  ExtensionValues wall{std::nullopt, t0, std::chrono::system_clock::time_point{} + 1700000000s + 250ms};
  auto w = f.sender.write(t0, 96, MediaCodec::H264, 0, access_unit(10), wall);
  auto wr = parse_rtp(w.at(0));
  ASSERT_TRUE(wr.has_value());
  ASSERT_EQ(wr->header.extensions.size(), 2u);  // mid and absolute-capture-time
  EXPECT_EQ(wr->header.extensions[1].id, 13);
  uint64_t want_ntp = ((2208988800ull + 1700000000ull) << 32) | 0x40000000ull;
  Bytes want_wall;
  for (int s = 56; s >= 0; s -= 8) want_wall.push_back(static_cast<uint8_t>(want_ntp >> s));
  EXPECT_EQ(wr->header.extensions[1].value, want_wall);

  // Opus: one packet, marker clear, no capture-time extension without values.
  MediaSender audio("a0", 77, "cname-1", 48000, ExtensionIds{1, {}, {}, false});
  auto op = audio.write(t0, 111, MediaCodec::Opus, 480, Bytes(120, 0xFC), ExtensionValues{});
  ASSERT_EQ(op.size(), 1u);
  auto rtp = parse_rtp(op[0]);
  ASSERT_TRUE(rtp.has_value());
  EXPECT_FALSE(rtp->header.marker);
  EXPECT_EQ(rtp->header.timestamp, 480u);
  EXPECT_EQ(rtp->payload.size(), 120u);
  ASSERT_EQ(rtp->header.extensions.size(), 1u);
}

TEST(MediaSender, TwoByteExtensionsWhenIdsAreLarge) {
  MediaSender s("video-main-with-a-long-mid", 1, "c", 90000, ExtensionIds{20, {}, {}, false});
  auto packets = s.write(t0, 96, MediaCodec::H264, 0, access_unit(10), ExtensionValues{});
  auto rtp = parse_rtp(packets.at(0));
  ASSERT_TRUE(rtp.has_value());
  EXPECT_TRUE(rtp->header.force_two_byte);
  EXPECT_EQ(rtp->header.extensions.at(0).id, 20);
  EXPECT_EQ(packets[0][12], 0x10);
  EXPECT_EQ(packets[0][13], 0x00);

  // Id 0 is not an extension id: nothing is written rather than a broken header.
  MediaSender zero("0", 1, "c", 90000, ExtensionIds{0, {}, {}, false});
  packets = zero.write(t0, 96, MediaCodec::H264, 0, access_unit(10), ExtensionValues{});
  ASSERT_EQ(packets.size(), 2u);  // STAP-A with SPS and PPS, then the picture
  rtp = parse_rtp(packets[1]);
  ASSERT_TRUE(rtp.has_value());
  EXPECT_TRUE(rtp->header.extensions.empty());
}

TEST(MediaSender, AnswersNackFromHistory) {
  Fixture f;
  auto packets = f.write(t0, 5000);
  ASSERT_GE(packets.size(), 5u);
  uint16_t s0 = seq_of(packets[0]);
  RtcpNack nack{kPeer, kSsrc, {static_cast<uint16_t>(s0 + 1), static_cast<uint16_t>(s0 + 3),
                               static_cast<uint16_t>(s0 + 500), static_cast<uint16_t>(s0 - 1)}};
  auto resent = f.sender.handle_rtcp(t0 + 50ms, nack);
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(resent[0], packets[1]);
  EXPECT_EQ(resent[1], packets[3]);
  // The same request again at once: already on its way.
  EXPECT_TRUE(f.sender.handle_rtcp(t0 + 55ms, nack).empty());
  // Later it is answered again; after the history has expired no more.
  EXPECT_EQ(f.sender.handle_rtcp(t0 + 1s, nack).size(), 2u);
  EXPECT_TRUE(f.sender.handle_rtcp(t0 + 5s, nack).empty());
  // A NACK for another SSRC is not ours.
  auto other = nack;
  other.media_ssrc = kSsrc + 1;
  EXPECT_TRUE(f.sender.handle_rtcp(t0 + 100ms, other).empty());

  auto stats = f.sender.poll_stats(t0 + 1s);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->nacks, 4u);
  size_t bytes = 0;
  for (const auto& p : packets) bytes += p.size();
  bytes += 2 * (packets[1].size() + packets[3].size());
  EXPECT_EQ(stats->bytes, bytes);
  EXPECT_EQ(stats->packets, packets.size() + 4);
}

// A packet is resent again only after a round trip, as the smoothed RTT
// tells it: one report that a starved peer sent a second late does not stop
// the resends for as long as its sample says (the packet would leave the
// history first).
TEST(MediaSender, ResendsArePacedByTheSmoothedRtt) {
  struct Case {
    const char* name;
    std::vector<int> rtt_ms;  // the samples of the reports, oldest first
    bool again_after_300ms;
  };
  const Case cases[] = {
      {"steady 40 ms", {40, 40, 40, 40}, true},
      {"steady 400 ms", {400, 400, 400, 400}, false},
      {"one late report after 40 ms ones", {40, 40, 40, 1700}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.write(t0, 100);
    auto report = f.sender.poll_sender_report(t0);
    ASSERT_TRUE(report.has_value());
    const auto sr = std::get<RtcpSenderInfo>(parse_rtcp(*report)->at(0));
    auto packets = f.write(t0 + 1s, 100, 3000);
    const Instant at = t0 + 1800ms;
    for (int rtt : c.rtt_ms) {
      RtcpReportBlock block;
      block.reporter_ssrc = kPeer;
      block.source_ssrc = kSsrc;
      block.last_sr = ntp_compact(sr.ntp);
      block.delay_since_last_sr = static_cast<uint32_t>((1800 - rtt) * 65536 / 1000);
      f.sender.handle_rtcp(at, block);
    }
    RtcpNack nack{kPeer, kSsrc, {seq_of(packets[0])}};
    ASSERT_EQ(f.sender.handle_rtcp(at, nack).size(), 1u);
    EXPECT_EQ(f.sender.handle_rtcp(at + 300ms, nack).size(), c.again_after_300ms ? 1u : 0u);
  }
}

TEST(MediaSender, HistoryCoversOneSecondAtHighRate) {
  Fixture f;
  // 60 frames of ~100 KB in one second.
  std::vector<std::vector<Bytes>> frames;
  for (int i = 0; i < 60; ++i) frames.push_back(f.write(t0 + i * 16ms, 100000, i * 1500));
  uint16_t oldest = seq_of(frames[0][0]);
  auto resent = f.sender.handle_rtcp(t0 + 1s, RtcpNack{kPeer, kSsrc, {oldest}});
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0], frames[0][0]);
}

TEST(MediaSender, ResendFromTheEndOfTheHistoryCanBeProtected) {
  // A full history: 8192 packets of about 1.1 KB within one second. The
  // oldest is 8191 packets behind the newest that SRTP protected.
  Fixture f;
  auto tx = SrtpSession::create("SRTP_AES128_CM_SHA1_80", Bytes(30, 7), SrtpDirection::Outbound);
  ASSERT_TRUE(tx);
  std::vector<Bytes> sent;
  for (int i = 0; sent.size() < 8300; ++i) {
    for (auto& p : f.write(t0 + i * 10ms, 100000, i * 900)) {
      sent.push_back(p);
      ASSERT_TRUE(tx->protect_rtp(p));
    }
  }
  uint16_t newest = seq_of(sent.back());
  auto oldest = static_cast<uint16_t>(newest - 8191);
  auto resent = f.sender.handle_rtcp(t0 + 1s, RtcpNack{kPeer, kSsrc, {static_cast<uint16_t>(oldest - 1), oldest}});
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(seq_of(resent[0]), oldest);
  EXPECT_TRUE(tx->protect_rtp(resent[0]));
}

TEST(MediaSender, PliAndFirGiveOneKeyframeRequestEach) {
  Fixture f;
  f.write(t0, 100);
  struct Row {
    const char* name;
    RtcpItem item;
    std::optional<KeyframeKind> want;
  };
  std::vector<Row> rows = {
      {"pli", RtcpPli{kPeer, kSsrc}, KeyframeKind::Pli},
      {"pli_other_ssrc", RtcpPli{kPeer, 3}, std::nullopt},
      {"fir", RtcpFir{kPeer, kSsrc, 7}, KeyframeKind::Fir},
      {"fir_repeated", RtcpFir{kPeer, kSsrc, 7}, std::nullopt},
      {"fir_next", RtcpFir{kPeer, kSsrc, 8}, KeyframeKind::Fir},
      {"fir_other_ssrc", RtcpFir{kPeer, 3, 9}, std::nullopt},
      {"pli_again", RtcpPli{kPeer, kSsrc}, KeyframeKind::Pli},
  };
  for (const auto& r : rows) {
    EXPECT_TRUE(f.sender.handle_rtcp(t0, r.item).empty()) << r.name;
    EXPECT_EQ(f.sender.poll_keyframe_request(), r.want) << r.name;
    EXPECT_EQ(f.sender.poll_keyframe_request(), std::nullopt) << r.name;
  }
  // Requests that arrive before the engine takes one coalesce per kind.
  f.sender.handle_rtcp(t0, RtcpPli{kPeer, kSsrc});
  f.sender.handle_rtcp(t0, RtcpPli{kPeer, kSsrc});
  EXPECT_EQ(f.sender.poll_keyframe_request(), KeyframeKind::Pli);
  EXPECT_EQ(f.sender.poll_keyframe_request(), std::nullopt);

  auto stats = f.sender.poll_stats(t0 + 1s);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->plis, 4u);
  EXPECT_EQ(stats->firs, 2u);
}

TEST(MediaSender, SenderReportAndRttFromReceiverReport) {
  Fixture f;
  EXPECT_FALSE(f.sender.poll_sender_report(t0).has_value());  // nothing sent yet
  EXPECT_FALSE(f.sender.next_timeout().has_value());
  auto packets = f.write(t0, 3000, 90000);
  EXPECT_EQ(f.sender.next_timeout(), t0);

  auto report = f.sender.poll_sender_report(t0 + 500ms);
  ASSERT_TRUE(report.has_value());
  auto items = parse_rtcp(*report);
  ASSERT_TRUE(items.has_value());
  auto sr = std::get<RtcpSenderInfo>(items->at(0));
  EXPECT_EQ(sr.sender_ssrc, kSsrc);
  EXPECT_EQ(sr.ntp, kNtpAtT0 + (uint64_t{1} << 31));
  // 90000 at capture (t0 - 5 ms), extrapolated to t0 + 500 ms
  EXPECT_EQ(sr.rtp_time, 90000u + 45450u);
  EXPECT_EQ(sr.packet_count, packets.size());
  size_t octets = 0;
  for (const auto& p : packets) octets += parse_rtp(p)->payload.size();
  EXPECT_EQ(sr.octet_count, octets);
  EXPECT_FALSE(f.sender.poll_sender_report(t0 + 900ms).has_value());
  EXPECT_TRUE(f.sender.poll_sender_report(t0 + 1500ms).has_value());

  // The viewer got the SR 20 ms after it was sent and held it for 30 ms.
  RtcpReportBlock block;
  block.reporter_ssrc = kPeer;
  block.source_ssrc = kSsrc;
  block.fraction_lost = 13;  // 5 %
  block.last_sr = ntp_compact(sr.ntp);
  block.delay_since_last_sr = 30 * 65536 / 1000;
  EXPECT_TRUE(f.sender.handle_rtcp(t0 + 500ms + 70ms, block).empty());
  auto stats = f.sender.poll_stats(t0 + 1s);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->mid, "v0");
  ASSERT_TRUE(stats->rtt_ms.has_value());
  EXPECT_NEAR(*stats->rtt_ms, 40.0, 0.1);
  ASSERT_TRUE(stats->loss.has_value());
  EXPECT_NEAR(*stats->loss, 0.05, 0.002);

  // Once a second, not more often.
  EXPECT_FALSE(f.sender.poll_stats(t0 + 1500ms).has_value());
  EXPECT_TRUE(f.sender.poll_stats(t0 + 2s).has_value());
  // A block without LSR gives loss only; one for another SSRC changes nothing.
  block.last_sr = 0;
  block.fraction_lost = 0;
  f.sender.handle_rtcp(t0 + 2s, block);
  block.source_ssrc = 99;
  block.fraction_lost = 200;
  f.sender.handle_rtcp(t0 + 2s, block);
  stats = f.sender.poll_stats(t0 + 3s);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->loss, 0.0);
  EXPECT_NEAR(*stats->rtt_ms, 40.0, 0.1);
}

// A report block's cumulative counts reach the statistics as they are, with
// the packets expected counted from our first sequence number, so a receiver's
// later report still tells the loss over everything before it.
TEST(MediaSender, CumulativeLossFromReceiverReport) {
  struct Case {
    const char* name;
    int64_t highest_after_first;  // the block's extended highest sequence number less our first
    int32_t cumulative_lost;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {"the first packet alone", 0, 0, 1},
      {"a hundred packets, five lost", 99, 5, 100},
      {"after a wrap of the 16-bit number", 65536 + 9, 700, 65546},
      {"more duplicates than losses", 49, -2, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    uint16_t first = seq_of(f.write(t0, 100).at(0));
    RtcpReportBlock block;
    block.reporter_ssrc = kPeer;
    block.source_ssrc = kSsrc;
    block.cumulative_lost = c.cumulative_lost;
    block.highest_sequence = static_cast<uint32_t>(first + c.highest_after_first);
    f.sender.handle_rtcp(t0 + 100ms, block);
    auto stats = f.sender.poll_stats(t0 + 1s);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->reported_lost, c.cumulative_lost);
    EXPECT_EQ(stats->reported_expected, c.expected);
  }
}

}  // namespace
}  // namespace webrtc
