#include "viewer_keyboard/viewer_keyboard.h"

#include "core/decimal.h"
#include "input/keycodes.h"
#include "native/vxm.h"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <system_error>

namespace viewer_keyboard {
namespace {

constexpr uint64_t kCtrl = 0x40000, kAlt = 0x80000, kShift = 0x20000, kMeta = 0x100000;
constexpr uint16_t kCapsLock = 57;

// "window": decimal digits with one optional leading "+", 1..4294967295 (an
// X window id is 32 bits; a wider number must not wrap onto another window).
std::optional<uint32_t> parse_window(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto n = core::parse_u32_decimal(*text);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

std::optional<std::string_view> reason_of_state(int state) {
  switch (state) {
    case VXM_VIEWER_KEYBOARD_PERMISSION: return "permission";
    case VXM_VIEWER_KEYBOARD_FOCUS: return "focus";
    case VXM_VIEWER_KEYBOARD_SECURE_INPUT: return "secure_input";
    case VXM_VIEWER_KEYBOARD_FOCUSED: return std::nullopt;
    default: return "failed";
  }
}

bool permitted() { return vxm_accessibility_allowed() != 0 && vxm_local_input_allowed() != 0; }

int key_callback(void* context, uint16_t key_code, int down, int, uint64_t flags) {
  return viewer_key_event(*static_cast<KeyContext*>(context), key_code, down != 0, flags) ? 1 : 0;
}

// A status from the grab's own thread: none once a newer request owns the id.
void say(ViewerKeyboardSession& s, const EventSender& events, bool active, std::optional<std::string_view> reason) {
  std::lock_guard lock(s.mutex);
  if (!s.superseded) send_viewer_keyboard_status(events, s.id, active, reason);
}

// A request for an id takes the word for it from the retired grabs of that
// id and, when it ends or replaces it, from the current one. It comes before
// the retirement: a grab that sees itself deactivated must not speak before
// the request's answer.
void supersede(ViewerKeyboard& m, const std::string& id, bool with_current) {
  auto take = [&](ViewerKeyboardSession& s) {
    if (s.id != id) return;
    std::lock_guard lock(s.mutex);
    s.superseded = true;
  };
  if (m.current && with_current) take(*m.current->session);
  for (auto& r : m.retired) take(*r.session);
}

bool retired(const ViewerKeyboardSession& s) { return s.deactivated || s.stop; }

// The engine's earlier grabs let go of the keyboard before this one takes it.
// One that takes longer than kHandOverWait (its X server may not answer) is
// waited for no longer: the grab then fails as X says.
void wait_for_earlier_grabs(const ViewerKeyboardSession& s,
                            const std::vector<std::shared_ptr<ViewerKeyboardSession>>& earlier) {
  const auto give_up = Clock::now() + kHandOverWait;
  for (const auto& e : earlier)
    while (!e->finished && !retired(s) && Clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

ViewerKeyboard::~ViewerKeyboard() {
  if (current) drop_viewer_keyboard_session(*current);
  for (auto& r : retired) drop_viewer_keyboard_session(r);
}

void send_viewer_keyboard_status(const EventSender& events, const std::string& id, bool active,
                                 std::optional<std::string_view> reason) {
  core::Json ev{{"ev", "viewer-keyboard"}, {"id", id}, {"active", active}};
  if (reason) ev["reason"] = *reason;
  (void)events.try_send(std::move(ev));
}

std::optional<std::string_view> viewer_keyboard_lease_expired(ViewerKeyboardSession& s) {
  std::lock_guard lock(s.mutex);
  if (Clock::now() >= s.deadline) return "expired";
  return std::nullopt;
}

bool viewer_keyboard_renew(ViewerKeyboardSession& s, std::chrono::milliseconds ttl) {
  if (s.deactivated) return false;
  std::lock_guard lock(s.mutex);
  auto now = Clock::now();
  if (now >= s.deadline) return false;
  s.deadline = now + ttl;
  return true;
}

void drop_viewer_keyboard_session(RunningSession& r) {
  r.session->stop = true;
  if (r.thread.joinable()) r.thread.join();
}

void prune_retired_sessions(ViewerKeyboard& m) {
  for (auto it = m.retired.begin(); it != m.retired.end();) {
    if (it->session->finished) {
      drop_viewer_keyboard_session(*it);  // its work is done: the join returns at once
      it = m.retired.erase(it);
    } else {
      ++it;
    }
  }
  // The oldest beyond the limit end without their grace; they are dropped
  // once they have finished.
  for (size_t i = 0; i + kRetiredLimit < m.retired.size(); ++i) m.retired[i].session->stop = true;
}

void viewer_keyboard_retire(ViewerKeyboard& m) {
  if (m.current) {
    m.current->session->deactivated = true;
    m.retired.push_back(std::move(*m.current));
    m.current.reset();
  }
  prune_retired_sessions(m);
}

void viewer_keyboard_request(ViewerKeyboard& m, const core::Json& c) {
  auto id = core::json_text(c, "id");
  if (!id || id->empty() || id->size() > 128) return;
  if (core::json_bool(c, "enabled") != std::optional<bool>(true)) {
    supersede(m, *id, true);
    if (m.current && m.current->session->id == *id) viewer_keyboard_retire(m);
    send_viewer_keyboard_status(m.events, *id, false, std::nullopt);
    return;
  }
  auto window = parse_window(core::json_text(c, "window"));
  auto pid = core::json_uint(c, "pid");
  // A process id is a positive 32-bit signed number.
  if (!window || !pid || *pid < 1 || *pid > static_cast<uint64_t>(INT32_MAX)) {
    supersede(m, *id, false);
    send_viewer_keyboard_status(m.events, *id, false, "failed");
    return;
  }
  std::chrono::milliseconds ttl = kDefaultTtl;
  if (auto t = core::json_uint(c, "ttlMs"))
    ttl = std::chrono::milliseconds(std::clamp<uint64_t>(*t, kMinTtl.count(), kMaxTtl.count()));

  if (m.current) {
    auto& s = *m.current->session;
    if (s.id == *id && s.window == *window && s.pid == static_cast<int32_t>(*pid) && !s.finished &&
        viewer_keyboard_renew(s, ttl))
      return;
  }
  supersede(m, *id, true);
  viewer_keyboard_retire(m);
  if (m.retired.size() > kRetiredLimit) {
    // As many grabs as may finish at once are still at it: no thread more.
    send_viewer_keyboard_status(m.events, *id, false, "failed");
    return;
  }
  auto session = std::make_shared<ViewerKeyboardSession>();
  session->id = *id;
  session->window = *window;
  session->pid = static_cast<int32_t>(*pid);
  session->deadline = Clock::now() + ttl;
  for (const auto& r : m.retired) session->earlier.push_back(r.session);
  try {
    std::thread thread([session, events = m.events] {
      pthread_setname_np(pthread_self(), "viewer-keyboard");
      viewer_keyboard_loop(session, events);
      session->finished = true;
    });
    m.current = RunningSession{session, std::move(thread)};
  } catch (const std::system_error&) {
    send_viewer_keyboard_status(m.events, *id, false, "failed");
  }
}

void viewer_keyboard_loop(std::shared_ptr<ViewerKeyboardSession> s, EventSender events) {
  // The session is marked inactive before the application hears of the end,
  // so that a request it sends in answer starts a new grab instead of
  // renewing this one. The end is told once.
  bool told_end = false;
  // Held only until they have been waited for: a session kept alive by a
  // later one must not keep its own predecessors alive in turn.
  auto earlier = std::move(s->earlier);
  auto end = [&](std::optional<std::string_view> reason) {
    s->deactivated = true;
    if (!std::exchange(told_end, true)) say(*s, events, false, reason);
  };
  if (retired(*s)) {
    end(std::nullopt);
    return;
  }
  if (!permitted()) {
    end("permission");
    return;
  }
  wait_for_earlier_grabs(*s, earlier);
  earlier.clear();
  KeyContext ctx{.events = events, .session = s};
  for (uint16_t code = 0; code < 128 && !retired(*s); ++code) {
    if (code == kCapsLock || !vxm_viewer_keyboard_key_down(code)) continue;
    if (auto name = mac_key_code_name(code)) {
      ctx.held.emplace(*name);
      ctx.held_at_start.emplace(*name);
    }
  }
  // Retired before it took the keyboard: it does not take it at all.
  if (retired(*s)) {
    end(std::nullopt);
    return;
  }
  void* keyboard = vxm_viewer_keyboard_create(s->window, s->pid, key_callback, &ctx);
  if (keyboard == nullptr) {
    end(permitted() ? "failed" : "permission");
    return;
  }
  if (int state = vxm_viewer_keyboard_poll(keyboard, 0); state != VXM_VIEWER_KEYBOARD_FOCUSED) {
    vxm_viewer_keyboard_free(keyboard);
    end(reason_of_state(state));
    return;
  }
  say(*s, events, true, std::nullopt);

  std::optional<std::string_view> reason;
  std::optional<Clock::time_point> ending_since;
  while (!s->stop) {
    if (!ending_since) {
      auto expired = viewer_keyboard_lease_expired(*s);
      if (s->deactivated || ctx.failed || expired) {
        reason = ctx.failed ? std::optional<std::string_view>("failed") : expired;
        end(reason);
        ending_since = Clock::now();
      }
    }
    // While ending, keys swallowed at their press keep being swallowed
    // until they are released, for at most the grace period.
    if (ending_since && (Clock::now() - *ending_since >= kEndingGrace || ctx.swallowed.empty())) break;
    if (int state = vxm_viewer_keyboard_poll(keyboard, 20); state != VXM_VIEWER_KEYBOARD_FOCUSED) {
      reason = reason_of_state(state);
      break;
    }
  }
  vxm_viewer_keyboard_free(keyboard);
  end(reason);
}

bool viewer_key_event(KeyContext& c, uint16_t key_code, bool down, uint64_t flags) {
  auto name = mac_key_code_name(key_code);
  if (!name) return false;
  std::string key(*name);
  ViewerKeyboardSession& s = *c.session;
  if (s.stop) return false;
  if (s.deactivated || c.failed || viewer_keyboard_lease_expired(s)) {
    if (down) return c.swallowed.contains(key);
    c.held.erase(key);
    return c.swallowed.erase(key) > 0;
  }
  bool repeat = false;
  if (down) {
    repeat = c.held.contains(key);
    c.held.insert(key);
    if (c.held_at_start.contains(key)) return false;
  } else {
    c.held.erase(key);
    c.held_at_start.erase(key);
  }
  core::Json ev{{"ev", "viewer-key"},
                {"id", s.id},
                {"code", key},
                {"key", ""},
                {"down", down},
                {"repeat", repeat},
                {"ctrl", (flags & kCtrl) != 0},
                {"alt", (flags & kAlt) != 0},
                {"shift", (flags & kShift) != 0},
                {"meta", (flags & kMeta) != 0}};
  bool sent = false;
  {
    // Not after a newer request for the id has been answered.
    std::lock_guard lock(s.mutex);
    sent = !s.superseded && c.events.queued() < kEventQueueLimit && c.events.try_send(ev);
  }
  if (!sent) {
    c.failed = true;
    if (!down) return c.swallowed.erase(key) > 0;
    return c.swallowed.contains(key);
  }
  if (down) {
    c.swallowed.insert(key);
    return true;
  }
  return c.swallowed.erase(key) > 0;
}

}  // namespace viewer_keyboard
