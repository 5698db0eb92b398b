// Capture events and the media hand-off: starting capture and sound, writing
// frames on the 90 kHz clock and Opus packets on the 48 kHz clock, the
// "paused" and "frame" messages.
#include "codec/codec.h"
#include "pipeline/monitors.h"
#include "report/report.h"
#include "rtc/engine.h"
#include "rtc/log.h"

namespace rtc {
namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;

}  // namespace

// Leaves `video_time_base`, the audio state and the statistics as they are. Only the per-capture
// fields are reset.
void MediaState::forget_capture() {
  capture_run.reset();
  video_started = false;
  captured_monitor.reset();
}

// With no captured display, any change of the fit target counts. Otherwise both targets go through
// `fit_encode_size` with the display's size and `max_pixels`, so a new window size that fits to
// the same encode size reports no change and causes no restart.
bool MediaState::fit_changes(std::optional<control::Size> before) const {
  auto after = fit_target();
  if (!captured_monitor) return before != after;
  auto w = captured_monitor->width, h = captured_monitor->height;
  return pipeline::fit_encode_size(w, h, settings.max_pixels, before) !=
         pipeline::fit_encode_size(w, h, settings.max_pixels, after);
}

// For H.265 the first accepted payload type of that codec wins. For H.264 each accepted entry is
// scored: packetization mode 1 adds 10, profile 100 adds 4, 77 adds 2, any other adds 1. The
// highest score wins, and ties keep the earlier entry. Example: (mode 0, profile 100) scores 4 and
// (mode 1, profile 66) scores 11, so the second is chosen.
std::optional<uint8_t> select_payload_type(webrtc::PeerConnection& pc, const std::string& mid, codec::Codec codec) {
  auto writer = pc.writer(mid);
  if (!writer) return std::nullopt;
  auto wanted = codec == codec::Codec::H264 ? webrtc::MediaCodec::H264 : webrtc::MediaCodec::H265;
  std::optional<uint8_t> best;
  int best_score = -1;
  for (const auto& p : writer->payload_params()) {
    if (p.codec != wanted || !writer->accepts_payload_type(p.payload_type)) continue;
    if (wanted != webrtc::MediaCodec::H264) return p.payload_type;
    int score = (p.packetization_mode == 1 ? 10 : 0) +
                (p.profile_idc == 100 ? 4 : p.profile_idc == 77 ? 2 : 1);
    if (score > best_score) {
      best_score = score;
      best = p.payload_type;
    }
  }
  return best;
}

// Presentation times at or before the base map to 0. The 128-bit product keeps `delta * 90000`
// from overflowing. Example: 1.5 s after the base is 1,500,000,000 ns × 90000 / 10⁹ = 135000.
uint64_t rtp_time_90k(int64_t pts_ns, int64_t base_ns) {
  if (pts_ns <= base_ns) return 0;
  auto delta = static_cast<unsigned __int128>(pts_ns - base_ns);
  return static_cast<uint64_t>(delta * 90000 / kNsPerSecond);
}

// A negative time is clamped to the Unix epoch.
std::chrono::system_clock::time_point abs_capture_time(int64_t host_us) {
  return std::chrono::system_clock::time_point{} + std::chrono::microseconds(std::max<int64_t>(host_us, 0));
}

void Engine::send_capture(pipeline::CaptureCommand command) { parts_.capture_tx.send(std::move(command)); }

uint32_t Engine::scaled_bitrate(uint32_t bitrate) const {
  // The silence rule lowers this scale while the viewer is silent; at 1.0
  // the requested bitrate goes out unchanged.
  const double scale = session_ ? session_->silence.scale : 1.0;
  // Scaling never goes below the smaller of the requested bitrate and 1 Mbps. Example: 4,000,000
  // at 0.5 gives 2,000,000. At 0.1 it gives 400,000, raised to 1,000,000. A request of 600,000 at
  // 0.1 gives 60,000, raised back to 600,000.
  if (scale >= 1.0) return bitrate;
  double x = std::round(scale * bitrate);
  auto scaled = static_cast<uint32_t>(std::clamp(x, 0.0, 4294967295.0));
  return std::max(std::min(bitrate, 1'000'000u), scaled);
}

// A capture starts only when connected, with a negotiated video payload type, and with none
// running. Each start gets a new id from the counter, so `handle_capture_event` drops events of
// older runs. Sound in a support session waits until video has started.
void Engine::start_streams() {
  if (!session_ || session_->media.paused) return;
  auto& s = *session_;
  auto& m = s.media;
  const Grants grants = this->grants();
  if (s.connected && m.video_pt && !m.capture_run) {
    m.capture_run = ++next_capture_id_;
    control::StreamSettings settings = m.settings;
    settings.bitrate = scaled_bitrate(settings.bitrate);
    send_capture(pipeline::CaptureCommand::Start{settings, *m.capture_run, grants.audio});
  }
  if (s.connected && m.audio_pt && grants.audio && !m.audio_run && (!s.terms.support || m.video_started) &&
      parts_.audio_tx) {
    uint64_t id = ++next_audio_id_;
    // `audio_run` is set only if the start was sent. The RTP base continues from where the last
    // stream ended, so sound timestamps keep rising across restarts.
    if (parts_.audio_tx->send(audio::Start{id})) {
      m.audio_rtp_base = m.audio_rtp_next;
      m.audio_run = id;
    }
  }
}

void Engine::stop_audio() {
  auto& m = session_->media;
  if (!m.audio_run) return;
  m.audio_run.reset();
  if (parts_.audio_tx) parts_.audio_tx->send(audio::Stop{});
}

// `stop` is false when a following Start will replace the running capture.
void Engine::leave_capture(bool stop) {
  if (stop) send_capture(pipeline::CaptureCommand::Stop{});
  session_->media.forget_capture();
  cursor_.reset();
}

void Engine::restart_capture() {
  if (!session_) return;
  leave_capture(false);  // the next Start closes the running capture
  start_streams();
}

// Pausing first settles a pending switch and ends any overview. It then clears the paste state and
// releases held input before stopping capture and sound. Resuming only starts the streams again.
void Engine::pause_video(bool on) {
  auto& s = *session_;
  s.media.paused = on;
  if (on) {
    logger()->info("세션 {} 영상 멈춤", s.sid);
    switch_on_pause();
    // Nothing the viewer holds stays down while it cannot see the screen.
    reset_paste_state(clock_now());
    release_viewer_input();
    leave_capture(true);
    stop_audio();
  } else {
    logger()->info("세션 {} 영상 다시 켬", s.sid);
    start_streams();
  }
}

void Engine::resend_bitrates() {
  if (!session_) return;
  send_capture(pipeline::CaptureCommand::Bitrate{scaled_bitrate(session_->media.settings.bitrate)});
  resend_view_bitrates();
}

// Events whose id is not the current `capture_run` are ignored. A cursor visibility of 2 leaves
// the stored visibility as it is.
void Engine::handle_capture_event(pipeline::CaptureEvent event, Instant now) {
  if (!session_ || session_->media.capture_run != event.id) return;
  if (auto* started = std::get_if<pipeline::CaptureStarted>(&event.kind)) return on_started(*started, now);
  if (auto* frame = std::get_if<pipeline::EncodedFrame>(&event.kind)) return write_frame(std::move(*frame), now);
  if (auto* failed = std::get_if<pipeline::CaptureEvent::Failed>(&event.kind)) return on_failed(*failed, now);
  if (auto* c = std::get_if<pipeline::CursorUpdate>(&event.kind)) {
    if (c->shape) send_cursor_shape(*c->shape);
    if (c->visible != 2) {
      cursor_.main_visible = c->visible;
      send_cursor_visibility();
    }
  }
}

// The steps run in this order. A start on the wrong display rolls the switch back. A codec the
// encoder chose differently is adopted only if the viewer accepts it. A limited support session
// closes on a second start or another display. The state is recorded, the "started" reply is sent
// or kept for the pending switch, and then the overview is ended or resumed before the streams
// start.
void Engine::on_started(const pipeline::CaptureStarted& started, Instant now) {
  auto& s = *session_;
  auto& m = s.media;
  if (!switch_on_started(started.monitor, now)) return;
  if (started.codec != m.settings.codec) {
    std::optional<uint8_t> pt = m.video_mid ? select_payload_type(*s.rtc, *m.video_mid, started.codec) : std::nullopt;
    if (pt) {
      logger()->info("인코더가 {}로 열려 영상 코덱을 {} → {}로 바꾼다", codec::codec_name(started.codec),
                     codec::codec_name(m.settings.codec), codec::codec_name(started.codec));
      m.settings.codec = started.codec;
      m.video_pt = pt;
      retarget_overview_tracks();
    } else {
      logger()->warn("뷰어가 {}를 받지 않아 이 인코더로는 영상을 보낼 수 없다", codec::codec_name(started.codec));
    }
  }
  const bool limited = s.terms.limited_to_one_monitor();
  // A support session limited to one display shows that display once: a
  // second start, or one on another display, ends it.
  if (limited && (m.video_started || !s.terms.support_monitor ||
                  started.monitor.display_id != s.terms.support_monitor->display_id))
    return close_session("support_capture_changed");
  // This is read before `video_started` and the display are updated, so it tells whether an
  // overview was running under the previous start.
  const bool overview_running = s.monitor.overview.has_value();
  m.video_started = true;
  m.captured_monitor = started.monitor;
  if (parts_.input_worker) input_worker::send_set_display(*parts_.input_worker, started.monitor);

  std::vector<pipeline::MonitorInfo> monitors;
  if (limited)
    monitors = {started.monitor};
  else
    monitors = displays();
  core::Json message = started_message(started, monitors);
  if (m.settings.feedback_window != 0)
    emit(core::Json{{"ev", "feedback-capture"}, {"sid", s.sid}, {"feedbackWindow", started.excluded_window}});
  // During a pending switch the reply is kept and sent only when the switch's first frame is
  // written.
  if (!switch_keeps_reply(message)) send_ctl(message);
  // A new start of the main stream under a running overview means its
  // display changed under it.
  if (overview_running && end_overview("layout")) return restart_capture();
  resume_overview(now);
  start_streams();
}

// A failure during a pending switch rolls the switch back and sends no "paused". A support session
// closes. A running overview ends with a code derived from the failure.
void Engine::on_failed(const pipeline::CaptureEvent::Failed& failed, Instant now) {
  auto& s = *session_;
  if (switch_on_failed(failed.reason, now)) return;
  if (s.terms.support) return close_session("support_capture_lost");
  if (s.monitor.overview) {
    s.media.video_started = false;
    using F = pipeline::CaptureFailure;
    end_overview(failed.reason == F::Monitor ? "layout" : failed.reason == F::Encoder ? "encoder" : "capture");
  }
  auto [tag, text] = codec::split_encoder_tag(failed.message);
  core::Json m{{"t", "paused"}, {"reason", pipeline::failure_word(failed.reason)}, {"msg", text}, {"platform", pipeline::kPlatform}};
  if (tag) m["code"] = *tag;
  send_ctl(m);
}

void Engine::write_frame(pipeline::EncodedFrame frame, Instant now) {
  auto& s = *session_;
  auto& m = s.media;
  // Frames of a codec other than the current setting are dropped, for example those still queued
  // from before a codec change.
  if (!m.video_started || !m.video_mid || !s.connected || !m.video_pt || frame.codec != m.settings.codec) return;
  if (!switch_admits_frame(frame.keyframe)) return;
  // The first frame written sets the video time base; later frames are timed relative to it.
  if (!m.video_time_base) m.video_time_base = frame.pts_ns;
  uint64_t rtp = rtp_time_90k(frame.pts_ns, *m.video_time_base);

  // The capture instant on the loop's clock: the frame's age is its
  // presentation time's distance to now on the host clock.
  auto age = std::chrono::microseconds(std::max<int64_t>((host_ns() - frame.pts_ns) / 1000, 0));
  // Example: a frame presented 30 ms before `host_ns()` gets a capture instant 30 ms before `now`.
  // A presentation time in the future clamps to age 0.
  Instant capture_instant = now - age;

  auto writer = s.rtc->writer(*m.video_mid);
  if (!writer) return;
  size_t bytes = frame.data.size();
  webrtc::ExtensionValues ext{.playout_delay_10ms = std::pair<uint16_t, uint16_t>{0, 0},
                              .capture_instant = capture_instant,
                              .abs_capture_time = abs_capture_time(host_us(frame.pts_ns))};
  if (auto w = writer->write(*m.video_pt, capture_instant, rtp, std::move(frame.data), ext); !w) {
    logger()->warn("영상 쓰기 실패: {}", w.error().context());
    return;
  }
  m.frames_written += 1;
  m.bytes_written += bytes;
  m.window.frames += 1;
  uint64_t enc_us = static_cast<uint64_t>(std::max<int64_t>(frame.enc1_ns - frame.enc0_ns, 0)) / 1000;
  m.window.encode_sum_us += enc_us;
  m.window.encode_max_us = std::max(m.window.encode_max_us, enc_us);
  switch_on_frame_written(frame.keyframe);

  // The pump runs before the record is built so that "sent" is read after the packets left. The
  // session and its "ctl" channel are checked again after pumping.
  pump_output(now);
  if (!session_ || !session_->channels.id_of("ctl")) return;
  // "sent" is when the pump handed the frame's packets on: read after it.
  const int64_t sent_ns = host_ns();
  core::Json record{{"t", "frame"},
                    {"n", frame.seq},
                    {"rtp", static_cast<uint32_t>(rtp)},
                    {"key", frame.keyframe},
                    {"bytes", bytes},
                    {"qp", frame.qp},
                    {"acc", frame.acc},
                    {"present", host_us(frame.pts_ns)},
                    {"acquire", host_us(frame.acquire_ns)},
                    {"copy", host_us(frame.copy_ns)},
                    {"enc0", host_us(frame.enc0_ns)},
                    {"enc1", host_us(frame.enc1_ns)},
                    {"sent", host_us(sent_ns)}};
  // After a completed monitor switch, each frame record carries that switch's request id.
  if (auto id = session_->input.expected_request_id) record["requestId"] = *id;
  write_ctl_direct(core::dump_json(record));
}

void Engine::handle_audio_packet(audio::AudioPacket packet, Instant now) {
  if (!session_) return;
  auto& s = *session_;
  auto& m = s.media;
  if (m.audio_run != packet.id || !grants().audio || !m.audio_mid || !s.connected || !m.audio_pt) return;
  auto writer = s.rtc->writer(*m.audio_mid);
  if (!writer) return;
  // The packet timestamp is relative to the stream's start. A wrap past the end saturates at
  // UINT64_MAX.
  uint64_t rtp = m.audio_rtp_base + packet.timestamp;
  if (rtp < m.audio_rtp_base) rtp = UINT64_MAX;
  // The next stream's base is 480 ticks (10 ms on the 48 kHz clock) after this packet, again
  // saturating.
  m.audio_rtp_next = rtp > UINT64_MAX - 480 ? UINT64_MAX : rtp + 480;
  if (auto w = writer->write(*m.audio_pt, now, rtp, std::move(packet.data), {}); !w) {
    logger()->debug("소리 쓰기 실패: {}", w.error().context());
    return;
  }
  pump_output(now);
}

}  // namespace rtc
