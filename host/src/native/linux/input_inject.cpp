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
// key is the hold time old and the window in front has read past that key,
// because a client reads a key's symbol when it handles the event, not when
// the key went down. The window shows how far it has read by answering a
// _NET_WM_PING sent after the keys (X delivers, and toolkits read, in order);
// only that window's answer counts for its keycodes. A window that cannot
// show it is trusted after the hold, one that does not answer after a bound.
//
// The keymap is shared with the person at the machine and every other
// program: what text changes there is written down on the server before it
// is changed (text_record.h) and given back on every way out; a keycode that
// another client changes is left to it.
#include "native/vxm.h"
#include "native/linux/clip.h"
#include "native/linux/input_keymap.h"
#include "native/linux/text_keys.h"
#include "native/linux/text_record.h"
#include "native/linux/x11_conn.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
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
// After the hold, how long a window that was pinged may take to answer before
// its keycodes are taken anyway: a hung window must not stop typing for ever,
// and a loaded one catches up within this.
constexpr auto kAnswerWithin = std::chrono::seconds(2);
// The same bound when every keycode goes back (a worker ending, the engine
// exiting): those waits must stay well under a second.
constexpr auto kAnswerAtEnd = std::chrono::milliseconds(250);
// A keycode waiting for an answer is looked at again this often.
constexpr auto kAnswerPoll = std::chrono::milliseconds(15);
// Our own keymap changes whose notification has not come yet, at most: more
// means notifications went missing, and the keymap is read again.
constexpr size_t kMaxPendingChanges = 512;
// Windows above the focus looked at for the top-level one.
constexpr int kMaxWindowDepth = 32;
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
  uint32_t ping = 0;       // the ping sent after its last key, 0 none
  Window window = None;    // the window that ping went to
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
  bool keymap_stale = false;
  unsigned core_keyboard = XkbUseCoreKbd;  // its device id
  // Another client changed the keymap: the loans are checked against it and
  // the spare keycodes found again.
  bool text_stale = false;
  // Keycodes we changed whose notification has not come yet: any other
  // change is another client's.
  std::vector<int> own_changes;
  // Locked modifiers switched for the key being typed (not yet put back),
  // and their value before.
  unsigned lock_mask = 0;
  unsigned lock_original = 0;
  // The record on the server of what is lent and switched, named after this
  // connection's token, and what it holds now.
  std::string record_token;
  Atom record = None;
  vxm_linux::TextRecord written;
  // Pings to the window in front, numbered from 1 on each connection; the
  // highest answered per window that lent keycodes wait for. The root's
  // substructure events (that carry the answers) are selected only while
  // an answer is waited for.
  Atom wm_protocols = None;
  Atom wm_state = None;
  Atom net_wm_ping = None;
  uint32_t pings_sent = 0;
  std::vector<std::pair<Window, uint32_t>> answered;
  bool listening = false;
  // Set when the engine exits: a text in progress stops and gives its
  // keycodes back, its waits woken (through `wake`) and shortened; from then
  // on no text is typed.
  std::atomic<bool> exiting{false};
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

Injector& injector() {
  static Injector instance;
  return instance;
}

// Records of ended engines dropped without touching the keyboard, not yet reported.
std::atomic<int> g_refused_records{0};

// Gives back what ended engines left (their records), judged against this
// keyboard: nothing while its key names cannot be read. Returns whether
// anything was changed or deleted.
bool give_back_left(Injector& in, Display* d) {
  if (!in.keys.resolved) return false;
  vxm_linux::LendRules rules;
  int min_kc = 0, max_kc = 0;
  XDisplayKeycodes(d, &min_kc, &max_kc);
  for (int kc = std::max(min_kc, 0); kc <= max_kc && kc < static_cast<int>(rules.lendable.size()); ++kc)
    rules.lendable[static_cast<size_t>(kc)] = in.keys.mac_for_x[static_cast<size_t>(kc)] < 0;
  rules.lock_mask = vxm_linux::typing_lock_mods(d);
  const auto left = vxm_linux::give_back_left_records(d, in.record_token, rules);
  g_refused_records += left.refused;
  return left.records > 0;
}

// Writes the record of what is lent and switched now, when it changed.
void note_record(Injector& in, Display* d) {
  vxm_linux::TextRecord now;
  for (const Loan& l : in.loans)
    if (l.cp != 0) now.keys.push_back({l.keycode, vxm_linux::keysym_for_code_point(l.cp)});
  now.lock_mask = in.lock_mask;
  now.lock_original = in.lock_original;
  if (now == in.written) return;
  vxm_linux::write_text_record(d, DefaultRootWindow(d), in.record, now);
  in.written = std::move(now);
}

uint32_t answered(const Injector& in, Window window) {
  for (const auto& [w, seq] : in.answered)
    if (w == window) return seq;
  return 0;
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
  in.own_changes.clear();
  in.answered.clear();
  in.lock_mask = in.lock_original = 0;
  in.written = {};
}

// After another client changed the keymap: the keys are read again; a
// keycode that lost the character lent to it (a new keymap was loaded) is
// free to lend again, one that carries anything else now has been taken by
// that client and leaves the pool, as it is; the spare keycodes are found
// again.
void recheck_text_keys(Injector& in, Display* d) {
  in.own.clear();
  in.loans_found = false;
  if (in.loans.empty()) return;
  int min_kc = 0, max_kc = 0, per = 0;
  XDisplayKeycodes(d, &min_kc, &max_kc);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  if (map == nullptr) {
    in.loans.clear();
    return note_record(in, d);
  }
  std::erase_if(in.loans, [&](Loan& l) {
    if (l.keycode < min_kc || l.keycode > max_kc || in.keys.mac_for_x[static_cast<size_t>(l.keycode)] >= 0)
      return true;
    const KeySym* syms = map + static_cast<ptrdiff_t>(l.keycode - min_kc) * per;
    if (l.cp != 0 && vxm_linux::carries(syms, per, vxm_linux::keysym_for_code_point(l.cp))) return false;
    if (!vxm_linux::carries(syms, per, NoSymbol)) return true;
    l.cp = 0;
    return false;
  });
  XFree(map);
  note_record(in, d);
}

bool lent(const Injector& in, int keycode) {
  return std::any_of(in.loans.begin(), in.loans.end(), [&](const Loan& l) { return l.keycode == keycode; });
}

// The root's substructure events on our connection, while a ping waits for
// its answer (the answer comes to the root with them).
void listen(Injector& in, Display* d, bool on) {
  if (in.listening == on) return;
  XSelectInput(d, DefaultRootWindow(d), on ? SubstructureNotifyMask : NoEventMask);
  in.listening = on;
}

// Reads the events that came: keymap and monitor changes, answers to our
// pings (another client can send anything: only a number we sent counts).
void read_events(Injector& in, Display* d) {
  while (!in.conn.dead() && XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == in.xkb_event) {
      const auto* xkb = reinterpret_cast<XkbEvent*>(&event);
      const int kind = xkb->any.xkb_type;
      // The core keyboard's: every keyboard device reports the same change.
      if (xkb->any.device != in.core_keyboard) continue;
      in.keymap_stale |= kind == XkbNewKeyboardNotify || kind == XkbNamesNotify;
      in.text_stale |= kind == XkbNewKeyboardNotify;
      // Our own loans change one keycode's symbols at a time, each change
      // reported once; anything else is another client's.
      const XkbMapNotifyEvent& map = xkb->map;
      if (kind == XkbMapNotify) {
        const auto own = (map.changed & XkbKeySymsMask) != 0 &&
                                 (map.changed & (XkbKeyTypesMask | XkbModifierMapMask)) == 0 && map.num_key_syms == 1
                             ? std::find(in.own_changes.begin(), in.own_changes.end(), map.first_key_sym)
                             : in.own_changes.end();
        if (own != in.own_changes.end()) {
          in.own_changes.erase(own);
        } else {
          in.own.clear();
          in.text_stale = true;
        }
      }
    } else if (in.randr_event >= 0 && (event.type == in.randr_event + RRScreenChangeNotify ||
                                       event.type == in.randr_event + RRNotify)) {
      in.monitors_stale = true;
    } else if (event.type == ClientMessage && event.xclient.window == DefaultRootWindow(d) &&
               event.xclient.message_type == in.wm_protocols && event.xclient.format == 32 &&
               static_cast<Atom>(event.xclient.data.l[0]) == in.net_wm_ping) {
      // The answer names the window it comes from; only a window that
      // lent keycodes wait for is kept.
      const auto seq = static_cast<uint32_t>(event.xclient.data.l[1]);
      const auto window = static_cast<Window>(event.xclient.data.l[2]);
      for (auto& [w, highest] : in.answered)
        if (w == window && seq > highest && seq <= in.pings_sent) highest = seq;
    }
  }
}

// Takes the events that came and follows the keymap changes they report.
void refresh(Injector& in, Display* d) {
  read_events(in, d);
  if (in.own_changes.size() > kMaxPendingChanges) {
    in.own_changes.clear();
    in.text_stale = true;
  }
  if (std::exchange(in.keymap_stale, false) || !in.keys.resolved) {
    in.keys = vxm_linux::resolve_keymap(d);
    in.text_stale = true;
  }
  if (std::exchange(in.text_stale, false)) recheck_text_keys(in, d);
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
    if (XkbDeviceInfoPtr core = XkbGetDeviceInfo(d, 0, XkbUseCoreKbd, 0, 0)) {
      in.core_keyboard = core->device_spec;
      XkbFreeDeviceInfo(core, XkbXI_AllFeaturesMask, True);
    }
    int randr_error = 0;
    if (XRRQueryExtension(d, &in.randr_event, &randr_error))
      XRRSelectInput(d, DefaultRootWindow(d), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    in.monitors_stale = true;
    const char* names[] = {"WM_PROTOCOLS", "WM_STATE", "_NET_WM_PING"};
    Atom atoms[3] = {};
    XInternAtoms(d, const_cast<char**>(names), 3, False, atoms);
    in.wm_protocols = atoms[0];
    in.wm_state = atoms[1];
    in.net_wm_ping = atoms[2];
    in.pings_sent = 0;
    in.listening = false;
    in.keymap_stale = false;
    // A token of its own for each connection: the record of one that broke
    // is an ended engine's. What an engine before this one left changed goes
    // back first.
    in.record_token = vxm_linux::new_record_token();
    in.record = vxm_linux::claim_record(d, in.record_token);
    give_back_left(in, d);
  }
  Display* d = in.conn.get();
  refresh(in, d);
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

void lend(Injector& in, Display* d, int keycode, KeySym sym) {
  // The symbol on every shift level: with one level an upper-case letter
  // would come out in lower case.
  std::vector<KeySym> syms(static_cast<size_t>(in.per_keycode), sym);
  XChangeKeyboardMapping(d, keycode, in.per_keycode, syms.data(), 1);
  in.own_changes.push_back(keycode);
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
// needs it (written down in the record first), and put back right after the
// keys that needed it, before anything waits (only the bits changed here).
struct Locks {
  Injector& in;
  Display* d;
  unsigned original;
  unsigned now = original;

  void set(unsigned mask, unsigned locked) {
    const unsigned change = (now ^ locked) & mask;
    if (change == 0) return;
    in.lock_original |= original & change & ~in.lock_mask;
    in.lock_mask |= change;
    note_record(in, d);
    XkbLockModifiers(d, XkbUseCoreKbd, mask, locked & mask);
    now = (now & ~mask) | (locked & mask);
  }
  void restore() {
    const unsigned touched = in.lock_mask;
    if (touched == 0) return;
    if ((now & touched) != (original & touched)) XkbLockModifiers(d, XkbUseCoreKbd, touched, original & touched);
    now = (now & ~touched) | (original & touched);
    in.lock_mask = in.lock_original = 0;
    note_record(in, d);
  }
};

// The spare keycodes once per keymap (the ones still lent kept), and the
// keys the keymap has.
void read_text_keys(Injector& in, Display* d) {
  if (!in.loans_found) {
    const std::vector<int> spare = spare_keycodes(d, in.keys, in.per_keycode);
    if (in.per_keycode <= 0) {
      in.loans.clear();
      note_record(in, d);
    }
    for (const int kc : spare)
      if (in.per_keycode > 0 && !lent(in, kc)) in.loans.push_back({kc});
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

// The top-level window of the focus window (the one that carries
// WM_PROTOCOLS or WM_STATE) when it answers pings, else None.
Window ping_target(const Injector& in, Display* d, Window focus) {
  const Window root = DefaultRootWindow(d);
  Window w = focus;
  for (int depth = 0; depth < kMaxWindowDepth && w != None && w != PointerRoot && w != root; ++depth) {
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(d, w, &protocols, &count) != 0) {
      const bool pings = protocols != nullptr && std::find(protocols, protocols + count, in.net_wm_ping) != protocols + count;
      if (protocols != nullptr) XFree(protocols);
      return pings ? w : None;
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int got = XGetWindowProperty(d, w, in.wm_state, 0, 0, False, AnyPropertyType, &type, &format, &items, &after, &data);
    if (data != nullptr) XFree(data);
    if (got != Success || type != None) return None;
    Window up_root = None, parent = None, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &up_root, &parent, &children, &n) == 0) return None;
    if (children != nullptr) XFree(children);
    w = parent;
  }
  return None;
}

Window focus_window(Display* d) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  return focus;
}

// Pings the window in front after keys that went to `focus`: the number
// sent and the window, 0 when none could be (the focus moved, or the window
// does not answer pings).
std::pair<uint32_t, Window> ping(Injector& in, Display* d, Window focus) {
  if (focus_window(d) != focus) return {0, None};
  const Window target = ping_target(in, d, focus);
  if (target == None) return {0, None};
  listen(in, d, true);
  if (std::none_of(in.answered.begin(), in.answered.end(), [&](const auto& a) { return a.first == target; }))
    in.answered.emplace_back(target, in.pings_sent);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = in.wm_protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(in.net_wm_ping);
  event.xclient.data.l[1] = static_cast<long>(++in.pings_sent);  // the timestamp slot, echoed back
  event.xclient.data.l[2] = static_cast<long>(target);
  XSendEvent(d, target, False, NoEventMask, &event);
  XFlush(d);
  return {in.pings_sent, target};
}

// How long a window may take to answer after the hold: short once the
// engine exits.
Clock::duration answer_bound(const Injector& in) {
  return in.exiting ? Clock::duration(kAnswerAtEnd) : Clock::duration(kAnswerWithin);
}

// Whether the window its last key went to has read past it (or could not show it).
bool read_past(const Injector& in, const Loan& l) { return l.ping == 0 || answered(in, l.window) >= l.ping; }

// When a lent keycode may be lent again or given back: its hold is over and
// the window read past its last key, or could not show it, or the answer is
// `overdue` late.
Clock::time_point free_at(const Injector& in, const Loan& l, Clock::duration overdue) {
  const auto held = l.last + kHoldFor;
  return read_past(in, l) ? held : held + overdue;
}

// Reads events until `until()` (asked again after each, as an answer can
// bring it closer) has passed or the connection broke; with `stop_on_exit`,
// also when the engine exits (which wakes the wait).
template <class Until>
void wait_reading(Injector& in, Display* d, Until until, bool stop_on_exit) {
  while (true) {
    read_events(in, d);
    if (in.conn.dead() || (stop_on_exit && in.exiting)) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until() - Clock::now()).count();
    if (left <= 0) return;
    struct pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {in.wake, POLLIN, 0}};
    if (poll(p, in.wake >= 0 ? 2 : 1, static_cast<int>(left)) < 0 && errno != EINTR) return;
    if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    if ((p[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      (void)!read(in.wake, &count, sizeof count);
    }
  }
}

// The keycode lent to cp, else one to lend it: a free one first, then the
// one typed longest ago, when it is free again. Null when none can be had
// now. Keycodes of this piece are not taken from it.
Loan* loan_for(Injector& in, uint32_t cp, Clock::time_point now, uint64_t segment) {
  const auto overdue = answer_bound(in);
  Loan* pick = nullptr;
  for (Loan& l : in.loans) {
    if (l.cp == cp) return &l;
    if (l.segment == segment || (l.cp != 0 && now < free_at(in, l, overdue))) continue;
    if (pick == nullptr || (pick->cp != 0 && (l.cp == 0 || l.last < pick->last))) pick = &l;
  }
  return pick;
}

// Gives back every lent keycode that is free again (with `all`, first waits
// until all of them are, an answer at most kAnswerAtEnd). Returns when the
// next one falls due, nullopt when none is lent any more.
std::optional<Clock::time_point> give_back(Injector& in, Display* d, bool all) {
  const auto overdue = all ? Clock::duration(kAnswerAtEnd) : answer_bound(in);
  if (all) {
    wait_reading(
        in, d,
        [&] {
          Clock::time_point latest{};
          for (const Loan& l : in.loans)
            if (l.cp != 0) latest = std::max(latest, free_at(in, l, overdue));
          return latest;
        },
        false);
    if (in.conn.dead()) return std::nullopt;
  }
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  bool changed = false;
  for (Loan& l : in.loans) {
    if (l.cp == 0) continue;
    const auto free = free_at(in, l, overdue);
    if (now >= free) {
      lend(in, d, l.keycode, NoSymbol);
      l.cp = 0;
      changed = true;
      continue;
    }
    // Waiting for an answer: looked at again soon.
    const auto held = l.last + kHoldFor;
    const auto due = read_past(in, l) ? held : std::min(free, std::max(held, now + kAnswerPoll));
    if (!next || due < *next) next = due;
  }
  // Only the windows lent keycodes wait for are followed.
  std::erase_if(in.answered, [&](const auto& a) {
    return std::none_of(in.loans.begin(), in.loans.end(), [&](const Loan& l) { return l.cp != 0 && l.window == a.first; });
  });
  if (std::none_of(in.loans.begin(), in.loans.end(), [&](const Loan& l) { return l.cp != 0 && !read_past(in, l); }))
    listen(in, d, false);  // no answer is needed any more
  if (changed) {
    note_record(in, d);
    XSync(d, False);
  }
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
  XkbStateRec state{};
  char down[32] = {};
  if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return -1;
  // After that round trip every keymap change made before this call has
  // been reported.
  refresh(in, d);
  read_text_keys(in, d);
  XQueryKeymap(d, down);
  const unsigned fixed = state.base_mods | state.latched_mods;
  std::vector<Stroke> strokes = plan_strokes(in, text, state.group, fixed, down);

  int dropped = 0;
  Locks locks{in, d, state.locked_mods};
  size_t start = 0;
  // The engine exiting stops the text: what is left is not wanted any more.
  while (start < strokes.size() && !in.exiting) {
    refresh(in, d);  // answers that free keycodes, and other clients' changes
    read_text_keys(in, d);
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
        ++dropped;
        ++start;
        continue;
      }
      // Every keycode was typed too recently or not read yet.
      wait_reading(
          in, d,
          [&] {
            auto first = Clock::time_point::max();
            for (const Loan& l : in.loans) first = std::min(first, free_at(in, l, answer_bound(in)));
            return first;
          },
          true);
      if (in.conn.dead()) return -1;
      continue;
    }
    if (!fresh.empty()) {
      note_record(in, d);  // on the server before the keymap changes
      for (const Loan* loan : fresh) lend(in, d, loan->keycode, vxm_linux::keysym_for_code_point(loan->cp));
      XSync(d, False);
      pause_ns(kRemapPauseNs);
    }
    const bool lends = std::any_of(in.loans.begin(), in.loans.end(), [&](const Loan& l) { return l.segment == segment; });
    const Window focus = lends ? focus_window(d) : None;
    for (size_t i = start; i < end; ++i) {
      const Stroke& s = strokes[i];
      locks.set(s.mask, s.locked);
      const unsigned keycode = static_cast<unsigned>(s.keycode != 0 ? s.keycode : s.loan->keycode);
      XTestFakeKeyEvent(d, keycode, True, CurrentTime);
      XTestFakeKeyEvent(d, keycode, False, CurrentTime);
    }
    locks.restore();
    XSync(d, False);
    const auto typed_at = Clock::now();
    const auto [sent, window] = lends ? ping(in, d, focus) : std::pair<uint32_t, Window>{0, None};
    for (Loan& loan : in.loans)
      if (loan.segment == segment) {
        loan.last = typed_at;
        loan.ping = sent;
        loan.window = window;
      }
    start = end;
  }
  if (in.conn.dead()) return -1;
  if (in.exiting) give_back(in, d, true);
  return dropped;
}

int vxm_text_return(int which) {
  Injector& in = injector();
  std::unique_lock lock(in.mutex, std::defer_lock);
  if (which == VXM_TEXT_EXIT) {
    // A text in progress stops and gives its keycodes back at once.
    in.exiting = true;
    const uint64_t one = 1;
    if (in.wake >= 0) (void)!write(in.wake, &one, sizeof one);
    if (!lock.try_lock_for(kExitLockWait)) return -1;
  } else {
    lock.lock();
  }
  if (which == VXM_TEXT_LEFT) {
    Display* d = ready(in);
    if (d == nullptr) return -1;
    if (give_back_left(in, d)) XSync(d, False);
  }
  if (std::none_of(in.loans.begin(), in.loans.end(), [](const Loan& l) { return l.cp != 0; })) return -1;
  Display* d = ready(in);
  if (d == nullptr) return -1;
  const auto next = give_back(in, d, which == VXM_TEXT_ALL || which == VXM_TEXT_EXIT);
  if (!next) return -1;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, kHoldFor.count()));
}

int vxm_text_refused_records(void) { return g_refused_records.exchange(0); }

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
