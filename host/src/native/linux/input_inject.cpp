// Remote input on X11: every injected key, pointer move, button and scroll
// goes through XTest on one connection of its own, guarded by one mutex (the
// input thread is the only regular caller). The connection opens on first use
// and again after the server went away. Keys are injected as keycodes, never
// as keysyms: the host's layout decides the character, as with a physical key.
// Modifier flags have no X meaning (X derives its state from the keys held),
// so the flags arguments are not used here.
#include "native/vxm.h"
#include "native/linux/clip.h"
#include "native/linux/input_keymap.h"
#include "native/linux/x11_conn.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// One wheel notch per this many pixels of viewer scrolling: a notch scrolls a
// browser page by about 53 pixels on X, so 50 keeps the distance comparable.
constexpr int64_t kPixelsPerNotch = 50;
// More notches than this in one call are dropped (the remainder with them).
constexpr int64_t kMaxNotchesPerCall = 100;
// Clients read a changed keymap lazily: the remapped keys must not arrive (or
// be taken back) before they had time to see the change.
constexpr long kRemapPauseNs = 10'000'000;
constexpr auto kHoldFor = std::chrono::milliseconds(150);
constexpr auto kMonitorsFor = std::chrono::milliseconds(250);
// XTest carries a relative move in 16 signed bits: larger ones are cut down.
constexpr double kMaxRelative = 32767;

struct Injector {
  std::mutex mutex;
  vxm_linux::XConn conn;
  int xkb_event = 0;
  vxm_linux::KeyMap keys;
  int64_t scroll_x = 0;  // pixels not yet turned into a notch
  int64_t scroll_y = 0;
  // Monitor rectangles by RandR monitor name, read again after a RandR change,
  // for a name not among them, and at most every 250 ms otherwise: a pointer
  // move then costs no round trip.
  int randr_event = -1;
  bool monitors_stale = true;
  std::chrono::steady_clock::time_point monitors_read;
  std::vector<std::pair<uint32_t, vxm_linux::MonitorRect>> monitors;
};

Injector& injector() {
  static Injector instance;
  return instance;
}

void pause_ns(long ns) {
  struct timespec t{0, ns};
  nanosleep(&t, nullptr);
}

// The live connection, opened when needed, with the key table resolved
// against the current keymap; null without a display.
Display* ready(Injector& in) {
  if (in.conn.is_open() && in.conn.dead()) in.conn.close();
  if (!in.conn.is_open()) {
    std::string why;
    if (!in.conn.open(why)) return nullptr;
    Display* d = in.conn.get();
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    int xtest_event = 0, xtest_error = 0, xtest_major = 0, xtest_minor = 0;
    if (!XkbQueryExtension(d, &opcode, &in.xkb_event, &error, &major, &minor) ||
        !XTestQueryExtension(d, &xtest_event, &xtest_error, &xtest_major, &xtest_minor)) {
      in.conn.close();
      return nullptr;
    }
    // A keymap with other keycodes (another keyboard, setxkbmap) resolves anew.
    XkbSelectEvents(d, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbNamesNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbNamesNotifyMask);
    in.keys = vxm_linux::resolve_keymap(d);
    int randr_error = 0;
    if (XRRQueryExtension(d, &in.randr_event, &randr_error))
      XRRSelectInput(d, DefaultRootWindow(d), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    in.monitors_stale = true;
  }
  Display* d = in.conn.get();
  bool stale = false;
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == in.xkb_event) {
      const int kind = reinterpret_cast<XkbEvent*>(&event)->any.xkb_type;
      stale |= kind == XkbNewKeyboardNotify || kind == XkbNamesNotify;
    } else if (in.randr_event >= 0 && (event.type == in.randr_event + RRScreenChangeNotify ||
                                       event.type == in.randr_event + RRNotify)) {
      in.monitors_stale = true;
    }
  }
  if (stale || !in.keys.resolved) in.keys = vxm_linux::resolve_keymap(d);
  return in.conn.dead() ? nullptr : d;
}

double unit(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }

bool monitor_rect(Injector& in, Display* d, uint32_t display_id, vxm_linux::MonitorRect& out) {
  const auto now = std::chrono::steady_clock::now();
  if (!in.monitors_stale && now - in.monitors_read < kMonitorsFor &&
      vxm_linux::find_monitor_rect(in.monitors, display_id, out))
    return true;
  in.monitors = vxm_linux::monitor_rects(d);
  in.monitors_stale = false;
  in.monitors_read = now;
  return vxm_linux::find_monitor_rect(in.monitors, display_id, out);
}

// A point of a monitor for normalised x, y; false when the monitor is not active.
bool monitor_point(Injector& in, Display* d, uint32_t display_id, double x, double y, int& px, int& py) {
  vxm_linux::MonitorRect r;
  if (display_id == 0 || !monitor_rect(in, d, display_id, r)) return false;
  double gx = r.x + std::round(unit(x) * std::max(r.width - 1, 1));
  double gy = r.y + std::round(unit(y) * std::max(r.height - 1, 1));
  // A cursor confinement holds our own moves too.
  vxm_linux::clip_clamp_point(gx, gy);
  px = static_cast<int>(gx);
  py = static_cast<int>(gy);
  return true;
}

// Viewer buttons 0..4 (left, middle, right, back, forward) as X buttons.
unsigned x_button(uint32_t button) {
  static constexpr unsigned kButtons[] = {1, 2, 3, 8, 9};
  return kButtons[std::min<uint32_t>(button, 4)];
}

void click(Display* d, unsigned button, int64_t times) {
  for (int64_t i = 0; i < times; ++i) {
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
  }
}

// Pixels to notches on one axis: the remainder is kept for the next call and
// forgotten when the direction changes.
int64_t notches(int64_t& remainder, int32_t pixels) {
  if ((pixels > 0 && remainder < 0) || (pixels < 0 && remainder > 0)) remainder = 0;
  remainder += pixels;
  int64_t n = remainder / kPixelsPerNotch;
  remainder -= n * kPixelsPerNotch;
  if (n > kMaxNotchesPerCall || n < -kMaxNotchesPerCall) {
    n = std::clamp(n, -kMaxNotchesPerCall, kMaxNotchesPerCall);
    remainder = 0;
  }
  return n;
}

std::vector<uint32_t> code_points(const uint16_t* units, size_t count) {
  std::vector<uint32_t> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t u = units[i];
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < count && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
      out.push_back(0x10000 + ((u - 0xd800) << 10) + (units[i + 1] - 0xdc00u));
      ++i;
    } else if (u < 0xd800 || u > 0xdfff) {
      out.push_back(u);
    }
  }
  return out;
}

// Keycodes with no symbol at all that are none of our keys: free to lend.
std::vector<int> spare_keycodes(Display* d, const vxm_linux::KeyMap& keys, int& per_keycode) {
  int min_kc = 0, max_kc = 0;
  XDisplayKeycodes(d, &min_kc, &max_kc);
  per_keycode = 0;
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per_keycode);
  std::vector<int> spare;
  if (map == nullptr) return spare;
  for (int kc = min_kc; kc <= max_kc; ++kc) {
    const KeySym* syms = map + static_cast<ptrdiff_t>(kc - min_kc) * per_keycode;
    const bool empty = std::all_of(syms, syms + per_keycode, [](KeySym s) { return s == NoSymbol; });
    if (empty && keys.mac_for_x[static_cast<size_t>(kc)] < 0) spare.push_back(kc);
  }
  XFree(map);
  return spare;
}

void lend(Display* d, int keycode, KeySym sym, int per_keycode) {
  // The symbol on every shift level: with one level an upper-case letter
  // would come out in lower case.
  std::vector<KeySym> syms(static_cast<size_t>(per_keycode), sym);
  XChangeKeyboardMapping(d, keycode, per_keycode, syms.data(), 1);
}

// A keycode that carries the Hangul keysym, 0 when none does.
int hangul_keycode(Display* d) {
  int min_kc = 0, max_kc = 0, per = 0;
  XDisplayKeycodes(d, &min_kc, &max_kc);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  if (map == nullptr) return 0;
  int found = 0;
  for (int kc = min_kc; kc <= max_kc && found == 0; ++kc)
    for (int i = 0; i < per; ++i)
      if (map[static_cast<ptrdiff_t>(kc - min_kc) * per + i] == XK_Hangul) found = kc;
  XFree(map);
  return found;
}

bool starts_with_ci(const char* text, const char* prefix) {
  return text != nullptr && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// With two or more groups: locks the one of the other language (English
// <-> Korean). 0 switched, -1 nothing to switch to.
int lock_other_group(Display* d) {
  XkbDescPtr xkb = XkbGetMap(d, 0, XkbUseCoreKbd);
  if (xkb == nullptr) return -1;
  int result = -1;
  XkbStateRec state{};
  if (XkbGetControls(d, XkbGroupsWrapMask, xkb) == Success && xkb->ctrls != nullptr &&
      xkb->ctrls->num_groups >= 2 && XkbGetNames(d, XkbGroupNamesMask, xkb) == Success &&
      xkb->names != nullptr && XkbGetState(d, XkbUseCoreKbd, &state) == Success) {
    const int groups = std::min<int>(xkb->ctrls->num_groups, XkbNumKbdGroups);
    auto name_of = [&](int g) -> std::string {
      char* name = xkb->names->groups[g] != None ? XGetAtomName(d, xkb->names->groups[g]) : nullptr;
      std::string text = name != nullptr ? name : "";
      if (name != nullptr) XFree(name);
      return text;
    };
    const bool korean_now = starts_with_ci(name_of(state.group).c_str(), "Korean");
    for (int g = 0; g < groups && result != 0; ++g) {
      if (g == state.group) continue;
      const std::string name = name_of(g);
      if (starts_with_ci(name.c_str(), korean_now ? "English" : "Korean")) {
        XkbLockGroup(d, XkbUseCoreKbd, static_cast<unsigned>(g));
        result = 0;
      }
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
  return result;
}

}  // namespace

extern "C" {

uint64_t vxm_current_flags(void) {
  Injector& in = injector();
  std::lock_guard lock(in.mutex);
  Display* d = ready(in);
  if (d == nullptr) return 0;
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return 0;
  uint64_t flags = 0;
  if (state.mods & LockMask) flags |= 0x10000;
  if (state.mods & ShiftMask) flags |= 0x20000;
  if (state.mods & ControlMask) flags |= 0x40000;
  if (state.mods & Mod1Mask) flags |= 0x80000;
  if (state.mods & Mod4Mask) flags |= 0x100000;
  return flags;
}

void vxm_key(uint16_t key_code, int down, uint64_t) {
  Injector& in = injector();
  std::lock_guard lock(in.mutex);
  Display* d = ready(in);
  if (d == nullptr || key_code >= in.keys.x_for_mac.size()) return;
  const uint8_t keycode = in.keys.x_for_mac[key_code];
  if (keycode == 0) return;  // Fn, or a key this keymap lacks
  XTestFakeKeyEvent(d, keycode, down != 0 ? True : False, CurrentTime);
  XFlush(d);
}

int vxm_mouse(uint32_t display_id, int kind, uint32_t button, uint8_t pressed, uint64_t, double x, double y) {
  Injector& in = injector();
  std::lock_guard lock(in.mutex);
  Display* d = ready(in);
  if (d == nullptr) return 0;
  if (kind == 0 || kind == 3) {
    int px = 0, py = 0;
    if (monitor_point(in, d, display_id, x, y, px, py)) {
      XTestFakeMotionEvent(d, DefaultScreen(d), px, py, CurrentTime);
    } else if (kind == 0 || pressed != 0) {
      return 1;  // inactive display: a move or press there is dropped
    } else {
      kind = 2;  // a release is never lost: it happens at the pointer
    }
  }
  if (kind == 1) {
    const auto delta = [](double v) {
      return std::isfinite(v) ? static_cast<int>(std::trunc(std::clamp(v, -kMaxRelative, kMaxRelative))) : 0;
    };
    XTestFakeRelativeMotionEvent(d, delta(x), delta(y), CurrentTime);
  }
  if (kind == 2 || kind == 3) XTestFakeButtonEvent(d, x_button(button), pressed != 0 ? True : False, CurrentTime);
  XFlush(d);
  return 0;
}

void vxm_scroll(uint32_t display_id, int32_t dx, int32_t dy, uint64_t, double x, double y) {
  Injector& in = injector();
  std::lock_guard lock(in.mutex);
  Display* d = ready(in);
  if (d == nullptr) return;
  if (display_id != 0) {
    int px = 0, py = 0;
    if (!monitor_point(in, d, display_id, x, y, px, py)) return;
    XTestFakeMotionEvent(d, DefaultScreen(d), px, py, CurrentTime);
  }
  // Positive dy scrolls down (X button 5), positive dx to the right (7).
  const int64_t ny = notches(in.scroll_y, dy);
  const int64_t nx = notches(in.scroll_x, dx);
  click(d, ny > 0 ? 5 : 4, ny > 0 ? ny : -ny);
  click(d, nx > 0 ? 7 : 6, nx > 0 ? nx : -nx);
  XFlush(d);
}

int vxm_text(const uint16_t* units, size_t count) {
  if (units == nullptr || count == 0) return 0;
  const std::vector<uint32_t> text = code_points(units, count);
  Injector& in = injector();
  std::lock_guard lock(in.mutex);
  Display* d = ready(in);
  if (d == nullptr) return -1;
  int per_keycode = 0;
  const std::vector<int> spare = spare_keycodes(d, in.keys, per_keycode);
  if (spare.empty() || per_keycode <= 0) return -1;
  // A client reads a key's symbol from the keymap as it is when it handles the
  // event, not as it was when the key was pressed. So the spare keycodes are
  // used in two halves by turns, and a half is lent again only when its keys
  // were typed at least kHoldFor ago: a slow client has that long to read them.
  const size_t half = std::max<size_t>(1, spare.size() / 2);
  const std::span<const int> pools[2] = {std::span(spare).first(half), std::span(spare).subspan(spare.size() - half)};
  std::chrono::steady_clock::time_point typed_at[2];
  std::vector<int> touched;
  std::vector<std::pair<uint32_t, int>> lent;
  size_t start = 0;
  for (int turn = 0; start < text.size(); turn ^= 1) {
    // The longest piece whose distinct characters fit on this turn's keycodes.
    const std::span<const int> pool = pools[turn];
    lent.clear();
    size_t end = start;
    for (; end < text.size(); ++end) {
      const auto known = std::find_if(lent.begin(), lent.end(), [&](const auto& l) { return l.first == text[end]; });
      if (known != lent.end()) continue;
      if (lent.size() == pool.size()) break;
      lent.emplace_back(text[end], pool[lent.size()]);
    }
    std::this_thread::sleep_until(typed_at[turn] + kHoldFor);
    for (const auto& [cp, kc] : lent) {
      lend(d, kc, vxm_linux::keysym_for_code_point(cp), per_keycode);
      if (std::find(touched.begin(), touched.end(), kc) == touched.end()) touched.push_back(kc);
    }
    XSync(d, False);
    pause_ns(kRemapPauseNs);
    for (size_t i = start; i < end; ++i) {
      const int kc = std::find_if(lent.begin(), lent.end(), [&](const auto& l) { return l.first == text[i]; })->second;
      XTestFakeKeyEvent(d, static_cast<unsigned>(kc), True, CurrentTime);
      XTestFakeKeyEvent(d, static_cast<unsigned>(kc), False, CurrentTime);
    }
    XSync(d, False);
    typed_at[turn] = std::chrono::steady_clock::now();
    start = end;
  }
  // Every lent keycode goes back to no symbol once the last keys had their time.
  std::this_thread::sleep_until(std::max(typed_at[0], typed_at[1]) + kHoldFor);
  for (const int kc : touched) lend(d, kc, NoSymbol, per_keycode);
  XSync(d, False);
  return 0;
}

int32_t vxm_toggle_input_source(void) {
  Injector& in = injector();
  std::lock_guard lock(in.mutex);
  Display* d = ready(in);
  if (d == nullptr) return -1;
  if (lock_other_group(d) == 0) {
    XFlush(d);
    return 0;
  }
  // One group: a Hangul key lets an input method switch.
  const int kc = hangul_keycode(d);
  if (kc == 0) return -1;
  XTestFakeKeyEvent(d, static_cast<unsigned>(kc), True, CurrentTime);
  XTestFakeKeyEvent(d, static_cast<unsigned>(kc), False, CurrentTime);
  XFlush(d);
  return 0;
}

}  // extern "C"
