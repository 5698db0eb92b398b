#include "input_worker/worker.h"

#include "core/log.h"
#include "input/apply.h"
#include "native/vxm.h"
#include "record/recorder.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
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
};
std::mutex g_registration_mutex;
std::optional<Registration> g_registration;

void send(const InputWorker& worker, InputCommand command) {
  if (worker.sender) worker.sender->send(std::move(command));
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

std::vector<InputCommand> filter_batch(std::vector<InputCommand> batch, uint64_t generation, bool merge,
                                       uint32_t& coalesced) {
  std::vector<InputCommand> kept;
  kept.reserve(batch.size());
  for (auto& command : batch) {
    auto* input = std::get_if<Input>(&command);
    if (input != nullptr && input->generation != generation) continue;
    if (input != nullptr && merge && !kept.empty()) {
      if (auto* before = std::get_if<Input>(&kept.back())) {
        const std::string_view t = two_letter_type(input->message);
        if (!t.empty() && t == two_letter_type(before->message)) {
          if (t == "mm") {
            before->message = std::move(input->message);
            before->display = std::move(input->display);
            ++coalesced;
            continue;
          }
          if (t == "mr") {
            // Each sum is cut like a single delta, so no merge can reach an
            // integer conversion out of range.
            const double dx = std::clamp(delta(before->message, "dx") + delta(input->message, "dx"),
                                         -input::kMaxPointerDelta, input::kMaxPointerDelta);
            const double dy = std::clamp(delta(before->message, "dy") + delta(input->message, "dy"),
                                         -input::kMaxPointerDelta, input::kMaxPointerDelta);
            before->message["dx"] = dx;
            before->message["dy"] = dy;
            ++coalesced;
            continue;
          }
        }
      }
    }
    kept.push_back(std::move(command));
  }
  return kept;
}

void input_worker_loop(StartRecord start) {
  if (start.boost) vxm_thread_boost(0);
  input::InputState& state = start.state;
  const auto hand_over = [&](InputTiming& timing) {
    if (start.timing && timing != InputTiming{}) start.timing(timing);
    timing = {};
  };
  while (true) {
    auto first = start.commands.recv();
    if (!first) break;
    std::vector<InputCommand> batch;
    batch.push_back(std::move(*first));
    while (batch.size() < kMaxBatch) {
      auto more = start.commands.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    InputTiming timing;
    const bool recording = record::input_recorder() != nullptr;
    auto kept = filter_batch(std::move(batch), start.generation->load(), !recording, timing.coalesced);
    auto window = core::Clock::now();
    for (auto& command : kept) {
      if (core::Clock::now() - window >= kTimingWindow) {
        hand_over(timing);
        window = core::Clock::now();
      }
      if (auto* input = std::get_if<Input>(&command)) {
        if (start.generation->load() != input->generation || start.paused->load()) continue;
        const auto t0 = core::Clock::now();
        if (start.delay) std::this_thread::sleep_for(*start.delay);
        input::apply_viewer_input(state, input->message, input->display);
        const uint32_t apply = saturated_us(core::Clock::now() - t0);
        ++timing.inputs;
        timing.apply_us += apply;
        timing.apply_max_us = std::max(timing.apply_max_us, apply);
        timing.queue_wait_max_us = std::max(timing.queue_wait_max_us, saturated_us(t0 - input->enqueued));
      } else if (auto* set = std::get_if<SetDisplay>(&command)) {
        input::set_input_display(state, set->display);
      } else if (std::holds_alternative<ReleaseAll>(command)) {
        input::release_all_input(state, std::nullopt);
      } else if (auto* except = std::get_if<ReleaseExceptLocal>(&command)) {
        input::release_all_input(state, except->snapshot);
      } else if (auto* flush = std::get_if<Flush>(&command)) {
        std::monostate done;
        (void)flush->reply.try_send(done);
      }
    }
    hand_over(timing);
  }
}

std::unique_ptr<InputWorker> spawn_input_worker(TimingSink timing) {
  auto worker = std::make_unique<InputWorker>();
  std::optional<std::chrono::milliseconds> delay;
  if (const char* value = std::getenv("VEXLOR_INPUT_TEST")) {
    delay = input_delay_from(value);
    if (delay)
      logger()->warn("시험 스위치 VEXLOR_INPUT_TEST=slow: 입력 하나마다 {}ms 늦게 넣는다", delay->count());
  }
  auto [tx, rx] = core::unbounded<InputCommand>();
  StartRecord start{std::move(rx), {}, delay, worker->generation, worker->paused, true, std::move(timing)};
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
    g_registration = Registration{tx, worker->generation, worker->paused};
  }
  worker->sender = std::move(tx);
  return worker;
}

void send_input(const InputWorker& worker, const core::Json& message,
                const std::optional<pipeline::MonitorInfo>& display) {
  send(worker, Input{message, display, core::Clock::now(), worker.generation->load()});
}

void send_set_display(const InputWorker& worker, const pipeline::MonitorInfo& display) {
  send(worker, SetDisplay{display});
}

void send_release_all(const InputWorker& worker) { send(worker, ReleaseAll{}); }

void send_release_except_local(const InputWorker& worker, const local_input::LocalSnapshot& snapshot) {
  send(worker, ReleaseExceptLocal{snapshot});
}

void raise_generation(const InputWorker& worker) { worker.generation->fetch_add(1); }

bool release_before_exit() {
  std::optional<Registration> registered;
  {
    std::lock_guard lock(g_registration_mutex);
    registered.swap(g_registration);
  }
  if (!registered) return false;
  registered->paused->store(true);
  registered->generation->fetch_add(1);
  auto [reply_tx, reply_rx] = core::channel<std::monostate>(1);
  if (!registered->sender.send(ReleaseAll{}) || !registered->sender.send(Flush{std::move(reply_tx)})) return false;
  if (!reply_rx.recv_for(kExitWait)) {
    logger()->warn("엔진을 끝내기 전에 눌린 키를 떼지 못했다({}ms 안에 입력 스레드가 답하지 않음)", kExitWait.count());
    return false;
  }
  return true;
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
