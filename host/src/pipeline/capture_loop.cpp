// The capture thread: opens and reopens the native capture on the session's
// commands, paces frames (including re-encodes of a still screen), numbers and
// times them, follows the cursor when it travels apart from the video, and
// reports failures once per episode.
#include "core/log.h"
#include "native/vxm.h"
#include "pipeline/capture.h"
#include "still/still.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace pipeline {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int64_t kMinFrameStepNs = 11112;  // one 90 kHz tick, rounded up

// What a turn asks of a still screen: nothing, a refining repeat while the still state is
// unsettled, or a keep-alive repeat once it is settled.
enum class Repeat { None, Refine, KeepAlive };

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

class CaptureLoop {
 public:
  CaptureLoop(core::Receiver<CaptureCommand> commands, core::Sender<CaptureEvent> events, bool keep_awake)
      : commands_(std::move(commands)), events_(std::move(events)), keep_awake_(keep_awake),
        log_(core::log::get("vexlor_host::pipeline")) {}

  // Teardown runs even without a Stop: window list, capture session, sound source, settings, and
  // finally the keep-awake reference if this loop holds one.
  ~CaptureLoop() {
    excluded_.clear();
    session_.reset();
    sound_.release();
    settings_.reset();
    if (holds_awake_) keep_awake_release();
  }

  void run() {
    vxm_thread_boost(0);
    retry_at_ = Clock::now();
    // Turns repeat until the command channel disconnects or an event cannot be sent.
    while (turn()) {
    }
  }

 private:
  // One turn; false ends the thread.
  bool turn() {
    // With an open capture, commands are only polled so streaming never blocks; without one, the
    // thread waits up to 100 ms. A timeout or an empty queue falls through.
    std::expected<CaptureCommand, core::RecvError> cmd =
        session_ ? commands_.try_recv() : commands_.recv_for(100ms);
    if (!cmd) {
      if (cmd.error() == core::RecvError::Disconnected) return false;
    } else {
      handle(std::move(*cmd));
    }

    // A reopen happens only after retry_at_: at once after a Start, 2 s after a failed open, 500
    // ms after a failed frame.
    if (!session_ && settings_ && Clock::now() >= retry_at_) {
      // A failed open ends the turn; the thread goes on unless the failure event could not be
      // sent.
      if (!open()) return alive_;
    }
    if (session_) return stream();
    return alive_;
  }

  void handle(CaptureCommand cmd) {
    std::visit(
        [this](auto&& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, CaptureCommand::Start>) {
            // Start resets numbering, pts baseline, failure episode and started flag, and forces a
            // keyframe. It closes the capture, and the same turn's open step reopens it.
            id_ = c.id;
            audio_ = c.audio;
            session_.reset();
            // A Start with sound keeps a held sound source: a reopen of the
            // same stream neither reconnects to the sound server nor loses
            // the sound buffered meanwhile.
            if (!audio_) sound_.release();
            settings_ = std::move(c.settings);
            retry_at_ = Clock::now();
            still_.reset();
            // The keep-awake reference is taken once per thread however many Starts arrive, and it
            // is dropped only by Stop or destruction.
            if (keep_awake_ && !holds_awake_) {
              keep_awake_acquire();
              holds_awake_ = true;
            }
            first_frame_sent_ = false;
            failure_reported_ = false;
            started_sent_ = false;
            frame_counter_ = 0;
            force_keyframe_ = true;
          } else if constexpr (std::is_same_v<T, CaptureCommand::Stop>) {
            session_.reset();
            sound_.release();
            settings_.reset();
            still_.reset();
            if (holds_awake_) {
              keep_awake_release();
              holds_awake_ = false;
            }
          } else if constexpr (std::is_same_v<T, CaptureCommand::Keyframe>) {
            force_keyframe_ = true;
          } else if constexpr (std::is_same_v<T, CaptureCommand::Bitrate>) {
            // The stored settings take the bitrate even with no capture open, so the next open
            // uses it. The encoder record and still state change only when the native call returns
            // 0.
            if (settings_) settings_->bitrate = c.bitrate;
            if (session_ && vxm_capture_bitrate(session_->handle, c.bitrate) == 0) {
              session_->encoder.bitrate = c.bitrate;
              if (still_) still_->set_bitrate(c.bitrate);
            }
          } else if constexpr (std::is_same_v<T, CaptureCommand::Exclude>) {
            // The list is kept for later opens as well as applied to the running capture.
            excluded_ = std::move(c.windows);
            if (session_) apply_exclusions(session_->handle, excluded_);
          }
        },
        std::move(cmd.kind));
  }

  bool send(CaptureEvent::Kind kind) {
    // One failed send marks the loop dead for good; callers return this value so the thread
    // unwinds at the end of the turn.
    if (!events_.send(CaptureEvent{id_, std::move(kind)})) alive_ = false;
    return alive_;
  }

  // Opens the capture; false when it failed (or the event channel is gone).
  bool open() {
    auto opened = open_capture(*settings_, true, audio_);
    if (!opened) {
      // The report runs before failure_reported_ is set, so it can tell whether this failure
      // episode has already reported something.
      report_open_failure(opened.error().context());
      retry_at_ = Clock::now() + 2s;
      failure_reported_ = true;
      return false;
    }
    session_ = std::move(*opened);
    // The system sound travels with the screen; the source is held from the
    // first open with sound until Stop or a Start without sound. It connects
    // to the sound server beside the capture: the first frame does not wait.
    if (audio_ && !sound_.held()) sound_ = audio::SoundSource::open();
    log_->info("X11 화면 캡처 시작: {} {}x{} {}", session_->monitor.name, session_->encoder.width, session_->encoder.height,
               codec::codec_name(session_->encoder.codec));
    if (!excluded_.empty()) apply_exclusions(session_->handle, excluded_);
    // Still-screen pacing restarts with the opened fps and bitrate. Every open begins with a
    // keyframe, preceded by CaptureStarted.
    still_.emplace(session_->encoder.fps, session_->encoder.bitrate);
    force_keyframe_ = true;
    started_sent_ = false;
    return true;
  }

  void report_open_failure(const std::string& message) {
    CaptureFailure reason = open_failure_reason(message);
    // Within one episode, only a new reason is sent again; e.g. Monitor, Monitor, Permission sends
    // two events.
    if (failure_reported_ && reason == last_reason_) return;
    last_reason_ = reason;
    send(CaptureEvent::Failed{message, reason});
  }

  CaptureFailure open_failure_reason(const std::string& message) {
    // A display server that does not answer refuses nothing: the capture
    // opens again once it answers.
    char why[VXM_ERR_LEN] = {};
    if (vxm_display_check(why, sizeof why) < 0) return CaptureFailure::Capture;
    bool allowed = vxm_screen_allowed() != 0;
    // The monitor lookup runs only when screen access is allowed; otherwise Permission wins
    // anyway.
    bool found = allowed && find_monitor(settings_->monitor).has_value();
    return classify_open_failure(message, allowed, found);
  }

  // Streaming part of a turn with an open capture.
  bool stream() {
    auto now = Clock::now();
    sound_.watch(now);
    // Cursor polling starts only after CaptureStarted has gone out and runs at most every 33 ms;
    // any on-display answer other than 0 or 1 becomes 2.
    if (session_->cursor && started_sent_ && now - session_->cursor->last_poll >= 33ms) {
      CursorState& cursor = *session_->cursor;
      cursor.last_poll = now;
      auto shape = read_cursor(cursor);
      int on = vxm_cursor_on_display(cursor.display_id);
      uint8_t visible = on == 1 ? 1 : on == 0 ? 0 : 2;
      if (auto update = cursor_update(cursor, std::move(shape), visible)) {
        if (!send(std::move(*update))) return false;
      }
    }

    // Repeat counts are logged and zeroed at most every 5 s, and only if some repeat happened.
    if ((refine_count_ != 0 || keepalive_count_ != 0) && now - counters_reset_ >= 5s) {
      log_->info("X11 화면이 멈춘 동안 다시 넣음: 다듬기 {} 살아 있음 {}", refine_count_, keepalive_count_);
      refine_count_ = 0;
      keepalive_count_ = 0;
      counters_reset_ = now;
    }

    Repeat repeat = Repeat::None;
    std::optional<Clock::time_point> deadline;
    // No repeat is planned while a keyframe is pending; the next frame is the forced keyframe
    // instead.
    if (still_ && !force_keyframe_) {
      deadline = still_->next_resend();
      if (deadline && now >= *deadline) repeat = still_->is_settled() ? Repeat::KeepAlive : Repeat::Refine;
    }

    uint32_t wait_ms = 20;
    if (deadline) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - now).count();
      // The wait runs to the still deadline, rounded up to whole ms and capped at 20; e.g. 4.2 ms
      // left gives (4200+999)/1000 = 5, and a passed deadline gives 0.
      wait_ms = us <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>((us + 999) / 1000, 20));
    }
    uint32_t flags = (force_keyframe_ ? VXM_NEXT_KEYFRAME : 0) | (repeat != Repeat::None ? VXM_NEXT_REPEAT : 0);

    auto result = next_frame(session_->handle, wait_ms, flags);
    // A frame error closes the session and retries in 500 ms; only the first failure of an episode
    // is reported.
    if (!result) {
      const std::string& text = result.error().context();
      if (!failure_reported_) {
        last_reason_ = classify_frame_failure(text);
        if (!send(CaptureEvent::Failed{text, last_reason_})) return false;
      }
      session_.reset();
      retry_at_ = Clock::now() + 500ms;
      failure_reported_ = true;
      return true;
    }
    // No frame came within wait_ms; the capture stays open for the next turn.
    if (!*result) return true;
    return on_frame(**result, repeat);
  }

  bool on_frame(const CapturedFrame& frame, Repeat repeat) {
    const bool has_data = frame.len > 0;
    if (still_) {
      auto now = Clock::now();
      // A requested repeat counts only when present and acquire times are equal; otherwise a frame
      // with data counts as fresh.
      if (repeat != Repeat::None && frame.present_ns == frame.acquire_ns) {
        still_->note_repeat(now, has_data, frame.len);
        (repeat == Repeat::Refine ? refine_count_ : keepalive_count_) += 1;
      } else if (has_data) {
        still_->note_fresh(now);
      }
    }
    // Empty results still feed the still state but send nothing.
    if (!has_data) return true;

    // The first frame with data after each open sends CaptureStarted first, and reaching it ends
    // the failure episode.
    if (!started_sent_) {
      if (!send_started()) return false;
      failure_reported_ = false;
    }

    EncodedFrame out;
    out.data.assign(frame.data, frame.data + frame.len);
    out.seq = ++frame_counter_;
    // pts follows the present time but always lands at least one step past the last sent, across
    // reopens too; e.g. last 1000000, present 1005000 gives 1011112.
    out.pts_ns = first_frame_sent_ ? std::max(frame.present_ns, last_pts_ + kMinFrameStepNs) : frame.present_ns;
    out.acquire_ns = frame.acquire_ns;
    out.copy_ns = frame.acquire_ns;
    out.acc = 1;
    out.enc0_ns = frame.encode_start_ns;
    out.enc1_ns = frame.encode_end_ns;
    out.qp = 0;
    out.keyframe = frame.keyframe;
    out.codec = session_->encoder.codec;
    last_pts_ = out.pts_ns;
    if (!send(std::move(out))) return false;
    // Any sent frame clears a pending keyframe request, whatever its type.
    force_keyframe_ = false;
    first_frame_sent_ = true;
    started_sent_ = true;
    return true;
  }

  bool send_started() {
    const CaptureSession& s = *session_;
    const EncoderSettings& e = s.encoder;
    CaptureStarted started{s.monitor,    e.width,  e.height, e.fps,      e.bitrate,
                           e.vbv_frames, e.preset, e.codec,  e.software, s.excluded_window};
    if (!send(std::move(started))) return false;
    // The cached shape and visibility are cleared so the first update carries the full cursor
    // state. An empty result still sends a CursorUpdate, and an unknown on-display answer counts
    // as visible.
    if (session_->cursor) {
      CursorState& cursor = *session_->cursor;
      cursor.last_shape.reset();
      cursor.last_visible = 2;
      cursor.last_poll = Clock::now();
      auto shape = read_cursor(cursor);
      int on = vxm_cursor_on_display(cursor.display_id);
      uint8_t visible = on == 0 ? 0 : 1;
      auto update = cursor_update(cursor, std::move(shape), visible);
      return send(update ? std::move(*update) : CursorUpdate{});
    }
    // Without a separate cursor, the update carries no shape and visible 0.
    return send(CursorUpdate{std::nullopt, 0});
  }

  core::Receiver<CaptureCommand> commands_;
  core::Sender<CaptureEvent> events_;
  const bool keep_awake_;
  std::shared_ptr<spdlog::logger> log_;
  bool alive_ = true;

  std::optional<control::StreamSettings> settings_;
  uint64_t id_ = 0;
  bool audio_ = false;
  std::optional<CaptureSession> session_;
  audio::SoundSource sound_;
  std::optional<still::StillState> still_;
  std::vector<uint32_t> excluded_;
  Clock::time_point retry_at_{};
  bool force_keyframe_ = true;
  bool started_sent_ = false;
  bool failure_reported_ = false;
  CaptureFailure last_reason_ = CaptureFailure::Capture;
  bool first_frame_sent_ = false;
  int64_t last_pts_ = 0;
  uint64_t frame_counter_ = 0;
  uint64_t refine_count_ = 0;
  uint64_t keepalive_count_ = 0;
  Clock::time_point counters_reset_ = Clock::now();
  bool holds_awake_ = false;
};

}  // namespace

bool supersedes(const CaptureCommand& newer, const CaptureCommand& older) {
  using C = CaptureCommand;
  const bool restarts = std::holds_alternative<C::Start>(newer.kind) || std::holds_alternative<C::Stop>(newer.kind);
  // E.g. a newer Stop drops a queued Keyframe, but a newer Start leaves a queued Exclude, since
  // their kinds differ.
  if (restarts && (std::holds_alternative<C::Start>(older.kind) || std::holds_alternative<C::Keyframe>(older.kind) ||
                   std::holds_alternative<C::Bitrate>(older.kind)))
    return true;
  // Otherwise a command of the same kind: a flag, or the newest value.
  return newer.kind.index() == older.kind.index();
}

std::pair<core::Sender<CaptureCommand>, core::Receiver<CaptureCommand>> capture_channel() {
  return core::coalescing<CaptureCommand>(supersedes);
}

CaptureFailure classify_open_failure(std::string_view message, bool screen_allowed, bool monitor_found) {
  // Permission is checked first, then the monitor, then the encoder tag, so a message carrying
  // several tags gets the earliest reason.
  if (!screen_allowed || contains(message, "[permission:declined]")) return CaptureFailure::Permission;
  // The open's own lookup counts too: the monitor may have come back since.
  if (!monitor_found || is_monitor_missing(message)) return CaptureFailure::Monitor;
  // Only errors the encoder raised are the encoder's; the rest (the grab, the
  // X connection, shared memory) are capture failures.
  if (contains(message, "[encoder:")) return CaptureFailure::Encoder;
  return CaptureFailure::Capture;
}

CaptureFailure classify_frame_failure(std::string_view message) {
  // A running capture is never blamed on the monitor or encoder; only the permission tag changes
  // the reason.
  return contains(message, "[permission:declined]") ? CaptureFailure::Permission : CaptureFailure::Capture;
}

void capture_loop(core::Receiver<CaptureCommand> commands, core::Sender<CaptureEvent> events, bool keep_awake) {
  CaptureLoop loop(std::move(commands), std::move(events), keep_awake);
  loop.run();
}

core::Result<std::thread> spawn_capture_thread(std::string name, core::Receiver<CaptureCommand> commands,
                                               core::Sender<CaptureEvent> events, bool keep_awake) {
  try {
    return std::thread([name = std::move(name), commands = std::move(commands), events = std::move(events),
                        keep_awake]() mutable {
      // Linux thread names are at most 15 bytes.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      capture_loop(std::move(commands), std::move(events), keep_awake);
    });
  } catch (const std::system_error& e) {
    // A thread that cannot be created becomes an error result instead of an exception.
    return core::fail(e.what());
  }
}

void rename_capture_thread(std::thread& thread, const std::string& name) {
  // Only a joinable thread has a native handle to rename; the name is cut to 15 bytes as at spawn.
  if (thread.joinable()) pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

}  // namespace pipeline
