// Starting the detached, named worker threads of file transfer.
#pragma once

#include <pthread.h>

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

}  // namespace file_wire
