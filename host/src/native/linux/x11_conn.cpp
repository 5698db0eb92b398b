#include "native/linux/x11_conn.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

namespace vxm_linux {
namespace {

struct ConnState {
  bool dead = false;
  int first_error = 0;
};

// Xlib's error handler is process-wide: it finds the connection's record here.
std::mutex g_states_mutex;
std::map<Display*, std::shared_ptr<ConnState>> g_states;

std::shared_ptr<ConnState> state_of(Display* display) {
  std::lock_guard lock(g_states_mutex);
  auto it = g_states.find(display);
  return it == g_states.end() ? nullptr : it->second;
}

int record_error(Display* display, XErrorEvent* event) {
  if (auto state = state_of(display)) {
    std::lock_guard lock(g_states_mutex);
    if (state->first_error == 0) state->first_error = event->error_code;
  }
  // Errors on connections opened elsewhere are ignored rather than ending
  // the process as Xlib's default handler would.
  return 0;
}

int quiet_io_error(Display*) { return 0; }

// Called instead of exit() when the connection breaks; Xlib returns to the
// caller afterwards with a failed result.
void mark_dead(Display*, void* user_data) {
  std::lock_guard lock(g_states_mutex);
  static_cast<ConnState*>(user_data)->dead = true;
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(record_error);
    XSetIOErrorHandler(quiet_io_error);
  });
}

void ignore_io_error(Display*, void*) {}

// libXext keeps one record of the generic event extension for the whole
// process, and frees it when the last display that an extension was set up on
// closes, without a lock against the other threads that are using it at that
// moment: connections opened and closed on several threads at once then read
// and call freed memory. One display that is never closed, with extensions
// set up on it, keeps the record alive. Tried again on each open until it
// holds.
void hold_extension_record() {
  static std::mutex mutex;
  static bool held = false;
  std::lock_guard lock(mutex);
  if (held) return;
  Display* keeper = XOpenDisplay(nullptr);
  if (keeper == nullptr) return;
  // Never used again, so a lost server is never noticed on it; should it be,
  // the process goes on.
  XSetIOErrorExitHandler(keeper, ignore_io_error, nullptr);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  const bool xtest = XTestQueryExtension(keeper, &event_base, &error_base, &major, &minor);
  const bool shm = XShmQueryExtension(keeper);
  if (xtest || shm) {
    held = true;
  } else {
    XCloseDisplay(keeper);
  }
}

}  // namespace

bool XConn::open(std::string& error_text) {
  close();
  install_handlers();
  hold_extension_record();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    error_text = "X 디스플레이를 열 수 없습니다";
    return false;
  }
  auto state = std::make_shared<ConnState>();
  {
    std::lock_guard lock(g_states_mutex);
    g_states[display] = state;
  }
  XSetIOErrorExitHandler(display, mark_dead, state.get());
  display_ = display;
  return true;
}

void XConn::close() {
  if (display_ == nullptr) return;
  // A broken connection is not handed back to Xlib: an I/O error met while
  // reading events (XPending) leaves Xlib's reader marked busy, and
  // XCloseDisplay then waits for it for ever. Only the socket is closed; the
  // client-side record is left behind (a few kilobytes once per lost server).
  if (dead()) {
    ::close(ConnectionNumber(display_));
  } else {
    XCloseDisplay(display_);
  }
  std::lock_guard lock(g_states_mutex);
  g_states.erase(display_);
  display_ = nullptr;
}

bool XConn::dead() const {
  if (display_ == nullptr) return true;
  auto state = state_of(display_);
  std::lock_guard lock(g_states_mutex);
  return state == nullptr || state->dead;
}

int XConn::take_error() {
  auto state = state_of(display_);
  if (state == nullptr) return 0;
  std::lock_guard lock(g_states_mutex);
  int code = state->first_error;
  state->first_error = 0;
  return code;
}

bool XConn::sync(int* error_code) {
  if (dead()) return false;
  XSync(display_, False);
  int code = take_error();
  if (error_code != nullptr) *error_code = code;
  return !dead();
}

std::vector<std::pair<uint32_t, MonitorRect>> monitor_rects(Display* display) {
  std::vector<std::pair<uint32_t, MonitorRect>> out;
  int count = 0;
  if (XRRMonitorInfo* list = XRRGetMonitors(display, DefaultRootWindow(display), True, &count)) {
    for (int i = 0; i < count; ++i)
      out.emplace_back(static_cast<uint32_t>(list[i].name),
                       MonitorRect{list[i].x, list[i].y, list[i].width, list[i].height});
    XRRFreeMonitors(list);
  }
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
