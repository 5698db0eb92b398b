// Remote input on X11: every injected key, pointer move, button and scroll
// goes through XTest on one connection of its own, guarded by one mutex (the
// input thread is the only regular caller). The connection opens on first use
// and again after the server went away. Keys are injected as keycodes, never
// as keysyms: the host's layout decides the character, as with a physical key.
// Modifier flags have no X meaning (X derives its state from the keys held),
// so the flags arguments are not used here.
//
// Text goes through the keys the keymap has where it can (the level chosen
// by locking modifiers for the moment, then unlocking them), and otherwise
// through spare keycodes lent a character. A lent keycode stays lent across
// calls; it is given back, or lent to another character, only once its last
// key is the hold time old, because a client reads a key's symbol when it
// handles the event, not when the key went down.
#include "native/vxm.h"
#include "native/linux/clip.h"
#include "native/linux/input_keymap.h"
#include "native/linux/text_keys.h"
#include "native/linux/x11_conn.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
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
// How long the release before exit waits for a call in progress.
constexpr auto kExitLockWait = std::chrono::milliseconds(500);
constexpr auto kMonitorsFor = std::chrono::milliseconds(250);
// XTest carries a relative move in 16 signed bits: larger ones are cut down.
constexpr double kMaxRelative = 32767;

using Clock = std::chrono::steady_clock;

// A spare keycode (no symbol, none of our keys) and the character lent to it.
struct Loan {
  int keycode = 0;
  uint32_t cp = 0;     // 0: not lent (no symbol)
  Clock::time_point last;  // its last key went out
  uint64_t segment = 0;    // the last piece of text that used it
};

struct Injector {
  std::timed_mutex mutex;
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
  // Text: the spare keycodes, found once per keymap, and the keys the keymap has.
  std::vector<Loan> loans;
  bool loans_found = false;
  int per_keycode = 0;
  uint64_t segments = 0;
  vxm_linux::OwnKeys own;
  // Set by the release before exit: from then on every call gives its
  // keycodes back before it returns.
  std::atomic<bool> give_back_each_call{false};
};

Injector& injector() {
  static Injector instance;
  return instance;
}

void pause_ns(long ns) {
  struct timespec t{0, ns};
  nanosleep(&t, nullptr);
}

// What text knew of the keymap, after a new connection: the keycodes it had
// lent are not ours to give back any more.
void forget_text_keys(Injector& in) {
  in.loans.clear();
  in.loans_found = false;
  in.own.clear();
}

// After a keymap change (the server reports one for our own loans too): the
// keys are read again, and a spare keycode that now carries a symbol other
// than the one lent to it has been taken by someone else and leaves the pool.
void recheck_text_keys(Injector& in, Display* d) {
  in.own.clear();
  if (in.loans.empty()) return;
  int min_kc = 0, max_kc = 0, per = 0;
  XDisplayKeycodes(d, &min_kc, &max_kc);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  if (map == nullptr) return forget_text_keys(in);
  std::erase_if(in.loans, [&](const Loan& l) {
    if (l.keycode < min_kc || l.keycode > max_kc) return true;
    const KeySym* syms = map + static_cast<ptrdiff_t>(l.keycode - min_kc) * per;
    const KeySym ours = l.cp != 0 ? vxm_linux::keysym_for_code_point(l.cp) : NoSymbol;
    return !std::all_of(syms, syms + per, [&](KeySym s) { return s == NoSymbol || s == ours; });
  });
  XFree(map);
}

bool lent(const Injector& in, int keycode) {
  return std::any_of(in.loans.begin(), in.loans.end(), [&](const Loan& l) { return l.keycode == keycode; });
}

// The live connection, opened when needed, with the key table resolved
// against the current keymap; null without a display.
Display* ready(Injector& in) {
  if (in.conn.is_open() && in.conn.dead()) in.conn.close();
  if (!in.conn.is_open()) {
    forget_text_keys(in);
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
    // A changed key elsewhere (xmodmap) makes the text's key list stale.
    XkbSelectEvents(d, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbNamesNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbNamesNotifyMask | XkbMapNotifyMask);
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
      const auto* xkb = reinterpret_cast<XkbEvent*>(&event);
      const int kind = xkb->any.xkb_type;
      stale |= kind == XkbNewKeyboardNotify || kind == XkbNamesNotify;
      // Our own loans change one keycode's symbols at a time.
      const XkbMapNotifyEvent& map = xkb->map;
      const bool ours = (map.changed & XkbKeySymsMask) != 0 && (map.changed & (XkbKeyTypesMask | XkbModifierMapMask)) == 0 &&
                        map.num_key_syms == 1 && lent(in, map.first_key_sym);
      if (kind == XkbMapNotify && !ours) in.own.clear();
    } else if (in.randr_event >= 0 && (event.type == in.randr_event + RRScreenChangeNotify ||
                                       event.type == in.randr_event + RRNotify)) {
      in.monitors_stale = true;
    }
  }
  if (stale || !in.keys.resolved) {
    in.keys = vxm_linux::resolve_keymap(d);
    recheck_text_keys(in, d);
  }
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

// One character of a text: its own key (with the modifiers its level needs)
// or, when keycode is 0, a lent keycode.
struct Stroke {
  uint32_t cp = 0;
  int keycode = 0;
  unsigned mask = 0;    // the locked modifiers that matter for the key
  unsigned locked = 0;  // and their value while it is typed
  Loan* loan = nullptr;
};

// The locked modifiers while text is typed: changed only where a key's level
// needs it, and put back afterwards (only the bits changed here).
struct Locks {
  unsigned original;
  unsigned now = original;
  unsigned touched = 0;

  void set(Display* d, unsigned mask, unsigned locked) {
    if (mask == 0 || (now & mask) == (locked & mask)) return;
    XkbLockModifiers(d, XkbUseCoreKbd, mask, locked & mask);
    now = (now & ~mask) | (locked & mask);
    touched |= mask;
  }
  void restore(Display* d) {
    if ((now & touched) != (original & touched)) XkbLockModifiers(d, XkbUseCoreKbd, touched, original & touched);
  }
};

// The spare keycodes once per keymap, and the keys the keymap has.
void read_text_keys(Injector& in, Display* d) {
  if (!in.loans_found) {
    in.loans.clear();
    for (const int kc : spare_keycodes(d, in.keys, in.per_keycode)) in.loans.push_back({kc});
    if (in.per_keycode <= 0) in.loans.clear();
    in.loans_found = true;
  }
  if (!in.own.loaded()) {
    std::vector<int> skip;
    for (const Loan& l : in.loans) skip.push_back(l.keycode);
    in.own.load(d, skip);
  }
}

bool key_is_down(const char (&down)[32], int keycode) {
  return keycode >= 0 && keycode < 256 && (down[keycode / 8] & (1 << (keycode % 8))) != 0;
}

// A key of its own for every character that has one now (not held down by
// anyone: typing it must not let go of a key a person holds); the others
// are lent a keycode, typed without Caps Lock so that no case is changed.
std::vector<Stroke> plan_strokes(const Injector& in, const std::vector<uint32_t>& text, int group, unsigned fixed,
                                 const char (&down)[32]) {
  std::vector<Stroke> strokes;
  strokes.reserve(text.size());
  for (const uint32_t cp : text) {
    Stroke s{cp};
    const auto own = in.own.find(vxm_linux::keysym_for_code_point(cp), group, fixed);
    if (own && !key_is_down(down, own->keycode)) {
      s.keycode = own->keycode;
      s.mask = own->mask;
      s.locked = own->mods & ~fixed;
    } else {
      s.mask = LockMask;
    }
    strokes.push_back(s);
  }
  return strokes;
}

// The keycode lent to cp, else one to lend it: a free one first, then the
// one typed longest ago, when that was the hold time ago. Null when none
// can be had now. Keycodes of this piece are not taken from it.
Loan* loan_for(Injector& in, uint32_t cp, Clock::time_point now, uint64_t segment) {
  Loan* pick = nullptr;
  for (Loan& l : in.loans) {
    if (l.cp == cp) return &l;
    if (l.segment == segment || (l.cp != 0 && now - l.last < kHoldFor)) continue;
    if (pick == nullptr || (pick->cp != 0 && (l.cp == 0 || l.last < pick->last))) pick = &l;
  }
  return pick;
}

// Gives back every lent keycode whose last key is the hold time old (with
// `all`, first waits until that holds for all of them). Returns when the next
// one falls due, nullopt when none is lent any more.
std::optional<Clock::time_point> give_back(Injector& in, Display* d, bool all) {
  Clock::time_point latest{};
  for (const Loan& l : in.loans)
    if (l.cp != 0) latest = std::max(latest, l.last);
  if (all) std::this_thread::sleep_until(latest + kHoldFor);
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  bool changed = false;
  for (Loan& l : in.loans) {
    if (l.cp == 0) continue;
    if (now - l.last >= kHoldFor) {
      lend(d, l.keycode, NoSymbol, in.per_keycode);
      l.cp = 0;
      changed = true;
    } else if (!next || l.last + kHoldFor < *next) {
      next = l.last + kHoldFor;
    }
  }
  if (changed) XSync(d, False);
  return next;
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
  read_text_keys(in, d);
  XkbStateRec state{};
  char down[32] = {};
  if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return -1;
  XQueryKeymap(d, down);
  const unsigned fixed = state.base_mods | state.latched_mods;
  std::vector<Stroke> strokes = plan_strokes(in, text, state.group, fixed, down);

  int result = 0;
  Locks locks{state.locked_mods};
  size_t start = 0;
  while (start < strokes.size()) {
    // The longest piece whose characters have a key now: their own, one
    // already lent, or a keycode free to lend.
    const uint64_t segment = ++in.segments;
    const auto now = Clock::now();
    std::vector<Loan*> fresh;
    size_t end = start;
    for (; end < strokes.size(); ++end) {
      Stroke& s = strokes[end];
      if (s.keycode != 0) continue;
      Loan* loan = loan_for(in, s.cp, now, segment);
      if (loan == nullptr) break;
      if (loan->cp != s.cp) {
        loan->cp = s.cp;
        fresh.push_back(loan);
      }
      loan->segment = segment;
      s.loan = loan;
    }
    if (end == start) {
      if (in.loans.empty()) {  // no spare keycode: the character is lost
        result = -1;
        ++start;
        continue;
      }
      // Every keycode is lent to this piece or was typed too recently.
      const auto oldest = std::min_element(in.loans.begin(), in.loans.end(),
                                           [](const Loan& a, const Loan& b) { return a.last < b.last; });
      std::this_thread::sleep_until(oldest->last + kHoldFor);
      continue;
    }
    if (!fresh.empty()) {
      for (const Loan* loan : fresh) lend(d, loan->keycode, vxm_linux::keysym_for_code_point(loan->cp), in.per_keycode);
      XSync(d, False);
      pause_ns(kRemapPauseNs);
    }
    for (size_t i = start; i < end; ++i) {
      const Stroke& s = strokes[i];
      locks.set(d, s.mask, s.locked);
      const unsigned keycode = static_cast<unsigned>(s.keycode != 0 ? s.keycode : s.loan->keycode);
      XTestFakeKeyEvent(d, keycode, True, CurrentTime);
      XTestFakeKeyEvent(d, keycode, False, CurrentTime);
    }
    XSync(d, False);
    const auto typed_at = Clock::now();
    for (Loan& loan : in.loans)
      if (loan.segment == segment) loan.last = typed_at;
    start = end;
  }
  locks.restore(d);
  XSync(d, False);
  if (in.give_back_each_call) give_back(in, d, true);
  return result;
}

int vxm_text_return(int which) {
  Injector& in = injector();
  std::unique_lock lock(in.mutex, std::defer_lock);
  if (which == VXM_TEXT_EXIT) {
    in.give_back_each_call = true;
    if (!lock.try_lock_for(kExitLockWait)) return -1;
  } else {
    lock.lock();
  }
  if (std::none_of(in.loans.begin(), in.loans.end(), [](const Loan& l) { return l.cp != 0; })) return -1;
  Display* d = ready(in);
  if (d == nullptr) return -1;
  const auto next = give_back(in, d, which != VXM_TEXT_DUE);
  if (!next) return -1;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, kHoldFor.count()));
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
