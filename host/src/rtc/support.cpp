/*
 * Decides and announces what the viewer may do in a support session. send_support_state reads the
 * session into ControlInputs and evaluates the state. When the state or the clipboard permission
 * changes, it raises the generation and drops queued clipboard writes and held input; it then
 * stores the "support-control" text for flush_support_control to send on "ctl" and reports it as
 * an event. handle_support_policy and handle_assist_hold both feed it; a hold is answered only
 * after the clipboard worker's fence returns through handle_fence.
 */
#include "rtc/support.h"

#include "rtc/engine.h"
#include "rtc/log.h"

namespace rtc {
std::string_view control_state_name(ControlState state) {
  switch (state) {
    case ControlState::Remote: return "remote";
    case ControlState::Local: return "local";
    case ControlState::Paused: return "paused";
    case ControlState::View: return "view";
  }
  return "view";
}

// Checks run in order: no input permission gives "view" whatever else holds; then any stopper
// gives "paused", including a missing local-input watch; only then does local activity pick
// "local" over "remote".
ControlState evaluate_control(const ControlInputs& in) {
  if (!in.input_allowed) return ControlState::View;
  if (!in.video_started || in.assist_hold || in.app_paused || !in.watch || !in.watch_enabled)
    return ControlState::Paused;
  return in.local_active ? ControlState::Local : ControlState::Remote;
}

// A missing "g" fails, and so does any announced state other than remote, including none yet.
bool support_generation_matches(const SupportState& s, const core::Json& message) {
  return s.announced == ControlState::Remote && core::json_uint(message, "g") == std::optional<uint64_t>(s.generation);
}

std::string support_clipboard_json(const std::string& text, uint32_t generation) {
  return core::dump_json(core::Json{{"g", generation}, {"text", text}});
}

// Support sessions append owner_generation, so each clipboard permission change gives a new token.
std::string Engine::clipboard_owner_token() const {
  if (!session_) return {};
  const auto& s = *session_;
  if (!s.support) return s.sid;
  return s.sid + "#" + std::to_string(s.support->owner_generation);
}

// `old` is copied before the new policy replaces terms.support, so changes can be detected. A
// change of input, audio or monitor alone resends the message with the same generation; only a
// state or clipboard change raises it, and next_support_generation skips 0, so the first
// announcement is generation 1.
void Engine::send_support_state(std::optional<control::SupportPolicy> policy, Instant now) {
  if (!session_ || !session_->support || !session_->terms.support) return;
  auto& s = *session_;
  auto& st = *s.support;
  const control::SupportPolicy old = *s.terms.support;
  if (policy) s.terms.support = *policy;
  const control::SupportPolicy& p = *s.terms.support;

  ControlInputs in{.input_allowed = p.input,
                   .video_started = s.media.video_started,
                   .assist_hold = s.input.assist_hold,
                   .app_paused = st.app_paused};
  if (auto& local = s.input.local) {
    in.watch = true;
    in.watch_enabled = local_input::local_input_enabled(*local);
    in.local_active = local_input::local_input_active(*local, now);
  }
  const ControlState state = evaluate_control(in);
  const bool clipboard_changed = p.clipboard != old.clipboard;
  if (st.announced == state && !clipboard_changed && p.input == old.input && p.audio == old.audio &&
      p.monitor == old.monitor)
    return;

  if (st.announced != state || clipboard_changed) {
    st.announced = state;
    st.generation = next_support_generation(st.generation);
    // Writes queued for the old state are abandoned; the new flag lets the
    // worker write only while the viewer controls with the clipboard allowed.
    reset_paste_state(now);
    if (auto& local = s.input.local) {
      // Input from before the change is refused by its old "g"; the
      // generation of the input worker stays.
      if (parts_.input_worker)
        input_worker::send_release_except_local(*parts_.input_worker, local_input::local_input_snapshot(*local));
    }
    s.clip.out_text.reset();
    if (clipboard_changed) st.owner_generation += 1;
  }
  // With the watch dropped, later evaluations see no watch until one is set again.
  if (!p.input) s.input.local.reset();

  core::Json message{{"t", "support-control"},
                     {"state", control_state_name(state)},
                     {"generation", st.generation},
                     {"input", p.input},
                     {"clipboard", p.clipboard},
                     {"audio", p.audio}};
  // A newer message replaces one still unsent.
  st.pending_control = core::dump_json(message);
  if (clipboard_changed && s.channels.id_of("clipboard") && has_clipboard_worker()) update_clipboard_owner(p.clipboard);
  if (!p.audio && s.media.audio_run) stop_audio();
  logger()->info("세션 {} 지원 제어 {} ({}번째)", s.sid, control_state_name(state), st.generation);
  message.erase("t");
  message["ev"] = "support-control";
  emit_session_event(std::move(message));
  start_streams();
}

// On Full or Closed the text stays pending and is tried again the next time pump_output runs; any
// other result clears it.
void Engine::flush_support_control() {
  if (!session_ || !session_->support || !session_->support->pending_control) return;
  auto& s = *session_;
  auto w = write_ctl(*s.rtc, s.channels.id_of("ctl"), s.sid, *s.support->pending_control);
  if (w == CtlWrite::Full || w == CtlWrite::Closed) return;
  s.support->pending_control.reset();
}

std::optional<Instant> Engine::support_deadline() const {
  if (!session_ || !session_->support || !session_->input.local) return std::nullopt;
  return local_input::local_input_block_until(*session_->input.local);
}

// Starts from the current policy, which send_support_state overwrites, so a field once set false
// cannot be turned back on here; true or absent keeps the current value.
void Engine::handle_support_policy(const cmd::SupportPolicy& c, Instant now) {
  if (!session_ || session_->sid != c.sid || !session_->support || !session_->terms.support) return;
  // The application can only narrow what the offer allowed.
  control::SupportPolicy p = *session_->terms.support;
  if (c.input == std::optional<bool>(false)) p.input = false;
  if (c.clipboard == std::optional<bool>(false)) p.clipboard = false;
  if (c.audio == std::optional<bool>(false)) p.audio = false;
  if (c.paused) session_->support->app_paused = *c.paused;
  send_support_state(p, now);
}

void Engine::send_assist_hold_reply(const std::string& sid, const std::string& id, bool hold, bool ok) const {
  emit(core::Json{{"ev", "assist-input-hold"}, {"sid", sid}, {"id", id}, {"hold", hold}, {"ok", ok}});
}

// A session mismatch is answered false at once. A hold with a clipboard worker is answered later
// by handle_fence, or false here if the fence cannot be sent; a release, or a hold with no worker,
// is answered true immediately.
void Engine::handle_assist_hold(const cmd::AssistInputHold& c, Instant now) {
  if (!session_ || session_->sid != c.sid) return send_assist_hold_reply(c.sid, c.id, c.hold, false);
  auto& s = *session_;
  if (c.hold != s.input.assist_hold) {
    s.input.assist_hold = c.hold;
    // Clipboard writes queued before the hold are abandoned; a new flag lets
    // the worker write again only once nothing else stops it.
    reset_paste_state(now);
    if (c.hold) {
      if (s.clip.wire) clipboard_wire::abort_clip_transfers(*s.clip.wire);
      release_viewer_input();
    }
    send_support_state(std::nullopt, now);
  }
  // A hold is answered once the clipboard worker has finished the write it
  // was doing: no viewer clipboard write follows the answer.
  if (c.hold && clipboard_) {
    if (!clipboard_->fence.send(clipboard::ClipboardFence{c.sid, c.id}))
      send_assist_hold_reply(c.sid, c.id, true, false);
    return;
  }
  send_assist_hold_reply(c.sid, c.id, c.hold, true);
}

// Answers false when the session changed or the hold was lifted while the fence was in flight.
void Engine::handle_fence(const clipboard::clip_event::Fence& f) {
  const bool ok = session_ && session_->sid == f.sid && session_->input.assist_hold;
  send_assist_hold_reply(f.sid, f.id, true, ok);
}

}  // namespace rtc
