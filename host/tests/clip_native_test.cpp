// Cursor confinement on a private Xvfb: barriers stop relative motion at the
// edge, the watcher brings the pointer back after a local absolute device
// move or a warp, the engine's own absolute moves are clamped, and a release
// (or an empty rectangle) frees the pointer.
// gtest comes before the X headers, whose macros (None, Bool) clash with it.
#include <gtest/gtest.h>

#include "clip/clip.h"
#include "native/linux/clip.h"
#include "native/vxm.h"

#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include "x11_test_display.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Pointer {
  Display* d = nullptr;
  XDevice* mouse = nullptr;  // the local user's mouse ("Xvfb mouse"), not XTEST

  Pointer() {
    d = XOpenDisplay(nullptr);
    mouse = test_x11::open_slave_device(d, XISlavePointer, "Xvfb mouse");
  }
  ~Pointer() {
    if (mouse) XCloseDevice(d, mouse);
    XCloseDisplay(d);
  }
  std::pair<int, int> at() {
    Window r, c;
    int x = 0, y = 0, wx, wy;
    unsigned m;
    XQueryPointer(d, DefaultRootWindow(d), &r, &c, &x, &y, &wx, &wy, &m);
    return {x, y};
  }
  std::pair<int, int> relative(int dx, int dy) {
    XTestFakeRelativeMotionEvent(d, dx, dy, CurrentTime);
    XSync(d, False);
    return at();
  }
  void device_absolute(int x, int y) {
    int axes[2] = {x, y};
    XTestFakeDeviceMotionEvent(d, mouse, False, 0, axes, 2, CurrentTime);
    XSync(d, False);
  }
  void warp(int x, int y) {
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XSync(d, False);
  }
  // The position once it is there (or two seconds passed) and the watcher
  // has had a few turns to move it away again.
  std::pair<int, int> settled_at(std::pair<int, int> wanted) {
    for (int i = 0; i < 200 && at() != wanted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return at();
  }
  // The position once the watcher has had its turns (or two seconds passed).
  std::pair<int, int> settled_inside(int l, int t, int r, int b) {
    for (int i = 0; i < 200; ++i) {
      auto [x, y] = at();
      if (x >= l && x < r && y >= t && y < b) return {x, y};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return at();
  }
};

std::atomic<int> dropped{0};
void count_drop() { ++dropped; }

// Where the engine's own move to a far point is taken: nullopt when it is
// left alone (nothing confines). Asked until it is as wanted or two seconds
// passed, so that a change of the screen has reached the watcher.
std::optional<std::pair<double, double>> far_move_taken(std::optional<std::pair<double, double>> wanted) {
  std::optional<std::pair<double, double>> taken;
  for (int i = 0; i < 200; ++i) {
    double x = 9000, y = 9000;
    taken = vxm_linux::clip_clamp_point(x, y) ? std::optional(std::make_pair(x, y)) : std::nullopt;
    if (taken == wanted) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return taken;
}

}  // namespace

// Only the part of a rectangle that the screen (3840x1080) shows confines:
// given wholly off the screen it is refused, partly off it holds the pointer
// in its visible part, and when the screen shrinks under an active one it
// keeps what is left of it, or is given up (and said so) when nothing is. The
// local mouse's absolute moves to (10, 10) and (1100, 300) land accordingly.
TEST(CursorClip, OnlyThePartOnTheScreenConfines) {
  test_x11::Xvfb server;
  ASSERT_EQ(server.start(), "");
  Pointer p;
  ASSERT_NE(p.mouse, nullptr);
  vxm_clip_on_dropped(count_drop);
  struct Case {
    const char* name;
    double left, top, right, bottom;
    std::pair<int, int> shrink;  // the screen's size after "xrandr --fb"; 0x0 it stays
    int result;
    std::pair<int, int> near_lands, middle_lands;
    std::optional<std::pair<double, double>> far;
    int drops;
  };
  using P = std::pair<int, int>;
  using F = std::pair<double, double>;
  const std::optional<F> free;
  const Case cases[] = {
      {"wholly off, right and below", 5000, 5000, 6000, 6000, {}, VXM_CLIP_OFF_SCREEN, P{10, 10}, P{1100, 300}, free, 0},
      {"wholly off, left and above", -600, -600, -100, -100, {}, VXM_CLIP_OFF_SCREEN, P{10, 10}, P{1100, 300}, free, 0},
      {"partly off", 1000, 200, 5000, 2000, {}, VXM_CLIP_DONE, P{1000, 200}, P{1100, 300}, F{3839, 1079}, 0},
      {"inverted", 200, 200, 100, 100, {}, VXM_CLIP_DONE, P{10, 10}, P{1100, 300}, free, 0},
      {"shrunk from under", 2000, 100, 3000, 600, {1280, 720}, VXM_CLIP_DONE, P{10, 10}, P{1100, 300}, free, 1},
      {"shrunk partly from under", 1000, 200, 2000, 600, {1280, 720}, VXM_CLIP_DONE, P{1000, 200}, P{1100, 300},
       F{1279, 599}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dropped = 0;
    p.warp(1100, 300);
    EXPECT_EQ(vxm_clip_set(1, c.left, c.top, c.right, c.bottom), c.result);
    if (c.shrink.first > 0) {
      ASSERT_TRUE(server.resize_screen(c.shrink.first, c.shrink.second));
    }
    EXPECT_EQ(far_move_taken(c.far), c.far);
    p.device_absolute(10, 10);
    EXPECT_EQ(p.settled_at(c.near_lands), c.near_lands);
    p.device_absolute(1100, 300);
    EXPECT_EQ(p.settled_at(c.middle_lands), c.middle_lands);
    EXPECT_EQ(dropped.load(), c.drops);
    ASSERT_EQ(vxm_clip_set(0, 0, 0, 0, 0), VXM_CLIP_DONE);
    if (c.shrink.first > 0) {
      ASSERT_TRUE(server.resize_screen(3840, 1080));
    }
  }
  vxm_clip_on_dropped(nullptr);
}

TEST(CursorClip, ConfinesReleasesAndClamps) {
  test_x11::Xvfb server;
  ASSERT_EQ(server.start(), "");
  Pointer p;
  ASSERT_NE(p.mouse, nullptr);
  p.warp(1000, 500);

  ASSERT_EQ(vxm_clip_set(1, 100, 100, 200, 150), VXM_CLIP_DONE);
  // The pointer was moved inside first.
  EXPECT_EQ(p.at(), std::make_pair(199, 149));
  EXPECT_EQ(p.relative(-49, -29), std::make_pair(150, 120));
  // Relative motion stops at each edge.
  EXPECT_EQ(p.relative(300, 0), std::make_pair(199, 120));
  EXPECT_EQ(p.relative(-300, 0), std::make_pair(100, 120));
  EXPECT_EQ(p.relative(0, 300), std::make_pair(100, 149));
  EXPECT_EQ(p.relative(0, -300), std::make_pair(100, 100));

  // Absolute motion of the local mouse passes the barriers; the watcher
  // brings the pointer back. So it does after a warp (no raw motion at all).
  p.device_absolute(500, 400);
  EXPECT_EQ(p.settled_inside(100, 100, 200, 150), std::make_pair(199, 149));
  p.warp(20, 130);
  EXPECT_EQ(p.settled_inside(100, 100, 200, 150), std::make_pair(100, 130));

  // The engine's own absolute moves are clamped.
  double x = 250, y = 120;
  EXPECT_TRUE(vxm_linux::clip_clamp_point(x, y));
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(199.0, 120.0));
  x = 150;
  EXPECT_FALSE(vxm_linux::clip_clamp_point(x, y));
  EXPECT_EQ(x, 150.0);

  // A second rectangle replaces the first.
  ASSERT_EQ(vxm_clip_set(1, 300, 300, 400, 400), VXM_CLIP_DONE);
  EXPECT_EQ(p.at(), std::make_pair(300, 300));
  EXPECT_EQ(p.relative(-50, 0), std::make_pair(300, 300));
  EXPECT_EQ(p.relative(50, 50), std::make_pair(350, 350));

  // Release frees the pointer; so does an empty rectangle.
  ASSERT_EQ(vxm_clip_set(0, 0, 0, 0, 0), VXM_CLIP_DONE);
  EXPECT_EQ(p.relative(300, 0), std::make_pair(650, 350));
  EXPECT_FALSE(vxm_linux::clip_clamp_point(x, y));
  ASSERT_EQ(vxm_clip_set(1, 100, 100, 200, 150), VXM_CLIP_DONE);
  ASSERT_EQ(vxm_clip_set(1, 100, 100, 100, 150), VXM_CLIP_DONE);
  EXPECT_EQ(p.relative(-300, 0), std::make_pair(0, 149));
  p.device_absolute(900, 900);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(p.at(), std::make_pair(900, 900));
}

TEST(CursorClip, NothingAppliedWhileTheInputRecorderIsOn) {
  test_x11::Xvfb server;
  ASSERT_EQ(server.start(), "");
  Pointer p;
  p.warp(150, 120);
  auto [tx, rx] = core::unbounded<std::optional<clip::ClipRect>>();
  tx.send(clip::ClipRect{100, 100, 200, 150});
  tx.send(clip::ClipRect{100, 100, 200, 150});
  tx = {};
  int asked = 0;
  // When the second rectangle is looked at, the first one has been handled
  // with the recorder on: no confinement, the pointer free.
  clip::cursor_clip_loop(std::move(rx), [&] {
    if (++asked == 2) {
      double x = 250, y = 120;
      EXPECT_FALSE(vxm_linux::clip_clamp_point(x, y));
      EXPECT_EQ(p.relative(300, 0), std::make_pair(450, 120));
    }
    return true;
  });
  EXPECT_EQ(asked, 2);
}
