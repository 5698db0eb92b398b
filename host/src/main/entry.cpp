#include "main/entry.h"

#include "core/log.h"
#include "core/process_exit.h"
#include "input_worker/worker.h"
#include "native/vxm.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

namespace main_ {
namespace {

[[noreturn]] void finish(int status) { core::exit_process(status); }

// SIGTERM, SIGINT and SIGHUP end the engine as "quit" does, first giving
// back what remote input holds and what text lent of the keymap: the
// handler only writes the signal's number into a pipe; the thread "signals"
// reads it, does that (bounded, about a second), and then ends the process
// by the same signal with its default action, as before.
int g_signal_pipe = -1;

void on_stop_signal(int signal_number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  (void)!write(g_signal_pipe, &byte, 1);
  errno = saved;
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
      if (n != 1) return;
      const int signal_number = byte;
      core::log::get("vexlor_host::main")->info("신호 {}를 받아 엔진을 끝낸다", signal_number);
      input_worker::release_before_exit();
      vxm_clip_set(0, 0, 0, 0, 0);
      // No flush: the log writes each line through, and another thread may
      // hold a stream while it waits on a pipe nobody reads.
      signal(signal_number, SIG_DFL);
      raise(signal_number);
      std::_Exit(128 + signal_number);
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
  for (const int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);
}

struct Outcome {
  core::Result<void> result = {};
  bool faulted = false;
};

Outcome user_main(const std::vector<std::string>& args, const Body& body) {
  Outcome outcome;
  void* timer = vxm_main_runloop_open();
  if (timer == nullptr) {
    outcome.result = core::fail("맥 메인 실행 루프를 준비하지 못했습니다");
    return outcome;
  }
  std::atomic<bool> done{false};
  std::thread runtime;
  try {
    runtime = std::thread([&] {
      pthread_setname_np(pthread_self(), "vexlor-runtime");
      try {
        outcome.result = body(args);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "thread 'vexlor-runtime' panicked: %s\n", e.what());
        outcome.faulted = true;
      } catch (...) {
        std::fprintf(stderr, "thread 'vexlor-runtime' panicked\n");
        outcome.faulted = true;
      }
      done.store(true);
    });
  } catch (const std::system_error& e) {
    vxm_main_runloop_close(timer);
    outcome.result = core::fail(e.what());
    return outcome;
  }
  while (!done.load()) vxm_main_runloop_wait(timer);
  runtime.join();
  vxm_main_runloop_close(timer);
  return outcome;
}

}  // namespace

void run_process(const std::vector<std::string>& args, const Body& body) {
  signal(SIGPIPE, SIG_IGN);
  watch_stop_signals();
  auto outcome = user_main(args, body);
  if (outcome.faulted) finish(101);
  if (!outcome.result) {
    std::fprintf(stderr, "Error: %s\n", outcome.result.error().report().c_str());
    finish(1);
  }
  finish(0);
}

}  // namespace main_
