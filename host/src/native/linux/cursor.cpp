// The pointer image and position for a cursor sent apart from the video. The
// functions may run on any thread; each thread keeps its own X connection.
#include "native/linux/cursor_pixels.h"
#include "native/linux/x11_conn.h"
#include "native/vxm.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

thread_local vxm_linux::XConn t_conn;

// This thread's connection; a fresh one when asked or when the old one broke.
Display* thread_display(bool fresh) {
  if (fresh) t_conn.close();
  if (t_conn.is_open() && !t_conn.dead()) return t_conn.get();
  std::string ignored;
  if (!t_conn.open(ignored)) return nullptr;
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(t_conn.get(), &event_base, &error_base)) {
    t_conn.close();
    return nullptr;
  }
  int major = 0, minor = 0;
  XFixesQueryVersion(t_conn.get(), &major, &minor);
  return t_conn.get();
}

}  // namespace

extern "C" {

int vxm_cursor_read(uint32_t display_id, uint32_t target_width, uint8_t* buf, size_t buf_size, uint32_t* out_width,
                    uint32_t* out_height, uint32_t* out_hot_x, uint32_t* out_hot_y) {
  if (buf == nullptr) return 0;
  // A server that restarted since the last call shows up as a broken
  // connection: one more try on a new one.
  Display* d = nullptr;
  XFixesCursorImage* cursor = nullptr;
  for (int attempt = 0; attempt < 2 && cursor == nullptr; ++attempt) {
    d = thread_display(attempt > 0);
    if (d == nullptr) return 0;
    cursor = XFixesGetCursorImage(d);
    if (cursor == nullptr && !t_conn.dead()) return 0;
  }
  if (cursor == nullptr) return 0;
  vxm_linux::MonitorRect rect;
  const bool have_monitor = vxm_linux::find_monitor_rect(d, display_id, rect);
  const int image_w = cursor->width;
  const int image_h = cursor->height;
  if (image_w <= 0 || image_h <= 0 || !have_monitor || rect.width <= 0) {
    XFree(cursor);
    return 0;
  }
  double scale = 1.0;
  if (target_width != 0) scale = std::clamp(static_cast<double>(target_width) / rect.width, 0.25, 8.0);
  const long width = std::max(1L, std::lround(image_w * scale));
  const long height = std::max(1L, std::lround(image_h * scale));
  if (static_cast<unsigned long long>(width) * static_cast<unsigned long long>(height) * 4 > buf_size) {
    XFree(cursor);
    return 0;
  }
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
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) vxm_linux::straight_rgba(argb[i], buf + i * 4);
  auto hot = [scale](long value, long limit) {
    long v = std::lround(static_cast<double>(value) * scale);
    if (v < 1) v = 0;
    return static_cast<uint32_t>(std::min(v, limit - 1));
  };
  if (out_width != nullptr) *out_width = static_cast<uint32_t>(width);
  if (out_height != nullptr) *out_height = static_cast<uint32_t>(height);
  if (out_hot_x != nullptr) *out_hot_x = hot(hot_x_src, width);
  if (out_hot_y != nullptr) *out_hot_y = hot(hot_y_src, height);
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
  vxm_linux::MonitorRect rect;
  if (!vxm_linux::find_monitor_rect(d, display_id, rect) || rect.width <= 0 || rect.height <= 0) return -1;
  return x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height ? 1 : 0;
}

}  // extern "C"
