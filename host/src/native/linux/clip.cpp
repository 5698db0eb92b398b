// Cursor confinement on X11: four XFixes pointer barriers around the
// rectangle stop relative motion at its edges. Barriers do not stop absolute
// device motion or warps, so a watcher thread, woken by XInput 2 raw motion
// and at least every 50 ms, moves the pointer back whenever it is outside.
// Only the part of the rectangle on the screen confines: a rectangle with none
// is refused, and when the screen's size changes (RandR) the confinement
// follows the part left on it, or is given up when none is left.
// Everything runs on one connection of its own, guarded by one mutex; the
// connection and the watcher live from the first confinement to the end of
// the process (or until the server goes away).
#include "native/linux/clip.h"

#include "native/linux/x11_conn.h"
#include "native/vxm.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

namespace vxm_linux {
namespace {

constexpr int kWatcherTurnMs = 50;

struct Rect {
  double left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
  bool empty() const { return right <= left || bottom <= top; }
  bool operator==(const Rect&) const = default;
};

struct ClipState {
  std::mutex mutex;
  XConn conn;
  bool watcher_running = false;
  int randr_event = -1;  // none without RandR
  bool active = false;
  Rect wanted;  // as asked for
  Rect on_screen;  // the part of it on the screen, which confines while active
  std::vector<PointerBarrier> barriers;
};

std::atomic<vxm_clip_dropped_fn> dropped_fn{nullptr};

ClipState& clip_state() {
  static ClipState* s = new ClipState;  // lives until the process ends, like its watcher
  return *s;
}

// The pointer position clamped into the rectangle (inclusive pixels).
void clamp_locked(const ClipState& s, double& x, double& y) {
  x = std::clamp(x, s.on_screen.left, s.on_screen.right - 1);
  y = std::clamp(y, s.on_screen.top, s.on_screen.bottom - 1);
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

// The part of the wanted rectangle on the screen as it is now; false when
// the screen cannot be read.
bool on_screen_locked(ClipState& s, Rect& out) {
  int width = 0, height = 0;
  if (!root_size(s.conn.get(), width, height)) return false;
  out = Rect{std::max(s.wanted.left, 0.0), std::max(s.wanted.top, 0.0), std::min(s.wanted.right, double(width)),
             std::min(s.wanted.bottom, double(height))};
  return true;
}

enum class Confined { Yes, OffScreen, Failed };

// Confines the pointer to the part of the wanted rectangle on the screen:
// brings it inside, then puts barriers along that part's edges.
Confined confine_locked(ClipState& s) {
  destroy_barriers_locked(s);
  s.active = false;
  Rect part;
  if (!on_screen_locked(s, part)) return Confined::Failed;
  if (part.empty()) return Confined::OffScreen;
  s.on_screen = part;
  Display* d = s.conn.get();
  // The pointer goes inside first: a barrier keeps it on the side it is on.
  if (!pull_back_locked(s)) return Confined::Failed;
  auto l = static_cast<int>(part.left), t = static_cast<int>(part.top), r = static_cast<int>(part.right),
       b = static_cast<int>(part.bottom);
  const int lines[4][4] = {{l, t, l, b}, {r, t, r, b}, {l, t, r, t}, {l, b, r, b}};
  for (const auto& line : lines)
    s.barriers.push_back(
        XFixesCreatePointerBarrier(d, DefaultRootWindow(d), line[0], line[1], line[2], line[3], 0, 0, nullptr));
  int error = 0;
  if (!s.conn.sync(&error) || error != 0) {
    destroy_barriers_locked(s);
    return Confined::Failed;
  }
  s.active = true;
  return Confined::Yes;
}

// After the screen's size changed: follows the part of the rectangle still
// on it. False when the confinement was given up for want of one.
bool follow_screen_locked(ClipState& s) {
  Rect part;
  if (on_screen_locked(s, part) && part == s.on_screen) return true;
  if (confine_locked(s) != Confined::OffScreen) return true;
  // The pointer is free; nothing brings the rectangle back.
  s.wanted = Rect{};
  return false;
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
    bool dropped = false;
    {
      std::lock_guard lock(s.mutex);
      Display* d = s.conn.get();
      bool alive = !s.conn.dead();
      bool screen_changed = false;
      while (alive && XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == GenericEvent && XGetEventData(d, &ev.xcookie)) XFreeEventData(d, &ev.xcookie);
        if (s.randr_event >= 0 && ev.type == s.randr_event + RRScreenChangeNotify) screen_changed = true;
        alive = !s.conn.dead();
      }
      if (alive && s.active && screen_changed) dropped = !follow_screen_locked(s);
      alive = alive && !s.conn.dead();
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
    // Outside the lock: the engine's own moves never wait for whoever is told.
    if (vxm_clip_dropped_fn fn = dropped_fn.load(); dropped && fn != nullptr) fn();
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
  // The screen's size changes only through RandR.
  int randr_error = 0;
  if (XRRQueryExtension(d, &s.randr_event, &randr_error)) {
    XRRSelectInput(d, DefaultRootWindow(d), RRScreenChangeNotifyMask);
  } else {
    s.randr_event = -1;
  }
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
  s.wanted = Rect{left, top, right, bottom};
  switch (confine_locked(s)) {
    case Confined::Yes:
      return VXM_CLIP_DONE;
    case Confined::OffScreen:
      return VXM_CLIP_OFF_SCREEN;
    case Confined::Failed:
      break;
  }
  return VXM_CLIP_UNAVAILABLE;
}

extern "C" void vxm_clip_on_dropped(vxm_clip_dropped_fn fn) { vxm_linux::dropped_fn.store(fn); }
