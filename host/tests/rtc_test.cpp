/*
 * Checks the rtc helpers against fixed tables. The tables cover telling NAT behaviour from STUN
 * observations, pruning those observations, converting presentation times to a 90 kHz RTP clock,
 * turning host microseconds into Unix capture times, and finding a monitor by its number.
 */
#include "rtc/engine.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {
// The parse result is dereferenced unchecked, so every literal passed here must parse.
rtc::SocketAddress addr(const char* text) { return *rtc::SocketAddress::parse(text); }
}  // namespace

// One observation gives "unknown". Two servers that saw the same mapped address give "easy", and
// different addresses give "hard". An observation 75 s old is ignored but one 74 s old still
// counts.
TEST(NatKind, FromObservations) {
  auto now = rtc::Instant{} + 1000s;
  auto a = addr("198.51.100.1:4000"), b = addr("198.51.100.1:4001");
  auto s1 = addr("192.0.2.10:3478"), s2 = addr("192.0.2.11:19302");
  struct Case {
    std::vector<rtc::StunObservation> list;
    const char* kind;
  } cases[] = {
      {{}, "none"},
      {{{s1, a, now}}, "unknown"},
      {{{s1, a, now}, {s2, a, now - 10s}}, "easy"},
      {{{s1, a, now}, {s2, b, now - 10s}}, "hard"},
      {{{s1, a, now}, {s2, b, now - 75s}}, "unknown"},  // too old to count
      {{{s1, a, now}, {s2, b, now - 74s}}, "hard"},
  };
  for (const auto& c : cases) EXPECT_EQ(rtc::nat_kind_of(c.list, now), c.kind);
}

// Entries from the server passed in (s1) are dropped, and so is the 80 s old one, which leaves
// only s3.
TEST(StunObservations, PruneDropsSameServerAndOld) {
  auto now = rtc::Instant{} + 1000s;
  auto s1 = addr("192.0.2.10:3478"), s2 = addr("192.0.2.11:19302"), s3 = addr("192.0.2.12:3478");
  auto m = addr("198.51.100.1:4000");
  std::vector<rtc::StunObservation> list{{s1, m, now - 1s}, {s2, m, now - 80s}, {s3, m, now - 2s}};
  rtc::prune_stun_observations(list, s1, now);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].server == s3);
}

// Times are in nanoseconds: 1 s after base gives 90000 ticks, and 11112 ns gives 1.00008 ticks,
// which truncates to 1. A pts before base clamps to 0, and the 64-bit result does not wrap at
// 2^32.
TEST(RtpTime, NinetyKilohertzFromPresentation) {
  struct Case {
    int64_t pts, base;
    uint64_t rtp;
  } cases[] = {
      {5'000'000'000, 5'000'000'000, 0},
      {6'000'000'000, 5'000'000'000, 90000},
      {4'000'000'000, 5'000'000'000, 0},
      {5'000'011'112, 5'000'000'000, 1},
      {5'000'000'000 + 100'000 * 1'000'000'000LL, 5'000'000'000, 9'000'000'000},  // past 2^32
  };
  for (const auto& c : cases) EXPECT_EQ(rtc::rtp_time_90k(c.pts, c.base), c.rtp);
}

// Negative host times clamp to the epoch instead of going before it.
TEST(AbsCaptureTime, UnixMicrosecondsNeverBeforeTheEpoch) {
  struct Case {
    int64_t host_us;
    int64_t since_epoch_us;
  } cases[] = {{1'765'000'000'123'456, 1'765'000'000'123'456}, {0, 0}, {-5, 0}};
  for (const auto& c : cases) {
    auto t = rtc::abs_capture_time(c.host_us);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count(), c.since_epoch_us);
  }
}

// When two entries share a number the earlier one is returned, and an absent number gives an empty
// result.
TEST(SupportMonitor, Lookup) {
  std::vector<pipeline::MonitorInfo> list(3);
  list[0].number = 1, list[0].display_id = 10;
  list[1].number = 2, list[1].display_id = 20;
  list[2].number = 2, list[2].display_id = 30;
  EXPECT_EQ(rtc::find_monitor(list, 2)->display_id, 20u);  // the first in list order
  EXPECT_FALSE(rtc::find_monitor(list, 3));
}
