// Process basics on Linux: the host clock, buffer release, thread priority and
// the permission checks (each on its own short-lived X connection, whose
// errors are recorded rather than fatal). Linux has no main-thread run loop that a library
// depends on, so the run-loop functions keep their contract with empty bodies.
#include "native/vxm.h"
#include "native/linux/x11_conn.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
int g_main_marker;
}  // namespace

extern "C" {

void* vxm_main_runloop_open(void) {
  if (getpid() != static_cast<pid_t>(syscall(SYS_gettid))) return nullptr;
  return &g_main_marker;
}

void vxm_main_runloop_wait(void* timer) {
  if (timer == nullptr) return;
  struct timespec slice{0, 50'000'000};
  nanosleep(&slice, nullptr);
}

void vxm_main_runloop_close(void*) {}

uint64_t vxm_now_ns(void) {
  struct timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void vxm_free(void* p) { free(p); }

void vxm_thread_boost(int interactive) {
  // Best effort: raising priority needs privileges we may not have.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), interactive ? -10 : -5);
}

int vxm_screen_allowed(void) {
  vxm_linux::XConn x;
  std::string why;
  if (!x.open(why)) return 0;
  XWindowAttributes attrs{};
  return XGetWindowAttributes(x.get(), DefaultRootWindow(x.get()), &attrs) != 0 && x.sync() ? 1 : 0;
}

int vxm_display_check(char* err, size_t err_len) {
  vxm_linux::XConn x;
  std::string why;
  if (x.open(why)) return 1;
  if (why != vxm_linux::kNoAnswerText) return 0;
  if (err != nullptr && err_len > 0) std::snprintf(err, err_len, "%s", why.c_str());
  return -1;
}

int vxm_accessibility_allowed(void) {
  vxm_linux::XConn x;
  std::string why;
  if (!x.open(why)) return 0;
  int ev = 0, err = 0, major = 0, minor = 0;
  return XTestQueryExtension(x.get(), &ev, &err, &major, &minor) ? 1 : 0;
}

int vxm_local_input_allowed(void) {
  vxm_linux::XConn x;
  std::string why;
  if (!x.open(why)) return 0;
  int opcode = 0, ev = 0, err = 0;
  if (!XQueryExtension(x.get(), "XInputExtension", &opcode, &ev, &err)) return 0;
  int major = 2, minor = 0;
  return XIQueryVersion(x.get(), &major, &minor) == Success ? 1 : 0;
}

// X11 has no permission prompt; the state is read with the two checks above.
void vxm_request_permission(int) {}

}  // extern "C"
