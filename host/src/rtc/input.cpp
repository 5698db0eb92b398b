#include "rtc/input.h"

#include "core/log.h"
#include "input_worker/worker.h"
#include "rtc/engine.h"

namespace rtc {
namespace {

// A key of a message that must not be there at all.
bool carries(const core::Json& message, std::string_view key) { return core::json_field(message, key) != nullptr; }

}  // namespace

uint8_t track_meta_keys(uint8_t bits, const core::Json& message) {
  const auto t = core::json_text(message, "t");
  if (t == "reset") return 0;
  if (t != "k") return bits;
  const auto code = core::json_text(message, "c");
  const uint8_t bit = code == "MetaLeft" ? 1 : code == "MetaRight" ? 2 : 0;
  if (bit == 0) return bits;
  if (core::json_bool(message, "d") != true) return bits & ~bit;
  // A key down whose key names something else (a remapped key) is no Command key.
  const auto key = core::json_text(message, "k");
  const bool command = !key || key->empty() || *key == "Meta" || *key == "Control";
  return command ? (bits | bit) : (bits & ~bit);
}

bool Session::input_allowed(const core::Json& message, Instant now) const {
  const Grants g = grants_of(terms, false);
  if (!g.input || input.assist_hold || !connected || !media.video_started || monitor.pending_switch) return false;
  if (terms.support) {
    // Only while the viewer was last told "remote", stamped with that
    // generation, and not paused by the application. The person at this
    // machine wins: no watch, a dead watch or local activity refuses the viewer.
    if (!support || !support_generation_matches(*support, message) || support->app_paused) return false;
    if (!input.local || !local_input::local_input_enabled(*input.local) ||
        local_input::local_input_active(*input.local, now))
      return false;
  }
  // During an overview the message must address it; otherwise it must not.
  if (monitor.overview) return overview_input_allowed(*monitor.overview, message, media.captured_monitor);
  if (carries(message, "overviewId")) return false;
  if (input.expected_overview_generation) {
    if (core::json_uint(message, "overviewGeneration") != std::optional<uint64_t>(*input.expected_overview_generation))
      return false;
  } else if (carries(message, "overviewGeneration")) {
    return false;
  }
  if (input.expected_request_id &&
      core::json_uint(message, "requestId") != std::optional<uint64_t>(*input.expected_request_id))
    return false;
  return true;
}

bool Engine::remote_paste(core::Json&, Instant) {
  // The clipboard part takes a Cmd+V that carries the viewer's clipboard
  // text here (and holds later input until the write is done); until then
  // every key goes straight on.
  return false;
}

void Engine::handle_input_message(core::Json message, Instant now) {
  if (!session_ || !session_->input_allowed(message, now)) return;
  auto& s = *session_;
  if (remote_paste(message, now)) return;
  s.input.meta_keys = track_meta_keys(s.input.meta_keys, message);
  if (!parts_.input_worker) return;
  if (core::json_text(message, "t") == "reset" && s.terms.support && s.input.local) {
    input_worker::send_release_except_local(*parts_.input_worker, local_input::local_input_snapshot(*s.input.local));
    return;
  }
  input_worker::send_input(*parts_.input_worker, message, input_target(message));
}

void Engine::handle_mouse_message(core::Json message, Instant now) {
  if (!session_ || !session_->input_allowed(message, now)) return;
  if (session_->terms.support || session_->monitor.overview) {
    const auto t = core::json_text(message, "t");
    if (t != "mm" && t != "mr") return;
  }
  if (parts_.input_worker) input_worker::send_input(*parts_.input_worker, message, input_target(message));
}

std::optional<pipeline::MonitorInfo> Engine::input_target(const core::Json& message) const {
  const auto& s = *session_;
  if (!s.monitor.overview) return std::nullopt;
  return overview_input_target(*s.monitor.overview, message, s.media.captured_monitor);
}

void Engine::reset_paste_state() {
  if (!session_) return;
  session_->input.meta_keys = 0;
}

void Engine::release_viewer_input() {
  if (!parts_.input_worker) return;
  input_worker::raise_generation(*parts_.input_worker);
  if (session_ && session_->terms.support && session_->input.local) {
    input_worker::send_release_except_local(*parts_.input_worker,
                                            local_input::local_input_snapshot(*session_->input.local));
  } else {
    input_worker::send_release_all(*parts_.input_worker);
  }
}

}  // namespace rtc
