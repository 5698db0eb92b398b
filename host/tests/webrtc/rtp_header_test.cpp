/*
 * Checks RtpHeader serialization and parse_rtp against hand-built byte strings. serialize sizes a
 * buffer with rtp_header_size and fills it with write_rtp_header. ExtensionForms compares the
 * 12-byte fixed header and the extension block byte by byte. It then appends one payload byte,
 * parses the result and checks that the extensions come back. The other tests cover headers
 * write_rtp_header refuses, the two extension value encoders, and packets parse_rtp must reject.
 */
#include "webrtc/rtp_header.h"

#include <gtest/gtest.h>

namespace webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

// The buffer is exactly rtp_header_size long; a false from write_rtp_header fails the test, but
// the buffer is still returned.
Bytes serialize(const RtpHeader& h) {
  Bytes out(rtp_header_size(h));
  EXPECT_TRUE(write_rtp_header(h, out));
  return out;
}

TEST(RtpHeader, ExtensionForms) {
  struct Row {
    const char* name;
    std::vector<RtpExtension> extensions;
    bool force_two_byte;
    Bytes extension_block;  // bytes after the fixed header
  };
  // Each block is padded to a multiple of 4 bytes, and its fourth byte counts 32-bit words. In
  // one_byte_mid, 0x90 holds id 9 in the high nibble and length minus one (0) in the low one, so 2
  // bytes pad to 4, one word. In two_byte_forced, 2+2 and 2+3 bytes make 9, padded to 12, three
  // words.
  std::vector<Row> rows = {
      {"none", {}, false, {}},
      {"one_byte_mid", {{9, {'0'}}}, false, {0xBE, 0xDE, 0, 1, 0x90, '0', 0, 0}},
      {"one_byte_16_bytes", {{1, Bytes(16, 7)}}, false, [] {
         Bytes b = {0xBE, 0xDE, 0, 5, 0x1F};
         b.insert(b.end(), 16, 7);
         b.insert(b.end(), 3, 0);
         return b;
       }()},
      {"two_byte_for_id_15", {{15, {1}}}, false, {0x10, 0x00, 0, 1, 15, 1, 1, 0}},
      {"two_byte_for_17_bytes", {{2, Bytes(17, 3)}}, false, [] {
         Bytes b = {0x10, 0x00, 0, 5, 2, 17};
         b.insert(b.end(), 17, 3);
         b.push_back(0);
         return b;
       }()},
      {"two_byte_forced", {{1, {'a', 'b'}}, {5, {0, 0, 0}}}, true,
       {0x10, 0x00, 0, 3, 1, 2, 'a', 'b', 5, 3, 0, 0, 0, 0, 0, 0}},
      {"one_byte_two_values", {{1, {'a', 'b'}}, {5, {0, 0, 0}}}, false,
       {0xBE, 0xDE, 0, 2, 0x11, 'a', 'b', 0x52, 0, 0, 0, 0}},
  };
  for (const auto& r : rows) {
    RtpHeader h;
    h.marker = true;
    h.payload_type = 102;
    h.sequence = 0xFFFE;
    h.timestamp = 0xCAFEBABE;
    h.ssrc = 0x10203040;
    h.extensions = r.extensions;
    h.force_two_byte = r.force_two_byte;
    Bytes b = serialize(h);
    ASSERT_GE(b.size(), 12u) << r.name;
    // The extension bit 0x10 is set only when there are extensions. 0xE6 is the marker bit 0x80
    // over payload type 102 (0x66), followed by the big-endian sequence, timestamp and SSRC.
    Bytes fixed = {static_cast<uint8_t>(r.extensions.empty() ? 0x80 : 0x90), 0xE6, 0xFF, 0xFE, 0xCA, 0xFE,
                   0xBA, 0xBE, 0x10, 0x20, 0x30, 0x40};
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 12), fixed) << r.name;
    EXPECT_EQ(Bytes(b.begin() + 12, b.end()), r.extension_block) << r.name;
    b.push_back(0x42);  // one payload byte
    auto parsed = parse_rtp(b);
    ASSERT_TRUE(parsed.has_value()) << r.name;
    ASSERT_EQ(parsed->header.extensions.size(), r.extensions.size()) << r.name;
    for (size_t i = 0; i < r.extensions.size(); ++i) {
      EXPECT_EQ(parsed->header.extensions[i].id, r.extensions[i].id) << r.name;
      EXPECT_EQ(parsed->header.extensions[i].value, r.extensions[i].value) << r.name;
    }
    EXPECT_EQ(parsed->payload.size(), 1u) << r.name;
  }
}

TEST(RtpHeader, RejectsUnencodable) {
  RtpHeader h;
  // Rejected in turn: id 0, a 256-byte value that a single length byte cannot hold, and a 10-byte
  // buffer shorter than the 12-byte fixed header.
  h.extensions = {{0, {1}}};
  Bytes out(64);
  EXPECT_FALSE(write_rtp_header(h, out));
  h.extensions = {{3, Bytes(256, 1)}};
  out.resize(rtp_header_size(h));
  EXPECT_FALSE(write_rtp_header(h, out));
  h.extensions = {{3, {1}}};
  Bytes small(10);
  EXPECT_FALSE(write_rtp_header(h, small));
}

TEST(RtpHeader, ExtensionValues) {
  EXPECT_EQ(encode_playout_delay(0, 0), (std::array<uint8_t, 3>{0, 0, 0}));
  // Two 12-bit values packed into 24 bits: 0x123 and 0x456 give 0x12 0x34 0x56.
  EXPECT_EQ(encode_playout_delay(0x123, 0x456), (std::array<uint8_t, 3>{0x12, 0x34, 0x56}));
  EXPECT_EQ(encode_playout_delay(5000, 0xFFFF), (std::array<uint8_t, 3>{0xFF, 0xFF, 0xFF}));  // 12-bit cap
  // Written most significant byte first.
  EXPECT_EQ(encode_abs_capture_time(0x0102030405060708ull),
            (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(RtpHeader, ParserRejectsTruncated) {
  // In the element overrun row, 0x13 declares id 1 with four value bytes, five in all, but the
  // block is one 4-byte word. In the padding row, bit 0x20 is set and the last byte claims 9
  // padding bytes while only 3 follow the header.
  std::vector<Bytes> rows = {
      {},
      {0x80, 0x60, 0, 1},
      {0x40, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},                    // version 1
      {0x81, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},                    // CSRC missing
      {0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 2},  // extension overruns
      {0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 1, 0x13, 1, 2, 3},  // element overruns
      {0xA0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 9},           // padding longer than payload
  };
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_FALSE(parse_rtp(rows[i]).has_value()) << i;
}

}  // namespace
}  // namespace webrtc
