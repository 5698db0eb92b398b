// Engine commands (`RtcCommand`): each kind goes to the part that owns it.
// A new command is one variant in command.h and one arm here that calls
// its Part's handler.
#include "core/overloaded.h"
#include "report/report.h"
#include "rtc/engine.h"
#include "rtc/log.h"

namespace rtc {
// Each arm that carries a sid checks it against the current session, so results that arrive after
// that session ended, or after another one began, are dropped.
void Engine::handle_command(RtcCommand command, Instant now) {
  // This is false when there is no session at all.
  auto is_current = [&](const std::string& sid) { return session_ && session_->sid == sid; };
  std::visit(
      core::Overloaded{
          [&](cmd::Offer& c) { handle_offer(std::move(c), now); },
          [&](cmd::RestartResult& c) {
            if (!is_current(c.sid)) return;
            core::Json m{{"t", "restart"}, {"ok", c.ok}};
            // An error text is added only when the restart failed and one was given.
            if (!c.ok && c.error) m["error"] = *c.error;
            send_ctl(m);
          },
          [&](cmd::DiagResult& r) { handle_diag_result(std::move(r)); },
          [&](cmd::PrivacyResult& c) {
            if (!is_current(c.sid)) return;
            // Turning privacy on needs the privacy grant; turning it off is always accepted.
            if (c.on && !grants().privacy) return;
            auto& m = session_->media;
            m.privacy_on = c.on;
            // The new window list replaces the old one and goes to capture as the exclusion set.
            m.excluded_windows = c.windows;
            send_capture(pipeline::CaptureCommand::Exclude{c.windows});
            send_ctl(core::Json{{"t", "privacy"}, {"on", c.on}});
          },
          [&](cmd::Candidate& c) {
            // Empty candidates are ignored; candidates that fail to parse are logged at debug
            // level and dropped.
            if (!is_current(c.sid) || c.candidate.empty()) return;
            auto parsed = webrtc::parse_candidate(c.candidate);
            if (!parsed) {
              logger()->debug("뷰어 후보를 쓰지 않음: {}", parsed.error().context());
              return;
            }
            session_->rtc->add_remote_candidate(*parsed);
          },
          [&](cmd::FileSendResult& r) { handle_file_send(std::move(r), now); },
          [&](cmd::Close& c) {
            // A close for a session that is not current still emits a "closed" event for that sid.
            if (is_current(c.sid))
              close_session("closed");
            else
              emit(core::Json{{"ev", "session"}, {"sid", c.sid}, {"state", "closed"}, {"reason", "closed"}});
          },
          [&](cmd::SupportPolicy& c) { handle_support_policy(c, now); },
          [&](cmd::AssistInputHold& c) { handle_assist_hold(c, now); },
          [&](cmd::StunObserved& c) {
            // Local candidates are refreshed only when observe reports a change.
            if (reach_.observe(c.server, c.mapped, now)) refresh_local_candidates();
          },
          [&](cmd::NetcheckStart&) {
            // Old observations are cleared before the STUN thread is woken; a failed wake is
            // ignored.
            reach_.stun_observations.clear();
            if (parts_.stun_wake_tx) (void)parts_.stun_wake_tx->try_send(std::monostate{});
          },
          [&](cmd::NetcheckReport& c) {
            auto nat = reach_.nat_kind(now);
            logger()->info("네트워크 점검: 들어오는 길 {}", nat);
            c.events.send(core::Json{{"ev", "netcheck"}, {"id", c.id}, {"nat", nat}});
          },
          [&](cmd::MappingChanged& c) {
            reach_.set_mapped(c.mapped);
            refresh_local_candidates();
          },
          [&](cmd::Status& c) {
            // The public address goes in as a string, or as nothing when none is known.
            auto report = pipeline::probe_json(
                c.udp, reach_.public_addr ? std::optional<std::string>(reach_.public_addr->to_string()) : std::nullopt,
                reach_.nat_kind(now), desktop_.facts());
            report["ev"] = "status";
            // "session" is null when no session exists.
            report["session"] = session_ ? core::Json{{"sid", session_->sid}, {"connected", session_->connected}}
                                         : core::Json(nullptr);
            c.events.send(std::move(report));
          },
      },
      command);
}

}  // namespace rtc
