// Screen capture on X11. Every open capture owns a grab thread with its own X
// connection: it waits for XDamage to report a change inside the monitor,
// grabs the monitor's rectangle through MIT-SHM, draws the pointer in when
// asked, converts the picture to I420 at the encode size and leaves it as the
// newest image. vxm_capture_next takes that image on the caller's thread and
// encodes it there.
//
// The grab rate is a budget that refills at the frame rate and holds
// kGrabBurst grabs: a change after a still moment is grabbed the moment it is
// seen, and changes in a row are grabbed at the frame rate on average. A
// re-encode of the last image never goes ahead of a grab in progress.
#include "native/linux/capture_stages.h"
#include "native/linux/pixel_layout.h"
#include "native/linux/video_encoder.h"
#include "native/linux/x11_conn.h"
#include "native/vxm.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using vxm_linux::MonitorRect;
using vxm_linux::XConn;

constexpr const char* kDefaultError = "X11 처리 실패";
constexpr const char* kSizeChanged = "화면 픽셀 크기가 인코더 설정과 다릅니다";
constexpr const char* kMonitorGone = "고른 모니터를 찾을 수 없습니다";
constexpr const char* kServerLost = "화면 캡처가 멈췄습니다: X 서버와 연결이 끊겼습니다";
// How often the grab thread checks that the monitor is still there while the
// screen is still.
constexpr auto kMonitorCheck = std::chrono::seconds(1);
// Grabs the budget holds when full.
constexpr int kGrabBurst = 2;
// How long a re-encode waits for a grab in progress (a 4K grab and
// conversion on a busy machine stays well below it).
constexpr auto kGrabInFlightWait = std::chrono::milliseconds(100);

void write_error(char* buffer, size_t size, const std::string& text) {
  if (buffer == nullptr || size == 0) return;
  std::snprintf(buffer, size, "%s", text.empty() ? kDefaultError : text.c_str());
}

int64_t now_ns() { return static_cast<int64_t>(vxm_now_ns()); }

struct Picture {
  std::vector<uint8_t> i420;
  int64_t present_ns = 0;
  int64_t acquire_ns = 0;
  vxm_linux::CaptureStages stages;
};

// Everything the grab thread owns on its X connection.
struct Grabber {
  XConn conn;
  uint32_t display_id = 0;
  MonitorRect rect;
  XShmSegmentInfo shm{};
  XImage* image = nullptr;
  bool shm_attached = false;
  Damage damage = 0;
  XserverRegion parts = 0;
  int randr_event_base = 0;
  int damage_event_base = 0;
  int fixes_event_base = 0;

  ~Grabber() { release(); }

  void release() {
    if (conn.is_open() && !conn.dead()) {
      Display* d = conn.get();
      if (damage != 0) XDamageDestroy(d, damage);
      if (parts != 0) XFixesDestroyRegion(d, parts);
      if (shm_attached) XShmDetach(d, &shm);
      XSync(d, False);
    }
    damage = 0;
    parts = 0;
    shm_attached = false;
    if (image != nullptr) {
      image->data = nullptr;  // shared memory, released below
      XDestroyImage(image);
      image = nullptr;
    }
    if (shm.shmaddr != nullptr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    shm.shmaddr = nullptr;
    conn.close();
  }

  // Connects, finds the monitor and prepares the shared-memory grab and the
  // damage tracking. False with the reason in error_text.
  bool setup(uint32_t id, std::string& error_text) {
    display_id = id;
    if (!conn.open(error_text)) return false;
    Display* d = conn.get();
    int base = 0, error_base = 0, major = 0, minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(d, &major, &minor, &pixmaps)) {
      error_text = "X 서버에 MIT-SHM 확장이 없습니다";
      return false;
    }
    if (!XDamageQueryExtension(d, &damage_event_base, &error_base) ||
        !XFixesQueryExtension(d, &fixes_event_base, &error_base)) {
      error_text = "X 서버에 DAMAGE/XFIXES 확장이 없습니다";
      return false;
    }
    XDamageQueryVersion(d, &major, &minor);
    XFixesQueryVersion(d, &major, &minor);
    // Without RandR the root window is the one monitor, and its size never changes.
    if (!XRRQueryExtension(d, &randr_event_base, &base)) randr_event_base = -1;
    if (!vxm_linux::find_monitor_rect(d, display_id, rect)) {
      error_text = conn.dead() ? kServerLost : kMonitorGone;
      return false;
    }
    if (rect.width <= 0 || rect.height <= 0) {
      error_text = kMonitorGone;
      return false;
    }
    const int screen = DefaultScreen(d);
    image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                            nullptr, &shm, static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height));
    if (image == nullptr) {
      error_text = "화면 이미지를 만들 수 없습니다";
      return false;
    }
    const vxm_linux::PixelLayout layout{image->bits_per_pixel, image->depth, image->byte_order == LSBFirst,
                                        image->red_mask, image->green_mask, image->blue_mask};
    if (!vxm_linux::is_bgrx8(layout)) {
      char text[256];
      std::snprintf(text, sizeof text,
                    "화면 형식을 캡처할 수 없습니다: 채널당 8비트 BGRA가 아닙니다 (깊이 %d, %d비트 픽셀, "
                    "빨강 %#lx 초록 %#lx 파랑 %#lx)",
                    layout.depth, layout.bits_per_pixel, layout.red_mask, layout.green_mask, layout.blue_mask);
      error_text = text;
      return false;
    }
    shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    if (shm.shmid < 0) {
      error_text = "공유 메모리를 만들 수 없습니다";
      return false;
    }
    shm.shmaddr = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    // Removed now, freed when both sides have detached.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
      shm.shmaddr = nullptr;
      error_text = "공유 메모리를 붙일 수 없습니다";
      return false;
    }
    image->data = shm.shmaddr;
    shm.readOnly = False;
    XShmAttach(d, &shm);
    shm_attached = true;
    const Window root = DefaultRootWindow(d);
    damage = XDamageCreate(d, root, XDamageReportNonEmpty);
    parts = XFixesCreateRegion(d, nullptr, 0);
    if (randr_event_base >= 0) XRRSelectInput(d, root, RRScreenChangeNotifyMask);
    XFixesSelectCursorInput(d, root, XFixesDisplayCursorNotifyMask);
    int code = 0;
    if (!conn.sync(&code)) {
      error_text = kServerLost;
      return false;
    }
    if (code != 0) {
      error_text = "X 화면 잡기를 준비하지 못했습니다 (X 오류 " + std::to_string(code) + ")";
      return false;
    }
    return true;
  }
};

struct Capture {
  // Fixed at open.
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 60;
  bool shows_cursor = false;

  std::mutex mutex;
  std::condition_variable condition;  // steady clock: waits ignore wall-clock steps
  Picture latest;                     // newest image not yet taken
  bool has_latest = false;
  bool grabbing = false;              // the grab thread is reading a new image
  bool stopped = false;
  std::string failure;

  // Only the vxm_capture_next caller touches these.
  Picture last;
  bool has_last = false;
  std::vector<uint8_t> encoded;

  std::mutex encoder_mutex;
  std::unique_ptr<vxm_linux::VideoEncoder> encoder;

  std::unique_ptr<Grabber> grabber;
  std::thread thread;
  int wake_fd = -1;
  std::atomic<bool> quit{false};

  void fail(const std::string& text) {
    std::lock_guard lock(mutex);
    if (!stopped) failure = text;
    stopped = true;
    condition.notify_all();
  }
};

// Draws the pointer (premultiplied ARGB) into the grabbed BGRA picture.
void composite_cursor(Display* d, const MonitorRect& rect, XImage* image) {
  XFixesCursorImage* cursor = XFixesGetCursorImage(d);
  if (cursor == nullptr) return;
  const int left = cursor->x - cursor->xhot - rect.x;
  const int top = cursor->y - cursor->yhot - rect.y;
  for (int cy = 0; cy < cursor->height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= image->height) continue;
    auto* row = reinterpret_cast<uint8_t*>(image->data) + static_cast<size_t>(y) * image->bytes_per_line;
    for (int cx = 0; cx < cursor->width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= image->width) continue;
      const auto argb = static_cast<uint32_t>(cursor->pixels[static_cast<size_t>(cy) * cursor->width + cx]);
      const uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      uint8_t* px = row + static_cast<size_t>(x) * 4;
      const uint32_t keep = 255 - alpha;
      const uint32_t src[3] = {argb & 0xff, (argb >> 8) & 0xff, (argb >> 16) & 0xff};
      for (int c = 0; c < 3; ++c) {
        px[c] = static_cast<uint8_t>(std::min<uint32_t>(255, src[c] + (px[c] * keep + 127) / 255));
      }
    }
  }
  XFree(cursor);
}

// The grab thread's body.
void grab_loop(Capture* cap) {
  Grabber& g = *cap->grabber;
  Display* d = g.conn.get();
  const Window root = DefaultRootWindow(d);
  const auto interval = std::chrono::nanoseconds(1'000'000'000LL / std::max<uint32_t>(cap->fps, 1));
  const int src_w = g.rect.width;
  const int src_h = g.rect.height;
  const bool scale = static_cast<uint32_t>(src_w) != cap->width || static_cast<uint32_t>(src_h) != cap->height;
  // The picture is scaled to the encode size first and then converted, so the
  // conversion and the memory traffic are those of the smaller picture.
  std::vector<uint8_t> scaled;  // BGRA at the encode size when it differs
  if (scale) scaled.resize(static_cast<size_t>(cap->width) * cap->height * 4);
  Picture work;
  work.i420.resize(static_cast<size_t>(cap->width) * cap->height * 3 / 2);

  bool dirty = true;  // the first image comes without waiting for a change
  bool check_monitor = false;
  // The budget as the instant it is full again: one grab is allowed while
  // now is past budget_full - (kGrabBurst - 1) intervals, and each grab moves
  // it one interval on.
  Clock::time_point budget_full = Clock::now();
  const auto burst_span = (kGrabBurst - 1) * interval;
  Clock::time_point last_check = Clock::now();
  int pointer_x = -1, pointer_y = -1;

  auto inside = [&](int x, int y) {
    return x >= g.rect.x && x < g.rect.x + src_w && y >= g.rect.y && y < g.rect.y + src_h;
  };

  while (!cap->quit.load()) {
    // Drain the events Xlib has already read or can read without blocking.
    bool damaged = false;
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == g.damage_event_base + XDamageNotify) {
        damaged = true;
      } else if (g.randr_event_base >= 0 && event.type == g.randr_event_base + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);
        check_monitor = true;
      } else if (event.type == g.fixes_event_base + XFixesCursorNotify) {
        if (cap->shows_cursor && (pointer_x < 0 || inside(pointer_x, pointer_y))) dirty = true;
      }
    }
    if (g.conn.dead()) return cap->fail(kServerLost);
    if (damaged) {
      // Take the damage and keep it only when it touches the monitor.
      XDamageSubtract(d, g.damage, None, g.parts);
      int count = 0;
      XRectangle* rects = XFixesFetchRegion(d, g.parts, &count);
      for (int i = 0; i < count && rects != nullptr; ++i) {
        const XRectangle& r = rects[i];
        if (r.x < g.rect.x + src_w && r.x + r.width > g.rect.x && r.y < g.rect.y + src_h && r.y + r.height > g.rect.y) {
          dirty = true;
          break;
        }
      }
      if (rects != nullptr) XFree(rects);
    }
    if (cap->shows_cursor) {
      Window root_ret = 0, child = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (XQueryPointer(d, root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask) &&
          (rx != pointer_x || ry != pointer_y)) {
        if (inside(rx, ry) || (pointer_x >= 0 && inside(pointer_x, pointer_y))) dirty = true;
        pointer_x = rx;
        pointer_y = ry;
      }
    }
    auto now = Clock::now();
    if (check_monitor || now - last_check >= kMonitorCheck) {
      check_monitor = false;
      last_check = now;
      MonitorRect current;
      if (!vxm_linux::find_monitor_rect(d, g.display_id, current)) {
        return cap->fail(g.conn.dead() ? kServerLost : kMonitorGone);
      }
      if (current.width != src_w || current.height != src_h) return cap->fail(kSizeChanged);
      g.rect.x = current.x;
      g.rect.y = current.y;
    }
    if (g.conn.dead()) return cap->fail(kServerLost);

    if (dirty && now + burst_span >= budget_full) {
      dirty = false;
      budget_full = std::max(budget_full, now) + interval;
      {
        std::lock_guard lock(cap->mutex);
        cap->grabbing = true;
      }
      work.present_ns = now_ns();
      if (!XShmGetImage(d, root, g.image, g.rect.x, g.rect.y, AllPlanes)) {
        if (g.conn.dead()) return cap->fail(kServerLost);
        const int code = g.conn.take_error();
        MonitorRect current;
        if (!vxm_linux::find_monitor_rect(d, g.display_id, current)) return cap->fail(kMonitorGone);
        if (current.width != src_w || current.height != src_h) return cap->fail(kSizeChanged);
        return cap->fail("화면 캡처가 멈췄습니다: 화면을 읽지 못했습니다 (X 오류 " + std::to_string(code) + ")");
      }
      if (cap->shows_cursor) composite_cursor(d, g.rect, g.image);
      const int64_t grabbed_ns = now_ns();
      const auto* bgra = reinterpret_cast<const uint8_t*>(g.image->data);
      const int stride = g.image->bytes_per_line;
      const int w = static_cast<int>(cap->width);
      const int h = static_cast<int>(cap->height);
      uint8_t* y = work.i420.data();
      uint8_t* u = y + static_cast<size_t>(w) * h;
      uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
      if (scale) {
        libyuv::ARGBScale(bgra, stride, src_w, src_h, scaled.data(), w * 4, w, h, libyuv::kFilterBilinear);
        libyuv::ARGBToI420(scaled.data(), w * 4, y, w, u, w / 2, v, w / 2, w, h);
      } else {
        libyuv::ARGBToI420(bgra, stride, y, w, u, w / 2, v, w / 2, w, h);
      }
      work.acquire_ns = std::max(now_ns(), work.present_ns + 1);
      work.stages.grab_ns = grabbed_ns - work.present_ns;
      work.stages.convert_ns = work.acquire_ns - grabbed_ns;
      {
        std::lock_guard lock(cap->mutex);
        if (cap->stopped) return;
        std::swap(cap->latest, work);  // an untaken image is replaced, never queued
        cap->has_latest = true;
        cap->grabbing = false;
      }
      cap->condition.notify_all();
      now = Clock::now();
    }

    // Sleep until the X connection has something, the capture closes, or a
    // pending change may be grabbed / the pointer or the monitor is due.
    Clock::duration wait = kMonitorCheck - (now - last_check);
    if (dirty) wait = std::min<Clock::duration>(wait, budget_full - burst_span - now);
    if (cap->shows_cursor) wait = std::min<Clock::duration>(wait, interval);
    const int timeout_ms = static_cast<int>(std::max<int64_t>(
        0, (std::chrono::duration_cast<std::chrono::microseconds>(wait).count() + 999) / 1000));
    XFlush(d);
    if (XPending(d) > 0) continue;
    if (g.conn.dead()) return cap->fail(kServerLost);
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {cap->wake_fd, POLLIN, 0}};
    poll(fds, 2, timeout_ms);
  }
}

}  // namespace

extern "C" {

void* vxm_capture_open(uint32_t display_id, uint32_t width, uint32_t height, uint32_t codec, uint32_t fps,
                       uint32_t bitrate, uint32_t vbv_frames, uint32_t preset, uint32_t encode, uint32_t /*audio*/,
                       uint32_t shows_cursor, uint32_t /*feedback_window*/, uint32_t* out_excluded_window,
                       uint32_t* out_software, char* err, size_t err_len) {
  if (out_excluded_window != nullptr) *out_excluded_window = 0;
  if (out_software != nullptr) *out_software = 0;
  if (width < 2 || height < 2) {
    write_error(err, err_len, "인코딩 크기가 잘못되었습니다");
    return nullptr;
  }
  auto cap = std::make_unique<Capture>();
  cap->width = width & ~1u;
  cap->height = height & ~1u;
  cap->fps = std::max<uint32_t>(fps, 1);
  cap->shows_cursor = shows_cursor != 0;
  std::string text;
  cap->grabber = std::make_unique<Grabber>();
  if (!cap->grabber->setup(display_id, text)) {
    write_error(err, err_len, text);
    return nullptr;
  }
  if (encode != 0) {
    cap->encoder = std::make_unique<vxm_linux::VideoEncoder>();
    vxm_linux::EncoderConfig config{cap->width, cap->height, codec != 0 ? 1u : 0u, cap->fps, bitrate, vbv_frames,
                                    preset};
    if (!cap->encoder->open(config, text)) {
      write_error(err, err_len, text);
      return nullptr;
    }
    if (out_software != nullptr) *out_software = cap->encoder->software() ? 1 : 0;
  }
  const size_t size = static_cast<size_t>(cap->width) * cap->height * 3 / 2;
  cap->latest.i420.resize(size);
  cap->last.i420.resize(size);
  cap->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cap->wake_fd < 0) {
    write_error(err, err_len, "캡처 스레드를 깨울 수단을 만들 수 없습니다");
    return nullptr;
  }
  Capture* raw = cap.get();
  try {
    cap->thread = std::thread([raw] {
      grab_loop(raw);
      raw->grabber->release();  // the connection ends on the thread that used it
    });
  } catch (const std::exception&) {
    close(cap->wake_fd);
    write_error(err, err_len, "화면 잡기 스레드를 시작할 수 없습니다");
    return nullptr;
  }
  return cap.release();
}

int vxm_capture_next(void* handle, uint32_t wait_ms, uint32_t flags, vxm_frame* out, char* err, size_t err_len) {
  auto* cap = static_cast<Capture*>(handle);
  if (cap == nullptr || out == nullptr) {
    write_error(err, err_len, "캡처가 열려 있지 않습니다");
    return -1;
  }
  const bool force_keyframe = (flags & VXM_NEXT_KEYFRAME) != 0;
  {
    std::unique_lock lock(cap->mutex);
    if (!cap->has_latest && !cap->stopped && (flags == 0 || !cap->has_last)) {
      cap->condition.wait_for(lock, std::chrono::milliseconds(wait_ms),
                              [cap] { return cap->has_latest || cap->stopped; });
    } else if (!cap->has_latest && !cap->stopped && cap->grabbing) {
      // A change is being grabbed: encode it rather than the old image.
      cap->condition.wait_for(lock, kGrabInFlightWait,
                              [cap] { return cap->has_latest || cap->stopped || !cap->grabbing; });
    }
    if (cap->stopped) {
      write_error(err, err_len, cap->failure);
      return -1;
    }
    if (cap->has_latest) {
      std::swap(cap->latest, cap->last);
      cap->has_latest = false;
      cap->has_last = true;
    } else if (flags == 0 || !cap->has_last) {
      return 0;
    } else {
      // Encode the unchanged screen again.
      cap->last.present_ns = cap->last.acquire_ns = now_ns();
    }
  }
  *out = vxm_frame{};
  out->present_ns = cap->last.present_ns;
  out->acquire_ns = cap->last.acquire_ns;
  out->encode_start_ns = now_ns();
  if (cap->encoder == nullptr) {
    out->encode_end_ns = now_ns();
    return 1;
  }
  bool keyframe = false;
  std::string text;
  bool ok = false;
  {
    std::lock_guard lock(cap->encoder_mutex);
    ok = cap->encoder->encode(cap->last.i420.data(), force_keyframe, cap->encoded, keyframe, text);
  }
  if (!ok) {
    write_error(err, err_len, text);
    return -1;
  }
  if (!cap->encoded.empty()) {
    out->data = cap->encoded.data();
    out->length = cap->encoded.size();
  }
  out->keyframe = keyframe ? 1 : 0;
  out->encode_end_ns = now_ns();
  return 1;
}

int32_t vxm_capture_bitrate(void* handle, uint32_t bitrate) {
  auto* cap = static_cast<Capture*>(handle);
  if (cap == nullptr) return -1;
  if (cap->encoder == nullptr) return 0;
  std::lock_guard lock(cap->encoder_mutex);
  return cap->encoder->set_bitrate(bitrate);
}

int vxm_capture_exclude(void* handle, const uint32_t* /*window_ids*/, uint32_t count) {
  if (handle == nullptr) return VXM_EXCLUDE_NO_HANDLE;
  // The grab reads the root window, where every window is already composed.
  return count == 0 ? 0 : VXM_EXCLUDE_UNSUPPORTED;
}

void vxm_capture_close(void* handle) {
  auto* cap = static_cast<Capture*>(handle);
  if (cap == nullptr) return;
  {
    std::lock_guard lock(cap->mutex);
    cap->stopped = true;
  }
  cap->quit.store(true);
  const uint64_t one = 1;
  if (write(cap->wake_fd, &one, sizeof one) < 0) {
    // The eventfd cannot be full; the thread also sees quit on its next wake.
  }
  if (cap->thread.joinable()) cap->thread.join();
  close(cap->wake_fd);
  delete cap;
}

int vxm_codec_supported(uint32_t codec) { return vxm_linux::encoder_available(codec != 0 ? 1 : 0) ? 1 : 0; }

}  // extern "C"

bool vxm_linux::capture_stages(void* handle, CaptureStages& out) {
  auto* cap = static_cast<Capture*>(handle);
  if (cap == nullptr) return false;
  out = cap->last.stages;
  return true;
}
