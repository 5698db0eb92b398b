// Starting the detached, named worker threads of file transfer.
#pragma once

#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

namespace file_wire {

// False when the system cannot start another thread.
template <typename Body>
bool start_named_thread(const char* name, Body body) {
  try {
    std::thread([name, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name);
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// At most `limit` threads of one kind alive at once. A thread inside a file-system call that
// its disk does not answer cannot be stopped or ended, so a stuck disk keeps every such thread
// (with its descriptor and buffer); the quota bounds how many it can keep.
class ThreadQuota {
 public:
  explicit ThreadQuota(int limit) : limit_(limit) {}

  // False when `limit` threads of this kind are alive or the system cannot start another.
  template <typename Body>
  bool start(const char* name, Body body) {
    if (live_.fetch_add(1) >= limit_) {
      live_.fetch_sub(1);
      return false;
    }
    const bool started = start_named_thread(name, [this, body = std::move(body)]() mutable {
      struct Leave {
        std::atomic<int>& live;
        ~Leave() { live.fetch_sub(1); }
      } leave{live_};
      body();
    });
    if (!started) live_.fetch_sub(1);
    return started;
  }
  int live() const { return live_.load(); }

 private:
  std::atomic<int> live_{0};
  const int limit_;
};

}  // namespace file_wire
