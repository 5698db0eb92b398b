// One X connection owned by one thread. Xlib's default handlers end the
// process on a protocol error or a lost server; a connection opened here
// instead records the error, so that the caller turns it into its own error
// result. After an I/O error the connection is dead: no Xlib call may touch it
// again, and closing it only frees our side.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vxm_linux {

struct ConnState;

// Why a connection failed when the server took it and did not answer.
extern const char* const kNoAnswerText;

class XConn {
 public:
  XConn() = default;
  ~XConn() { close(); }
  XConn(const XConn&) = delete;
  XConn& operator=(const XConn&) = delete;

  // Opens $DISPLAY; false (with the reason in error_text) when it cannot, or
  // when the server does not answer the connection within a few seconds
  // (the reason is then kNoAnswerText).
  bool open(std::string& error_text);
  void close();

  Display* get() const { return display_; }
  bool is_open() const { return display_ != nullptr; }
  // The server went away (or the connection broke); never use get() again.
  bool dead() const;
  // Sends all requests, waits for their replies and returns the code of the
  // first protocol error since the last call (0 none). False when dead.
  bool sync(int* error_code = nullptr);
  // Code of the first protocol error since the last call, without a round trip.
  int take_error();

 private:
  Display* display_ = nullptr;
  std::shared_ptr<ConnState> state_;
};

// An X extension this layer uses, by the header that declares its calls, and
// the call that sets its client library up on a display.
struct HeldExtension {
  const char* header;
  void (*set_up)(Display*);
};
// Every extension that is set up, before the first connection is handed out,
// on one display kept open for the life of the process (x11_conn.cpp says why).
const std::vector<HeldExtension>& held_extensions();

// The rectangle of a monitor, found by its id.
struct MonitorRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A monitor of the default screen: its id (the RandR monitor's name atom,
// which a capture is opened with), its rectangle, whether it is the primary
// one, and the first of its outputs (0 none).
struct ScreenMonitor {
  uint32_t id = 0;
  MonitorRect rect;
  bool primary = false;
  XID first_output = 0;
};

// The id of the root window standing in as the one monitor. Atoms and
// resource ids have their top three bits clear, so no RandR monitor has it.
inline constexpr uint32_t kRootMonitorId = 0xffffffffu;

// The size of the default screen's root window, which is what can be read
// or pointed at; false when it cannot be read. One round trip.
bool root_size(Display* display, int& width, int& height);

// The monitors of the default screen in the server's order: the active RandR
// 1.5 monitors, each cut to the root window (one wholly outside it is left
// out); when RandR reports none (no extension, no active output), the root
// window as the one monitor. When the server flags none as primary, the first
// one is. Empty only when the root window cannot be read. Two round trips.
std::vector<ScreenMonitor> screen_monitors(Display* display);
// The same, by id and rectangle.
std::vector<std::pair<uint32_t, MonitorRect>> monitor_rects(Display* display);
// Looks the monitor up in such a list; false when it is not there.
bool find_monitor_rect(const std::vector<std::pair<uint32_t, MonitorRect>>& monitors, uint32_t display_id,
                       MonitorRect& out);
// Looks the monitor up among the current ones.
bool find_monitor_rect(Display* display, uint32_t display_id, MonitorRect& out);

}  // namespace vxm_linux
