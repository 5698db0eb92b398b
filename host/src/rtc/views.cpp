// The views' capture threads: handed out per display, kept, renamed.
#include "rtc/views.h"

#include <algorithm>

namespace rtc {

// Move-assignment first stops the capture this view was driving, then takes over the other
// channel. The self-check keeps a self-move from stopping its own capture, and the emptied source
// sends nothing when it is destroyed.
ViewCommands& ViewCommands::operator=(ViewCommands&& o) noexcept {
  if (this != &o) {
    stop();
    tx_ = std::exchange(o.tx_, {});
  }
  return *this;
}

// Clearing tx_ after the Stop makes a second call, such as the destructor after a move-assignment,
// do nothing.
void ViewCommands::stop() {
  if (tx_) tx_.send(pipeline::CaptureCommand::Stop{});
  tx_ = {};
}

ViewWorkers::~ViewWorkers() {
  for (auto& w : workers_) {
    w.commands = {};
    if (w.thread.joinable()) w.thread.detach();
  }
}

core::Result<core::Sender<pipeline::CaptureCommand>> ViewWorkers::take(
    uint32_t number, std::span<const uint32_t> taken, const core::Sender<pipeline::CaptureEvent>& events) {
  const std::string name = "capture-" + std::to_string(number);
  auto free = [&](const Worker& w) { return std::ranges::find(taken, w.display) == taken.end(); };
  // A worker already on number is picked only if number is not itself in taken; otherwise free()
  // rejects it and the search falls through.
  auto own = std::ranges::find_if(workers_, [&](const Worker& w) { return w.display == number && free(w); });
  if (own != workers_.end()) return own->commands;
  // Any worker whose display is not taken is reassigned to number, and its thread is renamed to
  // match.
  if (auto other = std::ranges::find_if(workers_, free); other != workers_.end()) {
    other->display = number;
    pipeline::rename_capture_thread(other->thread, name);
    return other->commands;
  }
  // This is reached only when every worker serves a taken display, so a limit of 0 never starts a
  // thread.
  if (workers_.size() >= limit_) return core::fail("여러 화면 보기의 화면 잡기 스레드가 모두 쓰이고 있다");
  auto [tx, rx] = pipeline::capture_channel();
  auto thread = spawn_(name, std::move(rx), events);
  if (!thread) return std::unexpected(thread.error());
  workers_.push_back(Worker{number, tx, std::move(*thread)});
  return tx;
}

}  // namespace rtc
