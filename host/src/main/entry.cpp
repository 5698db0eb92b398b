/*
 * Runs the body on a "vexlor-runtime" thread while the calling thread waits in the native main run
 * loop, then turns the result into the exit status. The runtime thread writes outcome and then
 * sets done. The main thread re-checks done after each wait, joins the thread and closes the run
 * loop handle.
 */
#include "main/entry.h"

#include "core/process_exit.h"
#include "main/stop_signals.h"
#include "native/vxm.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

namespace main_ {
namespace {

[[noreturn]] void finish(int status) { core::exit_process(status); }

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
        // A thrown exception marks the outcome as faulted, which run_process maps to status 101.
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
  // Ignoring SIGPIPE makes a write to a closed pipe fail with an error instead of ending the
  // process.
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
