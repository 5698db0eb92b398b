// An offer: the only way a viewer session begins.
#include "core/decimal.h"
#include "pipeline/monitors.h"
#include "report/report.h"
#include "rtc/engine.h"
#include "rtc/log.h"
#include "rtc/offer.h"

#include <sys/time.h>

namespace rtc {
namespace {

// NTP time (seconds since 1900 in the high 32 bits) of the system clock.
uint64_t ntp_now() {
  // Converts the Unix clock to NTP form: 2208988800 is the seconds from 1900 to 1970. The fraction
  // scales nanoseconds to units of 2^-32 s, so 500,000,000 ns becomes 2^31. Nanoseconds stay below
  // 2^30, so the shift cannot overflow 64 bits.
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  uint64_t secs = static_cast<uint64_t>(t.tv_sec) + 2208988800ull;
  uint64_t frac = (static_cast<uint64_t>(t.tv_nsec) << 32) / 1'000'000'000ull;
  return (secs << 32) | frac;
}

}  // namespace

// A linear scan that returns a copy of the first match, or nullopt when no listed display has that
// number.
std::optional<pipeline::MonitorInfo> find_monitor(const std::vector<pipeline::MonitorInfo>& list, uint32_t number) {
  for (const auto& m : list)
    if (m.number == number) return m;
  return std::nullopt;
}

void Engine::handle_offer(cmd::Offer offer, Instant now) {
  // Each refusal both emits an "error" event and answers the offer's reply channel, if it has one,
  // with the same text as an error.
  auto refuse = [&](const std::string& text) {
    emit(core::Json{{"ev", "error"}, {"sid", offer.sid}, {"msg", text}});
    if (offer.reply) (void)offer.reply->try_send(std::variant<std::string, core::Error>(core::Error(text)));
  };

  // The permissions of a later "status" are then known even while the display
  // server does not answer.
  desktop_.refresh();
  // Support offers clear `matching` and force the virtual display off. View-only offers clear only
  // `matching`.
  control::StreamSettings settings = offer.settings;
  if (offer.support) {
    settings.matching = {};
    settings.vdisplay = control::VdisplayMode::Off;
  } else if (offer.features.view_only) {
    settings.matching = {};
  }

  std::optional<pipeline::MonitorInfo> support_monitor;
  std::shared_ptr<local_input::LocalInput> local;
  // A support offer that names no monitor of its own must carry a decimal display number in the
  // `monitor` setting, and that display must be in the current list.
  if (offer.support) {
    if (!offer.support->monitor) {
      auto number = core::parse_u32_decimal(settings.monitor);
      if (!number) return refuse("일회성 연결에서 공유할 모니터 번호가 필요합니다");
      support_monitor = find_monitor(displays(), *number);
      if (!support_monitor) return refuse("공유할 모니터가 연결되어 있지 않습니다");
    }
    // The viewer may control only while the local user can be watched.
    if (offer.support->input) {
      local = parts_.local_input_new(local_wake_tx_);
      if (!local) return refuse("로컬 입력을 감지할 수 없어 원격 제어를 열지 못했습니다");
    }
  }

  // Every check that runs before this point leaves the current session intact when it refuses. Any
  // refusal after it leaves no session at all.
  close_session("replaced");

  auto parsed = webrtc::parse_sdp_offer(offer.sdp);
  if (!parsed) return refuse("SDP offer 해석 실패: " + parsed.error().context());

  auto [h264, h265] = pipeline::encoder_support();
  if (!h264 && !h265) return refuse("이 PC에서 쓸 수 있는 영상 인코더가 없습니다");
  // When the requested encoder is unavailable, the other one is used. For example, a request for
  // H265 on a PC with only H264 sends H264. The earlier check guarantees at least one encoder
  // exists.
  bool wanted_ok = settings.codec == codec::Codec::H264 ? h264 : h265;
  if (!wanted_ok) {
    settings.codec = h264 ? codec::Codec::H264 : codec::Codec::H265;
    logger()->info("이 PC가 만들 수 있는 {} 코덱으로 보냅니다", codec::codec_name(settings.codec));
  }

  webrtc::ConfigBuilder config;
  config.clear_codecs();
  if (h264) config.enable_h264();
  if (h265) config.enable_h265();
  config.enable_opus()
      .set_extension(6, webrtc::HeaderExtension::PlayoutDelay)
      .set_extension(7, webrtc::HeaderExtension::AbsCaptureTime)
      .stats_interval(std::chrono::seconds(1))
      .ntp_anchor(now, ntp_now());
  auto built = config.build(now);
  if (!built) return refuse("SDP 응답 생성 실패: " + built.error().context());
  std::unique_ptr<webrtc::PeerConnection> pc = std::move(*built);

  auto host = webrtc::make_host_candidate(reach_.local_addr, "udp");
  if (!host) return refuse("ICE 후보 실패: " + host.error().context());
  pc->add_local_candidate(*host);
  if (reach_.ipv6_addr) {
    if (auto h6 = webrtc::make_host_candidate(*reach_.ipv6_addr, "udp"))
      pc->add_local_candidate(*h6);
    else
      logger()->warn("IPv6 후보 실패: {}", h6.error().context());
  }
  // Only public addresses whose server-reflexive candidate the connection accepted are kept. They
  // become the session's `announced` list.
  std::vector<SocketAddress> announced;
  for (const auto& a : reach_.public_addresses()) {
    auto c = webrtc::make_srflx_candidate(a, reach_.local_addr, "udp");
    if (!c) {
      logger()->warn("공인 주소 후보 실패: {}", c.error().context());
      continue;
    }
    if (pc->add_local_candidate(*c)) announced.push_back(a);
  }

  auto answer = pc->accept_offer(*parsed);
  if (!answer) return refuse("SDP 응답 생성 실패: " + answer.error().context());
  if (auto t = pc->handle_timeout(now); !t) logger()->warn("세션 첫 시간 처리 오류: {}", t.error().context());

  logger()->info("세션 {} 시작 ({} 요청, 공인 주소 {})", offer.sid, codec::codec_name(settings.codec),
                 reach_.public_addr ? reach_.public_addr->to_string() : "없음");
  std::string sdp = webrtc::print_answer(*answer);
  if (parts_.stun_wake_tx) (void)parts_.stun_wake_tx->try_send(std::monostate{});

  Terms terms{.features = offer.features,
              .support = offer.support,
              .support_monitor = std::move(support_monitor),
              .download_dir = offer.download_dir};
  // The process-wide perf window is cleared so the new session's first stats report counts none of
  // the old session's work.
  perf_reset();
  session_ = std::make_unique<Session>(offer.sid, std::move(pc), std::move(terms), settings, now);
  session_->input.local = std::move(local);
  // Support state exists only for support offers. It is sent once the session is in place.
  if (session_->terms.support) session_->support.emplace();
  session_->announced = std::move(announced);
  send_support_state(std::nullopt, now);
  if (parts_.port_mapping_active) parts_.port_mapping_active(true);

  emit(core::Json{{"ev", "answer"}, {"sid", offer.sid}, {"sdp", sdp}});
  if (offer.reply) (void)offer.reply->try_send(std::variant<std::string, core::Error>(sdp));
}

}  // namespace rtc
