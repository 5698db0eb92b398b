/*
 * Keeps a mutex-guarded record of the local user's held keys, held buttons and last event time,
 * fed by a native watch that runs on its own "local-input" thread. Each event updates the record,
 * clears any parked cancel flag and may wake the session through notify. The queries lock the same
 * mutex and work out activity from the record.
 */
#include "local_input/local_input.h"

#include "native/vxm.h"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace local_input {
namespace {

// Caller holds local.mutex. A disabled record counts as active, so viewer input stays refused once
// the watch has ended. Otherwise, with nothing held, activity lasts kLocalHold past the last
// event: an event at t stays active until just before t+1200 ms.
bool active_locked(const LocalInput& local, Instant now) {
  if (!local.enabled || !local.keys.empty()) return true;
  for (bool b : local.buttons)
    if (b) return true;
  return local.last && now - *local.last < kLocalHold;
}

// Native kinds 0, 1 and 2 map to Key, Button and Activity; any other kind becomes Disabled.
void local_watch_callback(void* context, int kind, int32_t value, int flag) {
  static constexpr LocalEvent::Kind kKinds[] = {LocalEvent::Key, LocalEvent::Button, LocalEvent::Activity};
  const LocalEvent event{kind >= 0 && kind <= 2 ? kKinds[kind] : LocalEvent::Disabled, value, flag != 0};
  local_input_event(*static_cast<LocalInput*>(context), event, std::chrono::steady_clock::now());
}

// Starts the native watch on "local-input"; false when it cannot.
bool local_watch_start(LocalInput& local) {
  auto watch = std::make_unique<LocalWatch>();
  watch->native = vxm_local_watch_create(local_watch_callback, &local);
  if (watch->native == nullptr) return false;
  try {
    watch->thread = std::thread([&local, native = watch->native] {
      pthread_setname_np(pthread_self(), "local-input");
      vxm_local_watch_run(native);
      local_input_event(local, {LocalEvent::Disabled, 0, false}, std::chrono::steady_clock::now());
    });
  } catch (const std::system_error&) {
    return false;  // the watch is freed with its handle
  }
  local.watch = std::move(watch);
  return true;
}

}  // namespace

// Stop comes before join so that the run call can return; the handle is freed only after the
// thread is done with it.
LocalWatch::~LocalWatch() {
  if (native == nullptr) return;
  vxm_local_watch_stop(native);
  if (thread.joinable()) thread.join();
  vxm_local_watch_free(native);
}

// A reset in the body runs before any member is destroyed, so the watch thread is joined while
// mutex and notify still exist.
LocalInput::~LocalInput() { watch.reset(); }

std::shared_ptr<LocalInput> local_input_new(core::Sender<std::monostate> notify) {
  auto local = std::make_shared<LocalInput>();
  // notify is set before the watch starts, because events can arrive as soon as the thread runs.
  local->notify = std::move(notify);
  if (!local_watch_start(*local)) return nullptr;
  return local;
}

bool local_input_active(LocalInput& local, Instant now) {
  std::lock_guard lock(local.mutex);
  return active_locked(local, now);
}

std::optional<Instant> local_input_block_until(LocalInput& local) {
  std::lock_guard lock(local.mutex);
  if (!local.enabled || !local.keys.empty() || !local.last) return std::nullopt;
  for (bool b : local.buttons)
    if (b) return std::nullopt;
  // With nothing held and an event at t, the end is t+1200 ms; while anything is held, or before
  // the first event, there is no known end.
  return *local.last + kLocalHold;
}

bool local_input_enabled(LocalInput& local) {
  if (vxm_local_input_secure() != 0) return false;
  std::lock_guard lock(local.mutex);
  return local.enabled;
}

LocalSnapshot local_input_snapshot(LocalInput& local) {
  std::lock_guard lock(local.mutex);
  return {local.keys, local.buttons};
}

void local_input_park_cancel(LocalInput& local, const std::shared_ptr<std::atomic<bool>>& flag, Instant now) {
  std::lock_guard lock(local.mutex);
  if (active_locked(local, now)) {
    flag->store(false);
  } else {
    local.parked = flag;
  }
}

void local_input_event(LocalInput& local, const LocalEvent& event, Instant at) {
  std::lock_guard lock(local.mutex);
  // Read before the update so that a change from idle to active can be seen.
  const bool was_active = active_locked(local, at);
  switch (event.kind) {
    case LocalEvent::Key:
      if (event.down) {
        local.keys.insert(event.value);
      } else {
        local.keys.erase(event.value);
      }
      break;
    case LocalEvent::Button:
      if (event.value >= 0 && event.value < 5) local.buttons[static_cast<size_t>(event.value)] = event.down;
      break;
    case LocalEvent::Activity:
      break;
    case LocalEvent::Disabled:
      local.enabled = false;
      break;
  }
  local.last = at;
  if (auto parked = std::exchange(local.parked, nullptr)) parked->store(false);
  const bool release = (event.kind == LocalEvent::Key || event.kind == LocalEvent::Button) && !event.down;
  // Presses while already active send no wake; a release, a disable or the first event after idle
  // do.
  if (release || event.kind == LocalEvent::Disabled || !was_active) {
    std::monostate wake;
    (void)local.notify.try_send(wake);
  }
}

}  // namespace local_input
