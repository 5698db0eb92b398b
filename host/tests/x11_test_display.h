// A private Xvfb for tests that need a real X server, and a painter that
// changes its screen. The server picks a free display number itself
// (-displayfd), so tests may run side by side.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace test_x11 {

// What a selection owner sends back for a request: the data in the
// requested property (the caller sets property to None when it refuses).
inline XSelectionEvent selection_answer(const XSelectionRequestEvent& req) {
  XSelectionEvent note{};
  note.type = SelectionNotify;
  note.requestor = req.requestor;
  note.selection = req.selection;
  note.target = req.target;
  note.time = req.time;
  note.property = req.property;
  return note;
}

// Opens the slave device of that use and name (e.g. XISlaveKeyboard, "Xvfb
// keyboard": the local user's keyboard, not XTEST) for XTest device events;
// null when there is none. Needs <X11/extensions/XInput.h> and XInput2.h.
#ifdef XI_2_Major
inline XDevice* open_slave_device(Display* d, int use, const char* name) {
  XDevice* device = nullptr;
  int n = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &n);
  for (int i = 0; i < n && device == nullptr; ++i)
    if (devices[i].use == use && std::string(devices[i].name) == name)
      device = XOpenDevice(d, static_cast<XID>(devices[i].deviceid));
  XIFreeDeviceInfo(devices);
  return device;
}
#endif

inline bool have_program(const char* name) {
  const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

class Xvfb {
 public:
  ~Xvfb() { stop(); }

  // Starts a server with a 3840x1080 screen of the given depth and any
  // further arguments (say "-extension", "RANDR"); "" on success, else the
  // reason. A display number of -1 lets the server choose a free one.
  std::string start(int display_number = -1, int depth = 24, const std::vector<std::string>& extra = {}) {
    release_number();
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    std::vector<std::string> args = {"Xvfb"};
    if (display_number >= 0) args.push_back(std::string(":").append(std::to_string(display_number)));
    const std::string fd_text = std::to_string(fds[1]);
    const std::string screen = "3840x1080x" + std::to_string(depth);
    // Without auto-repeat a key is down exactly as long as a test holds it:
    // the server would add presses whenever a loaded machine stalls a release
    // past the repeat delay (660 ms).
    args.insert(args.end(), {"-displayfd", fd_text, "-noreset", "-r", "-screen", "0", screen, "-nolisten", "tcp"});
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return rc == ENOENT ? "Xvfb is not installed (scripts/deps installs it)" : "cannot start Xvfb";
    }
    // The server writes its display number once it accepts connections.
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) {
      stop();
      return "Xvfb did not start";
    }
    number_ = std::atoi(number.c_str());
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return "";
  }

  void stop() {
    release_number();
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Ends the server the hard way, as a crash would. Its display number stays
  // taken until the next start or stop: a server started beside the test
  // (one that picks the lowest free number) would otherwise get it, and the
  // code under test would reach that server instead of none. A server takes a
  // number by binding its abstract socket name, which is bound here the moment
  // the server is gone (a client's connection is refused). start(number())
  // takes the number again; a lowest-free server may get there first in that
  // instant, so a test that comes back on the same number runs on a high one.
  void kill_hard() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number_);
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: the abstract name
    held_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (held_ >= 0 && bind(held_, reinterpret_cast<const sockaddr*>(&address), length) != 0) release_number();
  }

  // Sets the screen's size with "xrandr --fb". Xvfb answers with an error
  // when an output is larger than the new size, yet changes the screen (the
  // monitors set on it stay as they were), so the root window's size says
  // whether it took: true when it has that size afterwards.
  bool resize_screen(int width, int height) const {
    run("xrandr --fb " + std::to_string(width) + "x" + std::to_string(height));
    Display* d = XOpenDisplay((":" + std::to_string(number_)).c_str());
    if (d == nullptr) return false;
    Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    const bool ok = XGetGeometry(d, DefaultRootWindow(d), &root, &x, &y, &w, &h, &border, &depth) &&
                    w == static_cast<unsigned>(width) && h == static_cast<unsigned>(height);
    XCloseDisplay(d);
    return ok;
  }

  int number() const { return number_; }
  pid_t pid() const { return pid_; }

  // Runs a shell command against this server; true when it exits with 0.
  bool run(const std::string& command) const {
    const std::string full = "DISPLAY=:" + std::to_string(number_) + " " + command + " >/dev/null 2>&1";
    return std::system(full.c_str()) == 0;
  }

 private:
  void release_number() {
    if (held_ >= 0) close(held_);
    held_ = -1;
  }

  pid_t pid_ = -1;
  int number_ = -1;
  int held_ = -1;  // bound to number_'s abstract socket name while the server is gone
};

// Fills rectangles on the root window of the current DISPLAY.
class Painter {
 public:
  Painter() {
    display_ = XOpenDisplay(nullptr);
    if (display_ != nullptr) gc_ = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
  }
  ~Painter() {
    if (display_ != nullptr) {
      XFreeGC(display_, gc_);
      XCloseDisplay(display_);
    }
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  void fill(int x, int y, int w, int h, uint32_t rgb) {
    XSetForeground(display_, gc_, rgb);
    XFillRectangle(display_, DefaultRootWindow(display_), gc_, x, y, static_cast<unsigned>(w),
                   static_cast<unsigned>(h));
    XSync(display_, False);
  }

  // Random pixels, hard for an encoder to squeeze.
  void noise(int x, int y, int w, int h, uint32_t seed) {
    std::vector<uint32_t> pixels(static_cast<size_t>(w) * h);
    uint32_t s = seed * 2654435761u + 1;
    for (auto& p : pixels) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      p = s & 0xffffff;
    }
    const int screen = DefaultScreen(display_);
    XImage* image = XCreateImage(display_, DefaultVisual(display_, screen), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(w),
                                 static_cast<unsigned>(h), 32, 0);
    XPutImage(display_, DefaultRootWindow(display_), gc_, image, 0, 0, x, y, static_cast<unsigned>(w),
              static_cast<unsigned>(h));
    image->data = nullptr;
    XDestroyImage(image);
    XSync(display_, False);
  }

  // Maps a plain window and fills it: drawing that lands in a child of the
  // root window rather than in the root itself.
  void window_fill(int x, int y, int w, int h, uint32_t rgb) {
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(display_, screen);
    Window window = XCreateWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(w),
                                  static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                                  CWOverrideRedirect | CWBackPixel, &attrs);
    XMapWindow(display_, window);
    XSync(display_, False);
    XSetForeground(display_, gc_, rgb);
    XFillRectangle(display_, window, gc_, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(display_, False);
    windows_.push_back(window);
  }

  void warp(int x, int y) {
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
  }

  uint32_t atom(const char* name) { return static_cast<uint32_t>(XInternAtom(display_, name, False)); }

 private:
  Display* display_ = nullptr;
  GC gc_{};
  std::vector<Window> windows_;
};

}  // namespace test_x11
