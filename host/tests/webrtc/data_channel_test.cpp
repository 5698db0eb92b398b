/*
 * Tests the DCEP messages: an open message survives serialize and parse with every field, and a
 * hand-built wire open is broken one byte or length at a time to check that parse_open rejects it.
 */
#include "webrtc/data_channel.h"

#include <gtest/gtest.h>

using namespace webrtc;

TEST(Dcep, OpenRoundTrip) {
  dcep::OpenMessage m;
  m.channel_type = dcep::kPartialReliableTimed | dcep::kUnorderedBit;
  m.priority = 256;
  m.reliability_parameter = 3000;
  m.label = "label";
  m.protocol = "proto";
  auto wire = dcep::serialize_open(m);
  auto back = dcep::parse_open(wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->channel_type, m.channel_type);
  EXPECT_FALSE(back->ordered());
  EXPECT_EQ(back->reliability(), dcep::kPartialReliableTimed);
  EXPECT_EQ(back->priority, 256);
  EXPECT_EQ(back->reliability_parameter, 3000u);
  EXPECT_EQ(back->label, "label");
  EXPECT_EQ(back->protocol, "proto");
  EXPECT_TRUE(dcep::is_ack(dcep::serialize_ack()));
}

TEST(Dcep, MalformedOpenIsRejected) {
  // Layout: type 3, channel type 0x81, two bytes of priority, four of reliability parameter, then
  // label length 2 and protocol length 1 as big-endian pairs, then "ab" and "p".
  const std::vector<uint8_t> good = {3, 0x81, 0, 0, 0, 0, 0, 2, 0, 2, 0, 1, 'a', 'b', 'p'};
  ASSERT_TRUE(dcep::parse_open(good).has_value());
  // Returns a copy of good with the byte at index at replaced, so each case spoils exactly one
  // field.
  auto with = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"type only", {3}},
      {"header cut short", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"label cut short", std::vector<uint8_t>(good.begin(), good.end() - 2)},
      {"label length 0xffff", with(8, 0xff)},
      {"protocol length too long", with(11, 2)},
      {"ACK is not OPEN", {2}},
      {"unknown message type", with(0, 4)},
      {"unknown channel type", with(1, 0x03)},
      {"unknown flag bits", with(1, 0x41)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(dcep::parse_open(c.bytes).has_value());
  }
}
