// The loop of the thread "rtc": wait on the inbound channels until the
// earliest deadline, hand what arrived to its handler, run the checks, pump
// the output. The clock is read here once per turn.
#include "native/vxm.h"
#include "rtc/engine.h"
#include "rtc/log.h"

namespace rtc {
// Starts from `base` (the deadline `pump_output` returned on the last turn, or one second after
// start) and lowers it to the earliest session timer that is set; with no session, `base` comes
// back unchanged. Example: base 1 s away, paste deadline 200 ms away, silence check 50 ms away
// gives 50 ms.
Instant Engine::next_deadline(Instant base) const {
  Instant d = base;
  if (!session_) return d;
  // Each session timer that is set and earlier replaces the deadline.
  const std::optional<Instant> file_wake = session_->file ? session_->file->wake : std::nullopt;
  const std::optional<Instant> file_idle = session_->file ? file_wire::receive_deadline(*session_->file) : std::nullopt;
  const std::optional<Instant> read_idle = session_->file ? file_wire::batch_deadline(*session_->file) : std::nullopt;
  // The input release time counts only while `sent` is set, that is, while input has reached the
  // worker since the last release. When nothing was sent, there is nothing to release and no wake
  // is needed.
  const std::optional<Instant> input_release =
      session_->input.sent ? session_->silence.input_release_at() : std::nullopt;
  for (std::optional<Instant> t : {session_->ctl.deadline(), clipboard_deadline(), session_->input.paste_deadline,
                                    file_wake, file_idle, read_idle, diag_read_deadline(), input_release,
                                    session_->silence.next_check(), support_deadline(), session_->monitor.deadline()})
    if (t && *t < d) d = *t;
  return d;
}

// Gives the turn's time to the peer connection's own timers. A failure is only logged, and the
// session goes on.
void Engine::handle_timeout(Instant now) {
  if (!session_) return;
  if (!session_->rtc->handle_timeout(now)) logger()->warn("세션 시간 처리 오류");
}

// Order matters. An expired away timer closes the session and nothing after it runs. `session_` is
// checked again after the paste expiry and after the silence rule because the later steps
// dereference it.
void Engine::run_checks(Instant now) {
  if (!session_) return;
  if (session_->ctl.away_expired(now)) return close_session("background");
  clipboard_turn(now);
  expire_remote_paste(now);
  if (!session_) return;
  expire_file_receive(now);
  expire_diag_read(now);
  run_silence(now);
  if (session_) release_quiet_viewer_input(now);
  if (session_) monitor_checks(now);
}

// Adds the turn's busy time and keeps its maximum. Every 100 ms the totals go to `perf_add` and
// are reset by the exchange. Example: turns of 300 µs and 500 µs within one 100 ms span flush as
// busy 800 µs, max 500 µs.
void Engine::end_turn(Instant start, Instant end) {
  uint32_t busy = saturated_us(end - start);
  perf_.busy_us += busy;
  perf_.busy_max_us = std::max(perf_.busy_max_us, busy);
  if (end - perf_flushed_at_ >= std::chrono::milliseconds(100)) {
    perf_add(std::exchange(perf_, {}));
    perf_flushed_at_ = end;
  }
}

// The silence rule runs only while the session is connected, not paused, has no away deadline, and
// has a capture run. Otherwise it is stopped. A `Lowered` or `Restored` result changes what
// `scaled_bitrate` returns, so the bitrates go out again to the main capture and the overview
// views.
void Engine::run_silence(Instant now) {
  auto& s = *session_;
  if (s.connected && !s.media.paused && !s.ctl.away_deadline)
    s.silence.set_running(s.media.capture_run.has_value(), now);
  else
    s.silence.set_running(false, now);
  auto result = s.silence.poll(now);
  auto ms = [](silence::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  if (auto* lowered = std::get_if<silence::Lowered>(&result)) {
    logger()->info("세션 {} 뷰어 쪽에서 {}ms 동안 아무것도 오지 않아 화질을 낮춘다: {}kbps (배율 {})", s.sid, ms(lowered->silence),
                   scaled_bitrate(s.media.settings.bitrate) / 1000, lowered->scale);
    resend_bitrates();
  } else if (auto* restored = std::get_if<silence::Restored>(&result)) {
    logger()->info("세션 {} 뷰어 쪽 소식이 다시 이어져 화질을 되돌린다: {}kbps ({}ms 동안 낮췄음)", s.sid,
                   s.media.settings.bitrate / 1000, ms(restored->lowered_for));
    resend_bitrates();
  }
}

// Registers every arm once, then loops for the life of the thread. It waits, handles at most one
// ready arm, and then runs the timeout, checks and pumps on every turn, whether or not anything
// arrived.
void run_engine(std::unique_ptr<Engine> engine, EngineReceivers rx) {
  vxm_thread_boost(0);
  core::Select select;
  const size_t arm_commands = select.add(rx.commands);
  const size_t arm_datagrams = select.add(rx.datagrams);
  const size_t arm_capture = select.add(rx.capture_events);
  const size_t arm_audio = select.add(rx.audio_packets);
  engine->start_clipboard_worker();
  auto* clipboard_events = engine->clipboard_events();
  const size_t arm_clipboard = clipboard_events ? select.add(*clipboard_events) : SIZE_MAX;
  const size_t arm_file_results = select.add(engine->file_results());
  // The file batch arm is an empty slot, refilled before each wait from `file_batch_receiver`,
  // because that receiver can change between turns.
  const size_t arm_file_batch = select.add_slot();
  const size_t arm_local_wake = select.add(engine->local_wake());
  const size_t arm_diag_reads = select.add(engine->diag_reads());
  const size_t arm_views = select.add(engine->view_events());

  Instant base_deadline = engine->clock_now() + std::chrono::seconds(1);
  while (true) {
    const Instant deadline = engine->next_deadline(base_deadline);
    select.set(arm_file_batch, engine->file_batch_receiver());
    // The clock is read after waking, so every handler, check and pump in this turn sees the same
    // `now`.
    auto ready = select.wait_until(deadline);
    const Instant now = engine->clock_now();
    if (ready) {
      bool closed = false;
      if (*ready == arm_commands) {
        // A disconnected command, datagram or capture channel ends the engine. Disconnected audio
        // or clipboard channels only disable their arm, and the loop runs on without them.
        if (auto c = rx.commands.try_recv()) engine->handle_command(std::move(*c), now);
        else closed = c.error() == core::RecvError::Disconnected;
      } else if (*ready == arm_datagrams) {
        if (auto d = rx.datagrams.try_recv()) engine->handle_datagram(std::move(*d), now);
        else closed = d.error() == core::RecvError::Disconnected;
      } else if (*ready == arm_capture) {
        if (auto e = rx.capture_events.try_recv()) engine->handle_capture_event(std::move(*e), now);
        else closed = e.error() == core::RecvError::Disconnected;
      } else if (*ready == arm_audio) {
        if (auto p = rx.audio_packets.try_recv()) engine->handle_audio_packet(std::move(*p), now);
        else if (p.error() == core::RecvError::Disconnected) select.disable(arm_audio);
      } else if (*ready == arm_clipboard) {
        if (auto e = clipboard_events->try_recv()) engine->handle_clipboard_event(std::move(*e), now);
        else if (e.error() == core::RecvError::Disconnected) select.disable(arm_clipboard);
      } else if (*ready == arm_file_results) {
        if (auto r = engine->file_results().try_recv()) engine->handle_file_result(std::move(*r), now);
      } else if (*ready == arm_file_batch) {
        engine->take_file_frame(now);
      } else if (*ready == arm_local_wake) {
        (void)engine->local_wake().try_recv();  // the support state is evaluated below
      } else if (*ready == arm_diag_reads) {
        if (auto r = engine->diag_reads().try_recv()) engine->handle_diag_read(std::move(*r));
      } else if (*ready == arm_views) {
        if (auto e = engine->view_events().try_recv()) engine->handle_view_event(std::move(*e), now);
      }
      // The engine is destroyed here, on this thread, before it returns.
      if (closed) {
        logger()->error("rtc 스레드의 입력 채널이 닫혀 엔진을 끝낸다");
        engine.reset();
        return;
      }
    }
    // A ready arm that woke at or after the deadline still gets the timeout handling in the same
    // turn.
    if (now >= deadline) engine->handle_timeout(now);
    engine->run_checks(now);
    engine->send_support_state(std::nullopt, now);
    engine->pump_diag();
    engine->pump_files(now);
    // The next wait's base deadline comes from the output pump.
    base_deadline = engine->pump_output(now);
    // The second clock read makes the busy time cover handling and pumping, not the wait.
    engine->end_turn(now, engine->clock_now());
  }
}

}  // namespace rtc
