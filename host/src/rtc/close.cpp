// The one end of a viewer session. A Part whose worker serves the session
// adds its let-go step here, before the session record is destroyed.
#include "rtc/engine.h"
#include "rtc/log.h"

namespace rtc {
void Engine::close_session(std::string_view reason) {
  if (!session_) return;
  close_clipboard();
  std::unique_ptr<Session> s = std::move(session_);
  s->alive->store(false);
  // Nothing the viewer held stays down after its session.
  if (parts_.input_worker) {
    input_worker::raise_generation(*parts_.input_worker);
    if (s->terms.support && s->input.local) {
      input_worker::send_release_except_local(*parts_.input_worker, local_input::local_input_snapshot(*s->input.local));
    } else {
      input_worker::send_release_all(*parts_.input_worker);
    }
  }
  logger()->info("세션 {} 끝: {} (프레임 {}개, {:.1f}MB)", s->sid, reason, s->media.frames_written,
                 static_cast<double>(s->media.bytes_written) / 1e6);
  // The file transfers end without events: the writer removes its part file, the reader stops.
  s->file.reset();
  send_capture(pipeline::CaptureCommand::Stop{});
  if (s->media.audio_run && parts_.audio_tx) parts_.audio_tx->send(audio::Stop{});
  if (parts_.port_mapping_active) parts_.port_mapping_active(false);
  emit(core::Json{{"ev", "session"}, {"sid", s->sid}, {"state", "closed"}, {"reason", reason}});
}

}  // namespace rtc
