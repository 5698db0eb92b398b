// Peer-connection events: connection state, media lines, data channels and
// their routing by label, egress statistics and keyframe requests.
#include "core/log.h"
#include "rtc/engine.h"

namespace rtc {
namespace {

auto logger() { return core::log::get("vexlor_host::rtc"); }

template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

std::string pt_text(std::optional<uint8_t> pt) { return pt ? fmt::format("Some({})", *pt) : "None"; }

}  // namespace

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

void Engine::handle_rtc_event(webrtc::Event event) {
  if (!session_) return;
  auto& s = *session_;
  std::visit(
      Overloaded{
          [&](webrtc::Connected&) {
            logger()->info("세션 {} 연결됨", s.sid);
            s.connected = true;
            if (parts_.events_tx)
              parts_.events_tx->send(core::Json{{"ev", "session"}, {"sid", s.sid}, {"state", "connected"}});
            start_streams();
          },
          [&](webrtc::IceStateChange& c) {
            logger()->info("세션 {} ICE {}", s.sid, webrtc::to_string(c.state));
            if (c.state == webrtc::IceConnectionState::Disconnected) close_session("disconnected");
          },
          [&](webrtc::MediaAdded& m) { on_media_added(m.mid, m.kind); },
          [&](webrtc::ChannelOpen& c) { on_channel_open(c.id, c.label); },
          [&](webrtc::ChannelData& d) { on_channel_data(d.id, d.binary, std::move(d.bytes)); },
          [&](webrtc::ChannelClose& c) { on_channel_close(c.id); },
          [&](webrtc::ChannelBufferedAmountLow&) {},
          [&](webrtc::EgressStats& e) { on_egress(e); },
          [&](webrtc::KeyframeRequest& k) {
            logger()->debug("키프레임 요청 {}", k.kind == webrtc::KeyframeKind::Pli ? "Pli" : "Fir");
            if (s.video_mid == k.mid) send_capture(pipeline::CaptureCommand::Keyframe{});
          },
      },
      event);
}

void Engine::on_media_added(const std::string& mid, webrtc::MediaKind kind) {
  auto& s = *session_;
  if (kind == webrtc::MediaKind::Video) {
    if (s.video_mid) return;  // extra video lines serve the monitor overview
    s.video_mid = mid;
    s.video_pt = select_payload_type(*s.rtc, mid, s.settings.codec);
    if (!s.video_pt) {
      auto other = s.settings.codec == codec::Codec::H264 ? codec::Codec::H265 : codec::Codec::H264;
      if (auto pt = select_payload_type(*s.rtc, mid, other)) {
        logger()->info("{}를 협상하지 못해 {}로 보낸다", codec::codec_name(s.settings.codec), codec::codec_name(other));
        s.settings.codec = other;
        s.video_pt = pt;
      }
    }
    logger()->info("영상 mid={} pt={} 코덱={}", mid, pt_text(s.video_pt), codec::codec_name(s.settings.codec));
  } else {
    if (s.audio_mid) return;
    s.audio_mid = mid;
    if (auto w = s.rtc->writer(mid)) {
      for (const auto& p : w->payload_params())
        if (p.codec == webrtc::MediaCodec::Opus && w->accepts_payload_type(p.payload_type)) {
          s.audio_pt = p.payload_type;
          break;
        }
    }
    logger()->info("소리 mid={} pt={}", mid, pt_text(s.audio_pt));
  }
  start_streams();
}

void Engine::on_channel_open(uint16_t id, const std::string& label) {
  auto& s = *session_;
  auto take = [&](std::optional<uint16_t>& slot) {
    if (slot) return false;
    slot = id;
    return true;
  };
  bool accepted = false;
  if (label == "ctl") {
    accepted = take(s.ctl);
    if (accepted) {
      send_cursor();
      if (cursor_visible_sent != 2) send_ctl(core::Json{{"t", "cursorvis"}, {"v", cursor_visible_sent == 1}});
    }
  } else if (label == "beat") {
    accepted = take(s.beat);
  } else if (label == "input") {
    accepted = take(s.input);
  } else if (label == "mouse") {
    accepted = take(s.mouse);
  } else if (label == "clipboard" || label == "clipboard-image") {
    return;  // no clipboard worker runs in this engine: ignored silently
  }
  if (!accepted) logger()->debug("모르는 데이터 채널 {}", label);
}

void Engine::on_channel_data(uint16_t id, bool binary, std::vector<uint8_t> bytes) {
  (void)binary;
  auto& s = *session_;
  if (s.beat == id) return;  // a heartbeat; its content does not matter
  if (s.ctl == id) return handle_ctl_message(bytes);
  // "input" and "mouse" reach the input worker once it exists; until then
  // the viewer's input is dropped here.
}

void Engine::on_channel_close(uint16_t id) {
  auto& s = *session_;
  if (s.support && (s.ctl == id || s.input == id)) return close_session("support_channel_closed");
  for (auto* slot : {&s.ctl, &s.input, &s.mouse, &s.beat, &s.clipboard, &s.diag}) {
    if (*slot == id) {
      slot->reset();
      return;
    }
  }
}

void Engine::on_egress(const webrtc::EgressStats& stats) {
  auto& s = *session_;
  if (s.video_mid != stats.mid) return;
  s.last_egress = Egress{stats.bytes, stats.packets, stats.nacks, stats.plis, stats.firs, stats.rtt_ms,
                         stats.loss ? std::optional<float>(static_cast<float>(*stats.loss)) : std::nullopt};
  const Egress& e = *s.last_egress;
  core::Json m{{"t", "egress"}, {"bytes", e.bytes}, {"packets", e.packets}, {"nacks", e.nacks},
               {"plis", e.plis}, {"firs", e.firs},
               {"rtt_ms", e.rtt_ms ? core::Json(*e.rtt_ms) : core::Json(nullptr)},
               {"loss", e.loss ? core::Json(*e.loss) : core::Json(nullptr)}};
  write_ctl_direct(core::dump_json(m));
}

}  // namespace rtc
