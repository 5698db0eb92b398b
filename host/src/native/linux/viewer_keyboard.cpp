// The viewer keyboard grab on X11: a connection of its own grabs the whole
// keyboard (XGrabKeyboard on the root) while the application's viewer window
// has the focus, and hands every key to the engine's callback. X cannot give
// single keys back to the focused window while the grab holds: every key is
// swallowed, also one the engine would pass. Detectable auto-repeat makes
// repeats arrive as presses without releases in between.
#include "native/linux/keymap.h"
#include "native/linux/x11_conn.h"
#include "native/vxm.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace {

using vxm_linux::XConn;

struct Keyboard {
  XConn conn;
  Window window = 0;
  int32_t pid = 0;
  vxm_viewer_key_fn callback = nullptr;
  void* context = nullptr;
  int state = VXM_VIEWER_KEYBOARD_FOCUSED;
  bool grabbed = false;
};

// The child of the root that holds w (w itself for a top-level window);
// 0 when w is gone.
Window top_level(Display* d, Window w) {
  Window root = DefaultRootWindow(d);
  while (w != 0 && w != root) {
    Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    if (parent == root) return w;
    w = parent;
  }
  return 0;
}

// A 32-bit property of a window (CARDINAL or WINDOW), when it has one.
std::optional<unsigned long> long_property(Display* d, Window w, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Atom atom = XInternAtom(d, name, False);
  if (XGetWindowProperty(d, w, atom, 0, 1, False, type, &actual, &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<unsigned long> out;
  if (data != nullptr && actual == type && format == 32 && count == 1) out = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return out;
}

// The window that has the keyboard focus: the window manager's active
// window, else the X input focus.
Window focused_window(Display* d) {
  if (auto active = long_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW); active && *active)
    return static_cast<Window>(*active);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  return focus == PointerRoot ? 0 : focus;
}

// VXM_VIEWER_KEYBOARD_FOCUSED when the viewer window's top-level has the focus.
int focus_check(Keyboard& k) {
  Display* d = k.conn.get();
  if (k.conn.dead()) return VXM_VIEWER_KEYBOARD_FAILED;
  Window mine = top_level(d, k.window);
  Window focus = focused_window(d);
  Window theirs = focus == 0 ? 0 : top_level(d, focus);
  int error = 0;
  if (!k.conn.sync(&error)) return VXM_VIEWER_KEYBOARD_FAILED;
  if (error != 0 || mine == 0 || theirs != mine) return VXM_VIEWER_KEYBOARD_FOCUS;
  return VXM_VIEWER_KEYBOARD_FOCUSED;
}

bool is_pressed(const char (&keys)[32], uint16_t mac) {
  auto x = vxm_linux::x_keycode_for_mac(mac);
  return x && *x < 256 && (keys[*x / 8] & (1 << (*x % 8)));
}

// Modifier bits after the event: X reports the state before it.
uint64_t flags_after(unsigned x_state, uint16_t mac, bool down) {
  uint64_t flags = 0;
  if (x_state & ShiftMask) flags |= 0x20000;
  if (x_state & ControlMask) flags |= 0x40000;
  if (x_state & Mod1Mask) flags |= 0x80000;
  if (x_state & Mod4Mask) flags |= 0x100000;
  uint64_t own = 0;
  switch (mac) {
    case 56: case 60: own = 0x20000; break;
    case 59: case 62: own = 0x40000; break;
    case 58: case 61: own = 0x80000; break;
    case 55: case 54: own = 0x100000; break;
    default: break;
  }
  return down ? (flags | own) : (flags & ~own);
}

void deliver(Keyboard& k, XKeyEvent& e) {
  // Focus is checked for every key, so that no key is reported once the
  // viewer window has lost the focus.
  if (int f = focus_check(k); f != VXM_VIEWER_KEYBOARD_FOCUSED) {
    k.state = f;
    return;
  }
  auto mac = vxm_linux::mac_key_code_for_x(e.keycode);
  if (!mac) return;  // a key without a macOS code: swallowed by the grab, not reported
  bool down = e.type == KeyPress;
  k.callback(k.context, *mac, down ? 1 : 0, 0, flags_after(e.state, *mac, down));
}

}  // namespace

extern "C" {

void* vxm_viewer_keyboard_create(uint32_t window, int32_t pid, vxm_viewer_key_fn callback, void* context) {
  if (window == 0 || pid <= 0 || callback == nullptr) return nullptr;
  auto* k = new Keyboard;
  k->window = window;
  k->pid = pid;
  k->callback = callback;
  k->context = context;
  std::string why;
  if (!k->conn.open(why)) {
    delete k;
    return nullptr;
  }
  Display* d = k->conn.get();
  auto owner = long_property(d, window, "_NET_WM_PID", XA_CARDINAL);
  int error = 0;
  bool ok = k->conn.sync(&error) && error == 0 && (!owner || *owner == static_cast<unsigned long>(pid)) &&
            focus_check(*k) == VXM_VIEWER_KEYBOARD_FOCUSED;
  if (ok) {
    Bool supported = False;
    XkbSetDetectableAutoRepeat(d, True, &supported);
    ok = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    k->grabbed = ok;
  }
  if (!ok) {
    delete k;
    return nullptr;
  }
  return k;
}

int vxm_viewer_keyboard_poll(void* keyboard, uint32_t ms) {
  if (keyboard == nullptr) return VXM_VIEWER_KEYBOARD_FAILED;
  auto& k = *static_cast<Keyboard*>(keyboard);
  if (k.state != VXM_VIEWER_KEYBOARD_FOCUSED) return k.state;
  if (k.conn.dead()) return k.state = VXM_VIEWER_KEYBOARD_FAILED;
  if (int f = focus_check(k); f != VXM_VIEWER_KEYBOARD_FOCUSED) return k.state = f;
  if (ms == 0) return k.state;
  Display* d = k.conn.get();
  if (XPending(d) == 0) {
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<uint32_t>(ms, 50)));
  }
  while (k.state == VXM_VIEWER_KEYBOARD_FOCUSED && !k.conn.dead() && XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == KeyPress || ev.type == KeyRelease) deliver(k, ev.xkey);
  }
  if (k.conn.dead()) k.state = VXM_VIEWER_KEYBOARD_FAILED;
  return k.state;
}

int vxm_viewer_keyboard_key_down(uint16_t key_code) {
  static std::mutex mutex;
  static XConn conn;
  std::lock_guard lock(mutex);
  if (conn.is_open() && conn.dead()) conn.close();
  std::string why;
  if (!conn.is_open() && !conn.open(why)) return 0;
  char keys[32] = {};
  XQueryKeymap(conn.get(), keys);
  return is_pressed(keys, key_code) ? 1 : 0;
}

void vxm_viewer_keyboard_free(void* keyboard) {
  if (keyboard == nullptr) return;
  auto* k = static_cast<Keyboard*>(keyboard);
  if (k->grabbed && !k->conn.dead()) {
    XUngrabKeyboard(k->conn.get(), CurrentTime);
    k->conn.sync();
  }
  delete k;
}

}  // extern "C"
