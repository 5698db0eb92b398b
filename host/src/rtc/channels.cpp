// Peer-connection events: connection state, media lines, data channels and
// their routing by label, egress statistics and keyframe requests.
#include "core/overloaded.h"
#include "rtc/engine.h"
#include "rtc/log.h"

#include <algorithm>

namespace rtc {
namespace {

// Formats an optional payload type for the media log lines: 96 gives "Some(96)", and an absent
// type gives "None".
std::string pt_text(std::optional<uint8_t> pt) { return pt ? fmt::format("Some({})", *pt) : "None"; }

void ctl_open(Engine& engine, uint16_t, Instant) { engine.on_ctl_open(); }
// The channel id and binary flag are ignored; the raw bytes go to the engine, which parses them
// itself.
void ctl_data(Engine& engine, uint16_t, bool, std::span<const uint8_t> bytes, Instant now) {
  engine.handle_ctl_message(bytes, now);
}
// Nothing of the message is read; each arrival, text or binary, counts as one heartbeat for the
// session's silence tracking.
void beat_data(Engine& engine, uint16_t, bool, std::span<const uint8_t>, Instant) { engine.session()->silence.heartbeat(); }
// A support session ends when the viewer closes "ctl" or "input".
void support_channel_close(Engine& engine, uint16_t, Instant) {
  // Outside a support session a closing "ctl" does nothing here; "input" reaches this through
  // input_close.
  if (engine.session()->terms.support) engine.close_session("support_channel_closed");
}
// The clipboard channels need a clipboard worker; the image channel also no support policy.
bool clipboard_worker(const Engine& engine) { return engine.has_clipboard_worker(); }
// The text channel needs only the worker; the image channel also needs a non-support session.
bool clipboard_image_allowed(const Engine& engine) {
  return engine.has_clipboard_worker() && !engine.session()->terms.support;
}
void clipboard_open(Engine& engine, uint16_t id, Instant) { engine.on_clipboard_open(id); }
void clipboard_data(Engine& engine, uint16_t, bool binary, std::span<const uint8_t> bytes, Instant) {
  engine.on_clipboard_data(binary, bytes);
}
void clipboard_close(Engine& engine, uint16_t, Instant) { engine.on_clipboard_close(); }
void clipboard_image_open(Engine& engine, uint16_t id, Instant) { engine.on_clipboard_image_open(id); }
void clipboard_image_data(Engine& engine, uint16_t, bool, std::span<const uint8_t> bytes, Instant now) {
  engine.on_clipboard_image_data(bytes, now);
}
void clipboard_image_close(Engine& engine, uint16_t, Instant) { engine.on_clipboard_image_close(); }

void diag_open(Engine& engine, uint16_t id, Instant) { engine.on_diag_open(id); }
void diag_data(Engine& engine, uint16_t, bool binary, std::span<const uint8_t> bytes, Instant) {
  engine.handle_diag_message(binary, bytes);
}
void diag_close(Engine& engine, uint16_t, Instant) { engine.on_diag_close(); }

// One JSON value per message; anything else is dropped without a trace.
std::optional<core::Json> input_json(std::span<const uint8_t> bytes) {
  // A failed parse gives nullopt, and both callers then drop the message.
  return core::parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
void input_data(Engine& engine, uint16_t, bool, std::span<const uint8_t> bytes, Instant now) {
  // The binary flag is ignored: text and binary messages are both parsed as JSON.
  if (auto message = input_json(bytes)) engine.handle_input_message(std::move(*message), now);
}
void mouse_data(Engine& engine, uint16_t, bool, std::span<const uint8_t> bytes, Instant now) {
  if (auto message = input_json(bytes)) engine.handle_mouse_message(std::move(*message), now);
}
// Closing "input" lets go of what the viewer holds (a support session ends).
void input_close(Engine& engine, uint16_t id, Instant now) {
  // In a support session a closing "input" ends the whole session, so the paste and input release
  // below are skipped.
  if (engine.session()->terms.support) return support_channel_close(engine, id, now);
  // Paste state is reset before the viewer's held input is released.
  engine.reset_paste_state(now);
  engine.release_viewer_input();
}

// A heartbeat's content does not matter, only that it came.
constexpr ChannelRoute kRoutes[] = {
    {.label = "ctl", .on_open = ctl_open, .on_data = ctl_data, .on_close = support_channel_close},
    {.label = "beat", .on_data = beat_data},
    {.label = "input", .on_data = input_data, .on_close = input_close},
    {.label = "mouse", .on_data = mouse_data},
    {.label = "file", .accepts = file_accepts, .on_open = file_open, .on_data = file_data, .on_close = file_close},
    {.label = "clipboard",
     .accepts = clipboard_worker,
     .silent_refusal = true,
     .on_open = clipboard_open,
     .on_data = clipboard_data,
     .on_close = clipboard_close},
    {.label = "clipboard-image",
     .accepts = clipboard_image_allowed,
     .silent_refusal = true,
     .on_open = clipboard_image_open,
     .on_data = clipboard_image_data,
     .on_close = clipboard_image_close},
    {.label = "diag", .replaces = true, .on_open = diag_open, .on_data = diag_data, .on_close = diag_close},
};

}  // namespace

// kRoutes has static storage, so the route pointers that Channels keeps stay valid for the
// program's lifetime.
std::span<const ChannelRoute> channel_routes() { return kRoutes; }

// Linear search returning the first row whose label matches; unknown labels give nullptr.
const ChannelRoute* find_route(std::string_view label) {
  for (const auto& r : kRoutes)
    if (r.label == label) return &r;
  return nullptr;
}

// Each route appears at most once in open_ (see bind), so the first match is the only one.
std::optional<uint16_t> Channels::id_of(std::string_view label) const {
  for (const auto& o : open_)
    if (o.route->label == label) return o.id;
  return std::nullopt;
}

// Gives nullptr for ids that were refused or already unbound, which makes their data and close
// events no-ops.
const ChannelRoute* Channels::route_of(uint16_t id) const {
  for (const auto& o : open_)
    if (o.id == id) return o.route;
  return nullptr;
}

void Channels::bind(uint16_t id, const ChannelRoute& route) {
  // Drops any entry of the same route, which is how a replacing label displaces its first channel,
  // and any stale entry with the reused id, so each id and each route stays unique. Routes are
  // compared by pointer, which works because all of them come from kRoutes.
  std::erase_if(open_, [&](const Open& o) { return o.route == &route || o.id == id; });
  open_.push_back({id, &route});
}

void Channels::unbind(uint16_t id) {
  // Unbinding an unknown id changes nothing.
  std::erase_if(open_, [&](const Open& o) { return o.id == id; });
}

void Engine::handle_rtc_event(webrtc::Event event, Instant now) {
  // After close_session moves session_ out, late peer events are ignored.
  if (!session_) return;
  auto& s = *session_;
  std::visit(
      core::Overloaded{
          [&](webrtc::Connected&) {
            logger()->info("세션 {} 연결됨", s.sid);
            s.connected = true;
            emit(core::Json{{"ev", "session"}, {"sid", s.sid}, {"state", "connected"}});
            start_streams();
          },
          [&](webrtc::IceStateChange& c) {
            logger()->info("세션 {} ICE {}", s.sid, webrtc::to_string(c.state));
            // Only Disconnected ends the session; every other ICE state is just logged.
            if (c.state == webrtc::IceConnectionState::Disconnected) close_session("disconnected");
          },
          [&](webrtc::MediaAdded& m) { on_media_added(m.mid, m.kind); },
          [&](webrtc::ChannelOpen& c) { on_channel_open(c.id, c.label, now); },
          [&](webrtc::ChannelData& d) { on_channel_data(d.id, d.binary, std::move(d.bytes), now); },
          [&](webrtc::ChannelClose& c) { on_channel_close(c.id, now); },
          [&](webrtc::ChannelBufferedAmountLow& low) {
            // The file channel is checked first, then diag; any other id goes to the clipboard,
            // which checks the id itself.
            if (s.file && s.file->channel == low.id) pump_files(now);
            else if (s.diag && s.diag->channel == low.id) pump_diag();
            else on_clipboard_buffered_low(low.id);
          },
          [&](webrtc::EgressStats& e) { on_egress(e); },
          [&](webrtc::KeyframeRequest& k) {
            logger()->debug("키프레임 요청 {}", k.kind == webrtc::KeyframeKind::Pli ? "Pli" : "Fir");
            // A request for the main video line asks capture for a keyframe; any other mid goes to
            // view_keyframe.
            if (s.media.video_mid == k.mid) send_capture(pipeline::CaptureCommand::Keyframe{});
            else view_keyframe(k.mid);
          },
      },
      event);
}

void Engine::on_media_added(const std::string& mid, webrtc::MediaKind kind) {
  auto& s = *session_;
  auto& m = s.media;
  if (kind == webrtc::MediaKind::Video) {
    // The first video line becomes the main one; later ones go to the overview and return before
    // start_streams.
    if (m.video_mid) return add_overview_track(mid);  // extra video lines serve the monitor overview
    m.video_mid = mid;
    // If the configured codec has no payload type, the other of H264/H265 is tried and adopted.
    // For example, with H265 configured and only H264 offered, video_pt becomes the H264 type and
    // settings switch to H264. If neither codec matches, video_pt stays empty.
    m.video_pt = select_payload_type(*s.rtc, mid, m.settings.codec);
    if (!m.video_pt) {
      auto other = m.settings.codec == codec::Codec::H264 ? codec::Codec::H265 : codec::Codec::H264;
      if (auto pt = select_payload_type(*s.rtc, mid, other)) {
        logger()->info("{}를 협상하지 못해 {}로 보낸다", codec::codec_name(m.settings.codec), codec::codec_name(other));
        m.settings.codec = other;
        m.video_pt = pt;
      }
    }
    logger()->info("영상 mid={} pt={} 코덱={}", mid, pt_text(m.video_pt), codec::codec_name(m.settings.codec));
  } else {
    // Only the first audio line is used; later ones return without touching the stream state.
    if (m.audio_mid) return;
    m.audio_mid = mid;
    if (auto w = s.rtc->writer(mid)) {
      // The first Opus payload type the writer accepts is taken; if there is none, audio_pt stays
      // unset.
      for (const auto& p : w->payload_params())
        if (p.codec == webrtc::MediaCodec::Opus && w->accepts_payload_type(p.payload_type)) {
          m.audio_pt = p.payload_type;
          break;
        }
    }
    logger()->info("소리 mid={} pt={}", mid, pt_text(m.audio_pt));
  }
  start_streams();
}

void Engine::on_channel_open(uint16_t id, const std::string& label, Instant now) {
  auto& s = *session_;
  const ChannelRoute* route = find_route(label);
  // A refused label either returns silently or falls through as unknown and is logged at debug
  // level.
  if (route && route->accepts && !route->accepts(*this)) {
    if (route->silent_refusal) return;
    route = nullptr;
  }
  // A non-replacing label whose channel is already open refuses the newcomer.
  if (route && !route->replaces && s.channels.id_of(route->label)) route = nullptr;  // the first one wins
  if (!route) {
    logger()->debug("모르는 데이터 채널 {}", label);
    return;
  }
  // The route is bound before on_open runs, so the handler can already find its channel through
  // id_of.
  s.channels.bind(id, *route);
  if (route->on_open) route->on_open(*this, id, now);
}

void Engine::on_channel_data(uint16_t id, bool binary, std::vector<uint8_t> bytes, Instant now) {
  const ChannelRoute* route = session_->channels.route_of(id);
  // The vector converts to the span the handler takes; data on unbound ids is dropped.
  if (route && route->on_data) route->on_data(*this, id, binary, bytes, now);
}

void Engine::on_channel_close(uint16_t id, Instant now) {
  const ChannelRoute* route = session_->channels.route_of(id);
  if (!route) return;
  // The route is unbound before on_close runs, so the close handlers see only the other channels.
  // For example, on_clipboard_close checks whether "clipboard-image" is still open before telling
  // the worker there is no owner.
  session_->channels.unbind(id);
  if (route->on_close) route->on_close(*this, id, now);
}

void Engine::on_egress(const webrtc::EgressStats& stats) {
  auto& s = *session_;
  // Only the main video line's statistics are reported; overview tracks are skipped.
  if (s.media.video_mid != stats.mid) return;
  // Loss is narrowed to float; an absent rtt or loss becomes JSON null in the message below.
  s.stats.last_egress = Egress{stats.bytes, stats.packets, stats.nacks, stats.plis, stats.firs, stats.rtt_ms,
                               stats.loss ? std::optional<float>(static_cast<float>(*stats.loss)) : std::nullopt};
  const Egress& e = *s.stats.last_egress;
  core::Json m{{"t", "egress"}, {"bytes", e.bytes}, {"packets", e.packets}, {"nacks", e.nacks},
               {"plis", e.plis}, {"firs", e.firs},
               {"rtt_ms", e.rtt_ms ? core::Json(*e.rtt_ms) : core::Json(nullptr)},
               {"loss", e.loss ? core::Json(*e.loss) : core::Json(nullptr)}};
  // The egress message is written directly to "ctl" as JSON text.
  write_ctl_direct(core::dump_json(m));
}

}  // namespace rtc
