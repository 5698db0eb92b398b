// Fixtures of the remote-input tests: the logging window (fixtures/
// input_log.cpp) run as a child process, and a "local user" who presses keys
// and moves the mouse through the server's own keyboard and mouse devices
// (not XTest's), as a person at the machine would.
#pragma once

#include "core/json.h"
#include "pipeline/monitors.h"
#include "x11_test_display.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace test_input {

using Json = core::Json;

// The window that logs every key, button, motion and keymap change (or
// another fixture program that prints JSON lines).
class InputLog {
 public:
  explicit InputLog(const char* program = INPUT_LOG_BIN) : program_(program) {}
  ~InputLog() { stop(); }

  // Starts the window on $DISPLAY (with input_log's options) and waits until
  // it has the focus; with ready_line false, only starts the program.
  bool start(const std::vector<std::string>& options = {}, bool ready_line = true) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv = {const_cast<char*>(program_)};
    for (const auto& o : options) argv.push_back(const_cast<char*>(o.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program_, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return false;
    }
    fd_ = fds[0];
    if (!ready_line) return true;
    // Its start-up: with the sanitizer builds compiling beside the tests it
    // took over 5 s; a window that never gets the focus still fails.
    auto ready = next(std::chrono::seconds(30));
    if (!ready || (*ready)["ev"] != "ready") return false;
    window_ = (*ready)["window"].get<unsigned long>();
    return true;
  }

  // Takes the keyboard focus back (after another window had it).
  void focus() {
    Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) return;
    XSetInputFocus(x, window_, RevertToParent, CurrentTime);
    XCloseDisplay(x);
  }

  // Ends the program with the signal (SIGKILL: as a crash would).
  void stop(int signal_number = SIGTERM) {
    if (pid_ > 0) {
      kill(pid_, signal_number);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Whether the program ended by itself within `bound`.
  bool ended_within(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      else usleep(10'000);
    }
    return pid_ <= 0;
  }

  // The next logged event, or nullopt when none comes in time.
  std::optional<Json> next(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (auto j = core::parse_json(line)) return j;
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      struct pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Events until a quiet gap of `quiet`, keeping those of the given kind
  // ("" keeps all).
  std::vector<Json> collect(const std::string& kind = "", std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    std::vector<Json> out;
    while (auto e = next(quiet))
      if (kind.empty() || (*e)["ev"] == kind) out.push_back(*e);
    return out;
  }

  // The first event that matches, skipping others; nullopt after `wait`.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto e = next(left);
      if (!e) return std::nullopt;
      if (match(*e)) return e;
    }
  }

 private:
  const char* program_;
  pid_t pid_ = -1;
  int fd_ = -1;
  Window window_ = None;
  std::string buffer_;
};

// Keys, buttons and moves from the server's own "Xvfb keyboard" and "Xvfb
// mouse" devices: to X they come from the local user, not from XTest.
class LocalUser {
 public:
  LocalUser() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(display_, &count);
    for (int i = 0; i < count; ++i) {
      const std::string name = devices[i].name;
      if (name == "Xvfb keyboard") keyboard_ = XOpenDevice(display_, devices[i].id);
      if (name == "Xvfb mouse") mouse_ = XOpenDevice(display_, devices[i].id);
    }
    XFreeDeviceList(devices);
  }
  ~LocalUser() {
    if (display_ == nullptr) return;
    if (keyboard_ != nullptr) XCloseDevice(display_, keyboard_);
    if (mouse_ != nullptr) XCloseDevice(display_, mouse_);
    XCloseDisplay(display_);
  }
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;

  bool ok() const { return keyboard_ != nullptr && mouse_ != nullptr; }
  Display* display() const { return display_; }

  void key(unsigned keycode, bool down) {
    XTestFakeDeviceKeyEvent(display_, keyboard_, keycode, down ? True : False, nullptr, 0, CurrentTime);
    XSync(display_, False);
  }
  void button(unsigned button, bool down) {
    XTestFakeDeviceButtonEvent(display_, mouse_, button, down ? True : False, nullptr, 0, CurrentTime);
    XSync(display_, False);
  }
  void move_by(int dx, int dy) {
    int axes[2] = {dx, dy};
    XTestFakeDeviceMotionEvent(display_, mouse_, True, 0, axes, 2, CurrentTime);
    XSync(display_, False);
  }
  // The keycode of a key name such as "a", "Shift_L".
  unsigned keycode(const char* keysym_name) const {
    return XKeysymToKeycode(display_, XStringToKeysym(keysym_name));
  }

 private:
  Display* display_ = nullptr;
  XDevice* keyboard_ = nullptr;
  XDevice* mouse_ = nullptr;
};

// A private Xvfb split into two monitors side by side (1920x1080 each, the
// left one primary) with the logging window in front.
struct Desk {
  test_x11::Xvfb xvfb;
  InputLog log;
  std::vector<pipeline::MonitorInfo> monitors;

  // "" when ready, else why not: a test fails on it, as the desk is part of
  // what it checks.
  std::string start() {
    if (!test_x11::have_program("Xvfb") || !test_x11::have_program("xrandr")) return "Xvfb or xrandr missing";
    if (auto why = xvfb.start(); !why.empty()) return why;
    if (!xvfb.run("xrandr --setmonitor '*VX-A' 1920/508x1080/286+0+0 screen") ||
        !xvfb.run("xrandr --setmonitor VX-B 1920/508x1080/286+1920+0 none"))
      return "xrandr --setmonitor failed";
    auto list = pipeline::list_monitors(false);
    if (!list || list->size() != 2) return "two monitors expected";
    monitors = *list;
    if (!log.start()) return "the logging window did not start";
    return "";
  }
};

}  // namespace test_input
