// The local user's activity: the record's rules on a clock of our own, then
// the real watch on Xvfb with a "local user" on the server's own devices and
// our own injection beside it.
#include <gtest/gtest.h>

#include "input/apply.h"
#include "input_fixture.h"
#include "local_input/local_input.h"
#include "native/vxm.h"

#include <thread>

namespace {

using namespace std::chrono_literals;
using local_input::LocalEvent;
using local_input::LocalInput;

struct Record {
  std::shared_ptr<LocalInput> local = std::make_shared<LocalInput>();
  core::Receiver<std::monostate> wakes;
  local_input::Instant t0 = std::chrono::steady_clock::now();

  Record() {
    auto [tx, rx] = core::channel<std::monostate>(1);
    local->notify = std::move(tx);
    wakes = std::move(rx);
  }
  // Applies an event at t0 + ms; true when it woke the session.
  bool event(LocalEvent e, int ms) {
    (void)wakes.try_recv();
    local_input::local_input_event(*local, e, at(ms));
    return wakes.try_recv().has_value();
  }
  local_input::Instant at(int ms) const { return t0 + std::chrono::milliseconds(ms); }
  bool active(int ms) { return local_input::local_input_active(*local, at(ms)); }
};

TEST(LocalRecord, HeldKeyAndHoldTime) {
  Record r;
  EXPECT_FALSE(r.active(0));
  EXPECT_TRUE(r.event({LocalEvent::Key, 0, true}, 0));  // becoming active wakes
  EXPECT_TRUE(r.active(5000));
  EXPECT_EQ(local_input::local_input_block_until(*r.local), std::nullopt);
  EXPECT_FALSE(r.event({LocalEvent::Key, 1, true}, 100));  // already active: no wake
  EXPECT_TRUE(r.event({LocalEvent::Key, 1, false}, 4000));  // a release wakes
  EXPECT_TRUE(r.event({LocalEvent::Key, 0, false}, 5000));
  EXPECT_TRUE(r.active(6199));
  EXPECT_FALSE(r.active(6200));
  EXPECT_EQ(local_input::local_input_block_until(*r.local), r.at(6200));
}

TEST(LocalRecord, ButtonsActivityAndSnapshot) {
  Record r;
  EXPECT_TRUE(r.event({LocalEvent::Button, 2, true}, 0));
  EXPECT_FALSE(r.event({LocalEvent::Button, 7, true}, 10));  // out of range: only activity
  EXPECT_FALSE(r.event({LocalEvent::Key, -133, true}, 20));  // a key outside the table still counts
  const auto snap = local_input::local_input_snapshot(*r.local);
  EXPECT_EQ(snap.keys, (std::set<int32_t>{-133}));
  EXPECT_TRUE(snap.buttons[2]);
  EXPECT_FALSE(snap.buttons[0]);
  EXPECT_TRUE(r.event({LocalEvent::Button, 2, false}, 30));
  EXPECT_TRUE(r.event({LocalEvent::Key, -133, false}, 40));
  EXPECT_FALSE(r.active(1240));
  EXPECT_TRUE(r.event({LocalEvent::Activity, 0, false}, 2000));  // idle -> active wakes
  EXPECT_TRUE(r.active(3199));
  EXPECT_FALSE(r.active(3200));
}

TEST(LocalRecord, DisabledStaysActiveAndParkedFlagsClear) {
  Record r;
  auto parked = std::make_shared<std::atomic<bool>>(true);
  local_input::local_input_park_cancel(*r.local, parked, r.at(0));
  EXPECT_TRUE(parked->load());  // inactive: parked until the next local event
  r.event({LocalEvent::Activity, 0, false}, 10);
  EXPECT_FALSE(parked->load());
  auto now_flag = std::make_shared<std::atomic<bool>>(true);
  local_input::local_input_park_cancel(*r.local, now_flag, r.at(20));
  EXPECT_FALSE(now_flag->load());  // active: cleared at once

  EXPECT_TRUE(r.event({LocalEvent::Disabled, 0, false}, 100));
  EXPECT_TRUE(r.active(100000));
  EXPECT_FALSE(local_input::local_input_enabled(*r.local));
  EXPECT_EQ(local_input::local_input_block_until(*r.local), std::nullopt);
}

class LocalWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(desk_.start(), "");
    // Room for every wake-up, so that a test sees each one the watch gave.
    auto [tx, rx] = core::channel<std::monostate>(64);
    wakes_ = std::move(rx);
    local_ = local_input::local_input_new(std::move(tx));
    ASSERT_NE(local_, nullptr);
    user_ = std::make_unique<test_input::LocalUser>();
    ASSERT_TRUE(user_->ok());
  }
  bool active() { return local_input::local_input_active(*local_, std::chrono::steady_clock::now()); }
  // The watch's next wake-up of the session.
  bool woken() { return wakes_.recv_for(5s).has_value(); }
  // Waits until the watch's record shows what `done` asks for.
  template <typename Done>
  bool recorded(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done(local_input::local_input_snapshot(*local_))) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  test_input::Desk desk_;
  std::unique_ptr<test_input::LocalUser> user_;
  core::Receiver<std::monostate> wakes_;
  std::shared_ptr<LocalInput> local_;
};

TEST_F(LocalWatch, OurOwnInputIsNotLocal) {
  input::InputState state;
  input::set_input_display(state, desk_.monitors[0]);
  for (double x : {0.1, 0.5, 0.9})
    input::apply_viewer_input(state, core::Json{{"t", "mm"}, {"x", x}, {"y", 0.5}}, std::nullopt);
  input::apply_viewer_input(state, core::Json{{"t", "mr"}, {"dx", 5}, {"dy", 5}}, std::nullopt);
  input::apply_viewer_input(state, core::Json{{"t", "text"}, {"s", "hi"}}, std::nullopt);
  for (bool down : {true, false}) {
    input::apply_viewer_input(state, core::Json{{"t", "mb"}, {"b", 0}, {"d", down}}, std::nullopt);
    input::apply_viewer_input(state, core::Json{{"t", "k"}, {"c", "KeyQ"}, {"d", down}}, std::nullopt);
  }
  // Once the logging window has our last key, the server has handed all of
  // our input to the watch too.
  const unsigned q = user_->keycode("q");
  ASSERT_TRUE(desk_.log.wait_for([&](const core::Json& e) { return e["ev"] == "key" && e["down"] == 0 && e["keycode"] == q; }));
  EXPECT_EQ(local_input::local_input_block_until(*local_), std::nullopt);  // no local event so far
  // A local key after it: when the watch reports that one, it has passed
  // over ours, which woke nothing.
  const unsigned shift = user_->keycode("Shift_L");
  user_->key(shift, true);
  ASSERT_TRUE(woken());
  EXPECT_EQ(local_input::local_input_snapshot(*local_).keys, (std::set<int32_t>{56}));  // ShiftLeft alone
  EXPECT_FALSE(wakes_.try_recv().has_value());
  user_->key(shift, false);
}

TEST_F(LocalWatch, LocalKeyHeldKeepsItActive) {
  const unsigned a = user_->keycode("a");
  user_->key(a, true);
  ASSERT_TRUE(woken());  // becoming active
  EXPECT_EQ(local_input::local_input_snapshot(*local_).keys, (std::set<int32_t>{0}));  // KeyA
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(active()) << i;
  }
  user_->key(a, false);
  ASSERT_TRUE(woken());  // a release
  const auto released = std::chrono::steady_clock::now();
  const auto until = local_input::local_input_block_until(*local_);
  ASSERT_TRUE(until.has_value());
  EXPECT_LE(*until, released + local_input::kLocalHold);
  EXPECT_TRUE(active());
  std::this_thread::sleep_until(*until + 10ms);
  EXPECT_FALSE(active());

  // A local move and a local click count too.
  user_->move_by(5, 0);
  ASSERT_TRUE(woken());  // active again
  EXPECT_TRUE(active());
  user_->button(3, true);
  EXPECT_TRUE(recorded([](const local_input::LocalSnapshot& s) { return s.buttons[2]; }));
  user_->button(3, false);
}

TEST_F(LocalWatch, ReleaseExceptLocalLeavesTheLocalKeyDown) {
  const unsigned shift = user_->keycode("Shift_L");
  const unsigned b = user_->keycode("b");
  input::InputState state;
  input::apply_viewer_input(state, core::Json{{"t", "k"}, {"c", "KeyB"}, {"d", true}}, std::nullopt);
  user_->key(shift, true);
  ASSERT_TRUE(woken());
  const auto snapshot = local_input::local_input_snapshot(*local_);
  EXPECT_EQ(snapshot.keys, (std::set<int32_t>{56}));
  input::apply_viewer_input(state, core::Json{{"t", "k"}, {"c", "ShiftLeft"}, {"d", true}}, std::nullopt);
  desk_.log.collect("", 200ms);
  input::release_all_input(state, snapshot);
  const auto events = desk_.log.collect("key");
  ASSERT_EQ(events.size(), 1u);  // only our KeyB goes up
  EXPECT_EQ(events[0]["keycode"], b);
  EXPECT_EQ(events[0]["down"], 0);
  char keys[32];
  XQueryKeymap(user_->display(), keys);
  EXPECT_TRUE(keys[shift / 8] & (1 << (shift % 8)));
  EXPECT_TRUE(state.held.empty());
  user_->key(shift, false);
}

TEST_F(LocalWatch, LostServerDisablesTheWatch) {
  user_.reset();  // its connection would not survive the server
  desk_.xvfb.kill_hard();
  EXPECT_TRUE(woken());
  EXPECT_FALSE(local_input::local_input_enabled(*local_));
  EXPECT_TRUE(active());
}

}  // namespace
