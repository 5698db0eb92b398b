// The capture thread's vocabulary: the commands a session sends it, the
// events it sends back, and the records of one open capture.
#pragma once

#include "audio/audio.h"
#include "codec/codec.h"
#include "settings/settings.h"
#include "core/channel.h"
#include "core/error.h"
#include "pipeline/monitors.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace pipeline {

// ---- commands (session to capture thread) ----

struct CaptureCommand {
  // Closes any open capture, keeps the settings, resets the per-start state
  // and opens at once.
  struct Start {
    control::StreamSettings settings;
    uint64_t id = 0;     // start id, echoed in every event of this start
    bool audio = false;  // capture system sound with the screen
  };
  // Closes the capture and forgets the settings.
  struct Stop {};
  // The next frame sent is a keyframe.
  struct Keyframe {};
  // New target bitrate (bit/s) for the running encoder and later opens.
  struct Bitrate {
    uint32_t bitrate = 0;
  };
  // Windows to leave out of the capture; replaces the stored list.
  struct Exclude {
    std::vector<uint32_t> windows;
  };
  using Kind = std::variant<Start, Stop, Keyframe, Bitrate, Exclude>;

  template <typename T>
    requires std::is_constructible_v<Kind, T&&>
  CaptureCommand(T&& kind) : kind(std::forward<T>(kind)) {}  // NOLINT: implicit by design

  Kind kind;
};

// Whether `newer` makes a queued `older` moot: a keyframe request is a flag
// and the newest bitrate or window list wins, so each takes one place in the
// queue; a Start or Stop makes every queued request and Start moot (a Start
// forces a keyframe and brings its own bitrate), a Stop also an earlier Stop.
// The queue thus never holds more than five commands, and a Start or Stop
// waits behind at most a Stop and a window list.
bool supersedes(const CaptureCommand& newer, const CaptureCommand& older);

// The command channel of a capture thread ("capture" and every
// "capture-{n}"): unbounded, with queued commands made moot by later ones
// taken out.
std::pair<core::Sender<CaptureCommand>, core::Receiver<CaptureCommand>> capture_channel();

// ---- events (capture thread to session) ----

enum class CaptureFailure : uint8_t { Permission = 0, Monitor = 1, Encoder = 2, Capture = 3 };
// "permission", "monitor", "encoder", "capture".
std::string_view failure_word(CaptureFailure reason);

// Sent once after every successful open, before that open's first frame.
struct CaptureStarted {
  MonitorInfo monitor;  // the display actually captured
  uint32_t width = 0;   // encode size in pixels
  uint32_t height = 0;
  uint32_t fps = 0;  // the fps actually opened
  uint32_t bitrate = 0;
  uint32_t vbv_frames = 0;
  uint32_t preset = 0;
  codec::Codec codec = codec::Codec::H264;
  bool software = false;         // the encoder is not the hardware one
  uint32_t excluded_window = 0;  // connection window left out, 0 none
};

// One access unit in Annex B form, parameter sets before every keyframe.
struct EncodedFrame {
  std::vector<uint8_t> data;
  uint64_t seq = 0;        // 1 for the first frame after a Start; not reset by a reopen
  int64_t pts_ns = 0;      // host clock, strictly increasing by at least 11112 ns
  int64_t acquire_ns = 0;  // when the image reached the program (re-encode: when re-encoded)
  int64_t copy_ns = 0;     // same as acquire_ns
  uint32_t acc = 1;
  int64_t enc0_ns = 0;
  int64_t enc1_ns = 0;
  uint32_t qp = 0;
  bool keyframe = false;
  codec::Codec codec = codec::Codec::H264;
};

// Straight-alpha RGBA rows, top to bottom, at the monitor's pixel scale.
struct CursorShape {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t hot_x = 0;
  uint32_t hot_y = 0;
  bool operator==(const CursorShape&) const = default;
};

struct CursorUpdate {
  std::optional<CursorShape> shape;  // only when it differs from the last one sent
  uint8_t visible = 2;               // 0 off the monitor, 1 on it, 2 unchanged or unknown
  bool operator==(const CursorUpdate&) const = default;
};

struct CaptureEvent {
  struct Failed {
    std::string message;
    CaptureFailure reason = CaptureFailure::Capture;
  };
  using Kind = std::variant<CaptureStarted, EncodedFrame, CursorUpdate, Failed>;

  uint64_t id = 0;  // the start id of the Start this capture serves
  Kind kind;
};

// ---- one open capture ----

struct CursorState {
  static constexpr size_t kBufferSize = 262144;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kBufferSize, 0);
  std::optional<CursorShape> last_shape;
  std::chrono::steady_clock::time_point last_poll{};
  uint32_t display_id = 0;
  uint32_t target_width = 0;  // the monitor's width in pixels
  uint8_t last_visible = 2;
};

// The running encoder: what the session reports about it.
struct EncoderSettings {
  codec::Codec codec = codec::Codec::H264;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  uint32_t bitrate = 0;
  uint32_t vbv_frames = 0;
  uint32_t preset = 0;
  bool software = false;
};

// Owns the native handle; destroying it closes the capture.
struct CaptureSession {
  CaptureSession() = default;
  CaptureSession(CaptureSession&& o) noexcept;
  CaptureSession& operator=(CaptureSession&& o) noexcept;
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;
  ~CaptureSession();

  MonitorInfo monitor;
  std::optional<CursorState> cursor;  // present when the cursor travels apart from the video
  void* handle = nullptr;
  EncoderSettings encoder;  // the encode size is encoder.width x encoder.height
  uint32_t excluded_window = 0;
};

// One result of the native capture: a view of the encoder output, valid until
// the next call on the same handle.
struct CapturedFrame {
  const uint8_t* data = nullptr;
  uint64_t len = 0;
  bool keyframe = false;
  int64_t present_ns = 0;
  int64_t acquire_ns = 0;
  int64_t encode_start_ns = 0;
  int64_t encode_end_ns = 0;
};

EncoderSettings encoder_settings(const CaptureStarted& started);
// {"backend","bitrate","codec","fps","height","preset","vbv_frames","width"}.
core::Json encoder_settings_json(const EncoderSettings& s);

// ---- functions ----

using Size = std::pair<uint32_t, uint32_t>;

// Encode size for a w x h monitor: even, at most `pixel_limit` pixels (not
// below 640x360 or the source), fitted into `fit` (a viewer window); the
// smaller limit wins and neither ever enlarges.
Size fit_encode_size(uint32_t w, uint32_t h, std::optional<uint32_t> pixel_limit, std::optional<Size> fit);

// Why an open failed: permission (screen access refused), monitor (the
// wanted monitor is not there now), encoder (the encoder raised the error,
// tagged "[encoder:...]"), else capture.
CaptureFailure classify_open_failure(std::string_view message, bool screen_allowed, bool monitor_found);
// Why a running capture failed: permission or capture.
CaptureFailure classify_frame_failure(std::string_view message);

// A software encoder cannot keep up with more than 1080p30: when an open with
// a software encoder came out larger or faster, the pixel limit and fps of
// the one further open (none when the first open stands).
std::optional<std::pair<uint32_t, uint32_t>> software_reopen_limits(const control::StreamSettings& settings,
                                                                    Size opened, uint32_t opened_fps);

// The body of the "capture" (keep_awake true) and "capture-{n}" threads.
// Returns when the command channel is disconnected or an event cannot be sent.
void capture_loop(core::Receiver<CaptureCommand> commands, core::Sender<CaptureEvent> events, bool keep_awake);

// Starts a thread named `name` running capture_loop.
core::Result<std::thread> spawn_capture_thread(std::string name, core::Receiver<CaptureCommand> commands,
                                               core::Sender<CaptureEvent> events, bool keep_awake);
// Gives a capture thread that serves another display now that display's name.
void rename_capture_thread(std::thread& thread, const std::string& name);

core::Result<CaptureSession> open_capture(const control::StreamSettings& settings, bool encode, bool audio);
core::Result<CaptureSession> open_capture_with(const control::StreamSettings& settings, bool encode, bool audio,
                                               const MonitorInfo& monitor, std::optional<uint32_t> pixel_limit,
                                               std::optional<Size> fit, uint32_t fps);

// None, a frame, or an error with the native text.
core::Result<std::optional<CapturedFrame>> next_frame(void* handle, uint32_t wait_ms, uint32_t flags);

void apply_exclusions(void* handle, const std::vector<uint32_t>& windows);

std::optional<CursorShape> read_cursor(CursorState& state);
std::optional<CursorUpdate> cursor_update(CursorState& state, std::optional<CursorShape> shape, uint8_t visible);

// Process-wide keep-awake count: the first reference holds the display
// awake, the last one lets it go.
void keep_awake_acquire();
void keep_awake_release();

}  // namespace pipeline
