/*
 * Checks SrtpSession on both profiles in kProfiles through a parameterized suite. An outbound
 * session protects RTP and RTCP, and an inbound session with the same profile and key restores the
 * exact original bytes. Tampered packets, a different key, a replayed index and a truncated packet
 * are all refused. A separate test shows that create returns nullptr for an unknown profile or a
 * key of the wrong length.
 */
#include "webrtc/srtp_session.h"

#include <gtest/gtest.h>

#include <string>

#include "webrtc/rtcp.h"
#include "webrtc/rtp_header.h"

namespace webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

// key_len is the keying length passed to create, and tag_len is how many bytes protection appends.
// RejectsBadKeying shows that the other profile's length is refused.
struct Profile {
  const char* name;
  size_t key_len;
  size_t tag_len;
};
constexpr Profile kProfiles[] = {{"SRTP_AES128_CM_SHA1_80", 30, 10}, {"SRTP_AEAD_AES_128_GCM", 28, 16}};

// Deterministic keying bytes seed + 7*i, wrapping at 256. Seed 1 gives 1, 8, 15, ...; different
// seeds give different keys.
Bytes key(size_t n, uint8_t seed) {
  Bytes k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(seed + i * 7);
  return k;
}

// The header is sized with rtp_header_size before write_rtp_header fills it, then payload bytes 0,
// 1, 2, ... are appended, wrapping at 256.
Bytes rtp_packet(uint16_t seq, size_t payload) {
  RtpHeader h;
  h.payload_type = 96;
  h.sequence = seq;
  h.timestamp = 1234;
  h.ssrc = 0x01020304;
  h.extensions.push_back({1, {'0'}});
  Bytes p(rtp_header_size(h));
  write_rtp_header(h, p);
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(i));
  return p;
}

class SrtpRoundTrip : public ::testing::TestWithParam<Profile> {};

TEST_P(SrtpRoundTrip, ProtectThenUnprotect) {
  const Profile& pr = GetParam();
  auto tx = SrtpSession::create(pr.name, key(pr.key_len, 1), SrtpDirection::Outbound);
  auto rx = SrtpSession::create(pr.name, key(pr.key_len, 1), SrtpDirection::Inbound);
  auto wrong = SrtpSession::create(pr.name, key(pr.key_len, 2), SrtpDirection::Inbound);
  ASSERT_TRUE(tx && rx && wrong);

  // Sequence 102 is skipped, so a gap in sequence numbers must still unprotect.
  for (uint16_t seq : {100, 101, 103}) {
    Bytes plain = rtp_packet(seq, 1000);
    Bytes p = plain;
    ASSERT_TRUE(tx->protect_rtp(p));
    EXPECT_EQ(p.size(), plain.size() + pr.tag_len);
    // A span past the start of the packet must differ from the plaintext, showing the payload was
    // encrypted and not just tagged.
    EXPECT_NE(Bytes(p.begin() + 20, p.begin() + 40), Bytes(plain.begin() + 20, plain.begin() + 40));
    Bytes tampered = p;
    // A single flipped bit must fail authentication.
    tampered[30] ^= 1;
    EXPECT_FALSE(rx->unprotect_rtp(tampered));
    Bytes other = p;
    // Works on a copy so p stays intact for the real receiver.
    EXPECT_FALSE(wrong->unprotect_rtp(other));
    ASSERT_TRUE(rx->unprotect_rtp(p));
    EXPECT_EQ(p, plain);
  }

  // A NACK retransmission re-protects the same index and gives the same bytes.
  Bytes first = rtp_packet(200, 500), again = first;
  ASSERT_TRUE(tx->protect_rtp(first));
  ASSERT_TRUE(tx->protect_rtp(again));
  EXPECT_EQ(first, again);
  ASSERT_TRUE(rx->unprotect_rtp(first));
  EXPECT_FALSE(rx->unprotect_rtp(again));  // replay of an index already received

  // SRTCP both ways with the sender report.
  Bytes sr = build_sender_report(RtcpSenderInfo{0x01020304, 5, 6, 7, 8}, "cname");
  Bytes p = sr;
  ASSERT_TRUE(tx->protect_rtcp(p));
  // SRTCP adds 4 bytes beyond the authentication tag.
  EXPECT_EQ(p.size(), sr.size() + 4 + pr.tag_len);
  ASSERT_TRUE(rx->unprotect_rtcp(p));
  EXPECT_EQ(p, sr);

  // The reverse direction (the viewer's feedback) uses the other key pair.
  auto peer_tx = SrtpSession::create(pr.name, key(pr.key_len, 9), SrtpDirection::Outbound);
  auto our_rx = SrtpSession::create(pr.name, key(pr.key_len, 9), SrtpDirection::Inbound);
  Bytes fb = {0x81, 206, 0, 2, 0, 0, 0, 1, 1, 2, 3, 4};
  Bytes q = fb;
  ASSERT_TRUE(peer_tx->protect_rtcp(q));
  // Cut to 10 bytes, the protected packet must be refused.
  Bytes short_packet(q.begin(), q.begin() + 10);
  EXPECT_FALSE(our_rx->unprotect_rtcp(short_packet));
  ASSERT_TRUE(our_rx->unprotect_rtcp(q));
  EXPECT_EQ(q, fb);
}

// Names each instantiation after its profile string.
INSTANTIATE_TEST_SUITE_P(Profiles, SrtpRoundTrip, ::testing::ValuesIn(kProfiles),
                         [](const auto& info) { return std::string(info.param.name); });

// create returns nullptr for an unknown profile name, for 28 bytes on the AES-CM profile and for
// 30 on GCM. A 4-byte RTP packet and 64 bytes of 0xEE both fail to unprotect.
TEST(SrtpSession, RejectsBadKeying) {
  EXPECT_EQ(SrtpSession::create("SRTP_NULL", key(30, 1), SrtpDirection::Outbound), nullptr);
  EXPECT_EQ(SrtpSession::create("SRTP_AES128_CM_SHA1_80", key(28, 1), SrtpDirection::Outbound), nullptr);
  EXPECT_EQ(SrtpSession::create("SRTP_AEAD_AES_128_GCM", key(30, 1), SrtpDirection::Inbound), nullptr);
  auto rx = SrtpSession::create("SRTP_AEAD_AES_128_GCM", key(28, 1), SrtpDirection::Inbound);
  ASSERT_TRUE(rx);
  Bytes tiny = {0x80, 0x60, 0, 1};
  EXPECT_FALSE(rx->unprotect_rtp(tiny));
  Bytes garbage(64, 0xEE);
  EXPECT_FALSE(rx->unprotect_rtcp(garbage));
}

}  // namespace
}  // namespace webrtc
