// The statistics line, written every 5 s while a session sends video.
#include "rtc/engine.h"
#include "rtc/log.h"

namespace rtc {
// A counter below its previous value gives 0. No previous sample means a zero baseline; e.g.
// 6,250,000 new bytes over 5 s is 6.25e6*8/1e6/5 = 10.0 Mbps. A missing round-trip time or loss
// prints "-"; loss is a fraction shown as a percentage.
std::string egress_text(const Egress& e, const std::optional<Egress>& previous, double elapsed) {
  Egress prev = previous.value_or(Egress{});
  auto diff = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
  return fmt::format(" | 송신 {:.1f}Mbps 패킷 {}, NACK {}, PLI {}, FIR {}, 왕복 {}, 손실 {}",
                     static_cast<double>(diff(e.bytes, prev.bytes)) * 8 / 1e6 / elapsed, diff(e.packets, prev.packets),
                     diff(e.nacks, prev.nacks), diff(e.plis, prev.plis), diff(e.firs, prev.firs),
                     e.rtt_ms ? fmt::format("{:.1f}ms", *e.rtt_ms) : "-",
                     e.loss ? fmt::format("{:.2f}%", *e.loss * 100) : "-");
}

// Needs a session and, through line_due in pump_output, at least one frame, which keeps the
// average's division defined. Each part resets what it reports: the egress baseline, lower_count,
// the engine's perf_ counters (added to the window before it is taken) and the window start.
void Engine::write_stats_line(Instant now) {
  auto& s = *session_;
  double elapsed = std::chrono::duration<double>(now - s.stats.since).count();
  FrameWindow w = s.media.take_window();
  double fps = static_cast<double>(w.frames) / elapsed;
  double avg = static_cast<double>(w.encode_sum_us) / static_cast<double>(w.frames) / 1000.0;
  double max = static_cast<double>(w.encode_max_us) / 1000.0;
  std::string egress;
  if (s.stats.last_egress) {
    egress = egress_text(*s.stats.last_egress, s.stats.egress_at_last_line, elapsed);
    s.stats.egress_at_last_line = s.stats.last_egress;
  }
  std::string silence;
  if (s.silence.lower_count > 0) {
    silence = fmt::format(" | 뷰어 침묵으로 낮춤 {}번(배율 {})", s.silence.lower_count, s.silence.scale);
    s.silence.lower_count = 0;
  }
  perf_add(std::exchange(perf_, {}));
  perf_flushed_at_ = now;
  const std::string timing = session_stats_text(perf_take_window(), elapsed);
  logger()->info("세션 {}: {:.1f}fps, 인코딩 평균 {:.2f}ms 최대 {:.2f}ms{}{} | {}", s.sid, fps, avg, max, egress, silence,
                 timing);
  s.stats.since = now;
}

}  // namespace rtc
