// Cursor confinement on X11: four XFixes pointer barriers around the
// rectangle stop relative motion at its edges. Barriers do not stop absolute
// device motion or warps, so a watcher thread, woken by XInput 2 raw motion
// and at least every 50 ms, moves the pointer back whenever it is outside.
// Everything runs on one connection of its own, guarded by one mutex; the
// connection and the watcher live from the first confinement to the end of
// the process (or until the server goes away).
#include "native/linux/clip.h"

#include "native/linux/x11_conn.h"
#include "native/vxm.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

namespace vxm_linux {
namespace {

constexpr int kWatcherTurnMs = 50;

struct ClipState {
  std::mutex mutex;
  XConn conn;
  bool watcher_running = false;
  bool active = false;
  double left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
  std::vector<PointerBarrier> barriers;
};

ClipState& clip_state() {
  static ClipState* s = new ClipState;  // lives until the process ends, like its watcher
  return *s;
}

// The pointer position clamped into the rectangle (inclusive pixels).
void clamp_locked(const ClipState& s, double& x, double& y) {
  x = std::clamp(x, s.left, s.right - 1);
  y = std::clamp(y, s.top, s.bottom - 1);
}

void destroy_barriers_locked(ClipState& s) {
  if (!s.conn.is_open() || s.conn.dead()) {
    s.barriers.clear();
    return;
  }
  for (PointerBarrier b : s.barriers) XFixesDestroyPointerBarrier(s.conn.get(), b);
  s.barriers.clear();
  // A round trip: the pointer is free once this returns.
  s.conn.sync();
}

// Brings the pointer back inside when it is out; false when the server is gone.
bool pull_back_locked(ClipState& s) {
  Display* d = s.conn.get();
  Window root = DefaultRootWindow(d), root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(d, root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return !s.conn.dead();
  double x = rx, y = ry;
  clamp_locked(s, x, y);
  if (x != rx || y != ry) {
    XWarpPointer(d, None, root, 0, 0, 0, 0, static_cast<int>(x), static_cast<int>(y));
    XFlush(d);
  }
  return !s.conn.dead();
}

void watcher_loop() {
  pthread_setname_np(pthread_self(), "clip-watch");
  ClipState& s = clip_state();
  int fd;
  {
    std::lock_guard lock(s.mutex);
    fd = ConnectionNumber(s.conn.get());
  }
  while (true) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, kWatcherTurnMs);
    std::lock_guard lock(s.mutex);
    Display* d = s.conn.get();
    bool alive = !s.conn.dead();
    while (alive && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == GenericEvent && XGetEventData(d, &ev.xcookie)) XFreeEventData(d, &ev.xcookie);
      alive = !s.conn.dead();
    }
    if (alive && s.active) alive = pull_back_locked(s);
    if (!alive) {
      // The server went away: the next confinement opens a new connection.
      s.active = false;
      s.barriers.clear();
      s.conn.close();
      s.watcher_running = false;
      return;
    }
  }
}

// Opens the connection and starts the watcher once; false without XFixes 5
// or XInput 2.
bool ensure_open_locked(ClipState& s) {
  if (s.watcher_running) return true;
  std::string why;
  if (!s.conn.open(why)) return false;
  Display* d = s.conn.get();
  int ev = 0, err = 0, major = 5, minor = 0, opcode = 0;
  if (!XFixesQueryExtension(d, &ev, &err) || !XFixesQueryVersion(d, &major, &minor) || major < 5 ||
      !XQueryExtension(d, "XInputExtension", &opcode, &ev, &err)) {
    s.conn.close();
    return false;
  }
  int xi_major = 2, xi_minor = 2;
  if (XIQueryVersion(d, &xi_major, &xi_minor) != Success) {
    s.conn.close();
    return false;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  if (!s.conn.sync()) {
    s.conn.close();
    return false;
  }
  try {
    std::thread(watcher_loop).detach();
  } catch (const std::system_error&) {
    s.conn.close();
    return false;
  }
  s.watcher_running = true;
  return true;
}

}  // namespace

bool clip_clamp_point(double& x, double& y) {
  ClipState& s = clip_state();
  std::lock_guard lock(s.mutex);
  if (!s.active) return false;
  double cx = x, cy = y;
  clamp_locked(s, cx, cy);
  if (cx == x && cy == y) return false;
  x = cx;
  y = cy;
  return true;
}

}  // namespace vxm_linux

extern "C" int vxm_clip_set(int enable, double left, double top, double right, double bottom) {
  using namespace vxm_linux;
  ClipState& s = clip_state();
  // Whole pixels: the barriers and the clamp work on the same grid.
  left = std::floor(left);
  top = std::floor(top);
  right = std::floor(right);
  bottom = std::floor(bottom);
  bool wanted = enable != 0 && left < right && top < bottom;
  std::lock_guard lock(s.mutex);
  destroy_barriers_locked(s);
  s.active = false;
  if (!wanted) return VXM_CLIP_DONE;
  if (!ensure_open_locked(s)) return VXM_CLIP_UNAVAILABLE;
  s.left = left;
  s.top = top;
  s.right = right;
  s.bottom = bottom;
  Display* d = s.conn.get();
  Window root = DefaultRootWindow(d);
  // The pointer goes inside first: a barrier keeps it on the side it is on.
  if (!pull_back_locked(s)) return VXM_CLIP_UNAVAILABLE;
  auto l = static_cast<int>(left), t = static_cast<int>(top), r = static_cast<int>(right),
       b = static_cast<int>(bottom);
  const int lines[4][4] = {{l, t, l, b}, {r, t, r, b}, {l, t, r, t}, {l, b, r, b}};
  for (const auto& line : lines)
    s.barriers.push_back(XFixesCreatePointerBarrier(d, root, line[0], line[1], line[2], line[3], 0, 0, nullptr));
  int error = 0;
  if (!s.conn.sync(&error) || error != 0) {
    destroy_barriers_locked(s);
    return VXM_CLIP_UNAVAILABLE;
  }
  s.active = true;
  return VXM_CLIP_DONE;
}
