#include "native/linux/x11_conn.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace vxm_linux {

// What Xlib's process-wide handlers record about one connection. The handlers
// run on whichever thread met the error, so the fields are atomic.
struct ConnState {
  std::atomic<bool> dead{false};
  std::atomic<int> first_error{0};
};

namespace {

// Xlib's error handler is process-wide: it finds the connection's record
// here. Never destroyed: detached threads still close connections while the
// process's static objects are torn down.
struct Registry {
  std::mutex mutex;
  std::map<Display*, std::shared_ptr<ConnState>> states;
};
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

int record_error(Display* display, XErrorEvent* event) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.states.find(display); it != r.states.end()) {
    int none = 0;
    it->second->first_error.compare_exchange_strong(none, event->error_code);
  }
  // Errors on connections opened elsewhere are ignored rather than ending
  // the process as Xlib's default handler would.
  return 0;
}

int quiet_io_error(Display*) { return 0; }

// Called instead of exit() when the connection breaks; Xlib returns to the
// caller afterwards with a failed result. The record outlives the display:
// its XConn holds it until after the close.
void mark_dead(Display*, void* user_data) { static_cast<ConnState*>(user_data)->dead = true; }

void ignore_io_error(Display*, void*) {}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(record_error);
    XSetIOErrorHandler(quiet_io_error);
  });
}

}  // namespace

// The client libraries of X extensions (libXext, libXi, libXtst, libXss, …)
// keep one record per extension for the whole process: it is made on the
// first use on any display, each display is added to it, and some libraries
// free the whole record when the last display on it closes. Neither the
// making nor the freeing is locked against other threads, so connections
// opened, used and closed on several threads at once (a status report beside
// a capture start, a keyboard grab, a diagnostic report) made and freed them
// under each other and corrupted the heap.
//
// One display that is never closed, with every extension this layer uses set
// up on it before any other connection is handed out, keeps every record
// made and alive for the life of the process: later connections only add
// themselves to a record and remove themselves from it, which the libraries
// do under Xlib's global lock. The table is keyed by the header that brings
// an extension's calls into this layer, and a test holds every such header
// of the layer's sources to an entry here.
namespace {

// Sets up an extension whose query gives its event and error codes.
template <Bool (*query)(Display*, int*, int*)>
void query_codes(Display* d) {
  int event = 0, error = 0;
  query(d, &event, &error);
}

}  // namespace

const std::vector<HeldExtension>& held_extensions() {
  static const std::vector<HeldExtension> table = {
      {"X11/extensions/XTest.h",
       [](Display* d) {
         int event = 0, error = 0, major = 0, minor = 0;
         XTestQueryExtension(d, &event, &error, &major, &minor);
       }},
      {"X11/extensions/XShm.h", [](Display* d) { XShmQueryExtension(d); }},
      // XInput 2 also sets up the generic event record of libXext.
      {"X11/extensions/XInput2.h",
       [](Display* d) {
         int major = 2, minor = 2;
         XIQueryVersion(d, &major, &minor);
       }},
      {"X11/extensions/Xrandr.h", query_codes<XRRQueryExtension>},
      {"X11/extensions/Xfixes.h", query_codes<XFixesQueryExtension>},
      {"X11/extensions/Xdamage.h", query_codes<XDamageQueryExtension>},
      {"X11/extensions/scrnsaver.h", query_codes<XScreenSaverQueryExtension>},
      // XKB keeps its state in the display itself; set up all the same, so
      // that no extension of this layer is left out of the rule.
      {"X11/XKBlib.h",
       [](Display* d) {
         int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
         XkbQueryExtension(d, &opcode, &event, &error, &major, &minor);
       }},
  };
  return table;
}

namespace {

// Xlib's connection set-up has no time-out of its own: a stopped server, or a
// socket that takes the connection and never answers, keeps XOpenDisplay
// waiting for ever. It runs on a thread of its own; the caller waits for it
// only this long.
constexpr auto kSetUpBound = std::chrono::seconds(3);

// One set-up on its thread. A set-up that ends after its caller gave up
// closes its own connection.
struct SetUp {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool abandoned = false;
  Display* display = nullptr;
};

// Set-ups given up on that still wait for their server. While one waits the
// server is known not to answer: further connections fail at once instead of
// each leaving one more thread behind.
std::atomic<int> g_waiting_set_ups{0};

void run_set_up(const std::shared_ptr<SetUp>& set_up) {
  pthread_setname_np(pthread_self(), "x-connect");
  Display* display = XOpenDisplay(nullptr);
  std::unique_lock lock(set_up->mutex);
  if (!set_up->abandoned) {
    set_up->display = display;
    set_up->done = true;
    set_up->ended.notify_all();
    return;
  }
  lock.unlock();
  if (display != nullptr) XCloseDisplay(display);
  g_waiting_set_ups.fetch_sub(1);
}

// Opens $DISPLAY within the set-up bound; null with the reason otherwise.
Display* open_display(std::string& error_text) {
  if (g_waiting_set_ups.load() > 0) {
    error_text = kNoAnswerText;
    return nullptr;
  }
  auto set_up = std::make_shared<SetUp>();
  try {
    std::thread([set_up] { run_set_up(set_up); }).detach();
  } catch (const std::system_error&) {
    error_text = "X 연결 스레드를 시작하지 못했습니다";
    return nullptr;
  }
  std::unique_lock lock(set_up->mutex);
  if (!set_up->ended.wait_for(lock, kSetUpBound, [&] { return set_up->done; })) {
    set_up->abandoned = true;
    g_waiting_set_ups.fetch_add(1);
    error_text = kNoAnswerText;
    return nullptr;
  }
  if (set_up->display == nullptr) error_text = "X 디스플레이를 열 수 없습니다";
  return set_up->display;
}

// Opens the keeper display once; false while it cannot be opened (then no
// connection is handed out either).
bool hold_extension_records(std::string& error_text) {
  static std::mutex mutex;
  static bool held = false;
  std::lock_guard lock(mutex);
  if (held) return true;
  Display* keeper = open_display(error_text);
  if (keeper == nullptr) return false;
  // Never used again, so a lost server is never noticed on it; should it be,
  // the process goes on.
  XSetIOErrorExitHandler(keeper, ignore_io_error, nullptr);
  for (const HeldExtension& extension : held_extensions()) extension.set_up(keeper);
  held = true;
  return true;
}

}  // namespace

const char* const kNoAnswerText = "X 디스플레이가 연결에 답하지 않습니다";

bool XConn::open(std::string& error_text) {
  close();
  install_handlers();
  Display* display = hold_extension_records(error_text) ? open_display(error_text) : nullptr;
  if (display == nullptr) return false;
  state_ = std::make_shared<ConnState>();
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.states[display] = state_;
  }
  XSetIOErrorExitHandler(display, mark_dead, state_.get());
  display_ = display;
  return true;
}

void XConn::close() {
  if (display_ == nullptr) return;
  // The entry goes first: once the display is closed, another thread's
  // XOpenDisplay can get the same pointer and register it, and erasing after
  // the close would take that connection's entry (its errors then unseen).
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.states.find(display_); it != r.states.end() && it->second == state_) r.states.erase(it);
  }
  // A broken connection is not handed back to Xlib: an I/O error met while
  // reading events (XPending) leaves Xlib's reader marked busy, and
  // XCloseDisplay then waits for it for ever. Only the socket is closed; the
  // client-side record is left behind (a few kilobytes once per lost server).
  if (dead()) {
    ::close(ConnectionNumber(display_));
  } else {
    XCloseDisplay(display_);
  }
  display_ = nullptr;
  state_.reset();
}

bool XConn::dead() const { return display_ == nullptr || state_->dead; }

int XConn::take_error() { return state_ == nullptr ? 0 : state_->first_error.exchange(0); }

bool XConn::sync(int* error_code) {
  if (dead()) return false;
  XSync(display_, False);
  int code = take_error();
  if (error_code != nullptr) *error_code = code;
  return !dead();
}

namespace {

// The RandR monitors, before they are cut to the root; empty without RandR 1.5.
std::vector<ScreenMonitor> randr_monitors(Display* display) {
  std::vector<ScreenMonitor> out;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) ||
      major < 1 || (major == 1 && minor < 5))
    return out;
  int count = 0;
  if (XRRMonitorInfo* list = XRRGetMonitors(display, DefaultRootWindow(display), True, &count)) {
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = list[i];
      out.push_back({static_cast<uint32_t>(m.name), MonitorRect{m.x, m.y, m.width, m.height}, m.primary != 0,
                     m.noutput > 0 ? m.outputs[0] : 0});
    }
    XRRFreeMonitors(list);
  }
  return out;
}

// The part of r inside [0, width) x [0, height); false when there is none.
bool cut_to(MonitorRect& r, int width, int height) {
  // In 64 bits: a rectangle near the ends of the int range must not wrap.
  const int64_t left = std::max<int64_t>(r.x, 0), top = std::max<int64_t>(r.y, 0);
  const int64_t right = std::min<int64_t>(int64_t{r.x} + r.width, width);
  const int64_t bottom = std::min<int64_t>(int64_t{r.y} + r.height, height);
  if (left >= right || top >= bottom) return false;
  r = MonitorRect{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                  static_cast<int>(bottom - top)};
  return true;
}

}  // namespace

bool root_size(Display* display, int& width, int& height) {
  Window root = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(display, DefaultRootWindow(display), &root, &x, &y, &w, &h, &border, &depth)) return false;
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return true;
}

std::vector<ScreenMonitor> screen_monitors(Display* display) {
  std::vector<ScreenMonitor> out;
  // A server can report monitors larger than its screen (Xvfb keeps them
  // after the screen shrinks): only what the root window shows can be read
  // or pointed at.
  std::vector<ScreenMonitor> reported = randr_monitors(display);
  int width = 0, height = 0;
  if (!root_size(display, width, height)) return out;
  for (auto& m : reported)
    if (cut_to(m.rect, width, height)) out.push_back(m);
  if (out.empty()) out.push_back({kRootMonitorId, MonitorRect{0, 0, width, height}, true, 0});
  if (std::none_of(out.begin(), out.end(), [](const ScreenMonitor& m) { return m.primary; })) out.front().primary = true;
  return out;
}

std::vector<std::pair<uint32_t, MonitorRect>> monitor_rects(Display* display) {
  std::vector<std::pair<uint32_t, MonitorRect>> out;
  for (const auto& m : screen_monitors(display)) out.emplace_back(m.id, m.rect);
  return out;
}

bool find_monitor_rect(const std::vector<std::pair<uint32_t, MonitorRect>>& monitors, uint32_t display_id,
                       MonitorRect& out) {
  for (const auto& [name, rect] : monitors) {
    if (name != display_id) continue;
    out = rect;
    return true;
  }
  return false;
}

bool find_monitor_rect(Display* display, uint32_t display_id, MonitorRect& out) {
  return find_monitor_rect(monitor_rects(display), display_id, out);
}

}  // namespace vxm_linux
