#include "main/stop_signals.h"

#include "control/stop_release.h"
#include "core/log.h"
#include "core/process_exit.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace main_ {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

int g_signal_pipe = -1;

std::mutex g_mapping_mutex;
std::shared_ptr<port_mapping::PortMappingControl> g_mapping;  // under g_mapping_mutex

// Only async-signal-safe calls: the default action back for every stop
// signal (a second one ends the process at once), then the signal's number
// into the pipe.
void on_stop_signal(int signal_number) {
  const int saved = errno;
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (const int s : kStopSignals) sigaction(s, &fallback, nullptr);
  const auto byte = static_cast<unsigned char>(signal_number);
  (void)!write(g_signal_pipe, &byte, 1);
  errno = saved;
}

[[noreturn]] void end_by(int signal_number) {
  // No flush: another thread may hold a stream while it waits on a pipe
  // nobody reads (the log writes each line through).
  signal(signal_number, SIG_DFL);
  core::close_shared_descriptors();
  raise(signal_number);
  std::_Exit(128 + signal_number);
}

// The release has a bound: it may wait on the X server (a stopped one never
// answers), on standard error (an application that no longer reads it) or on
// a router, and the process ends at the bound all the same. The line is
// logged after the release, so that a full stream holds up nothing but itself.
void release_then_end(int signal_number) {
  give_back_before_exit([signal_number] {
    core::log::get("vexlor_host::main")->info("신호 {}를 받아 엔진을 끝낸다", signal_number);
  });
  end_by(signal_number);
}

}  // namespace

void remove_mapping_on_exit(std::shared_ptr<port_mapping::PortMappingControl> control) {
  std::lock_guard lock(g_mapping_mutex);
  g_mapping = std::move(control);
}

void give_back_before_exit(std::function<void()> after) {
  const auto give_up = std::chrono::steady_clock::now() + control::kStopReleaseBound;
  std::shared_ptr<port_mapping::PortMappingControl> mapping;
  {
    std::lock_guard lock(g_mapping_mutex);
    mapping = g_mapping;
  }
  if (mapping) port_mapping::request_stop(*mapping);
  control::release_within(control::kStopReleaseBound, nullptr, std::move(after));
  if (mapping) (void)port_mapping::wait_stopped(*mapping, give_up);
}

void watch_stop_signals() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  try {
    std::thread([read_end = fds[0]] {
      pthread_setname_np(pthread_self(), "signals");
      unsigned char byte = 0;
      ssize_t n = 0;
      while ((n = read(read_end, &byte, 1)) < 0 && errno == EINTR) {
      }
      if (n == 1) release_then_end(byte);
    }).detach();
  } catch (const std::system_error&) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  g_signal_pipe = fds[1];
  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int s : kStopSignals) sigaction(s, &action, nullptr);
}

}  // namespace main_
