// The viewer keyboard grab: while the application's own viewer window has
// the focus, the keys typed on this machine are reported to the application
// ("viewer-key") instead of acting here. The application asks for the grab
// with "viewer-keyboard" and renews its lease (250 ms to 5 s) before it runs
// out; each grab runs on a thread "viewer-keyboard" of its own.
#pragma once

#include "core/channel.h"
#include "core/json.h"
#include "settings/events.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace viewer_keyboard {

using Clock = std::chrono::steady_clock;
using control::EventSender;

inline constexpr std::chrono::milliseconds kDefaultTtl{3000};
inline constexpr std::chrono::milliseconds kMinTtl{250};
inline constexpr std::chrono::milliseconds kMaxTtl{5000};
inline constexpr std::chrono::milliseconds kEndingGrace{500};
// A new grab waits this long at most for the engine's earlier grabs to let go
// of the keyboard (X refuses a second grab while one holds, also within one
// process); an ending grab holds it for up to kEndingGrace.
inline constexpr std::chrono::milliseconds kHandOverWait{1000};
// Retired grabs whose threads may still be finishing; with this many, a new
// grab is refused until one has finished (their threads may be waiting on a
// stopped X server, and the link never waits for them).
inline constexpr size_t kRetiredLimit = 8;
// More application events than this waiting: the grab fails instead of
// piling up key reports for a stalled application.
inline constexpr size_t kEventQueueLimit = 256;

struct ViewerKeyboardSession {
  std::string id;
  uint32_t window = 0;
  int32_t pid = 0;
  std::mutex mutex;
  Clock::time_point deadline;  // under mutex
  // A newer request took the id: the grab says nothing more under it. Under
  // mutex, which the grab's thread holds while it sends, so that none of its
  // events comes after the newer request's.
  bool superseded = false;
  std::atomic<bool> deactivated{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};  // the thread has ended (its keyboard is let go)
  // The engine's grabs still finishing when this one was asked for; set
  // before its thread starts, taken by the thread.
  std::vector<std::shared_ptr<ViewerKeyboardSession>> earlier;
};

struct RunningSession {
  std::shared_ptr<ViewerKeyboardSession> session;
  std::thread thread;
};

// The manager, owned by the application link. Dropping it stops every
// session and waits for its thread.
class ViewerKeyboard {
 public:
  explicit ViewerKeyboard(EventSender events) : events(std::move(events)) {}
  ~ViewerKeyboard();
  ViewerKeyboard(const ViewerKeyboard&) = delete;
  ViewerKeyboard& operator=(const ViewerKeyboard&) = delete;

  EventSender events;
  std::optional<RunningSession> current;
  std::deque<RunningSession> retired;
};

// The "viewer-keyboard" command.
void viewer_keyboard_request(ViewerKeyboard& manager, const core::Json& command);

void send_viewer_keyboard_status(const EventSender& events, const std::string& id, bool active,
                                 std::optional<std::string_view> reason);
// "expired" once the lease has run out.
std::optional<std::string_view> viewer_keyboard_lease_expired(ViewerKeyboardSession& session);
// Moves the deadline of an active, unexpired session; false otherwise.
bool viewer_keyboard_renew(ViewerKeyboardSession& session, std::chrono::milliseconds ttl);
void viewer_keyboard_retire(ViewerKeyboard& manager);
// Drops the retired sessions whose thread has finished; beyond the limit the
// oldest are told to stop now. Never waits for a thread that is running.
void prune_retired_sessions(ViewerKeyboard& manager);
void drop_viewer_keyboard_session(RunningSession& running);

// The thread body of one grab.
void viewer_keyboard_loop(std::shared_ptr<ViewerKeyboardSession> session, EventSender events);

// What the grab's callback knows: the keys as the grab has seen them.
struct KeyContext {
  EventSender events;
  std::shared_ptr<ViewerKeyboardSession> session;
  std::set<std::string> held;           // keys down as seen by the grab
  std::set<std::string> held_at_start;  // down when the grab began and not released since
  std::set<std::string> swallowed;      // pressed, reported and swallowed
  bool failed = false;
};

// One key from the grab: reports it when the grab is active; true to
// swallow it.
bool viewer_key_event(KeyContext& context, uint16_t key_code, bool down, uint64_t flags);

}  // namespace viewer_keyboard
