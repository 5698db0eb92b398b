// The datagram arm of the loop and the output pump: datagrams into the peer
// connection; its transmits out through the send function, its events to
// their handlers, its next time-out back to the loop.
#include "rtc/engine.h"
#include "rtc/log.h"

namespace rtc {
namespace {

// Without a session the loop wakes at least this often.
constexpr auto kIdleWake = std::chrono::milliseconds(500);

}  // namespace

void Engine::handle_datagram(Datagram d, Instant now) {
  perf_.datagram_wait_max_us = std::max(perf_.datagram_wait_max_us, saturated_us(now - d.received));
  if (!session_) return;
  auto kind = webrtc::classify_datagram(d.data);
  if (!kind) return;
  webrtc::Receive input{.at = d.received,
                        .protocol = webrtc::Protocol::Udp,
                        .source = d.source,
                        .destination = d.local,
                        .kind = *kind,
                        .contents = d.data};
  if (!session_->rtc->accepts(input)) return;
  session_->silence.viewer_traffic(d.received);
  if (auto r = session_->rtc->handle_receive(input); !r) logger()->debug("수신 처리 오류: {}", r.error().context());
}

Instant Engine::pump_output(Instant now) {
  const Instant fallback = now + kIdleWake;
  if (!session_) return fallback;
  flush_ctl_queue();
  flush_support_control();

  while (session_) {
    auto out = session_->rtc->poll_output();
    if (!out) {
      logger()->warn("세션 {} 오류로 닫음: {}", session_->sid, out.error().context());
      close_session("error");
      return fallback;
    }
    if (auto* t = std::get_if<webrtc::Transmit>(&*out)) {
      const Instant before = clock_now();
      auto sent = parts_.send(t->source, t->destination, t->bytes);
      perf_.send_max_us = std::max(perf_.send_max_us, saturated_us(clock_now() - before));
      if (!sent) {
        perf_.send_failures += 1;
        logger()->debug("UDP 전송 실패: {}", sent.error().context());
      }
      continue;
    }
    if (auto* e = std::get_if<webrtc::Event>(&*out)) {
      handle_rtc_event(std::move(*e), now);
      if (!session_) return fallback;
      continue;
    }
    Instant at = std::get<webrtc::Timeout>(*out).at;
    if (session_->stats.line_due(now, session_->media.window)) write_stats_line(now);
    return at;
  }
  return fallback;
}

}  // namespace rtc
