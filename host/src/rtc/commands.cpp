// Engine commands other than the offer, the NAT kind and the refresh of the
// session's server-reflexive candidates.
#include "core/log.h"
#include "report/report.h"
#include "rtc/engine.h"

#include <algorithm>

namespace rtc {
namespace {

auto logger() { return core::log::get("vexlor_host::rtc"); }

constexpr auto kObservationLife = std::chrono::seconds(75);

bool young(const StunObservation& o, Instant now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - o.seen) < kObservationLife;
}

template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::vector<SocketAddress> recent_mapped_addresses(const std::vector<StunObservation>& list, Instant now) {
  std::vector<SocketAddress> out;
  for (const auto& o : list)
    if (young(o, now)) out.push_back(o.mapped);
  return out;
}

void prune_stun_observations(std::vector<StunObservation>& list, const SocketAddress& server, Instant now) {
  std::erase_if(list, [&](const StunObservation& o) { return o.server == server || !young(o, now); });
}

std::string nat_kind_of(const std::vector<StunObservation>& list, Instant now) {
  auto mapped = recent_mapped_addresses(list, now);
  if (mapped.empty()) return "none";
  if (mapped.size() == 1) return "unknown";
  bool same = std::all_of(mapped.begin(), mapped.end(), [&](const SocketAddress& a) { return a == mapped.front(); });
  return same ? "easy" : "hard";
}

std::string Engine::nat_kind(Instant now) const { return nat_kind_of(stun_observations, now); }

std::vector<SocketAddress> Engine::public_addresses() const {
  std::vector<SocketAddress> out;
  for (const auto& a : {public_addr, mapped_addr}) {
    if (!a || *a == parts_.local_addr) continue;
    if (std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  return out;
}

void Engine::refresh_local_candidates() {
  if (!session_) return;
  auto& s = *session_;
  auto list = public_addresses();
  for (auto it = s.announced.begin(); it != s.announced.end();) {
    if (std::find(list.begin(), list.end(), *it) != list.end()) {
      ++it;
      continue;
    }
    if (auto c = webrtc::make_srflx_candidate(*it, parts_.local_addr, "udp")) s.rtc->invalidate_local_candidate(*c);
    it = s.announced.erase(it);
  }
  std::vector<std::string> lines;
  for (const auto& a : list) {
    if (std::find(s.announced.begin(), s.announced.end(), a) != s.announced.end()) continue;
    auto c = webrtc::make_srflx_candidate(a, parts_.local_addr, "udp");
    if (!c) continue;
    if (auto added = s.rtc->add_local_candidate(*c)) {
      s.announced.push_back(a);
      lines.push_back(added->to_sdp());
    }
  }
  if (parts_.events_tx)
    for (auto& line : lines)
      parts_.events_tx->send(core::Json{{"ev", "candidate"}, {"sid", s.sid}, {"candidate", line}});
}

void Engine::handle_command(RtcCommand command) {
  auto is_current = [&](const std::string& sid) { return session_ && session_->sid == sid; };
  std::visit(
      Overloaded{
          [&](cmd::Offer& c) { handle_offer(std::move(c)); },
          [&](cmd::RestartResult& c) {
            if (!is_current(c.sid)) return;
            core::Json m{{"t", "restart"}, {"ok", c.ok}};
            if (!c.ok && c.error) m["error"] = *c.error;
            send_ctl(m);
          },
          [&](cmd::DiagResult&) {
            // Diagnostic bundles are answered once the "diag" channel serves them.
          },
          [&](cmd::PrivacyResult& c) {
            if (!is_current(c.sid)) return;
            auto& s = *session_;
            if (c.on && (s.support || !s.features.privacy)) return;
            s.privacy_on = c.on;
            s.excluded_windows = c.windows;
            send_capture(pipeline::CaptureCommand::Exclude{c.windows});
            send_ctl(core::Json{{"t", "privacy"}, {"on", c.on}});
          },
          [&](cmd::Candidate& c) {
            if (!is_current(c.sid) || c.candidate.empty()) return;
            auto parsed = webrtc::parse_candidate(c.candidate);
            if (!parsed) {
              logger()->debug("뷰어 후보를 쓰지 않음: {}", parsed.error().context());
              return;
            }
            session_->rtc->add_remote_candidate(*parsed);
          },
          [&](cmd::FileSendResult&) {
            // No "file" channel state exists in this engine yet: dropped.
          },
          [&](cmd::Close& c) {
            if (is_current(c.sid)) {
              close_session("closed");
            } else if (parts_.events_tx) {
              parts_.events_tx->send(
                  core::Json{{"ev", "session"}, {"sid", c.sid}, {"state", "closed"}, {"reason", "closed"}});
            }
          },
          [&](cmd::SupportPolicy& c) {
            if (!is_current(c.sid) || !session_->support) return;
            auto& p = *session_->support;
            if (c.input == std::optional<bool>(false)) p.input = false;
            if (c.clipboard == std::optional<bool>(false)) p.clipboard = false;
            if (c.audio == std::optional<bool>(false)) p.audio = false;
          },
          [&](cmd::AssistInputHold& c) {
            if (parts_.events_tx)
              parts_.events_tx->send(core::Json{
                  {"ev", "assist-input-hold"}, {"sid", c.sid}, {"id", c.id}, {"hold", c.hold}, {"ok", is_current(c.sid)}});
          },
          [&](cmd::StunObserved& c) {
            Instant now = core::Clock::now();
            prune_stun_observations(stun_observations, c.server, now);
            stun_observations.push_back({c.server, c.mapped, now});
            if (public_addr && stun_server && !(c.server == *stun_server) &&
                std::any_of(stun_observations.begin(), stun_observations.end(),
                            [&](const StunObservation& o) { return o.server == *stun_server; }))
              return;
            if (!public_addr || !(*public_addr == c.mapped)) logger()->info("공인 주소 {}", c.mapped.to_string());
            public_addr = c.mapped;
            stun_server = c.server;
            refresh_local_candidates();
          },
          [&](cmd::NetcheckStart&) {
            stun_observations.clear();
            if (parts_.stun_wake_tx) (void)parts_.stun_wake_tx->try_send(std::monostate{});
          },
          [&](cmd::NetcheckReport& c) {
            auto nat = nat_kind(core::Clock::now());
            logger()->info("네트워크 점검: 들어오는 길 {}", nat);
            c.events.send(core::Json{{"ev", "netcheck"}, {"id", c.id}, {"nat", nat}});
          },
          [&](cmd::MappingChanged& c) {
            bool differs = mapped_addr.has_value() != c.mapped.has_value() ||
                           (mapped_addr && c.mapped && !(*mapped_addr == *c.mapped));
            if (differs) logger()->info("공유기 연결 주소 {}", c.mapped ? c.mapped->to_string() : "해제");
            mapped_addr = c.mapped;
            refresh_local_candidates();
          },
          [&](cmd::Status& c) {
            auto report = pipeline::probe_json(
                c.udp, public_addr ? std::optional<std::string>(public_addr->to_string()) : std::nullopt,
                nat_kind(core::Clock::now()));
            report["ev"] = "status";
            report["session"] = session_ ? core::Json{{"sid", session_->sid}, {"connected", session_->connected}}
                                         : core::Json(nullptr);
            c.events.send(std::move(report));
          },
      },
      command);
}

void Engine::send_capture(pipeline::CaptureCommand command) { parts_.capture_tx.send(std::move(command)); }

void Engine::close_session(std::string_view reason) {
  std::unique_ptr<Session> s = std::move(session_);
  if (!s) return;
  s->alive->store(false);
  logger()->info("세션 {} 끝: {} (프레임 {}개, {:.1f}MB)", s->sid, reason, s->frames_written,
                 static_cast<double>(s->bytes_written) / 1e6);
  send_capture(pipeline::CaptureCommand::Stop{});
  if (s->audio_run && parts_.audio_tx) parts_.audio_tx->send(audio::Stop{});
  if (parts_.events_tx)
    parts_.events_tx->send(core::Json{{"ev", "session"}, {"sid", s->sid}, {"state", "closed"}, {"reason", reason}});
}

}  // namespace rtc
