// The capture threads "capture-{n}" of the monitor overview's views. They
// outlive overviews and sessions: a new overview hands its views to the
// threads there are, never more than one thread per extra video line, so
// whatever the viewer asks, the views hold a fixed number of threads and of
// X connections. A thread's command channel takes out a queued Start that a
// newer one makes moot, so a burst of requests ends with each display opened
// once more, with the last request's settings.
#pragma once

#include "core/channel.h"
#include "core/error.h"
#include "pipeline/capture.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace rtc {

// Starts a view's capture thread with the given name, command receiver and
// event sender (pipeline::spawn_capture_thread in the process; tests give a
// capture of their own).
using SpawnView = std::function<core::Result<std::thread>(std::string, core::Receiver<pipeline::CaptureCommand>,
                                                          core::Sender<pipeline::CaptureEvent>)>;

// A view's command channel to its capture thread. The thread outlives the
// view: dropping the view tells the thread to stop its capture.
class ViewCommands {
 public:
  ViewCommands() = default;
  ViewCommands(core::Sender<pipeline::CaptureCommand> tx) : tx_(std::move(tx)) {}  // NOLINT: implicit by design
  ViewCommands(ViewCommands&& o) noexcept : tx_(std::exchange(o.tx_, {})) {}
  ViewCommands& operator=(ViewCommands&& o) noexcept;
  ViewCommands(const ViewCommands&) = delete;
  ViewCommands& operator=(const ViewCommands&) = delete;
  ~ViewCommands() { stop(); }

  // False when the thread is gone.
  bool send(pipeline::CaptureCommand command) const { return tx_.send(std::move(command)); }

 private:
  void stop();
  core::Sender<pipeline::CaptureCommand> tx_;
};

class ViewWorkers {
 public:
  ViewWorkers(SpawnView spawn, size_t limit) : spawn_(std::move(spawn)), limit_(limit) {}
  // The threads are let go: with their command channels closed they end on
  // their own (one inside an X call is not waited for).
  ~ViewWorkers();
  ViewWorkers(const ViewWorkers&) = delete;
  ViewWorkers& operator=(const ViewWorkers&) = delete;

  // The command channel of a thread for display `number`, other than those
  // of the displays in `taken` (the views already handed out): the thread
  // that last served that display, else one that is free (renamed for the
  // display), else a new one while there are fewer than the limit. An error
  // when none is free or a thread cannot be started.
  core::Result<core::Sender<pipeline::CaptureCommand>> take(uint32_t number, std::span<const uint32_t> taken,
                                                           const core::Sender<pipeline::CaptureEvent>& events);
  size_t threads() const { return workers_.size(); }

 private:
  struct Worker {
    uint32_t display = 0;
    core::Sender<pipeline::CaptureCommand> commands;
    std::thread thread;
  };
  SpawnView spawn_;
  size_t limit_;
  std::vector<Worker> workers_;
};

}  // namespace rtc
