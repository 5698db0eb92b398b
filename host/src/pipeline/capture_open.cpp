// Opening one capture of a monitor: encode size, cursor mode, the native
// open, and the software-encoder reopen.
#include "core/log.h"
#include "native/vxm.h"
#include "pipeline/capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pipeline {

namespace {

// Software-encoder ceilings used by software_reopen_limits. A software open above either ceiling
// is closed and opened again within them.
constexpr uint32_t kSoftwarePixelLimit = 2073600;  // 1920 x 1080
constexpr uint32_t kSoftwareFpsLimit = 30;

// The function-local static creates the named logger once, on the first call, and every later call
// returns that same shared pointer.
std::shared_ptr<spdlog::logger> logger() {
  static auto log = core::log::get("vexlor_host::pipeline");
  return log;
}

// The native side writes errors into a fixed buffer that may lack a terminator. strnlen stops at
// the buffer size, and lossy_utf8 replaces invalid bytes so the text is valid UTF-8.
std::string error_text(const char* buf, size_t size) { return lossy_utf8(std::string_view(buf, strnlen(buf, size))); }

// True only when the variable is set and its whole value equals `value`. An unset variable never
// matches.
bool env_equals(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v != nullptr && value == v;
}

}  // namespace

// The return after the switch covers values outside the listed enumerators, which also read as
// "capture".
std::string_view failure_word(CaptureFailure reason) {
  switch (reason) {
    case CaptureFailure::Permission:
      return "permission";
    case CaptureFailure::Monitor:
      return "monitor";
    case CaptureFailure::Encoder:
      return "encoder";
    case CaptureFailure::Capture:
      return "capture";
  }
  return "capture";
}

EncoderSettings encoder_settings(const CaptureStarted& s) {
  return {s.codec, s.width, s.height, s.fps, s.bitrate, s.vbv_frames, s.preset, s.software};
}

// The backend key turns the software flag into "software" or "hardware" rather than a boolean.
core::Json encoder_settings_json(const EncoderSettings& s) {
  core::Json j = core::Json::object();
  j["codec"] = codec::codec_json(s.codec);
  j["width"] = s.width;
  j["height"] = s.height;
  j["fps"] = s.fps;
  j["bitrate"] = s.bitrate;
  j["vbv_frames"] = s.vbv_frames;
  j["preset"] = s.preset;
  j["backend"] = s.software ? "software" : "hardware";
  return j;
}

// The move takes the native handle and leaves null in the source, so only one destructor closes
// it.
CaptureSession::CaptureSession(CaptureSession&& o) noexcept
    : monitor(std::move(o.monitor)),
      cursor(std::move(o.cursor)),
      handle(std::exchange(o.handle, nullptr)),
      encoder(o.encoder),
      excluded_window(o.excluded_window) {}

// This session's own handle is closed before the other's is taken. Self-move is skipped so that a
// handle is not closed while it is still kept.
CaptureSession& CaptureSession::operator=(CaptureSession&& o) noexcept {
  if (this != &o) {
    if (handle != nullptr) vxm_capture_close(handle);
    monitor = std::move(o.monitor);
    cursor = std::move(o.cursor);
    handle = std::exchange(o.handle, nullptr);
    encoder = o.encoder;
    excluded_window = o.excluded_window;
  }
  return *this;
}

// Moved-from sessions hold null and close nothing.
CaptureSession::~CaptureSession() {
  if (handle != nullptr) vxm_capture_close(handle);
}

// Opens one native capture at a size fitted to pixel_limit and fit, and decides whether the cursor
// is drawn into the video or sent on its own. It records what the native side actually opened,
// including a fallback to the software encoder.
core::Result<CaptureSession> open_capture_with(const control::StreamSettings& settings, bool encode, bool audio,
                                               const MonitorInfo& monitor, std::optional<uint32_t> pixel_limit,
                                               std::optional<Size> fit, uint32_t fps) {
  auto log = logger();
  // Example: a 2560x1440 monitor with pixel_limit 2073600 gives scale sqrt(2073600/3686400)=0.75,
  // so the frame is 1920x1080.
  const auto [width, height] = fit_encode_size(monitor.width, monitor.height, pixel_limit, fit);
  // This is the unshrunk size, rounded down to even the same way fit_encode_size does. Any
  // difference from it means a limit shrank the frame, and that is logged.
  const Size even{monitor.width & ~1u, monitor.height & ~1u};
  if (Size{width, height} != even) {
    std::string label = "화질 상한";
    // The label names the remote view only when fit alone gives the same size, meaning fit rather
    // than the pixel cap decided it. Otherwise the quality-cap label stays.
    if (fit && fit_encode_size(monitor.width, monitor.height, std::nullopt, fit) == Size{width, height})
      label = fmt::format("원격 창 모니터({}x{})", fit->first, fit->second);
    log->info("{}에 맞춰 {}x{} 화면을 {}x{}로 줄여 보낸다", label, monitor.width, monitor.height, width, height);
  }

  std::optional<CursorState> cursor;
  bool cursor_in_video = false;
  // The cursor placement only matters when encoding. The environment override draws the cursor
  // into the video. Otherwise the cursor goes separately if its shape can be read now, and into
  // the video if it cannot.
  if (encode) {
    if (env_equals("VEXLOR_MAC_CURSOR", "video")) {
      cursor_in_video = true;
      log->info("VEXLOR_MAC_CURSOR=video: 커서를 영상에 그려 보낸다");
    } else {
      CursorState state;
      state.display_id = monitor.display_id;
      state.target_width = monitor.width;
      if (auto shape = read_cursor(state)) {
        log->info("커서를 영상과 따로 보낸다(모양 {}x{}, 누르는 점 {},{})", shape->width, shape->height, shape->hot_x,
                  shape->hot_y);
        // The moved state keeps the display id and target width that later cursor reads use.
        cursor = std::move(state);
      } else {
        cursor_in_video = true;
        log->warn("커서 모양을 읽지 못해 커서를 영상에 그려 보낸다");
      }
    }
  }

  uint32_t excluded = 0;
  uint32_t software = 0;
  // The buffer starts zeroed, so error_text yields an empty string if the native call writes
  // nothing.
  char err[VXM_ERR_LEN] = {};
  // The codec is passed as 1 for H265 and 0 otherwise. `excluded` and `software` are outputs that
  // the native open fills in.
  void* handle = vxm_capture_open(monitor.display_id, width, height, settings.codec == codec::Codec::H265 ? 1 : 0,
                                  fps, settings.bitrate, settings.vbv_frames, settings.preset, encode ? 1 : 0,
                                  audio ? 1 : 0, cursor_in_video ? 1 : 0, settings.feedback_window, &excluded,
                                  &software, err, sizeof err);
  // On failure the native error text becomes the result, and the cursor state read above is
  // dropped.
  if (handle == nullptr) return core::fail(error_text(err, sizeof err));

  if (software != 0)
    log->info("하드웨어 인코더(VAAPI, NVENC)를 열지 못해 소프트웨어 인코더로 보낸다({}x{} {}fps)", width, height, fps);
  // An exclusion was asked for but none was reported. This is only a warning, and the capture goes
  // on.
  if (settings.feedback_window != 0 && excluded == 0) log->warn("연결 표시 창을 캡처 제외 목록에서 찾지 못했다");

  CaptureSession session;
  session.monitor = monitor;
  session.cursor = std::move(cursor);
  session.handle = handle;
  // The session stores the size and fps actually used, which may be smaller than the settings
  // asked for.
  session.encoder = EncoderSettings{.codec = settings.codec,
                                    .width = width,
                                    .height = height,
                                    .fps = fps,
                                    .bitrate = settings.bitrate,
                                    .vbv_frames = settings.vbv_frames,
                                    .preset = settings.preset,
                                    .software = software != 0};
  session.excluded_window = excluded;
  return session;
}

// Refuses the always-virtual-display mode, then resolves the wanted monitor and opens it.
core::Result<CaptureSession> open_capture(const control::StreamSettings& settings, bool encode, bool audio) {
  if (settings.vdisplay == control::VdisplayMode::Always) return core::fail("X11의 가상 모니터는 아직 지원하지 않습니다");
  auto monitor = find_monitor(settings.monitor);
  if (!monitor) return std::unexpected(monitor.error());

  // The viewer's view size takes precedence over its display size as the box to fit into.
  std::optional<Size> fit = settings.view ? settings.view : settings.display;
  // The "full" override drops the fit box, so only max_pixels can still shrink the frame.
  if (env_equals("VEXLOR_MAC_SIZE", "full")) {
    fit.reset();
    logger()->info("VEXLOR_MAC_SIZE=full: 원격 창 모니터 크기와 관계없이 원본 크기로 보낸다");
  }

  auto session = open_capture_with(settings, encode, audio, *monitor, settings.max_pixels, fit, settings.fps);
  // Failures and hardware opens are returned unchanged.
  if (!session || !session->encoder.software) return session;
  auto limits = software_reopen_limits(settings, {session->encoder.width, session->encoder.height}, session->encoder.fps);
  // No limits means the software open already fits within the ceilings and is kept.
  if (!limits) return session;
  *session = CaptureSession{};  // closes the first open
  // Example: 2560x1440 at 60 fps on software reopens with pixel limit 2073600 (or a smaller
  // max_pixels) and 30 fps. This second result is returned as it is, with no further reopen.
  return open_capture_with(settings, encode, audio, *monitor, limits->first, fit, limits->second);
}

std::optional<std::pair<uint32_t, uint32_t>> software_reopen_limits(const control::StreamSettings& settings,
                                                                    Size opened, uint32_t opened_fps) {
  // The 64-bit product avoids overflow. Example: 1920x1080 at 60 fps passes the pixel test but
  // fails the fps test, giving {2073600, 30}.
  if (uint64_t{opened.first} * opened.second <= kSoftwarePixelLimit && opened_fps <= kSoftwareFpsLimit)
    return std::nullopt;
  uint32_t limit = settings.max_pixels && *settings.max_pixels < kSoftwarePixelLimit ? *settings.max_pixels
                                                                                     : kSoftwarePixelLimit;
  return std::pair{limit, std::min(settings.fps, kSoftwareFpsLimit)};
}

// A negative native result is a failure with its text, zero means no frame within wait_ms, and a
// positive result fills a frame.
core::Result<std::optional<CapturedFrame>> next_frame(void* handle, uint32_t wait_ms, uint32_t flags) {
  vxm_frame out{};
  char err[VXM_ERR_LEN] = {};
  int r = vxm_capture_next(handle, wait_ms, flags, &out, err, sizeof err);
  if (r < 0) return core::fail(error_text(err, sizeof err));
  if (r == 0) return std::optional<CapturedFrame>{};
  CapturedFrame frame;
  // The frame keeps the native data pointer itself, and its length is forced to 0 when that
  // pointer is null.
  frame.data = out.data;
  frame.len = out.data != nullptr ? out.length : 0;
  frame.keyframe = out.keyframe != 0;
  frame.present_ns = out.present_ns;
  frame.acquire_ns = out.acquire_ns;
  frame.encode_start_ns = out.encode_start_ns;
  frame.encode_end_ns = out.encode_end_ns;
  return std::optional<CapturedFrame>{frame};
}

void apply_exclusions(void* handle, const std::vector<uint32_t>& windows) {
  int r = vxm_capture_exclude(handle, windows.data(), static_cast<uint32_t>(windows.size()));
  // A failure is only logged with the native return code, and the capture keeps running.
  if (r != 0) logger()->warn("화면 가리기 창을 화면 잡기에서 빼지 못했다({})", r);
}

}  // namespace pipeline
