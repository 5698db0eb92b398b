/*
 * Checks the STUN codec against the RFC 5769 vectors and a builder round trip. It also covers the
 * CRC-32 used for fingerprints, rejection of malformed or truncated messages, first-byte datagram
 * classification and SocketAddr parsing. The vectors are written as spaced lowercase hex and
 * converted with hex. Parsed messages expose attributes through accessors, report the fingerprint
 * check in fingerprint_ok and verify integrity against a key from key_of.
 */
#include "webrtc/stun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webrtc/classify.h"

using namespace webrtc;

namespace {

// Pairs hex digits into bytes and skips every other character, including uppercase A–F. A trailing
// odd digit is dropped. Adjacent string literals join with no space, for example "df ae" "80 22"
// becomes "df ae80 22", which still pairs correctly because only digits count.
std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// RFC 5769 test vectors.
const char* kSampleRequest =
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    "00 24 00 04 6e 00 01 ff"
    "80 29 00 08 93 2f f9 b1 51 26 3b 36"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    "80 28 00 04 e5 7a 3b cf";
const char* kIpv4Response =
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96";
const char* kIpv6Response =
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 c8 fb 0b 4c";
const char* kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

}  // namespace

TEST(Stun, Crc32CheckValue) {
  std::string s = "123456789";
  // 0xCBF43926 is the standard CRC-32 check value for the ASCII string "123456789".
  EXPECT_EQ(stun::crc32({reinterpret_cast<const uint8_t*>(s.data()), s.size()}), 0xCBF43926u);
}

TEST(Stun, Rfc5769SampleRequest) {
  auto bytes = hex(kSampleRequest);
  // Checking the length first catches a hex typo before it shows up as a parse failure.
  ASSERT_EQ(bytes.size(), 108u);
  auto m = stun::parse(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cls, stun::Class::Request);
  EXPECT_EQ(m->method, stun::kMethodBinding);
  EXPECT_EQ(m->username(), "evtj:h6vY");
  EXPECT_EQ(m->priority(), 0x6e0001ffu);
  EXPECT_EQ(m->ice_controlled(), 0x932ff9b151263b36ull);
  EXPECT_EQ(m->fingerprint_ok, std::optional<bool>(true));
  // Integrity depends on the key derived from the password, so a different password must fail.
  EXPECT_TRUE(m->verify_integrity(stun::key_of(kPassword)));
  EXPECT_FALSE(m->verify_integrity(stun::key_of("wrong")));
}

TEST(Stun, Rfc5769Responses) {
  struct Case {
    const char* vector;
    const char* mapped;
  } cases[] = {{kIpv4Response, "192.0.2.1:32853"}, {kIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}};
  for (const auto& c : cases) {
    auto bytes = hex(c.vector);
    auto m = stun::parse(bytes);
    ASSERT_TRUE(m) << c.mapped;
    EXPECT_EQ(m->cls, stun::Class::Success);
    EXPECT_EQ(m->fingerprint_ok, std::optional<bool>(true));
    EXPECT_TRUE(m->verify_integrity(stun::key_of(kPassword))) << c.mapped;
    auto addr = m->xor_mapped_address();
    ASSERT_TRUE(addr);
    EXPECT_EQ(addr->to_string(), c.mapped);

    // The builder writes the same bytes (the RFC pads SOFTWARE with a space).
    stun::TransactionId tid;
    // The transaction id is taken from bytes 8 to 20 of the vector so the builder can reproduce
    // the message exactly.
    std::copy(bytes.begin() + 8, bytes.begin() + 20, tid.begin());
    auto built = stun::Builder(stun::Class::Success, stun::kMethodBinding, tid)
                     .add_string(stun::attr::kSoftware, "test vector", ' ')
                     .add_xor_address(stun::attr::kXorMappedAddress, *addr)
                     .add_integrity(stun::key_of(kPassword))
                     .add_fingerprint()
                     .finish();
    // Byte equality also fixes the attribute order: integrity and the fingerprint cover what
    // precedes them, so they come last, integrity first.
    EXPECT_EQ(built, bytes) << c.mapped;
  }
}

TEST(Stun, BuilderRoundTripWithIntegrityAndFingerprint) {
  stun::TransactionId tid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto mapped = SocketAddr::parse("[2001:db8::1]:443").value();
  auto bytes = stun::Builder(stun::Class::Request, stun::kMethodBinding, tid)
                   .add_string(stun::attr::kUsername, "abcd:efgh")
                   .add_u32(stun::attr::kPriority, 12345)
                   .add_u64(stun::attr::kIceControlling, 0x0102030405060708ull)
                   .add_flag(stun::attr::kUseCandidate)
                   .add_xor_address(stun::attr::kXorMappedAddress, mapped)
                   .add_integrity(stun::key_of("secret"))
                   .add_fingerprint()
                   .finish();
  auto m = stun::parse(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->transaction_id, tid);
  EXPECT_EQ(m->username(), "abcd:efgh");
  EXPECT_EQ(m->priority(), 12345u);
  EXPECT_EQ(m->ice_controlling(), 0x0102030405060708ull);
  EXPECT_TRUE(m->use_candidate());
  EXPECT_EQ(m->xor_mapped_address(), mapped);
  EXPECT_TRUE(m->verify_integrity(stun::key_of("secret")));
  EXPECT_EQ(m->fingerprint_ok, std::optional<bool>(true));

  // The byte is flipped after integrity and the fingerprint were computed. parse still accepts the
  // message but reports fingerprint_ok as false, and integrity no longer verifies.
  bytes[25] ^= 1;  // inside USERNAME
  auto bad = stun::parse(bytes);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->fingerprint_ok, std::optional<bool>(false));
  EXPECT_FALSE(bad->verify_integrity(stun::key_of("secret")));
}

TEST(Stun, MalformedInputIsRejected) {
  auto good = hex(kSampleRequest);
  struct Case {
    const char* what;
    size_t index;
    uint8_t value;
  } cases[] = {
      {"wrong cookie", 4, 0x22},
      {"length past the datagram", 3, 0x5c},
      {"attribute past the message", 23, 0x40},
      {"length not a multiple of 4", 3, 0x57},
      {"top bits set", 0, 0xc0},
      {"integrity of wrong size", 79, 0x10},
  };
  // Each case overwrites one byte of the valid request, and each must make parse fail.
  for (const auto& c : cases) {
    auto bytes = good;
    bytes[c.index] = c.value;
    EXPECT_FALSE(stun::parse(bytes)) << c.what;
  }
  // 19 bytes is one short of the 20-byte header.
  EXPECT_FALSE(stun::parse(std::vector<uint8_t>(19, 0)));
  // Every strict prefix of the valid request, from 0 up to 107 bytes, must be rejected.
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(stun::parse(cut)) << n;
  }
}

// The first byte selects the kind. 20 zero bytes are STUN, but two bytes are too short. 20 to 63
// are DTLS and 64 is not. 0x80 followed by a payload type, with or without the marker bit, is RTP,
// while 200 and 205 are RTCP. A lone 0x80 and the leading bytes 192, 4 and 19 match nothing.
TEST(Classify, FirstByteRanges) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<DatagramKind> kind;
  } cases[] = {
      {{}, std::nullopt},
      {std::vector<uint8_t>(20, 0), DatagramKind::Stun},
      {{0x01, 0x01}, std::nullopt},  // too short for STUN
      {{22, 0xfe, 0xfd}, DatagramKind::Dtls},
      {{20}, DatagramKind::Dtls},
      {{63}, DatagramKind::Dtls},
      {{64}, std::nullopt},
      {{0x80, 96}, DatagramKind::Rtp},
      {{0x80, 0x80 | 96}, DatagramKind::Rtp},
      {{0x80, 200}, DatagramKind::Rtcp},
      {{0x81, 205}, DatagramKind::Rtcp},
      {{0x80}, std::nullopt},
      {{192, 0}, std::nullopt},
      {{4}, std::nullopt},
      {{19}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Labels a failure with the first byte, or -1 for empty input.
    EXPECT_EQ(classify_datagram(c.bytes), c.kind) << (c.bytes.empty() ? -1 : int(c.bytes[0]));
  }
}

// IPv6 must be bracketed and a port is required, at most 65535. IPv4 needs four parts and
// hostnames are refused, while a zone id such as %7 survives printing.
TEST(SocketAddr, ParseAndPrint) {
  struct Case {
    const char* text;
    const char* printed;  // nullptr: does not parse
  } cases[] = {
      {"1.2.3.4:5", "1.2.3.4:5"},
      {"[::1]:5", "[::1]:5"},
      {"[2001:db8::1]:65535", "[2001:db8::1]:65535"},
      {"[fe80::1%7]:9", "[fe80::1%7]:9"},
      {"::1:5", nullptr},
      {"1.2.3.4", nullptr},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3:5", nullptr},
      {"[::1]5", nullptr},
      {"host.local:5", nullptr},
  };
  for (const auto& c : cases) {
    auto a = SocketAddr::parse(c.text);
    if (c.printed == nullptr) {
      EXPECT_FALSE(a) << c.text;
    } else {
      ASSERT_TRUE(a) << c.text;
      EXPECT_EQ(a->to_string(), c.printed);
    }
  }
  EXPECT_EQ(SocketAddr::parse("1.2.3.4:5"), SocketAddr::parse("1.2.3.4:5"));
  EXPECT_FALSE(SocketAddr::parse("1.2.3.4:5") == SocketAddr::parse("1.2.3.4:6"));
  // Equality compares the port and the zone id, not just the address.
  EXPECT_FALSE(SocketAddr::parse("[fe80::1%7]:9") == SocketAddr::parse("[fe80::1%8]:9"));
}
