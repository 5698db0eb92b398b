// Capture events and the media hand-off: starting capture and sound, writing
// frames on the 90 kHz clock and Opus packets on the 48 kHz clock, the
// "started", "paused", "frame" and cursor messages.
#include "codec/codec.h"
#include "core/log.h"
#include "native/vxm.h"
#include "pipeline/monitors.h"
#include "report/report.h"
#include "rtc/engine.h"

namespace rtc {
namespace {

auto logger() { return core::log::get("vexlor_host::rtc"); }

constexpr uint64_t kNsPerSecond = 1'000'000'000;

uint32_t fnv1a(uint32_t hash, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 16777619u;
  return hash;
}

std::string base64(const std::vector<uint8_t>& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = in[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

uint64_t rtp_time_90k(int64_t pts_ns, int64_t base_ns) {
  if (pts_ns <= base_ns) return 0;
  auto delta = static_cast<unsigned __int128>(pts_ns - base_ns);
  return static_cast<uint64_t>(delta * 90000 / kNsPerSecond);
}

std::chrono::system_clock::time_point abs_capture_time(int64_t host_us) {
  return std::chrono::system_clock::time_point{} + std::chrono::microseconds(std::max<int64_t>(host_us, 0));
}

uint32_t Engine::scaled_bitrate(uint32_t bitrate) const {
  // The silence rule lowers this scale while the viewer is silent; at 1.0
  // the requested bitrate goes out unchanged.
  const double scale = 1.0;
  if (scale >= 1.0) return bitrate;
  double x = std::round(scale * bitrate);
  auto scaled = static_cast<uint32_t>(std::clamp(x, 0.0, 4294967295.0));
  return std::max(std::min(bitrate, 1'000'000u), scaled);
}

void Engine::start_streams() {
  if (!session_ || session_->video_paused) return;
  auto& s = *session_;
  if (s.connected && s.video_pt && !s.capture_run) {
    s.capture_run = ++next_capture_id;
    control::StreamSettings settings = s.settings;
    settings.bitrate = scaled_bitrate(settings.bitrate);
    bool audio = !s.support || s.support->audio;
    send_capture(pipeline::CaptureCommand::Start{settings, *s.capture_run, audio});
  }
  bool sound_allowed = !s.support || s.support->audio;
  if (s.connected && s.audio_pt && sound_allowed && !s.audio_run && (!s.support || s.video_started) && parts_.audio_tx) {
    uint64_t id = ++next_audio_id;
    if (parts_.audio_tx->send(audio::Start{id})) {
      s.audio_rtp_base = s.audio_rtp_next;
      s.audio_run = id;
    }
  }
}

void Engine::restart_capture() {
  if (!session_) return;
  session_->capture_run.reset();
  session_->video_started = false;
  session_->captured_monitor.reset();
  reset_cursor();
  start_streams();
}

void Engine::resend_bitrates() {
  if (!session_) return;
  send_capture(pipeline::CaptureCommand::Bitrate{scaled_bitrate(session_->settings.bitrate)});
}

void Engine::handle_capture_event(pipeline::CaptureEvent event) {
  if (!session_ || session_->capture_run != event.id) return;
  if (auto* started = std::get_if<pipeline::CaptureStarted>(&event.kind)) return on_started(*started);
  if (auto* frame = std::get_if<pipeline::EncodedFrame>(&event.kind)) return write_frame(std::move(*frame));
  if (auto* failed = std::get_if<pipeline::CaptureEvent::Failed>(&event.kind)) return on_failed(*failed);
  if (auto* c = std::get_if<pipeline::CursorUpdate>(&event.kind)) {
    if (c->shape) send_cursor_shape(*c->shape);
    if (c->visible != 2) {
      main_cursor_visible = c->visible;
      send_cursor_visibility();
    }
  }
}

void Engine::on_started(const pipeline::CaptureStarted& started) {
  auto& s = *session_;
  if (started.codec != s.settings.codec) {
    std::optional<uint8_t> pt = s.video_mid ? select_payload_type(*s.rtc, *s.video_mid, started.codec) : std::nullopt;
    if (pt) {
      logger()->info("인코더가 {}로 열려 영상 코덱을 {} → {}로 바꾼다", codec::codec_name(started.codec),
                     codec::codec_name(s.settings.codec), codec::codec_name(started.codec));
      s.settings.codec = started.codec;
      s.video_pt = pt;
    } else {
      logger()->warn("뷰어가 {}를 받지 않아 이 인코더로는 영상을 보낼 수 없다", codec::codec_name(started.codec));
    }
  }
  bool limited = s.support && !s.support->monitor;
  // A support session limited to one display shows that display once: a
  // second start, or one on another display, ends it.
  if (limited && (s.video_started || !s.support_monitor || started.monitor.display_id != s.support_monitor->display_id))
    return close_session("support_capture_changed");
  s.video_started = true;
  s.captured_monitor = started.monitor;

  std::vector<pipeline::MonitorInfo> monitors;
  if (limited)
    monitors = {started.monitor};
  else
    monitors = pipeline::list_monitors(true).value_or(std::vector<pipeline::MonitorInfo>{});
  core::Json message = started_message(started, monitors);
  if (parts_.events_tx && s.settings.feedback_window != 0)
    parts_.events_tx->send(core::Json{{"ev", "feedback-capture"}, {"sid", s.sid}, {"feedbackWindow", started.excluded_window}});
  send_ctl(message);
  start_streams();
}

core::Json Engine::started_message(const pipeline::CaptureStarted& started,
                                   const std::vector<pipeline::MonitorInfo>& monitors) const {
  const auto& s = *session_;
  const auto& f = s.features;
  bool view_only = f.view_only;
  bool no_policy = !s.support;
  bool limited = s.support && !s.support->monitor;
  const bool clipboard_worker = false;  // no clipboard worker runs in this engine yet
  bool clipboard_allowed = no_policy || s.support->clipboard;

  bool privacy = f.privacy && no_policy;
  bool file = f.file && !view_only && no_policy && s.download_dir.has_value();
  bool restart = f.reboot && !view_only && no_policy;

  auto why_of = [&](bool available, std::optional<control::FeatureReason> hint, bool switched_on) -> std::optional<std::string> {
    if (available) return std::nullopt;
    if (!no_policy) return "assist";
    if (hint == control::FeatureReason::Os) return "os";
    if (view_only) return "role";
    if (hint) return std::string(control::reason_word(*hint));
    return switched_on ? "host" : "plan";
  };
  core::Json why = core::Json::object();
  if (auto w = why_of(privacy, f.why.privacy, f.privacy)) why["privacy"] = *w;
  if (auto w = why_of(file, f.why.file, f.file)) why["file"] = *w;
  if (auto w = why_of(restart, f.why.restart, f.reboot)) why["restart"] = *w;
  why["multiMonitor"] = no_policy ? "os" : "assist";
  if (!no_policy) {
    why["spread"] = "assist";
  } else if (!f.multi_monitor) {
    auto hint = f.why.multi_monitor;
    why["spread"] = hint == control::FeatureReason::Server ? "server" : hint == control::FeatureReason::Login ? "login" : "plan";
  }

  core::Json list = core::Json::array();
  for (const auto& m : monitors) list.push_back(pipeline::monitor_json(m));
  auto [driver, header] = pipeline::encoder_driver_info();
  core::Json m{
      {"t", "started"},
      {"monitor", pipeline::monitor_json(started.monitor)},
      {"monitors", list},
      {"encoder", pipeline::encoder_settings_json(pipeline::encoder_settings(started))},
      {"clipboardPaste", !view_only && clipboard_allowed && clipboard_worker},
      {"clipboardSync", !view_only && clipboard_worker && clipboard_allowed},
      {"platform", pipeline::kPlatform},
      {"nvenc", {{"driver", driver}, {"header", header}}},
      {"textInput", !view_only},
      {"privacy", privacy},
      {"privacyOn", s.privacy_on},
      {"file", file},
      {"restart", restart},
      {"restartAuto", f.restart_auto},
      {"why", why},
  };
  if (no_policy) {
    m["clipboardImage"] = !view_only && clipboard_worker;
    m["pauseVideo"] = true;
  }
  if (view_only) m["viewOnly"] = true;
  if (!limited) m["monitorSwitch"] = true;
  return m;
}

void Engine::on_failed(const pipeline::CaptureEvent::Failed& failed) {
  auto& s = *session_;
  if (s.support) return close_session("support_capture_lost");
  auto [tag, text] = codec::split_encoder_tag(failed.message);
  core::Json m{{"t", "paused"}, {"reason", pipeline::failure_word(failed.reason)}, {"msg", text}, {"platform", pipeline::kPlatform}};
  if (tag) m["code"] = *tag;
  send_ctl(m);
}

void Engine::write_frame(pipeline::EncodedFrame frame) {
  auto& s = *session_;
  if (!s.video_started || !s.video_mid || !s.connected || !s.video_pt || frame.codec != s.settings.codec) return;
  if (!s.video_time_base) s.video_time_base = frame.pts_ns;
  uint64_t rtp = rtp_time_90k(frame.pts_ns, *s.video_time_base);

  auto now_ns = static_cast<int64_t>(vxm_now_ns());
  auto age = std::chrono::microseconds(std::max<int64_t>((now_ns - frame.pts_ns) / 1000, 0));
  Instant capture_instant = core::Clock::now() - age;

  auto writer = s.rtc->writer(*s.video_mid);
  if (!writer) return;
  size_t bytes = frame.data.size();
  webrtc::ExtensionValues ext{.playout_delay_10ms = std::pair<uint16_t, uint16_t>{0, 0},
                              .capture_instant = capture_instant,
                              .abs_capture_time = abs_capture_time(host_us(frame.pts_ns))};
  if (auto w = writer->write(*s.video_pt, capture_instant, rtp, std::move(frame.data), ext); !w) {
    logger()->warn("영상 쓰기 실패: {}", w.error().context());
    return;
  }
  s.frames_written += 1;
  s.bytes_written += bytes;
  s.window_frames += 1;
  uint64_t enc_us = static_cast<uint64_t>(std::max<int64_t>(frame.enc1_ns - frame.enc0_ns, 0)) / 1000;
  s.window_encode_sum_us += enc_us;
  s.window_encode_max_us = std::max(s.window_encode_max_us, enc_us);

  pump_output();
  if (!session_ || !session_->ctl) return;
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
                    {"sent", host_us(static_cast<int64_t>(vxm_now_ns()))}};
  write_ctl_direct(core::dump_json(record));
}

void Engine::handle_audio_packet(audio::AudioPacket packet) {
  if (!session_) return;
  auto& s = *session_;
  bool allowed = !s.support || s.support->audio;
  if (s.audio_run != packet.id || !allowed || !s.audio_mid || !s.connected || !s.audio_pt) return;
  auto writer = s.rtc->writer(*s.audio_mid);
  if (!writer) return;
  uint64_t rtp = s.audio_rtp_base + packet.timestamp;
  if (rtp < s.audio_rtp_base) rtp = UINT64_MAX;
  s.audio_rtp_next = rtp > UINT64_MAX - 480 ? UINT64_MAX : rtp + 480;
  if (auto w = writer->write(*s.audio_pt, core::Clock::now(), rtp, std::move(packet.data), {}); !w) {
    logger()->debug("소리 쓰기 실패: {}", w.error().context());
    return;
  }
  pump_output();
}

void Engine::send_cursor_shape(const pipeline::CursorShape& shape) {
  uint32_t hash = 2166136261u;
  for (uint32_t v : {shape.width, shape.height, shape.hot_x, shape.hot_y}) {
    uint8_t le[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                     static_cast<uint8_t>(v >> 24)};
    hash = fnv1a(hash, le, 4);
  }
  hash = fnv1a(hash, shape.rgba.data(), shape.rgba.size());
  core::Json m{{"t", "cursor"}, {"id", hash}, {"w", shape.width}, {"h", shape.height},
               {"hx", shape.hot_x}, {"hy", shape.hot_y}, {"rgba", base64(shape.rgba)}};
  cursor = std::pair{core::dump_json(m), hash};
  send_cursor();
}

void Engine::send_cursor() {
  if (!session_ || !cursor) return;
  auto [text, id] = *cursor;
  if (!session_->cursor_ids_sent.insert(id).second) {
    send_ctl(core::Json{{"t", "cursor"}, {"id", id}});
    return;
  }
  // A shape the viewer's message limit cannot carry is not sent as a shape:
  // the viewer keeps the cursor it has, and the shape does not count as sent.
  if (text.size() > session_->rtc->max_message_size()) {
    session_->cursor_ids_sent.erase(id);
    logger()->warn("세션 {} 커서 모양이 뷰어 메시지 한도보다 커서 보내지 않는다: {}바이트", session_->sid, text.size());
    return;
  }
  if (!send_ctl(text)) session_->cursor_ids_sent.erase(id);
}

void Engine::send_cursor_visibility() {
  if (main_cursor_visible == 2) return;
  if (main_cursor_visible == cursor_visible_sent) return;
  cursor_visible_sent = main_cursor_visible;
  send_ctl(core::Json{{"t", "cursorvis"}, {"v", main_cursor_visible == 1}});
}

void Engine::reset_cursor() {
  cursor.reset();
  main_cursor_visible = 2;
  cursor_visible_sent = 2;
}

}  // namespace rtc
