#include "input_worker/worker.h"

#include "core/log.h"
#include "input/apply.h"
#include "native/vxm.h"
#include "record/recorder.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <system_error>

namespace input_worker {
namespace {

auto logger() { return core::log::get("vexlor_host::input_worker"); }

constexpr size_t kMaxBatch = 512;
constexpr auto kTimingWindow = std::chrono::milliseconds(200);
constexpr auto kExitWait = std::chrono::milliseconds(500);

// The copy that lets the engine release held input when it stops.
struct Registration {
  core::Sender<InputCommand> sender;
  std::shared_ptr<std::atomic<uint64_t>> generation;
  std::shared_ptr<std::atomic<bool>> paused;
  std::shared_ptr<std::atomic<size_t>> waiting;
};
std::mutex g_registration_mutex;
std::optional<Registration> g_registration;
// A release before exit in progress (under the registration mutex): a
// second caller waits for it.
bool g_exiting = false;
std::condition_variable g_exited;

// Whether a command counts against the bound (Flush does not: its sender waits for it).
bool counted(const InputCommand& command) { return !std::holds_alternative<Flush>(command); }

void send(const InputWorker& worker, InputCommand command) {
  if (!worker.sender) return;
  const bool counts = counted(command);
  if (counts) worker.waiting->fetch_add(1);
  if (!worker.sender->send(std::move(command)) && counts) worker.waiting->fetch_sub(1);
}

// Queues a release, or merges it into the release queued last when nothing
// was queued after that one and the worker has not handled it yet.
void queue_release(const InputWorker& worker, const local_input::LocalSnapshot* snapshot) {
  if (!worker.sender) return;
  std::lock_guard lock(worker.tail->mutex);
  if (const auto& last = worker.tail->last) {
    std::lock_guard merge(last->mutex);
    if (last->open) {
      if (snapshot == nullptr)
        last->all = true;
      else
        last->snapshot = *snapshot;
      return;
    }
  }
  auto merged = std::make_shared<MergedRelease>();
  merged->all = snapshot == nullptr;
  if (snapshot != nullptr) merged->snapshot = *snapshot;
  worker.tail->last = merged;
  if (snapshot == nullptr)
    send(worker, ReleaseAll{std::move(merged)});
  else
    send(worker, ReleaseExceptLocal{*snapshot, std::move(merged)});
}

// What a release releases with the ones merged into it (nullopt: all); it
// takes no more.
std::optional<local_input::LocalSnapshot> release_scope(const std::shared_ptr<MergedRelease>& merged,
                                                         std::optional<local_input::LocalSnapshot> own) {
  if (!merged) return own;
  std::lock_guard lock(merged->mutex);
  merged->open = false;
  if (merged->all) return std::nullopt;
  return merged->snapshot;
}

std::string_view two_letter_type(const core::Json& message) {
  const core::Json* t = core::json_field(message, "t");
  if (t == nullptr || !t->is_string()) return {};
  const auto& s = t->get_ref<const std::string&>();
  return s.size() == 2 ? std::string_view(s) : std::string_view();
}

double delta(const core::Json& message, std::string_view key) {
  return std::clamp(input::json_finite_f64(message, key).value_or(0.0), -input::kMaxPointerDelta,
                    input::kMaxPointerDelta);
}

uint32_t saturated_us(core::Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(us, 0, UINT32_MAX));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::chrono::milliseconds> input_delay_from(std::string_view value) {
  while (true) {
    const size_t comma = value.find(',');
    if (trim(value.substr(0, comma)) == "slow") return std::chrono::milliseconds(30);
    if (comma == std::string_view::npos) return std::nullopt;
    value.remove_prefix(comma + 1);
  }
}

namespace {

// Adds one command to a kept list: an Input of another generation is
// dropped, and with merge an "mm" or "mr" folds into the one kept just
// before it. False when the command did not add an entry.
bool keep(std::vector<InputCommand>& kept, InputCommand& command, uint64_t generation, bool merge,
          uint32_t& coalesced) {
  auto* input = std::get_if<Input>(&command);
  if (input != nullptr && input->generation != generation) return false;
  if (input != nullptr && merge && !kept.empty()) {
    auto* before = std::get_if<Input>(&kept.back());
    if (before != nullptr && merge_pointer(*before, *input)) {
      ++coalesced;
      return false;
    }
  }
  kept.push_back(std::move(command));
  return true;
}

// The channel's merge: a pointer move folds into the move queued last.
bool merge_queued(InputCommand& last, InputCommand& next) {
  auto* earlier = std::get_if<Input>(&last);
  auto* later = std::get_if<Input>(&next);
  if (earlier == nullptr || later == nullptr || !merge_pointer(*earlier, *later)) return false;
  ++earlier->folded;
  return true;
}

// A command that ends what remote input does: a text before it is not wanted any more.
bool releases(const InputCommand& command) {
  if (const auto* input = std::get_if<Input>(&command)) return core::json_text(input->message, "t") == "reset";
  return std::holds_alternative<ReleaseAll>(command) || std::holds_alternative<ReleaseExceptLocal>(command);
}

size_t counted_in(const std::vector<InputCommand>& commands) {
  return static_cast<size_t>(std::count_if(commands.begin(), commands.end(), counted));
}

// Commands taken from the channel while a text was typed; they open the next batch.
struct Backlog {
  std::vector<InputCommand> commands;
  size_t releases = 0;  // how many of them end a text
};

}  // namespace

bool merge_pointer(Input& earlier, Input& later) {
  if (earlier.generation != later.generation) return false;
  const std::string_view t = two_letter_type(later.message);
  if (t.empty() || t != two_letter_type(earlier.message)) return false;
  if (t == "mm") {
    earlier.message = std::move(later.message);
    earlier.display = std::move(later.display);
  } else if (t == "mr") {
    // Each sum is cut like a single delta, so no merge can reach an
    // integer conversion out of range.
    const double dx = std::clamp(delta(earlier.message, "dx") + delta(later.message, "dx"), -input::kMaxPointerDelta,
                                 input::kMaxPointerDelta);
    const double dy = std::clamp(delta(earlier.message, "dy") + delta(later.message, "dy"), -input::kMaxPointerDelta,
                                 input::kMaxPointerDelta);
    earlier.message["dx"] = dx;
    earlier.message["dy"] = dy;
  } else {
    return false;
  }
  earlier.folded += later.folded;
  return true;
}

std::vector<InputCommand> filter_batch(std::vector<InputCommand> batch, uint64_t generation, bool merge,
                                       uint32_t& coalesced) {
  std::vector<InputCommand> kept;
  kept.reserve(batch.size());
  for (auto& command : batch) keep(kept, command, generation, merge, coalesced);
  return kept;
}

void input_worker_loop(StartRecord start) {
  if (start.boost) vxm_thread_boost(0);
  input::InputState& state = start.state;
  std::atomic<size_t>& waiting = *start.waiting;
  const auto hand_over = [&](InputTiming& timing) {
    if (start.timing && timing != InputTiming{}) start.timing(timing);
    timing = {};
  };
  Backlog backlog;
  while (true) {
    // Keycodes lent to text go back once their hold is over, also while
    // nothing else arrives.
    std::vector<InputCommand> batch;
    if (backlog.commands.empty()) {
      const int due_ms = vxm_text_return(VXM_TEXT_DUE);
      auto first = due_ms < 0 ? start.commands.recv_until(core::Clock::time_point::max())
                              : start.commands.recv_for(std::chrono::milliseconds(due_ms));
      if (!first && first.error() == core::RecvError::Timeout) continue;
      if (!first) break;
      batch.push_back(std::move(*first));
    } else {
      const size_t take = std::min(backlog.commands.size(), kMaxBatch);
      std::move(backlog.commands.begin(), backlog.commands.begin() + static_cast<ptrdiff_t>(take),
                std::back_inserter(batch));
      backlog.commands.erase(backlog.commands.begin(), backlog.commands.begin() + static_cast<ptrdiff_t>(take));
      backlog.releases = static_cast<size_t>(std::count_if(backlog.commands.begin(), backlog.commands.end(), releases));
      vxm_text_return(VXM_TEXT_DUE);
    }
    while (batch.size() < kMaxBatch) {
      auto more = start.commands.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    InputTiming timing;
    const bool recording = record::input_recorder() != nullptr;
    const size_t taken = counted_in(batch);
    auto kept = filter_batch(std::move(batch), start.generation->load(), !recording, timing.coalesced);
    waiting -= taken - counted_in(kept);
    size_t releases_ahead = static_cast<size_t>(std::count_if(kept.begin(), kept.end(), releases));
    auto window = core::Clock::now();
    for (auto& command : kept) {
      if (core::Clock::now() - window >= kTimingWindow) {
        hand_over(timing);
        window = core::Clock::now();
      }
      if (releases(command)) --releases_ahead;
      if (counted(command)) --waiting;
      if (auto* input = std::get_if<Input>(&command)) {
        timing.coalesced += input->folded;
        if (start.generation->load() != input->generation || start.paused->load()) continue;
        // Between the pieces of a text: what arrived meanwhile is taken into
        // the backlog (merged as in a batch), and the text goes on only while
        // its generation holds, the engine runs and no release waits.
        const auto wanted = [&] {
          const uint64_t generation = start.generation->load();
          while (auto more = start.commands.try_recv()) {
            const bool ends = releases(*more);
            const bool is_input = std::holds_alternative<Input>(*more);
            if (keep(backlog.commands, *more, generation, !recording, timing.coalesced)) {
              backlog.releases += ends ? 1 : 0;
            } else if (is_input) {
              --waiting;
            }
          }
          return generation == input->generation && !start.paused->load() && releases_ahead == 0 &&
                 backlog.releases == 0;
        };
        const auto t0 = core::Clock::now();
        if (start.delay) std::this_thread::sleep_for(*start.delay);
        input::apply_viewer_input(state, input->message, input->display, wanted);
        const uint32_t apply = saturated_us(core::Clock::now() - t0);
        ++timing.inputs;
        timing.apply_us += apply;
        timing.apply_max_us = std::max(timing.apply_max_us, apply);
        timing.queue_wait_max_us = std::max(timing.queue_wait_max_us, saturated_us(t0 - input->enqueued));
      } else if (auto* set = std::get_if<SetDisplay>(&command)) {
        input::set_input_display(state, set->display);
      } else if (auto* all = std::get_if<ReleaseAll>(&command)) {
        input::release_all_input(state, release_scope(all->merged, std::nullopt));
      } else if (auto* except = std::get_if<ReleaseExceptLocal>(&command)) {
        input::release_all_input(state, release_scope(except->merged, except->snapshot));
      } else if (auto* flush = std::get_if<Flush>(&command)) {
        std::monostate done;
        (void)flush->reply.try_send(done);
      }
    }
    hand_over(timing);
  }
  // Nothing lent to text outlives the worker.
  vxm_text_return(VXM_TEXT_ALL);
}

std::unique_ptr<InputWorker> spawn_input_worker(TimingSink timing) {
  auto worker = std::make_unique<InputWorker>();
  worker->merge_moves = record::input_recorder() == nullptr;
  std::optional<std::chrono::milliseconds> delay;
  if (const char* value = std::getenv("VEXLOR_INPUT_TEST")) {
    delay = input_delay_from(value);
    if (delay)
      logger()->warn("시험 스위치 VEXLOR_INPUT_TEST=slow: 입력 하나마다 {}ms 늦게 넣는다", delay->count());
  }
  auto [tx, rx] = core::unbounded<InputCommand>();
  StartRecord start{std::move(rx), {}, delay, worker->generation, worker->paused, true, std::move(timing),
                    worker->waiting};
  try {
    worker->thread = std::thread([start = std::move(start)]() mutable {
      pthread_setname_np(pthread_self(), "input");
      input_worker_loop(std::move(start));
    });
  } catch (const std::system_error& e) {
    logger()->warn("입력 스레드를 만들지 못했다(원격 입력을 넣지 못한다): {}", e.what());
    return worker;
  }
  {
    std::lock_guard lock(g_registration_mutex);
    g_registration = Registration{tx, worker->generation, worker->paused, worker->waiting};
  }
  worker->sender = std::move(tx);
  return worker;
}

bool send_input(const InputWorker& worker, const core::Json& message,
                const std::optional<pipeline::MonitorInfo>& display) {
  if (!worker.sender) return true;
  InputCommand input = Input{message, display, core::Clock::now(), worker.generation->load()};
  // A release sent after this input must come after it.
  std::lock_guard lock(worker.tail->mutex);
  worker.tail->last.reset();
  // A move that finds the move before it still waiting takes no place of its
  // own: a desktop that does not answer for a while then holds one move, not
  // one per message.
  if (worker.merge_moves && worker.sender->merge_into_last(input, merge_queued)) return true;
  if (worker.waiting->fetch_add(1) >= kMaxWaitingInput) {
    worker.waiting->fetch_sub(1);
    return false;
  }
  if (!worker.sender->send(std::move(input))) worker.waiting->fetch_sub(1);
  return true;
}

void send_set_display(const InputWorker& worker, const pipeline::MonitorInfo& display) {
  send(worker, SetDisplay{display});
}

void send_release_all(const InputWorker& worker) { queue_release(worker, nullptr); }

void send_release_except_local(const InputWorker& worker, const local_input::LocalSnapshot& snapshot) {
  queue_release(worker, &snapshot);
}

void raise_generation(const InputWorker& worker) { worker.generation->fetch_add(1); }

bool release_before_exit() {
  std::optional<Registration> registered;
  {
    std::unique_lock lock(g_registration_mutex);
    registered.swap(g_registration);
    if (!registered) {
      // Another caller is at it: the process ends only after it.
      g_exited.wait_for(lock, 2 * kExitWait + kExitWait / 2, [] { return !g_exiting; });
      return false;
    }
    g_exiting = true;
  }
  registered->paused->store(true);
  registered->generation->fetch_add(1);
  auto [reply_tx, reply_rx] = core::channel<std::monostate>(1);
  registered->waiting->fetch_add(1);
  bool queued = registered->sender.send(ReleaseAll{});
  if (!queued) registered->waiting->fetch_sub(1);
  queued = queued && registered->sender.send(Flush{std::move(reply_tx)});
  // A text in progress stops at once and gives back the keycodes lent to it
  // (the worker then gets to the release); whatever is still lent goes back
  // here, also when the worker does not answer.
  vxm_text_return(VXM_TEXT_EXIT);
  const bool confirmed = queued && reply_rx.recv_for(kExitWait).has_value();
  if (queued && !confirmed)
    logger()->warn("엔진을 끝내기 전에 눌린 키를 떼지 못했다({}ms 안에 입력 스레드가 답하지 않음)", kExitWait.count());
  {
    std::lock_guard lock(g_registration_mutex);
    g_exiting = false;
  }
  g_exited.notify_all();
  return confirmed;
}

InputWorker::~InputWorker() {
  {
    std::lock_guard lock(g_registration_mutex);
    if (g_registration && g_registration->paused == paused) g_registration.reset();
  }
  sender.reset();
  if (thread.joinable()) thread.join();
}

}  // namespace input_worker
