// The local user's keyboard and mouse, watched while a support session lets
// the viewer control this machine: the person at the host always wins. The
// record says what the local user holds and when they last did anything;
// the session asks whether local input is active (then viewer input is
// refused), when that ends, and what must stay down in a release.
#pragma once

#include "core/channel.h"
#include "local_input/snapshot.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <variant>

namespace local_input {

using Instant = std::chrono::steady_clock::time_point;

// How long local input stays active after the last local event.
inline constexpr auto kLocalHold = std::chrono::milliseconds(1200);

struct LocalEvent {
  enum Kind { Key, Button, Activity, Disabled };
  Kind kind = Activity;
  int32_t value = 0;  // key code or button index
  bool down = false;
};

// The native watch and its thread; dropping it stops the watch.
struct LocalWatch {
  void* native = nullptr;
  std::thread thread;
  LocalWatch() = default;
  LocalWatch(const LocalWatch&) = delete;
  LocalWatch& operator=(const LocalWatch&) = delete;
  ~LocalWatch();
};

struct LocalInput {
  std::mutex mutex;
  core::Sender<std::monostate> notify;  // the session's wake-up (capacity 1)
  std::optional<Instant> last;
  std::set<int32_t> keys;
  std::array<bool, 5> buttons{};
  std::shared_ptr<std::atomic<bool>> parked;
  bool enabled = true;
  std::unique_ptr<LocalWatch> watch;  // last member: stopped before the rest goes

  ~LocalInput();
};

// A record with its watch running on "local-input"; null when the watch
// cannot be created (no XInput 2.2, no display) or the thread cannot start.
std::shared_ptr<LocalInput> local_input_new(core::Sender<std::monostate> notify);

bool local_input_active(LocalInput& local, Instant now);
std::optional<Instant> local_input_block_until(LocalInput& local);
bool local_input_enabled(LocalInput& local);
LocalSnapshot local_input_snapshot(LocalInput& local);
// Clears the flag now when local input is active, else at the next local event.
void local_input_park_cancel(LocalInput& local, const std::shared_ptr<std::atomic<bool>>& flag, Instant now);
void local_input_event(LocalInput& local, const LocalEvent& event, Instant at);

}  // namespace local_input
