// The viewer keyboard grab: request checks as a table, and on a private Xvfb
// a fixture window that has the focus and _NET_WM_PID while a local user (the
// "Xvfb keyboard" device, not XTEST) types.
#include <gtest/gtest.h>

#include "viewer_keyboard/viewer_keyboard.h"

#include <X11/Xatom.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include "x11_test_display.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

using viewer_keyboard::ViewerKeyboard;
constexpr unsigned kKeyA = 38;  // X key code of KeyA (evdev 30)

struct Events {
  core::Receiver<core::Json> rx;
  std::shared_ptr<ViewerKeyboard> manager;
  Events() {
    auto [tx, r] = core::unbounded<core::Json>();
    rx = std::move(r);
    manager = std::make_shared<ViewerKeyboard>(tx);
  }
  void request(const core::Json& c) { viewer_keyboard::viewer_keyboard_request(*manager, c); }
  // The next event, or null after three seconds.
  core::Json next(std::chrono::milliseconds wait = std::chrono::seconds(3)) {
    auto e = rx.recv_for(wait);
    return e ? *e : core::Json();
  }
};

core::Json status(const std::string& id, bool active, const char* reason = nullptr) {
  core::Json e{{"ev", "viewer-keyboard"}, {"id", id}, {"active", active}};
  if (reason) e["reason"] = reason;
  return e;
}

core::Json key(const std::string& id, bool down, bool repeat) {
  return {{"ev", "viewer-key"}, {"id", id},        {"code", "KeyA"}, {"key", ""},    {"down", down},
          {"repeat", repeat},   {"ctrl", false},   {"alt", false},   {"shift", false}, {"meta", false}};
}

// A window of this process with the focus, and the local user's keyboard.
struct Desk {
  Display* d = nullptr;
  Window window = 0;
  XDevice* keyboard = nullptr;

  Desk() {
    d = XOpenDisplay(nullptr);
    window = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 200, 0, 0, 0);
    long pid = getpid();
    XChangeProperty(d, window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XSelectInput(d, window, KeyPressMask | KeyReleaseMask);
    XMapWindow(d, window);
    XSync(d, False);
    focus(window);
    keyboard = test_x11::open_slave_device(d, XISlaveKeyboard, "Xvfb keyboard");
  }
  ~Desk() {
    if (keyboard) XCloseDevice(d, keyboard);
    XCloseDisplay(d);
  }
  void focus(Window w) {
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
  }
  void type(unsigned keycode, bool down) {
    XTestFakeDeviceKeyEvent(d, keyboard, keycode, down ? True : False, nullptr, 0, CurrentTime);
    XSync(d, False);
  }
  // Key events that reached the fixture window since the last call.
  int keys_received() {
    XSync(d, False);
    int n = 0;
    XEvent ev;
    while (XCheckWindowEvent(d, window, KeyPressMask | KeyReleaseMask, &ev)) ++n;
    return n;
  }
  core::Json grab(const std::string& id, int ttl = 5000) const {
    return {{"cmd", "viewer-keyboard"}, {"id", id},          {"enabled", true},
            {"window", std::to_string(window)}, {"pid", getpid()}, {"ttlMs", ttl}};
  }
};

TEST(ViewerKeyboard, RequestChecks) {
  struct Case {
    const char* command;
    core::Json expected;  // null: no event
  };
  const Case cases[] = {
      {R"({"id":"a","enabled":false})", status("a", false)},
      {R"({"id":"a"})", status("a", false)},
      {R"({"enabled":true,"window":"5","pid":1})", nullptr},
      {R"({"id":"","enabled":false})", nullptr},
      {R"({"id":7,"enabled":false})", nullptr},
      {R"({"id":"a","enabled":true,"window":"0","pid":1})", status("a", false, "failed")},
      {R"({"id":"a","enabled":true,"window":"-5","pid":1})", status("a", false, "failed")},
      {R"({"id":"a","enabled":true,"window":"12a","pid":1})", status("a", false, "failed")},
      {R"({"id":"a","enabled":true,"window":"","pid":1})", status("a", false, "failed")},
      {R"({"id":"a","enabled":true,"window":5,"pid":1})", status("a", false, "failed")},
      // Window ids and process ids beyond their 32-bit types are refused, not wrapped.
      {R"({"id":"a","enabled":true,"window":"4294967301","pid":1})", status("a", false, "failed")},
      {R"({"id":"a","enabled":true,"window":"5","pid":2147483648})", status("a", false, "failed")},
      {R"({"id":"a","enabled":true,"window":"5","pid":0})", status("a", false, "failed")},
      {R"({"id":"a","enabled":true,"window":"5","pid":-1})", status("a", false, "failed")},
      {R"({"id":"a","enabled":true,"window":"5"})", status("a", false, "failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Events e;
    auto cmd = *core::parse_json(c.command);
    e.request(cmd);
    auto got = e.rx.try_recv();
    if (c.expected.is_null()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.expected);
    }
  }
  std::string long_id(129, 'x');
  Events e;
  e.request({{"id", long_id}, {"enabled", false}});
  EXPECT_FALSE(e.rx.try_recv());
}

TEST(ViewerKeyboard, LeaseLengths) {
  struct Case {
    core::Json ttl;
    int ms;
  };
  const Case cases[] = {{100, 250}, {60000, 5000}, {1000, 1000}, {nullptr, 3000}, {"900", 3000}, {-5, 3000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl.dump());
    Events e;
    core::Json cmd{{"id", "t"}, {"enabled", true}, {"window", "+77"}, {"pid", 1}};
    if (!c.ttl.is_null()) cmd["ttlMs"] = c.ttl;
    auto before = std::chrono::steady_clock::now();
    e.request(cmd);
    ASSERT_TRUE(e.manager->current);
    auto& s = *e.manager->current->session;
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.window, 77u);
    EXPECT_GE(s.deadline, before + std::chrono::milliseconds(c.ms));
    EXPECT_LE(s.deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(c.ms));
  }
}

class ViewerKeyboardOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server.start(), "");
    desk = std::make_unique<Desk>();
    ASSERT_NE(desk->keyboard, nullptr);
    // The test servers start without auto-repeat; the grab's repeats need it.
    XAutoRepeatOn(desk->d);
    XSync(desk->d, False);
  }
  test_x11::Xvfb server;
  std::unique_ptr<Desk> desk;
};

TEST_F(ViewerKeyboardOnX, KeysAreReportedAndSwallowedUntilFocusGoes) {
  Events e;
  e.request(desk->grab("g1"));
  ASSERT_EQ(e.next(), status("g1", true));
  // Held down, the key repeats (the server's auto-repeat): repeats arrive
  // as presses and are reported as repeats.
  desk->type(kKeyA, true);
  EXPECT_EQ(e.next(), key("g1", true, false));
  EXPECT_EQ(e.next(), key("g1", true, true));
  desk->type(kKeyA, false);
  core::Json last;
  do last = e.next(); while (last == key("g1", true, true));
  EXPECT_EQ(last, key("g1", false, false));
  EXPECT_EQ(desk->keys_received(), 0);

  // A renewal sends nothing and keeps the grab.
  e.request(desk->grab("g1"));
  desk->type(kKeyA, true);
  EXPECT_EQ(e.next(), key("g1", true, false));
  desk->type(kKeyA, false);
  EXPECT_EQ(e.next(), key("g1", false, false));

  // Another window takes the focus: the grab ends and keys reach windows again.
  Window other = XCreateSimpleWindow(desk->d, DefaultRootWindow(desk->d), 300, 10, 50, 50, 0, 0, 0);
  XMapWindow(desk->d, other);
  XSync(desk->d, False);
  desk->focus(other);
  EXPECT_EQ(e.next(), status("g1", false, "focus"));
  desk->focus(desk->window);
  desk->keys_received();
  desk->type(kKeyA, true);
  desk->type(kKeyA, false);
  EXPECT_EQ(desk->keys_received(), 2);
}

TEST_F(ViewerKeyboardOnX, ExpiredLeaseStillSwallowsTheRelease) {
  XAutoRepeatOff(desk->d);
  Events e;
  e.request(desk->grab("g2", 1000));
  ASSERT_EQ(e.next(), status("g2", true));
  desk->type(kKeyA, true);
  EXPECT_EQ(e.next(), key("g2", true, false));
  // The lease runs out while KeyA is down: no report for the release, and
  // the release does not reach the window either.
  EXPECT_EQ(e.next(), status("g2", false, "expired"));
  desk->type(kKeyA, false);
  // The grab has let go once its thread has ended; its end was told once.
  auto& ended = e.manager->current->session->finished;
  for (int i = 0; i < 300 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ended);
  EXPECT_EQ(desk->keys_received(), 0);
  EXPECT_FALSE(e.rx.try_recv());
  // A renewal after the lease ran out starts a new grab.
  e.request(desk->grab("g2"));
  EXPECT_EQ(e.next(), status("g2", true));
}

TEST_F(ViewerKeyboardOnX, RefusedGrabs) {
  Events e;
  // Another process's pid on the window.
  auto cmd = desk->grab("p");
  cmd["pid"] = getpid() + 1;
  e.request(cmd);
  EXPECT_EQ(e.next(), status("p", false, "failed"));
  // The window does not have the focus: no grab starts.
  desk->focus(PointerRoot);
  e.request(desk->grab("f"));
  EXPECT_EQ(e.next(), status("f", false, "failed"));
  desk->focus(desk->window);
  // A second client holds the keyboard.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_EQ(XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(other, False);
  e.request(desk->grab("k"));
  EXPECT_EQ(e.next(), status("k", false, "failed"));
  XCloseDisplay(other);
  // Disabling reports inactive and ends a running grab.
  e.request(desk->grab("k"));
  EXPECT_EQ(e.next(), status("k", true));
  e.request({{"id", "k"}, {"enabled", false}});
  EXPECT_EQ(e.next(), status("k", false));
  e.manager.reset();  // waits for the grab's thread
  desk->keys_received();
  desk->type(kKeyA, true);
  desk->type(kKeyA, false);
  EXPECT_EQ(desk->keys_received(), 2);
}

// Back to back, off for one id and on for another: the new grab waits for
// the one letting go instead of colliding with it.
TEST_F(ViewerKeyboardOnX, HandOverFromOneIdToAnother) {
  Events e;
  e.request(desk->grab("a0"));
  ASSERT_EQ(e.next(), status("a0", true));
  int failed = 0, stray = 0;
  for (int i = 1; i <= 20; ++i) {
    const std::string before = "a" + std::to_string(i - 1), after = "a" + std::to_string(i);
    e.request({{"id", before}, {"enabled", false}});
    e.request(desk->grab(after));
    // The answer to the off, once; the grab that was turned off says nothing more.
    core::Json answer;
    int answers = 0;
    while (!(answer = e.next()).is_null() && answer["id"] != after)
      if (answer != status(before, false) || answers++ > 0) ++stray;
    if (answer != status(after, true)) ++failed;
  }
  EXPECT_EQ(failed, 0) << "of 20 hand-overs";
  EXPECT_EQ(stray, 0);
}

// Whether a grab holds the keyboard: a probe client tries to take it.
bool keyboard_grabbed(Display* d) {
  const int r = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (r == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
  XSync(d, False);
  return r == AlreadyGrabbed;
}

// A burst of on and off for one id ending with on: once it settles, the last
// word for the id is what the X server holds, and no grab speaks twice.
TEST_F(ViewerKeyboardOnX, BurstEndsWithTheLastWordOfTheLiveGrab) {
  constexpr int kTrials = 8;
  int inconsistent = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    Events e;
    for (int i = 0; i <= 300; ++i) e.request(i % 2 == 0 ? desk->grab("g") : core::Json{{"id", "g"}, {"enabled", false}});
    // Settled: the earlier grabs have ended, and the live one (if any) has
    // ended too or holds the keyboard after saying so. The lease (5 s) is
    // longer than the wait, so that its end does not make a wrong word right.
    core::Json last;
    bool settled = false, agrees = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (!settled && std::chrono::steady_clock::now() < give_up) {
      while (auto ev = e.rx.try_recv())
        if ((*ev)["ev"] == "viewer-keyboard") last = *ev;
      auto& m = *e.manager;
      const bool earlier_done =
          std::all_of(m.retired.begin(), m.retired.end(), [](auto& r) { return r.session->finished.load(); });
      const bool live_done = !m.current || m.current->session->finished;
      const bool held = earlier_done && keyboard_grabbed(desk->d);
      const bool said_active = !last.is_null() && last["active"] == true;
      if (earlier_done && (live_done || (held && said_active))) {
        settled = true;
        agrees = said_active == held;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!settled || !agrees) ++inconsistent;
    EXPECT_TRUE(settled && agrees) << "last word " << last.dump();
    // Turned off, the grab has said its last word: the answer to the off.
    e.request({{"id", "g"}, {"enabled", false}});
    e.manager.reset();  // waits for the grabs' threads
    EXPECT_EQ(e.next(), status("g", false));
    EXPECT_FALSE(e.rx.try_recv());
  }
  EXPECT_EQ(inconsistent, 0) << "of " << kTrials << " bursts";
}

}  // namespace
