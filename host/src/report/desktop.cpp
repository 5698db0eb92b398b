#include "report/desktop.h"

#include "native/vxm.h"
#include "report/report.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace pipeline {
namespace {

// A display server that does not answer gives an empty list and no
// permissions, as one that is not there does; only the second is news.
bool display_answers() {
  char why[VXM_ERR_LEN] = {};
  return vxm_display_check(why, sizeof why) >= 0;
}

DesktopReader::Reading read_desktop(bool with_permissions) {
  DesktopReader::Reading reading;
  auto monitors = list_monitors(true).value_or(std::vector<MonitorInfo>{});
  if (monitors.empty() && !display_answers()) return reading;
  reading.monitors = std::move(monitors);
  if (!with_permissions) return reading;
  auto permissions = permissions_json();
  const bool none = !permissions.value("screen", false) && !permissions.value("accessibility", false) &&
                    !permissions.value("localInput", false);
  if (none && !display_answers()) return reading;
  reading.permissions = std::move(permissions);
  return reading;
}

// How long the end of a reader waits for a read in progress.
constexpr auto kEndWait = std::chrono::seconds(2);

}  // namespace

struct DesktopReader::Finished {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
};

DesktopReader::~DesktopReader() {
  if (!finished_) return;
  requests_ = {};  // the worker ends after the read it is in
  if (asked_ != 0 && stuck_) return;
  std::unique_lock lock(finished_->mutex);
  (void)finished_->ended.wait_for(lock, kEndWait, [&] { return finished_->done; });
}

DesktopReader::DesktopReader(std::chrono::milliseconds wait, Read read, std::chrono::milliseconds first_wait)
    : wait_(wait), first_wait_(first_wait), read_(read ? std::move(read) : Read(read_desktop)) {
  known_.permissions = core::Json{{"screen", false}, {"accessibility", false}, {"localInput", false}};
}

const std::vector<MonitorInfo>& DesktopReader::monitors() {
  ask(false);
  return known_.monitors;
}

const DesktopFacts& DesktopReader::facts() {
  ask(true);
  return known_;
}

void DesktopReader::refresh() {
  drain();
  if (asked_ == 0) (void)send_request(true);
}

void DesktopReader::drain() {
  if (readings_)
    while (auto late = readings_.try_recv()) take(std::move(*late));
}

bool DesktopReader::send_request(bool with_permissions) {
  if (!requests_) {
    auto [request_tx, request_rx] = core::channel<std::pair<uint64_t, bool>>(1);
    auto [reading_tx, reading_rx] = core::unbounded<Reading>();
    auto finished = std::make_shared<Finished>();
    try {
      std::thread([rx = std::move(request_rx), tx = std::move(reading_tx), read = read_, finished]() mutable {
        pthread_setname_np(pthread_self(), "desktop");
        while (auto request = rx.recv()) {
          Reading reading = read(request->second);
          reading.generation = request->first;
          if (!tx.send(std::move(reading))) break;
        }
        std::lock_guard lock(finished->mutex);
        finished->done = true;
        finished->ended.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    requests_ = std::move(request_tx);
    readings_ = std::move(reading_rx);
    finished_ = std::move(finished);
  }
  const uint64_t generation = ++next_generation_;
  if (!requests_.try_send(std::pair<uint64_t, bool>{generation, with_permissions})) return false;
  asked_ = generation;
  return true;
}

bool DesktopReader::ask(bool with_permissions) {
  drain();
  // The worker still waits on a request that outlived its bound: the server
  // does not answer, and what is known is the answer.
  if (asked_ != 0 && stuck_) return false;
  if (asked_ == 0 && !send_request(with_permissions)) return false;
  const auto deadline = core::Clock::now() + (taken_ == 0 ? first_wait_ : wait_);
  while (asked_ != 0) {
    auto reading = readings_.recv_until(deadline);
    if (!reading) {
      stuck_ = true;
      return false;
    }
    take(std::move(*reading));
  }
  return true;
}

void DesktopReader::take(Reading reading) {
  if (reading.generation == asked_) {
    asked_ = 0;
    stuck_ = false;
  }
  // Answers come in the order asked; an older one never replaces a newer.
  if (reading.generation <= taken_) return;
  taken_ = reading.generation;
  if (reading.monitors) known_.monitors = std::move(*reading.monitors);
  if (reading.permissions) known_.permissions = std::move(*reading.permissions);
}

}  // namespace pipeline
