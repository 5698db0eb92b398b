// The pointer image and position for a cursor sent apart from the video. The
// functions may run on any thread; each thread keeps its own X connection.
//
// The capture thread asks every 33 ms. The connection listens for XFixes
// cursor changes and RandR changes, so a poll of an unchanged cursor costs one
// round trip (the pointer position): the picture is drawn again only after
// the cursor changed, and the monitor list is read again only after the
// screen layout changed (or a second has passed, for servers that do not say).
#include "native/linux/cursor_pixels.h"
#include "native/linux/x11_conn.h"
#include "native/vxm.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <libyuv/scale_argb.h>

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kMonitorsAtMost = std::chrono::seconds(1);

// One drawn cursor picture, for one monitor and target width.
struct Picture {
  uint32_t display_id = 0;
  uint32_t target_width = 0;
  uint32_t width = 0, height = 0, hot_x = 0, hot_y = 0;
  std::vector<uint8_t> rgba;
};

// What this thread knows, valid until its connection reports a change.
struct Known {
  int fixes_event_base = 0;
  int randr_event_base = 0;
  std::map<uint32_t, std::optional<vxm_linux::MonitorRect>> monitors;
  Clock::time_point monitors_read{};
  std::optional<Picture> picture;
};

thread_local vxm_linux::XConn t_conn;
thread_local Known t_known;

// This thread's connection; a fresh one when asked or when the old one broke.
// A new connection starts with nothing known.
Display* thread_display(bool fresh) {
  if (fresh) t_conn.close();
  if (t_conn.is_open() && !t_conn.dead()) return t_conn.get();
  t_known = Known{};
  std::string ignored;
  if (!t_conn.open(ignored)) return nullptr;
  Display* d = t_conn.get();
  int error_base = 0;
  if (!XFixesQueryExtension(d, &t_known.fixes_event_base, &error_base)) {
    t_conn.close();
    return nullptr;
  }
  int major = 0, minor = 0;
  XFixesQueryVersion(d, &major, &minor);
  const Window root = DefaultRootWindow(d);
  XFixesSelectCursorInput(d, root, XFixesDisplayCursorNotifyMask);
  if (XRRQueryExtension(d, &t_known.randr_event_base, &error_base))
    XRRSelectInput(d, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  return d;
}

// Takes the events the connection has already received (no round trip) and
// forgets what they changed. A server that went away shows up here as a dead
// connection, and then nothing is known.
void take_changes(Display* d) {
  while (!t_conn.dead() && XEventsQueued(d, QueuedAfterReading) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == t_known.fixes_event_base + XFixesCursorNotify) {
      t_known.picture.reset();
    } else if (event.type >= t_known.randr_event_base && event.type <= t_known.randr_event_base + RRNotify) {
      if (event.type == t_known.randr_event_base + RRScreenChangeNotify) XRRUpdateConfiguration(&event);
      t_known.monitors.clear();
      t_known.picture.reset();
    }
  }
  if (t_conn.dead() || Clock::now() - t_known.monitors_read >= kMonitorsAtMost) {
    t_known.monitors.clear();
    t_known.picture.reset();
  }
}

// The monitor's rectangle, read once per layout change.
std::optional<vxm_linux::MonitorRect> monitor_rect(Display* d, uint32_t display_id) {
  auto known = t_known.monitors.find(display_id);
  if (known != t_known.monitors.end()) return known->second;
  if (t_conn.dead()) return std::nullopt;
  if (t_known.monitors.empty()) t_known.monitors_read = Clock::now();
  vxm_linux::MonitorRect rect;
  std::optional<vxm_linux::MonitorRect> found;
  if (vxm_linux::find_monitor_rect(d, display_id, rect)) found = rect;
  if (!t_conn.dead()) t_known.monitors[display_id] = found;
  return found;
}

// Draws the current cursor for the monitor at the target width; none when
// there is no cursor, no monitor or the connection broke.
std::optional<Picture> draw_cursor(uint32_t display_id, uint32_t target_width) {
  // A server that restarted since the last call shows up as a broken
  // connection: one more try on a new one.
  Display* d = nullptr;
  XFixesCursorImage* cursor = nullptr;
  for (int attempt = 0; attempt < 2 && cursor == nullptr; ++attempt) {
    d = thread_display(attempt > 0);
    if (d == nullptr) return std::nullopt;
    take_changes(d);
    cursor = XFixesGetCursorImage(d);
    if (cursor == nullptr && !t_conn.dead()) return std::nullopt;
  }
  if (cursor == nullptr) return std::nullopt;
  const auto rect = monitor_rect(d, display_id);
  const int image_w = cursor->width;
  const int image_h = cursor->height;
  if (image_w <= 0 || image_h <= 0 || !rect || rect->width <= 0) {
    XFree(cursor);
    return std::nullopt;
  }
  double scale = 1.0;
  if (target_width != 0) scale = std::clamp(static_cast<double>(target_width) / rect->width, 0.25, 8.0);
  const long width = std::max(1L, std::lround(image_w * scale));
  const long height = std::max(1L, std::lround(image_h * scale));
  // Xlib hands the pixels as longs; each holds one premultiplied ARGB value,
  // which in memory is libyuv's ARGB (bytes B, G, R, A).
  std::vector<uint32_t> source(static_cast<size_t>(image_w) * image_h);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint32_t>(cursor->pixels[i]);
  const long hot_x_src = cursor->xhot;
  const long hot_y_src = cursor->yhot;
  XFree(cursor);

  std::vector<uint32_t> scaled;
  const uint32_t* argb = source.data();
  if (width != image_w || height != image_h) {
    scaled.resize(static_cast<size_t>(width) * height);
    libyuv::ARGBScale(reinterpret_cast<const uint8_t*>(source.data()), image_w * 4, image_w, image_h,
                      reinterpret_cast<uint8_t*>(scaled.data()), static_cast<int>(width) * 4, static_cast<int>(width),
                      static_cast<int>(height), libyuv::kFilterBilinear);
    argb = scaled.data();
  }
  Picture picture;
  picture.display_id = display_id;
  picture.target_width = target_width;
  picture.rgba.resize(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i)
    vxm_linux::straight_rgba(argb[i], picture.rgba.data() + i * 4);
  auto hot = [scale](long value, long limit) {
    long v = std::lround(static_cast<double>(value) * scale);
    if (v < 1) v = 0;
    return static_cast<uint32_t>(std::min(v, limit - 1));
  };
  picture.width = static_cast<uint32_t>(width);
  picture.height = static_cast<uint32_t>(height);
  picture.hot_x = hot(hot_x_src, width);
  picture.hot_y = hot(hot_y_src, height);
  return picture;
}

}  // namespace

extern "C" {

int vxm_cursor_read(uint32_t display_id, uint32_t target_width, uint8_t* buf, size_t buf_size, uint32_t* out_width,
                    uint32_t* out_height, uint32_t* out_hot_x, uint32_t* out_hot_y) {
  if (buf == nullptr) return 0;
  if (Display* d = thread_display(false)) take_changes(d);
  auto& known = t_known.picture;
  if (!known || known->display_id != display_id || known->target_width != target_width) {
    known = draw_cursor(display_id, target_width);
    if (!known) return 0;
  }
  if (known->rgba.size() > buf_size) return 0;
  std::memcpy(buf, known->rgba.data(), known->rgba.size());
  if (out_width != nullptr) *out_width = known->width;
  if (out_height != nullptr) *out_height = known->height;
  if (out_hot_x != nullptr) *out_hot_x = known->hot_x;
  if (out_hot_y != nullptr) *out_hot_y = known->hot_y;
  return 1;
}

int vxm_cursor_on_display(uint32_t display_id) {
  Display* d = nullptr;
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  bool found = false;
  for (int attempt = 0; attempt < 2 && !found; ++attempt) {
    d = thread_display(attempt > 0);
    if (d == nullptr) return -1;
    found = XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask) != 0;
    if (!found && !t_conn.dead()) return -1;
  }
  if (!found) return -1;
  take_changes(d);
  const auto rect = monitor_rect(d, display_id);
  if (!rect || rect->width <= 0 || rect->height <= 0) return -1;
  return x >= rect->x && x < rect->x + rect->width && y >= rect->y && y < rect->y + rect->height ? 1 : 0;
}

}  // extern "C"
