// The "ctl" channel: the viewer's requests and the host's queued messages.
#include "rtc/engine.h"
#include "rtc/log.h"

#include <cmath>

namespace rtc {
namespace {

// Formats an optional size for log lines as "Some((w, h))", or "None" when no size is set.
std::string size_text(std::optional<control::Size> s) {
  return s ? fmt::format("Some(({}, {}))", s->first, s->second) : "None";
}

}  // namespace

// Only the first "away" on sets a deadline, so repeated "away" on messages never push the deadline
// later. The true result lets the caller log the departure once.
bool CtlState::go_away(Instant now) {
  if (away_deadline) return false;
  away_deadline = now + kAwayGrace;
  return true;
}

// Returns true only when a deadline was actually cleared, so an "away" off with no earlier "away"
// on logs nothing.
bool CtlState::come_back() { return std::exchange(away_deadline, std::nullopt).has_value(); }

// A missing id or a channel that is not open gives Closed, so the caller can queue the text. A
// failed write gives Dropped after a warning. An accepted write gives Written, and any other write
// outcome gives Full.
CtlWrite write_ctl(webrtc::PeerConnection& pc, std::optional<uint16_t> id, std::string_view sid, std::string_view text) {
  if (!id) return CtlWrite::Closed;
  auto ch = pc.channel(*id);
  if (!ch || !ch->is_open()) return CtlWrite::Closed;
  auto w = ch->write_text(text);
  if (!w) {
    logger()->warn("세션 {} ctl 메시지를 보낼 수 없어 버린다: {}", sid, w.error().context());
    return CtlWrite::Dropped;
  }
  return *w == webrtc::ChannelWrite::Accepted ? CtlWrite::Written : CtlWrite::Full;
}

// Writes directly only while the queue is empty, so a new text never overtakes queued ones. Full
// or Closed queues the text. Dropped returns false without queuing. With 128 (kCtlQueueLimit)
// texts already waiting, the text is refused and false is returned.
bool Engine::send_ctl(std::string text) {
  if (!session_) return false;
  auto& s = *session_;
  if (s.ctl.queue.empty()) {
    switch (write_ctl(*s.rtc, s.channels.id_of("ctl"), s.sid, text)) {
      case CtlWrite::Written: return true;
      case CtlWrite::Dropped: return false;
      case CtlWrite::Full:
      case CtlWrite::Closed: break;
    }
  }
  if (s.ctl.queue.size() >= kCtlQueueLimit) return false;
  s.ctl.queue.push_back(std::move(text));
  return true;
}

// Bypasses the queue and never queues. It returns true only for Written, so a full or closed
// channel loses the text.
bool Engine::write_ctl_direct(const std::string& text) {
  if (!session_) return false;
  return write_ctl(*session_->rtc, session_->channels.id_of("ctl"), session_->sid, text) == CtlWrite::Written;
}

// Queued texts go first, in order, until the channel is full or closed.
void Engine::flush_ctl_queue() {
  // Dereferences session_ without a check, so callers must have a session.
  auto& s = *session_;
  auto id = s.channels.id_of("ctl");
  while (!s.ctl.queue.empty()) {
    auto w = write_ctl(*s.rtc, id, s.sid, s.ctl.queue.front());
    // A Dropped text is still popped, so one text the channel can never take does not hold back
    // the rest.
    if (w == CtlWrite::Full || w == CtlWrite::Closed) break;
    s.ctl.queue.pop_front();
  }
}

void Engine::handle_ctl_message(std::span<const uint8_t> bytes, Instant now) {
  if (!session_) return;
  auto& s = *session_;
  // The bytes are read as text in place. Anything that fails to parse as JSON is ignored without
  // an answer.
  auto parsed = core::parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) return;
  const core::Json& m = *parsed;
  auto t = core::json_text(m, "t");
  // Every known type is 3 ("sas") to 16 ("monitor-overview") characters long, so any other length
  // is rejected before the comparisons.
  if (!t || t->size() < 3 || t->size() > 16) return;
  // Grants are computed once and used by every branch of this message.
  const Grants grants = this->grants();

  if (*t == "ping") {
    const core::Json* id = core::json_field(m, "id");
    // Echoes the viewer's id, or null when it is absent, together with the host time in Unix
    // microseconds from host_us.
    send_ctl(core::Json{{"t", "pong"}, {"id", id ? *id : core::Json(nullptr)}, {"host", host_us(host_ns())}});
  } else if (*t == "sas") {
    // "sas" is always answered as unsupported.
    send_ctl(core::Json{{"t", "sas"}, {"ok", false}, {"error", "unsupported"}});
  } else if (*t == "away") {
    auto on = core::json_bool(m, "on");
    // A missing or non-boolean "on" is ignored.
    if (!on) return;
    if (*on) {
      if (s.ctl.go_away(now))
        logger()->info("세션 {} 휴대폰이 내려갔다({}초 안에 돌아오지 않으면 끝낸다)", s.sid, kAwayGrace.count());
    } else if (s.ctl.come_back()) {
      logger()->info("세션 {} 휴대폰이 돌아왔다", s.sid);
    }
  } else if (*t == "view") {
    apply_view(m, now);
  } else if (*t == "pause") {
    auto on = core::json_bool(m, "on");
    // Ignored in support sessions and when the stream is already in the requested state.
    if (!on || s.terms.support || *on == s.media.paused) return;
    pause_video(*on);
  } else if (*t == "bitrate") {
    auto kbps = core::json_uint(m, "kbps");
    if (!kbps) return;
    // Clamps kbps to 500..200000 and converts to bits per second. For example, 100 gives 500000
    // and 300000 gives 200000000, which still fits in uint32_t.
    auto bitrate = static_cast<uint32_t>(std::clamp<uint64_t>(*kbps, 500, 200000) * 1000);
    // When a monitor is named and view_bitrate returns true, the main stream's bitrate is left
    // alone.
    if (auto monitor = core::json_uint(m, "monitor"); monitor && view_bitrate(*monitor, core::json_uint(m, "requestId"), bitrate))
      return;  // an overview view's, or dropped
    s.media.settings.bitrate = bitrate;
    // The settings keep the requested bitrate, while the capture gets scaled_bitrate of it.
    send_capture(pipeline::CaptureCommand::Bitrate{scaled_bitrate(bitrate)});
  } else if (*t == "privacy") {
    auto on = core::json_bool(m, "on");
    if (!on) return;
    // Without the privacy grant, the viewer is answered with "on" false and "not_allowed".
    if (grants.privacy)
      emit(core::Json{{"ev", "privacy"}, {"sid", s.sid}, {"on", *on}});
    else
      send_ctl(core::Json{{"t", "privacy"}, {"on", false}, {"error", "not_allowed"}});
  } else if (*t == "restart") {
    if (grants.restart) {
      logger()->info("세션 {} 뷰어가 이 PC를 다시 시작해 달라고 했다", s.sid);
      emit(core::Json{{"ev", "restart"}, {"sid", s.sid}});
    } else {
      send_ctl(core::Json{{"t", "restart"}, {"ok", false}, {"error", "not_allowed"}});
    }
  } else if (*t == "keyframe") {
    send_capture(pipeline::CaptureCommand::Keyframe{});
  } else if (*t == "vdisplay") {
    // A request without an unsigned "count" is ignored. Any other request is refused.
    if (!core::json_uint(m, "count")) return;
    send_ctl(core::Json{{"t", "vdisplay"}, {"count", 0}, {"error", "not_allowed"}});
  } else if (*t == "display-match") {
    display_match(m, now);
  } else if (*t == "monitor-switch") {
    auto monitor = core::json_uint(m, "monitor"), id = core::json_uint(m, "requestId");
    // Values above UINT32_MAX are ignored rather than truncated.
    if (!monitor || !id || *monitor > UINT32_MAX || *id > UINT32_MAX) return;
    switch_monitor(static_cast<uint32_t>(*monitor), static_cast<uint32_t>(*id), now);
  } else if (*t == "monitor-overview") {
    auto id = core::json_uint(m, "requestId");
    auto active = core::json_bool(m, "active");
    if (!id || *id > UINT32_MAX || !active) return;
    // Both "requestId" and a boolean "active" are required.
    request_overview(*active, static_cast<uint32_t>(*id), parse_overview_request(m), now);
  }
}

void Engine::apply_view(const core::Json& m, Instant now) {
  auto& s = *session_;
  auto w = core::json_uint(m, "w");
  auto h = core::json_uint(m, "h");
  // Accepts 2..7680 by 2..4320, then raises the size to at least 640x360 and rounds each side down
  // to even. For example, 1001x300 becomes 1000x360.
  if (!w || !h || *w < 2 || *w > 7680 || *h < 2 || *h > 4320) return;
  control::Size size{std::max<uint32_t>(static_cast<uint32_t>(*w), 640) & ~1u,
                     std::max<uint32_t>(static_cast<uint32_t>(*h), 360) & ~1u};
  // A spread overview takes sizes for its own request only, by display.
  if (auto* o = spread_overview()) {
    // While a spread overview runs, a view without that overview's request id is ignored.
    if (core::json_uint(m, "requestId") != std::optional<uint64_t>(o->request_id)) return;
    const auto& captured = s.media.captured_monitor;
    // A view naming a display other than the captured one resizes that display's view. Naming the
    // captured display, or none, falls through to the main stream.
    if (auto monitor = core::json_uint(m, "monitor"); monitor && !(captured && captured->number == *monitor))
      return resize_view(*monitor, size, now);
  }
  auto old = s.media.settings.view;
  // An unchanged size is a no-op.
  if (old == size) return;
  // The capture fits to the view, else to the display size: a new view
  // matters when it changes what the capture fits to.
  auto target_before = s.media.fit_target();
  s.media.settings.view = size;
  if (!s.media.fit_changes(target_before)) return;
  logger()->info("세션 {} 원격 창 영상 칸 {} → {}x{}", s.sid, size_text(old), size.first, size.second);
  // During a switch or an overview the new size waits for the next start;
  // a spread overview starts again once the main stream has its new size.
  if (s.media.paused || s.monitor.pending_switch) return;
  if (spread_overview()) return restart_with_overview(size);
  // During an overview or its restore, the size is only stored.
  if (!s.monitor.overview && !s.monitor.overview_restore) restart_capture();
}

void Engine::display_match(const core::Json& m, Instant now) {
  auto& s = *session_;
  auto& settings = s.media.settings;
  auto& match = settings.matching;
  // When matching is not allowed, every request is refused and the settings stay untouched.
  if (!match.allowed) {
    send_ctl(core::Json{{"t", "display-match"}, {"on", false}, {"error", "not_allowed"}});
    return;
  }
  // Snapshots of the prior state; a request that changes none of it returns without logging.
  const auto before_match = match;
  const auto before_display = settings.display;
  const auto target_before = s.media.fit_target();
  if (auto on = core::json_bool(m, "on")) {
    match.on = *on;
    // "pressed" stays true once any request turned matching on.
    match.pressed = match.pressed || *on;
  }
  auto w = core::json_uint(m, "w"), h = core::json_uint(m, "h");
  std::optional<uint32_t> requested_w;
  // Only 640..7680 by 480..4320 is accepted, rounded down to even sides. An out-of-range size
  // leaves the stored display as it was.
  if (w && h && *w >= 640 && *w <= 7680 && *h >= 480 && *h <= 4320) {
    auto ew = static_cast<uint32_t>(*w) & ~1u, eh = static_cast<uint32_t>(*h) & ~1u;
    requested_w = ew;
    auto max = settings.max_pixels;
    // Over the pixel cap, both sides shrink by sqrt(max/(w*h)), are rounded down to even, and stay
    // at least 640x360. For example, 3840x2160 with max 2073600 gives k=0.5 and 1920x1080.
    if (max && *max != 0 && uint64_t{ew} * eh > *max) {
      double k = std::sqrt(static_cast<double>(*max) / (static_cast<double>(ew) * eh));
      ew = std::max<uint32_t>(static_cast<uint32_t>(std::floor(ew * k)) & ~1u, 640);
      eh = std::max<uint32_t>(static_cast<uint32_t>(std::floor(eh * k)) & ~1u, 360);
    }
    settings.display = control::Size{ew, eh};
  }
  if (auto scale = core::json_uint(m, "scale")) {
    // A scale outside 100..500 clears the stored scale.
    if (*scale >= 100 && *scale <= 500) {
      uint64_t stored = *scale;
      if (requested_w)
        stored = static_cast<uint64_t>(std::floor(static_cast<double>(settings.display->first) * *scale / *requested_w + 0.5));
      match.scale = static_cast<uint32_t>(std::max<uint64_t>(stored, 100));
    } else {
      match.scale.reset();
    }
  }
  if (match.on == before_match.on && match.pressed == before_match.pressed && match.scale == before_match.scale &&
      settings.display == before_display)
    return;
  logger()->info("세션 {} 화면 맞춤 요청: 켬 {}, 크기 {}, 배율 {}", s.sid, match.on, size_text(settings.display),
                 match.scale ? fmt::format("Some({})", *match.scale) : "None");
  // The capture reads only the fit target of these settings: a request that
  // leaves it as it was needs no new capture.
  if (s.media.paused || s.monitor.pending_switch || s.monitor.overview || s.monitor.overview_restore ||
      !s.media.fit_changes(target_before))
    return;
  // The picture changes under the viewer: nothing it holds stays down.
  reset_paste_state(now);
  // Paste state and held viewer input are cleared before the capture restarts.
  release_viewer_input();
  restart_capture();
}

}  // namespace rtc
