// The loop of the thread "rtc": wait on the inbound channels until the
// earliest deadline, hand what arrived to its handler, run the checks, pump
// the output. The clock is read here once per turn.
#include "core/log.h"
#include "native/vxm.h"
#include "rtc/engine.h"

namespace rtc {
namespace {

auto logger() { return core::log::get("vexlor_host::rtc"); }

}  // namespace

Instant Engine::next_deadline(Instant base) const {
  Instant d = base;
  if (!session_) return d;
  // Each session timer that is set and earlier replaces the deadline.
  const std::optional<Instant> file_wake = session_->file ? session_->file->wake : std::nullopt;
  for (std::optional<Instant> t : {session_->ctl.deadline(), clipboard_deadline(), file_wake})
    if (t && *t < d) d = *t;
  return d;
}

void Engine::handle_timeout(Instant now) {
  if (!session_) return;
  if (!session_->rtc->handle_timeout(now)) logger()->warn("세션 시간 처리 오류");
}

void Engine::run_checks(Instant now) {
  if (!session_) return;
  if (session_->ctl.away_expired(now)) return close_session("background");
  clipboard_turn(now);
}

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
  const size_t arm_file_batch = select.add_slot();

  Instant base_deadline = engine->clock_now() + std::chrono::seconds(1);
  while (true) {
    const Instant deadline = engine->next_deadline(base_deadline);
    select.set(arm_file_batch, engine->file_batch_receiver());
    auto ready = select.wait_until(deadline);
    const Instant now = engine->clock_now();
    if (ready) {
      bool closed = false;
      if (*ready == arm_commands) {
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
      }
      if (closed) {
        logger()->error("rtc 스레드의 입력 채널이 닫혀 엔진을 끝낸다");
        engine.reset();
        return;
      }
    }
    if (now >= deadline) engine->handle_timeout(now);
    engine->run_checks(now);
    engine->pump_files(now);
    base_deadline = engine->pump_output(now);
  }
}

}  // namespace rtc
