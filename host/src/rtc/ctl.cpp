// The "ctl" channel: the viewer's requests and the host's queued messages.
#include "core/log.h"
#include "native/vxm.h"
#include "rtc/engine.h"

#include <cmath>

namespace rtc {
namespace {

auto logger() { return core::log::get("vexlor_host::rtc"); }

constexpr auto kAwayGrace = std::chrono::seconds(11);

}  // namespace

bool Engine::send_ctl(std::string text) {
  if (!session_) return false;
  auto& s = *session_;
  if (s.ctl_queue.empty() && s.ctl) {
    if (auto ch = s.rtc->channel(*s.ctl); ch && ch->is_open()) {
      auto w = ch->write_text(text);
      if (w && *w == webrtc::ChannelWrite::Accepted) return true;
      if (!w) {
        // The channel can never take this text (for example it exceeds the
        // viewer's message limit): queueing it would block every later one.
        logger()->warn("세션 {} ctl 메시지를 보낼 수 없어 버린다: {}", s.sid, w.error().context());
        return false;
      }
    }
  }
  if (s.ctl_queue.size() >= kCtlQueueLimit) return false;
  s.ctl_queue.push_back(std::move(text));
  return true;
}

bool Engine::write_ctl_direct(const std::string& text) {
  if (!session_ || !session_->ctl) return false;
  auto ch = session_->rtc->channel(*session_->ctl);
  if (!ch || !ch->is_open()) return false;
  auto w = ch->write_text(text);
  if (!w) logger()->warn("세션 {} ctl 메시지를 보낼 수 없어 버린다: {}", session_->sid, w.error().context());
  return w && *w == webrtc::ChannelWrite::Accepted;
}

void Engine::handle_ctl_message(std::span<const uint8_t> bytes) {
  if (!session_) return;
  auto& s = *session_;
  auto parsed = core::parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) return;
  const core::Json& m = *parsed;
  auto t = core::json_text(m, "t");
  if (!t || t->size() < 3 || t->size() > 16) return;

  if (*t == "ping") {
    const core::Json* id = core::json_field(m, "id");
    int64_t host = host_us(static_cast<int64_t>(vxm_now_ns()));
    send_ctl(core::Json{{"t", "pong"}, {"id", id ? *id : core::Json(nullptr)}, {"host", host}});
  } else if (*t == "sas") {
    send_ctl(core::Json{{"t", "sas"}, {"ok", false}, {"error", "unsupported"}});
  } else if (*t == "away") {
    auto on = core::json_bool(m, "on");
    if (!on) return;
    if (*on) {
      if (!s.away_deadline) {
        s.away_deadline = core::Clock::now() + kAwayGrace;
        logger()->info("세션 {} 휴대폰이 내려갔다({}초 안에 돌아오지 않으면 끝낸다)", s.sid, 11);
      }
    } else if (s.away_deadline) {
      s.away_deadline.reset();
      logger()->info("세션 {} 휴대폰이 돌아왔다", s.sid);
    }
  } else if (*t == "view") {
    auto w = core::json_uint(m, "w");
    auto h = core::json_uint(m, "h");
    if (!w || !h || *w < 2 || *w > 7680 || *h < 2 || *h > 4320) return;
    control::Size size{std::max<uint32_t>(static_cast<uint32_t>(*w), 640) & ~1u,
                       std::max<uint32_t>(static_cast<uint32_t>(*h), 360) & ~1u};
    auto old = s.settings.view;
    if (old == size) return;
    s.settings.view = size;
    if (s.captured_monitor) {
      auto src_w = s.captured_monitor->width, src_h = s.captured_monitor->height;
      if (pipeline::fit_encode_size(src_w, src_h, s.settings.max_pixels, old) ==
          pipeline::fit_encode_size(src_w, src_h, s.settings.max_pixels, size))
        return;
    }
    logger()->info("세션 {} 원격 창 영상 칸 {} → {}x{}", s.sid,
                   old ? fmt::format("Some(({}, {}))", old->first, old->second) : "None", size.first, size.second);
    if (!s.video_paused) restart_capture();
  } else if (*t == "pause") {
    auto on = core::json_bool(m, "on");
    if (!on || s.support || *on == s.video_paused) return;
    s.video_paused = *on;
    if (*on) {
      logger()->info("세션 {} 영상 멈춤", s.sid);
      send_capture(pipeline::CaptureCommand::Stop{});
      s.capture_run.reset();
      s.video_started = false;
      s.captured_monitor.reset();
      if (s.audio_run) {
        s.audio_run.reset();
        if (parts_.audio_tx) parts_.audio_tx->send(audio::Stop{});
      }
      reset_cursor();
    } else {
      logger()->info("세션 {} 영상 다시 켬", s.sid);
      start_streams();
    }
  } else if (*t == "bitrate") {
    auto kbps = core::json_uint(m, "kbps");
    if (!kbps) return;
    auto bitrate = static_cast<uint32_t>(std::clamp<uint64_t>(*kbps, 500, 200000) * 1000);
    if (auto monitor = core::json_uint(m, "monitor"); monitor && !(s.captured_monitor && s.captured_monitor->number == *monitor))
      return;  // addresses an overview view, which this engine does not run
    s.settings.bitrate = bitrate;
    send_capture(pipeline::CaptureCommand::Bitrate{scaled_bitrate(bitrate)});
  } else if (*t == "privacy") {
    auto on = core::json_bool(m, "on");
    if (!on) return;
    if (!s.support && s.features.privacy) {
      if (parts_.events_tx) parts_.events_tx->send(core::Json{{"ev", "privacy"}, {"sid", s.sid}, {"on", *on}});
    } else {
      send_ctl(core::Json{{"t", "privacy"}, {"on", false}, {"error", "not_allowed"}});
    }
  } else if (*t == "restart") {
    if (s.features.reboot && !s.features.view_only && !s.support) {
      logger()->info("세션 {} 뷰어가 이 PC를 다시 시작해 달라고 했다", s.sid);
      if (parts_.events_tx) parts_.events_tx->send(core::Json{{"ev", "restart"}, {"sid", s.sid}});
    } else {
      send_ctl(core::Json{{"t", "restart"}, {"ok", false}, {"error", "not_allowed"}});
    }
  } else if (*t == "keyframe") {
    send_capture(pipeline::CaptureCommand::Keyframe{});
  } else if (*t == "vdisplay") {
    if (!core::json_uint(m, "count")) return;
    send_ctl(core::Json{{"t", "vdisplay"}, {"count", 0}, {"error", "not_allowed"}});
  } else if (*t == "display-match") {
    display_match(m);
  }
}

void Engine::display_match(const core::Json& m) {
  auto& s = *session_;
  auto& match = s.settings.matching;
  if (!match.allowed) {
    send_ctl(core::Json{{"t", "display-match"}, {"on", false}, {"error", "not_allowed"}});
    return;
  }
  const auto before_match = match;
  const auto before_display = s.settings.display;
  if (auto on = core::json_bool(m, "on")) {
    match.on = *on;
    match.pressed = match.pressed || *on;
  }
  auto w = core::json_uint(m, "w"), h = core::json_uint(m, "h");
  std::optional<uint32_t> requested_w;
  if (w && h && *w >= 640 && *w <= 7680 && *h >= 480 && *h <= 4320) {
    auto ew = static_cast<uint32_t>(*w) & ~1u, eh = static_cast<uint32_t>(*h) & ~1u;
    requested_w = ew;
    auto max = s.settings.max_pixels;
    if (max && *max != 0 && uint64_t{ew} * eh > *max) {
      double k = std::sqrt(static_cast<double>(*max) / (static_cast<double>(ew) * eh));
      ew = std::max<uint32_t>(static_cast<uint32_t>(std::floor(ew * k)) & ~1u, 640);
      eh = std::max<uint32_t>(static_cast<uint32_t>(std::floor(eh * k)) & ~1u, 360);
    }
    s.settings.display = control::Size{ew, eh};
  }
  if (auto scale = core::json_uint(m, "scale")) {
    if (*scale >= 100 && *scale <= 500) {
      uint64_t stored = *scale;
      if (requested_w)
        stored = static_cast<uint64_t>(std::floor(static_cast<double>(s.settings.display->first) * *scale / *requested_w + 0.5));
      match.scale = static_cast<uint32_t>(std::max<uint64_t>(stored, 100));
    } else {
      match.scale.reset();
    }
  }
  if (match.on == before_match.on && match.pressed == before_match.pressed && match.scale == before_match.scale &&
      s.settings.display == before_display)
    return;
  logger()->info("세션 {} 화면 맞춤 요청: 켬 {}, 크기 {}, 배율 {}", s.sid, match.on,
                 s.settings.display ? fmt::format("Some(({}, {}))", s.settings.display->first, s.settings.display->second)
                                    : "None",
                 match.scale ? fmt::format("Some({})", *match.scale) : "None");
  if (!s.video_paused) restart_capture();
}

}  // namespace rtc
