/*
 * Builds RTCP packets byte by byte and checks parse_rtcp against them, then checks
 * build_sender_report by parsing its own output. Small helpers write big-endian words, the common
 * header, report blocks and SSRC pairs, and cat joins packets into compound ones. parse_rtcp
 * returns one variant item per sender info, report block, NACK, PLI or FIR entry, and passes over
 * packets it has no item for. Any malformed packet must make the whole parse fail.
 */
#include "webrtc/rtcp.h"

#include <gtest/gtest.h>

#include <string>

namespace webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
// Common header with the length field computed from the body.
Bytes packet(uint8_t count, uint8_t type, const Bytes& body, bool padding = false) {
  // In the first byte, version 2 goes in the top bits, the padding flag 0x20 is set when asked,
  // and the count or format goes in the low five bits.
  Bytes b = {static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | count), type};
  // The length field counts 32-bit words minus one, and the header is one word, so the field
  // equals the body's word count: an 8-byte PLI body gives 2.
  size_t words = body.size() / 4;
  b.push_back(static_cast<uint8_t>(words >> 8));
  b.push_back(static_cast<uint8_t>(words));
  std::copy(body.begin(), body.end(), std::back_inserter(b));
  return b;
}
// Builds a 24-byte report block; the fixed cumulative loss, highest sequence 1000 and jitter 77
// are the values Fields expects back.
Bytes block(uint32_t ssrc, uint8_t fraction, uint32_t lsr, uint32_t dlsr) {
  Bytes b;
  put32(b, ssrc);
  b.push_back(fraction);
  b.insert(b.end(), {0xFF, 0xFF, 0xFE});  // cumulative lost -2
  put32(b, 1000);
  put32(b, 77);
  put32(b, lsr);
  put32(b, dlsr);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes ssrcs(uint32_t a, uint32_t b) {
  Bytes out;
  put32(out, a);
  put32(out, b);
  return out;
}

// kUs is the media source that the feedback below targets, and kPeer is the sender of each packet.
constexpr uint32_t kUs = 0x11223344, kPeer = 0xAABBCCDD;

// A receiver report from kPeer with two blocks, the first about kUs and the second about SSRC 7,
// so one packet yields two items.
Bytes rr2() {
  Bytes reporter;
  put32(reporter, kPeer);
  return packet(2, 201, cat({reporter, block(kUs, 13, 0x12345678, 6553), block(7, 0, 0, 0)}));
}
// The FCI word packs PID 0x0100 = 256 and bitmask 0x8001, whose bits 0 and 15 add 257 and 272.
Bytes nack() { return packet(1, 205, cat({ssrcs(kPeer, kUs), Bytes{0x01, 0x00, 0x80, 0x01}})); }  // 256, +1, +16
Bytes pli() { return packet(1, 206, ssrcs(kPeer, kUs)); }
// FIR with format 4 keeps the header's media SSRC at 0 and lists two entries: kUs with sequence 5
// and SSRC 9 with sequence 6, each sequence in the top byte of the entry's second word.
Bytes fir() { return packet(4, 206, cat({ssrcs(kPeer, 0), ssrcs(kUs, 0x05000000), ssrcs(9, 0x06000000)})); }
Bytes sdes() { return packet(1, 202, cat({ssrcs(kPeer, 0x01027879)})); }  // CNAME "xy"
// A sender report holds the SSRC, a 64-bit NTP time in two words, RTP time 90000, packet count 10
// and octet count 12000, followed by one report block.
Bytes sr() {
  Bytes body;
  put32(body, kPeer);
  put32(body, 0xDEADBEEF);
  put32(body, 0x80000000);
  put32(body, 90000);
  put32(body, 10);
  put32(body, 12000);
  body = cat({body, block(kUs, 0, 0, 0)});
  return packet(1, 200, body);
}

TEST(RtcpParse, ValidPackets) {
  struct Row {
    const char* name;
    Bytes bytes;
    size_t items;
    std::string kinds;  // one letter per item: S sender info, R report block, N nack, P pli, F fir
  };
  // SDES, APP and BYE packets and feedback format 15 parse but add no items. The padded RR at the
  // end has no blocks, and its last body byte, 4, is the padding length.
  std::vector<Row> rows = {
      {"rr_two_blocks", rr2(), 2, "RR"},
      {"sr_with_block", sr(), 2, "SR"},
      {"nack", nack(), 1, "N"},
      {"pli_reduced_size", pli(), 1, "P"},
      {"fir_two_entries", fir(), 2, "FF"},
      {"compound", cat({rr2(), sdes(), nack(), pli()}), 4, "RRNP"},
      {"sdes_only", sdes(), 0, ""},
      {"app_and_bye_skipped", cat({packet(0, 204, Bytes(8, 1)), packet(1, 203, ssrcs(kPeer, 0))}), 0, ""},
      {"other_rtpfb_fmt_skipped", packet(15, 205, cat({ssrcs(kPeer, kUs), Bytes(8, 0)})), 0, ""},
      {"remb_skipped", packet(15, 206, cat({ssrcs(kPeer, 0), Bytes(8, 0)})), 0, ""},
      {"padded_last", cat({pli(), packet(0, 201, Bytes{0, 0, 0, 1, 0, 0, 0, 4}, true)}), 1, "P"},
  };
  for (const auto& r : rows) {
    auto items = parse_rtcp(r.bytes);
    ASSERT_TRUE(items.has_value()) << r.name;
    std::string kinds;
    // Relies on the item variant listing sender info, report block, NACK, PLI and FIR in that
    // order.
    for (const auto& it : *items) kinds += "SRNPF"[it.index()];
    EXPECT_EQ(kinds, r.kinds) << r.name;
    EXPECT_EQ(items->size(), r.items) << r.name;
  }
}

TEST(RtcpParse, Fields) {
  auto items = parse_rtcp(cat({rr2(), nack(), fir()}));
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 5u);
  auto b = std::get<RtcpReportBlock>((*items)[0]);
  EXPECT_EQ(b.reporter_ssrc, kPeer);
  EXPECT_EQ(b.source_ssrc, kUs);
  EXPECT_EQ(b.fraction_lost, 13);
  EXPECT_EQ(b.cumulative_lost, -2);
  EXPECT_EQ(b.highest_sequence, 1000u);
  EXPECT_EQ(b.jitter, 77u);
  EXPECT_EQ(b.last_sr, 0x12345678u);
  EXPECT_EQ(b.delay_since_last_sr, 6553u);
  auto n = std::get<RtcpNack>((*items)[2]);
  EXPECT_EQ(n.media_ssrc, kUs);
  EXPECT_EQ(n.sequence_numbers, (std::vector<uint16_t>{256, 257, 272}));
  auto f = std::get<RtcpFir>((*items)[3]);
  EXPECT_EQ(f.media_ssrc, kUs);
  EXPECT_EQ(f.sequence_number, 5);
  // For a FIR, the media SSRC comes from the entry, not from the header's zero.
  EXPECT_EQ(rtcp_media_ssrc((*items)[3]), kUs);
  EXPECT_EQ(rtcp_media_ssrc((*items)[4]), 9u);
}

TEST(RtcpParse, RejectsMalformed) {
  Bytes bad_version = pli();
  bad_version[0] = (bad_version[0] & 0x3F) | 0x40;
  Bytes overrun = pli();
  // Claims 9 words after the header while only 2 follow.
  overrun[3] = 9;
  Bytes rr_count_too_big = packet(3, 201, cat({Bytes{0, 0, 0, 1}, block(kUs, 0, 0, 0)}));
  Bytes sr_short = packet(0, 200, Bytes(20, 0));
  Bytes nack_no_fci = packet(1, 205, ssrcs(kPeer, kUs));
  Bytes fir_half_entry = packet(4, 206, cat({ssrcs(kPeer, 0), Bytes{0, 0, 0, 1}}));
  Bytes pli_short = packet(1, 206, Bytes{0, 0, 0, 1});
  Bytes padded_not_last = cat({packet(1, 206, cat({ssrcs(kPeer, kUs), Bytes{0, 0, 0, 4}}), true), pli()});
  Bytes pad_zero = packet(1, 206, cat({ssrcs(kPeer, kUs), Bytes{0, 0, 0, 0}}), true);
  Bytes pad_too_big = packet(1, 206, cat({ssrcs(kPeer, kUs), Bytes{0, 0, 0, 200}}), true);
  struct Row {
    const char* name;
    Bytes bytes;
  };
  std::vector<Row> rows = {
      {"empty", {}},
      {"three_bytes", {0x80, 201, 0}},
      {"bad_version", bad_version},
      {"length_overrun", overrun},
      {"trailing_garbage", cat({pli(), Bytes{0x80, 0xC9}})},
      {"rr_count_too_big", rr_count_too_big},
      {"sr_short", sr_short},
      {"nack_no_fci", nack_no_fci},
      {"fir_half_entry", fir_half_entry},
      {"pli_short", pli_short},
      {"padded_not_last", padded_not_last},
      {"padding_zero", pad_zero},
      {"padding_too_big", pad_too_big},
      {"garbage_after_valid", cat({rr2(), Bytes(16, 0xFF)})},
  };
  // Any fault anywhere rejects the whole compound, even one that follows valid packets.
  for (const auto& r : rows) EXPECT_FALSE(parse_rtcp(r.bytes).has_value()) << r.name;
}

TEST(RtcpBuild, SenderReportRoundTrips) {
  RtcpSenderInfo info{0x01020304, 0xE000000180000000ull, 123456, 42, 50000};
  // Covers an empty CNAME, short ones around word boundaries, and a 300-character one that must be
  // cut to 255, the most an SDES length byte can hold.
  const std::vector<std::string> cnames = {"", "a", "abc", "abcd", "4f6c2d1e-cname", std::string(300, 'x')};
  for (const std::string& cname : cnames) {
    Bytes b = build_sender_report(info, cname);
    EXPECT_EQ(b.size() % 4, 0u) << cname;
    auto items = parse_rtcp(b);
    ASSERT_TRUE(items.has_value()) << cname;
    ASSERT_EQ(items->size(), 1u);
    auto got = std::get<RtcpSenderInfo>((*items)[0]);
    EXPECT_EQ(got.sender_ssrc, info.sender_ssrc);
    EXPECT_EQ(got.ntp, info.ntp);
    EXPECT_EQ(got.rtp_time, info.rtp_time);
    EXPECT_EQ(got.packet_count, info.packet_count);
    EXPECT_EQ(got.octet_count, info.octet_count);
    if (cname.empty()) {
      // 4 bytes of header, 4 of SSRC and 20 of sender info, with no report blocks.
      EXPECT_EQ(b.size(), 28u);  // reduced size: SR only
    } else {
      size_t text = std::min<size_t>(cname.size(), 255);
      // The SDES packet starts at byte 28: its type is at 29, the item type follows header and
      // SSRC at 36, the text length is at 37 and the text begins at 38.
      EXPECT_EQ(b[28 + 1], 202);
      EXPECT_EQ(b[28 + 8], 1);  // CNAME item
      EXPECT_EQ(b[28 + 9], text);
      EXPECT_EQ(std::string(b.begin() + 38, b.begin() + 38 + static_cast<long>(text)), cname.substr(0, text));
      EXPECT_EQ(b[38 + text], 0);  // terminating null octet
    }
  }
}

}  // namespace
}  // namespace webrtc
