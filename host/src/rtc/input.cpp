#include "rtc/input.h"

#include "input_worker/worker.h"
#include "rtc/engine.h"
#include "rtc/log.h"

#include <utility>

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

// A Cmd+V that carries the viewer's clipboard text: the text goes to the
// clipboard worker first and the key waits in `pending_paste` until the
// worker reports the write (`finish_remote_paste`). True when the message
// was taken, also when the worker's queue refused it (the key is lost).
bool Engine::remote_paste(core::Json& message, Instant now) {
  auto& s = *session_;
  if (!clipboard_ || !s.connected || !grants().clipboard) return false;
  if (core::json_text(message, "t") != "k" || s.input.meta_keys == 0 || core::json_text(message, "c") != "KeyV" ||
      core::json_bool(message, "d") != true)
    return false;
  auto text = core::json_text(message, "clipboard");
  if (!text || text->empty() || text->size() > clipboard::kTextMax || text->find('\0') != std::string::npos)
    return false;
  const auto local_copy = core::json_bool(message, "clipboardLocalCopy");
  if (local_copy == true && s.clip.wire) clipboard_wire::abort_clip_transfers(*s.clip.wire);
  const uint8_t mode = !local_copy ? 2 : *local_copy ? 1 : 0;
  if (!offer_clipboard_text({s.sid, std::move(*text), s.alive, true, mode})) return true;
  message.erase("clipboard");
  s.input.pending_paste = std::move(message);
  s.input.paste_deadline = now + kPasteWait;
  s.clip.out_text.reset();
  return true;
}

// The worker's report of a text write: only this session's current paste
// counts. The key goes on after a write (also one the clipboard refused for
// its own content: the paste then inserts that), then the held input in order.
void Engine::finish_remote_paste(const clipboard::clip_event::TextWritten& written, Instant now) {
  if (!session_ || !written.paste || written.token != session_->sid || written.alive != session_->alive) return;
  if (!written.ok) logger()->debug("원격 붙여넣기 전에 시스템 클립보드를 쓸 수 없습니다");
  release_remote_paste(written.ok, now);
}

// The write was not reported in time: it is abandoned (its `alive` flag is
// renewed, so a write still queued is not done and a late report is not this
// paste's), and the key goes on with whatever the clipboard holds.
void Engine::expire_remote_paste(Instant now) {
  if (!session_) return;
  auto& s = *session_;
  if (!s.input.pending_paste || !s.input.paste_deadline || now < *s.input.paste_deadline) return;
  logger()->debug("클립보드 쓰기가 늦어 붙여넣기 키를 그대로 보낸다");
  renew_alive(now);
  release_remote_paste(true, now);
}

// The paste key goes on when `key_goes` (else it is dropped), then the held
// input in order.
void Engine::release_remote_paste(bool key_goes, Instant now) {
  auto& s = *session_;
  s.input.paste_deadline.reset();
  auto key = std::exchange(s.input.pending_paste, std::nullopt);
  if (key_goes && key) {
    if (s.input_allowed(*key, now) && !forward_input(*key, std::nullopt)) return;
  }
  while (session_ && !session_->input.pending_paste && !session_->input.held_input.empty()) {
    core::Json next = std::move(session_->input.held_input.front());
    session_->input.held_input.pop_front();
    handle_input_message(std::move(next), now);
  }
}

void Engine::handle_input_message(core::Json message, Instant now) {
  if (!session_ || !session_->input_allowed(message, now)) return;
  auto& s = *session_;
  if (s.input.pending_paste) {
    if (s.input.held_input.size() >= kHeldInputMax) return close_session("input_overflow");
    s.input.held_input.push_back(std::move(message));
    return;
  }
  if (remote_paste(message, now)) return;
  s.input.meta_keys = track_meta_keys(s.input.meta_keys, message);
  if (!parts_.input_worker) return;
  if (core::json_text(message, "t") == "reset" && s.terms.support && s.input.local) {
    input_worker::send_release_except_local(*parts_.input_worker, local_input::local_input_snapshot(*s.input.local));
    return;
  }
  forward_input(message, input_target(message));
}

void Engine::handle_mouse_message(core::Json message, Instant now) {
  if (!session_ || !session_->input_allowed(message, now)) return;
  if (session_->terms.support || session_->monitor.overview) {
    const auto t = core::json_text(message, "t");
    if (t != "mm" && t != "mr") return;
  }
  forward_input(message, input_target(message));
}

// The worker's queue is bounded like the input held behind a paste. Moves
// merge while they wait, so only keys, buttons and wheel steps that the
// desktop does not take for a long time fill it: the session then ends with
// the overflow reason the application knows, and the log says why. False
// when the session was closed.
bool Engine::forward_input(const core::Json& message, const std::optional<pipeline::MonitorInfo>& display) {
  auto& worker = parts_.input_worker;
  if (!worker) return true;
  if (worker->sender) session_->input.sent = true;
  if (input_worker::send_input(*worker, message, display)) return true;
  logger()->warn("세션 {}: 데스크톱(X 서버)이 입력을 받지 않아 기다리는 입력이 {}개에 이르렀다. 세션을 닫는다",
                 session_->sid, input_worker::kMaxWaitingInput);
  close_session("input_overflow");
  return false;
}

std::optional<pipeline::MonitorInfo> Engine::input_target(const core::Json& message) const {
  const auto& s = *session_;
  if (!s.monitor.overview) return std::nullopt;
  return overview_input_target(*s.monitor.overview, message, s.media.captured_monitor);
}

// Forgets the paste in flight and what waits behind it; writes still queued
// for this session carry the old `alive` flag and are not done.
void Engine::reset_paste_state(Instant now) {
  if (!session_) return;
  auto& s = *session_;
  s.input.pending_paste.reset();
  s.input.paste_deadline.reset();
  s.input.held_input.clear();
  s.input.meta_keys = 0;
  renew_alive(now);
  s.clip.in_text.reset();
}

// Ends the session's `alive` flag (writes that carry it are not done) and
// makes a new one.
void Engine::renew_alive(Instant now) {
  auto& s = *session_;
  s.alive->store(false);
  const bool live = !s.input.assist_hold && !s.terms.features.view_only &&
                    (!s.support || (s.support->announced == ControlState::Remote && s.terms.support->clipboard));
  s.alive = std::make_shared<std::atomic<bool>>(live);
  if (live && s.support && s.input.local) local_input::local_input_park_cancel(*s.input.local, s.alive, now);
}

// A viewer whose network went away cannot send the key-ups of what it holds:
// once it has been quiet for a moment, everything it holds comes up as at the
// end of the session (keys pressed again later are injected as usual).
void Engine::release_quiet_viewer_input(Instant now) {
  auto& s = *session_;
  if (!s.input.sent) return;
  const auto at = s.silence.input_release_at();
  if (!at || now < *at) return;
  logger()->info("세션 {} 뷰어 쪽에서 {}ms 동안 아무것도 오지 않아 뷰어가 누른 키와 버튼을 뗀다", s.sid,
                 std::chrono::duration_cast<std::chrono::milliseconds>(now - s.silence.last_heard).count());
  s.input.meta_keys = 0;
  release_viewer_input();
}

void Engine::release_viewer_input() {
  if (session_) session_->input.sent = false;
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
