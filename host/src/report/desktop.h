// What a session or a report needs to know of the desktop (the display list
// and the permissions), read by a worker thread that owns the waiting on the
// display server. The owner of a reader never waits on that server: it waits
// for the worker at most a short bound, and while the worker is stuck on a
// server that does not answer, it is told at once what was last known.
#pragma once

#include "core/channel.h"
#include "core/json.h"
#include "pipeline/monitors.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pipeline {

// How long the owner waits for a fresh answer before it takes what is known;
// longer while nothing is known yet.
inline constexpr std::chrono::milliseconds kDesktopWait{500};
inline constexpr std::chrono::milliseconds kDesktopFirstWait{2000};

struct DesktopFacts {
  std::vector<MonitorInfo> monitors;
  core::Json permissions;  // {"screen","accessibility","localInput"}; all false until read once
};

// One reader per owning thread; not shared.
class DesktopReader {
 public:
  // What the worker reads: the display list with names (a failure counts as
  // empty), and the permissions when asked for; neither when the display
  // server took the connection and did not answer (then nothing is learnt).
  struct Reading {
    uint64_t generation = 0;
    std::optional<std::vector<MonitorInfo>> monitors;
    std::optional<core::Json> permissions;
  };
  using Read = std::function<Reading(bool with_permissions)>;

  explicit DesktopReader(std::chrono::milliseconds wait = kDesktopWait, Read read = {},
                         std::chrono::milliseconds first_wait = kDesktopFirstWait);
  DesktopReader(DesktopReader&&) = default;
  DesktopReader& operator=(DesktopReader&&) = delete;
  // Ends the worker and waits for it a short bound, unless it is stuck on a
  // server that does not answer: a read still running when the process ends
  // would call into libraries that are being unloaded.
  ~DesktopReader();

  // The display list: fresh when the worker answers within the wait, else the
  // last one known (empty before the first answer).
  const std::vector<MonitorInfo>& monitors();
  // The display list and the permissions, the same way.
  const DesktopFacts& facts();
  // What is known now, without asking.
  const DesktopFacts& known() const { return known_; }
  // Asks for the list and the permissions without waiting: the answer is
  // taken by a later call.
  void refresh();

 private:
  void drain();
  bool send_request(bool with_permissions);
  bool ask(bool with_permissions);
  void take(Reading reading);

  std::chrono::milliseconds wait_;
  std::chrono::milliseconds first_wait_;
  Read read_;
  struct Finished;
  core::Sender<std::pair<uint64_t, bool>> requests_;
  std::shared_ptr<Finished> finished_;  // set by the worker as it ends
  core::Receiver<Reading> readings_;
  uint64_t next_generation_ = 0;
  uint64_t asked_ = 0;       // generation of the request not answered yet, 0 none
  bool stuck_ = false;       // that request outlived a wait
  uint64_t taken_ = 0;       // generation of the newest answer taken
  DesktopFacts known_;
};

}  // namespace pipeline
