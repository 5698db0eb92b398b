// The input worker: the one thread ("input") that injects the viewer's input.
// The session queues commands and returns at once; the worker drains them in
// batches of at most 512, drops input of an older generation or queued while
// the engine stops, merges consecutive pointer moves, applies the rest, and
// answers a Flush once everything queued before it has been handled. A
// pointer move also merges into the move queued just before it while that one
// still waits, so that moves behind a desktop that does not answer take one
// place, not one each.
// A text stops between its pieces once it is no longer wanted (a newer
// generation, the engine stopping, a "reset" or release waiting behind it);
// the keycodes lent to text go back when the worker wakes after their hold.
// Every queued command but Flush counts against one bound; a release sent
// while the last one queued still waits, with no input after it, merges
// into that one.
#pragma once

#include "core/channel.h"
#include "core/json.h"
#include "input/state.h"
#include "local_input/snapshot.h"
#include "pipeline/monitors.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace input_worker {

struct Input {
  core::Json message;
  std::optional<pipeline::MonitorInfo> display;
  core::Clock::time_point enqueued;
  uint64_t generation = 0;
  uint32_t folded = 0;  // moves merged into this one while it waited in the channel
};
struct SetDisplay {
  pipeline::MonitorInfo display;
};
// What a queued release releases once releases sent after it merged into
// it: everything when any of them was a ReleaseAll, else all but what the
// latest snapshot holds. Closed when the worker handles it.
struct MergedRelease {
  std::mutex mutex;
  bool open = true;
  bool all = false;
  local_input::LocalSnapshot snapshot;
};
struct ReleaseAll {
  std::shared_ptr<MergedRelease> merged;  // null: not merged with others
};
struct ReleaseExceptLocal {
  local_input::LocalSnapshot snapshot;
  std::shared_ptr<MergedRelease> merged;
};
struct Flush {
  core::Sender<std::monostate> reply;
};
using InputCommand = std::variant<Input, SetDisplay, ReleaseAll, ReleaseExceptLocal, Flush>;

// The worker's share of the engine's timing counters (microseconds).
struct InputTiming {
  uint32_t inputs = 0;             // applied messages
  uint64_t apply_us = 0;           // sum of application times
  uint32_t apply_max_us = 0;
  uint32_t queue_wait_max_us = 0;  // longest wait in the queue
  uint32_t coalesced = 0;          // merged pointer messages

  bool operator==(const InputTiming&) const = default;
};
using TimingSink = std::function<void(const InputTiming&)>;

// Commands queued and not yet handled (Flush aside), at most: an input
// beyond is an overflow. Releases are never refused; as they merge while
// nothing else comes between, they are at most one more than the others.
inline constexpr size_t kMaxWaitingInput = 1024;

// The release at the end of the queue that later releases merge into.
struct ReleaseTail {
  std::mutex mutex;
  std::shared_ptr<MergedRelease> last;
};

struct InputWorker {
  std::optional<core::Sender<InputCommand>> sender;  // absent when the thread could not start
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<size_t>> waiting = std::make_shared<std::atomic<size_t>>(0);  // commands queued
  std::shared_ptr<ReleaseTail> tail = std::make_shared<ReleaseTail>();
  // Moves merge while they wait in the channel (not while the input recorder
  // keeps every message); set at spawn.
  bool merge_moves = false;
  std::thread thread;

  InputWorker() = default;
  InputWorker(InputWorker&&) noexcept = default;
  InputWorker& operator=(InputWorker&&) = delete;
  ~InputWorker();
};

// What the thread starts with.
struct StartRecord {
  core::Receiver<InputCommand> commands;
  input::InputState state;
  std::optional<std::chrono::milliseconds> delay;  // per applied input (test switch)
  std::shared_ptr<std::atomic<uint64_t>> generation;
  std::shared_ptr<std::atomic<bool>> paused;
  bool boost = true;
  TimingSink timing;
  std::shared_ptr<std::atomic<size_t>> waiting = std::make_shared<std::atomic<size_t>>(0);
};

// Starts "input" and registers it process-wide for release_before_exit.
// timing receives the worker's counters (every 200 ms and after each batch).
std::unique_ptr<InputWorker> spawn_input_worker(TimingSink timing = {});

// False when kMaxWaitingInput messages wait already (the message is
// dropped); a move merged into the one waiting before it is always taken.
// Without a thread the message is dropped silently.
[[nodiscard]] bool send_input(const InputWorker& worker, const core::Json& message,
                              const std::optional<pipeline::MonitorInfo>& display);
void send_set_display(const InputWorker& worker, const pipeline::MonitorInfo& display);
void send_release_all(const InputWorker& worker);
void send_release_except_local(const InputWorker& worker, const local_input::LocalSnapshot& snapshot);
// Every Input queued before this is dropped.
void raise_generation(const InputWorker& worker);

// Pauses the registered worker, queues the release of what it holds, stops
// a text it types and gives the keycodes lent to text back (at most 500 ms),
// then waits at most 500 ms for the worker to confirm the release; true only
// when it did. The registration
// is taken: a second call returns false, once the first one has finished
// (when one is in progress, it waits for it).
bool release_before_exit();

// The thread body.
void input_worker_loop(StartRecord start);

// Merges `later` into `earlier`, the input just before it, when both are
// pointer moves of one kind and generation: "mm" takes the later position
// and display, "mr" adds the deltas (each sum cut like a single delta). True
// when merged; any other pair is left as it is, so keys, buttons, wheel and
// moves keep their order.
bool merge_pointer(Input& earlier, Input& later);

// One batch after the generation filter and the merging of consecutive
// "mm" (the last position wins) and "mr" (deltas add up) messages; merging
// only without the recorder. coalesced counts the merges.
std::vector<InputCommand> filter_batch(std::vector<InputCommand> batch, uint64_t generation, bool merge,
                                       uint32_t& coalesced);

// The per-input delay that VEXLOR_INPUT_TEST asks for ("slow": 30 ms).
std::optional<std::chrono::milliseconds> input_delay_from(std::string_view value);

}  // namespace input_worker
