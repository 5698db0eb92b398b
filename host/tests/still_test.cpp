/*
 * Checks StillState, which paces re-encodes of an unchanged picture. Nothing is scheduled before a
 * fresh frame. The first re-encode comes two frame intervals later, but at least 50 ms later.
 * Repeats follow the interval until the state settles, and then keep-alives come every second. A
 * fresh frame restarts the cycle. Each test drives it with note_fresh and note_repeat at chosen
 * times and reads next_resend, is_settled and budget.
 */
#include "still/still.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using still::Clock;
using still::StillState;

namespace {

const Clock::time_point T0 = Clock::time_point{} + 1000s;

// Keeps VEXLOR_STILL out of the way of the other cases.
struct StillEnv : ::testing::Test {
  // Unsetting before and after each case means a value set by one case cannot leak into the next
  // or into other tests.
  void SetUp() override { unsetenv("VEXLOR_STILL"); }
  void TearDown() override { unsetenv("VEXLOR_STILL"); }
};

using StillPacing = StillEnv;

TEST_F(StillPacing, NothingBeforeTheFirstFreshFrame) {
  StillState s(30, 8'000'000);
  EXPECT_FALSE(s.next_resend());
  s.note_fresh(T0);
  EXPECT_TRUE(s.next_resend());
}

// Two intervals at 30 fps is 66.67 ms, and 60 and 100 fps fall below the 50 ms floor. The fps 0
// case gives the same 2 s as 1 fps, so 0 is treated as 1.
TEST_F(StillPacing, FirstReencodeAfterTwoIntervalsButAtLeast50ms) {
  struct Case {
    uint32_t fps;
    Clock::duration first;
  };
  for (auto c : std::vector<Case>{{30, 66'666'666ns}, {60, 50ms}, {10, 200ms}, {100, 50ms}, {0, 2s}, {1, 2s}}) {
    SCOPED_TRACE(c.fps);
    StillState s(c.fps, 8'000'000);
    s.note_fresh(T0);
    ASSERT_TRUE(s.next_resend());
    EXPECT_NEAR(std::chrono::duration<double>(*s.next_resend() - T0).count(),
                std::chrono::duration<double>(c.first).count(), 1e-6);
  }
}

TEST_F(StillPacing, LaterReencodesFollowTheInterval) {
  StillState s(30, 100'000'000);  // large budget: outputs never count as small
  s.note_fresh(T0);
  auto t = T0 + 70ms;
  s.note_repeat(t, true, 100'000);
  ASSERT_FALSE(s.is_settled());
  // Before settling, the next re-encode is one interval after the last repeat; at 30 fps that is
  // 33333333 ns.
  EXPECT_EQ(*s.next_resend(), t + s.interval());
  EXPECT_EQ(s.interval(), 33'333'333ns);
}

// A small output is one below a quarter of the budget, computed in integers: 33333 / 4 = 8333, so
// 8333 is not small and 8332 is. Two small outputs in a row settle the state, and a repeat without
// data breaks the run.
TEST_F(StillPacing, SettlingRules) {
  // budget at 30 fps and 8 Mbit/s: 33333 bytes; small is below 8333.
  struct Case {
    const char* name;
    std::vector<std::pair<bool, uint64_t>> repeats;  // (has data, length), 10 ms apart
    bool settled;
  };
  std::vector<Case> cases = {
      {"two small in a row", {{true, 100}, {true, 100}}, true},
      {"one small", {{true, 100}}, false},
      {"small, large, small", {{true, 100}, {true, 20'000}, {true, 100}}, false},
      {"no data resets the run", {{true, 100}, {false, 0}, {true, 100}}, false},
      {"exactly a quarter is not small", {{true, 8333}, {true, 8333}}, false},
      {"just below a quarter is small", {{true, 8332}, {true, 8332}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StillState s(30, 8'000'000);
    // The budget is bitrate / 8 / fps, so 8000000 / 8 / 30 = 33333 bytes.
    ASSERT_EQ(s.budget(), 33333u);
    s.note_fresh(T0);
    auto t = T0;
    for (auto [data, len] : c.repeats) s.note_repeat(t += 10ms, data, len);
    EXPECT_EQ(s.is_settled(), c.settled);
  }
}

// Outputs of 1000000 bytes are far above the small threshold here. Only the count of repeats
// settles the state: the 60th does and the 59th does not.
TEST_F(StillPacing, SixtyRepeatsSettle) {
  StillState s(60, 100'000'000);
  s.note_fresh(T0);
  auto t = T0;
  for (int i = 0; i < 59; ++i) s.note_repeat(t += 1ms, true, 1'000'000);
  EXPECT_FALSE(s.is_settled());
  s.note_repeat(t += 1ms, true, 1'000'000);
  EXPECT_TRUE(s.is_settled());
}

// The repeats are large, so only elapsed time settles the state: 1999 ms after the fresh frame
// does not, 2 s does.
TEST_F(StillPacing, TwoSecondsAfterTheFreshFrameSettle) {
  StillState s(30, 100'000'000);
  s.note_fresh(T0);
  s.note_repeat(T0 + 1999ms, true, 1'000'000);
  EXPECT_FALSE(s.is_settled());
  s.note_repeat(T0 + 2s, true, 1'000'000);
  EXPECT_TRUE(s.is_settled());
}

TEST_F(StillPacing, SettledKeepsAliveEverySecondAndFreshFrameRestarts) {
  StillState s(30, 8'000'000);
  s.note_fresh(T0);
  s.note_repeat(T0 + 70ms, true, 10);
  s.note_repeat(T0 + 100ms, true, 10);
  ASSERT_TRUE(s.is_settled());
  // Once settled, the next send is a keep-alive one second after the last repeat.
  EXPECT_EQ(*s.next_resend(), T0 + 100ms + 1s);
  s.note_repeat(T0 + 1100ms, true, 1'000'000);  // keep-alive: stays settled whatever its size
  EXPECT_TRUE(s.is_settled());
  EXPECT_EQ(*s.next_resend(), T0 + 2100ms);

  // A fresh frame leaves the settled state, and the first re-encode is again two intervals away.
  s.note_fresh(T0 + 3s);
  EXPECT_FALSE(s.is_settled());
  EXPECT_EQ(*s.next_resend(), T0 + 3s + 2 * s.interval());
}

TEST_F(StillPacing, BudgetAndSetBitrate) {
  struct Case {
    uint32_t fps, bitrate;
    uint64_t budget;
    uint32_t new_bitrate;
    uint64_t new_budget;
  };
  // The budget is bitrate / 8 / fps with integer truncation, and fps 0 counts as 1. For example,
  // 1000 / 8 / 7 gives 17, and after set_bitrate(56000) it gives 1000.
  for (auto c : std::vector<Case>{{30, 8'000'000, 33'333, 4'000'000, 16'666},
                                  {60, 20'000'000, 41'666, 6'000'000, 12'500},
                                  {0, 8'000'000, 1'000'000, 800, 100},
                                  {7, 1'000, 17, 56'000, 1'000}}) {
    SCOPED_TRACE(c.fps);
    StillState s(c.fps, c.bitrate);
    EXPECT_EQ(s.budget(), c.budget);
    s.set_bitrate(c.new_bitrate);
    EXPECT_EQ(s.budget(), c.new_budget);
  }
}

TEST_F(StillPacing, VexlorStillSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool disabled;
  };
  // Only "off" disables, in any letter case but with no extra characters. An unset or empty value,
  // "0" and "no" leave the pacing on. When disabled, no re-encode is ever scheduled.
  for (const auto& c : std::vector<Case>{{std::nullopt, false},
                                         {"off", true},
                                         {"OFF", true},
                                         {"Off", true},
                                         {"0", false},
                                         {"no", false},
                                         {"off ", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value)
      setenv("VEXLOR_STILL", c.value->c_str(), 1);
    else
      unsetenv("VEXLOR_STILL");
    StillState s(30, 8'000'000);
    s.note_fresh(T0);
    EXPECT_EQ(s.disabled(), c.disabled);
    EXPECT_EQ(s.next_resend().has_value(), !c.disabled);
  }
}

}  // namespace
