// The viewer's monitor switch and monitor overview. A switch moves the main
// stream to another display and stays pending until that display's first
// keyframe goes out (rolled back when it does not come in time); an overview
// shows further displays at once, each through its own capture thread
// "capture-{n}" on one of the extra video lines the viewer negotiated. The
// handlers are in monitor.cpp; the main capture's events reach the switch
// through the `switch_*` steps that media.cpp calls.
#pragma once

#include "core/channel.h"
#include "core/json.h"
#include "pipeline/capture.h"
#include "rtc/views.h"
#include "settings/settings.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace rtc {

using Instant = core::Clock::time_point;

// How long a switch may wait for the new display's first keyframe, and how
// long a rolled-back switch's error waits for the restored display's.
inline constexpr auto kSwitchGrace = std::chrono::seconds(4);
// How long an overview's views may take to their first frames.
inline constexpr auto kOverviewStartGrace = std::chrono::seconds(8);
// How often a running overview (that named its displays) reads the layout.
inline constexpr auto kLayoutPoll = std::chrono::seconds(1);
// Overview requests start views at most this often, whatever rate the viewer
// sends them at: one that comes sooner waits until then, and a newer one
// takes its place (the last request of a burst wins).
inline constexpr auto kOverviewSpacing = std::chrono::milliseconds(100);
// Extra video lines an overview may use.
inline constexpr size_t kMaxOverviewTracks = 3;
// A plain overview's views run at most at these.
inline constexpr uint32_t kOverviewFps = 20;
inline constexpr uint32_t kOverviewBitrate = 4'000'000;

struct PendingSwitch {
  std::string previous_monitor;      // the `monitor` setting to roll back to
  Instant deadline;                  // start + 4 s
  std::optional<std::string> reply;  // the "started" text kept until the first keyframe
  uint32_t request_id = 0;
  uint32_t target = 0;  // display number
};

struct SwitchErrorDue {
  uint32_t request_id = 0;
  Instant at;
};

// One extra video line for the views, paired with them by position.
struct OverviewTrack {
  std::string mid;
  uint8_t pt = 0;
  std::optional<int64_t> origin_ns;  // presentation time of its first frame
  std::optional<uint64_t> last_rtp;
};

struct ViewSize {
  uint32_t monitor = 0, width = 0, height = 0;
  bool operator==(const ViewSize&) const = default;
};

// A "monitor-overview" request beyond "active" and "requestId".
struct OverviewRequest {
  bool spread = false;
  std::vector<ViewSize> views;      // spread only, sorted by monitor
  std::optional<core::Json> monitors;  // as the viewer sent it
};

// One further display's capture. Dropping it stops its thread's capture
// (the thread stays for the next overview, views.h).
struct OverviewView {
  ViewCommands commands;
  uint64_t capture_id = 0;
  pipeline::MonitorInfo monitor;
  control::StreamSettings settings;
  bool started = false;
  bool has_first_frame = false;
  std::optional<uint32_t> first_rtp;
  uint8_t cursor_visible = 2;  // 0 off, 1 on, 2 unknown
};

struct Overview {
  std::vector<OverviewView> views;  // in display-list order
  uint32_t request_id = 0;
  std::optional<std::vector<ViewSize>> view_sizes;  // spread only
  std::optional<core::Json> monitors;
  Instant start_deadline;
  std::optional<Instant> layout_poll;
  bool announced = false;

  bool every_view_has_first_frame() const;
  // Announced and polling its layout: only then may viewer input address it.
  bool accepts_input() const { return announced && layout_poll.has_value(); }
};

// A "monitor-overview" request that waits for its turn.
struct WaitingOverview {
  bool active = false;
  uint32_t request_id = 0;
  OverviewRequest request;
};

struct MonitorState {
  std::optional<PendingSwitch> pending_switch;
  std::optional<SwitchErrorDue> switch_error_due;
  std::optional<uint32_t> active_monitor;  // display the main stream last started on
  std::optional<Overview> overview;
  // A spread overview that waits for the main stream's next start: its
  // request id and request.
  std::optional<std::pair<uint32_t, OverviewRequest>> overview_restore;
  std::vector<OverviewTrack> tracks;
  // When a request last started views, and the request that waits for
  // kOverviewSpacing to pass since then.
  std::optional<Instant> views_started;
  std::optional<WaitingOverview> overview_waiting;
  // The display list as the last request read it, and when: a request
  // within kOverviewSpacing of that takes it as it is, so that a burst of
  // requests (also refused ones) reads the list a few times, not once each.
  std::optional<std::pair<Instant, std::vector<pipeline::MonitorInfo>>> request_displays;

  // The earliest of the switch's and the overview's timers.
  std::optional<Instant> deadline() const;
};

// Two records are the same display when number, position, sizes, id,
// primary and rotation agree (names are not compared).
bool same_display(const pipeline::MonitorInfo& a, const pipeline::MonitorInfo& b);
bool found_unchanged(const std::vector<pipeline::MonitorInfo>& list, const pipeline::MonitorInfo& m);

OverviewRequest parse_overview_request(const core::Json& message);

// The displays an overview shows, in list order, or the error code "layout":
// without "monitors" every listed display (2 to `limit` of them); with it an
// array of 2 to `limit` distinct listed numbers.
std::optional<std::vector<uint32_t>> requested_displays(const std::vector<pipeline::MonitorInfo>& list,
                                                        const std::optional<core::Json>& monitors, size_t limit);

// A view's settings: the main stream's with the view's display; a plain
// overview caps fps and bitrate, a spread one takes the requested size.
control::StreamSettings view_settings(const control::StreamSettings& main, uint32_t number,
                                      const OverviewRequest& request);

// The views after the main stream in the "monitor-overview" reply.
core::Json overview_track_list(const Overview& overview, const std::vector<OverviewTrack>& tracks);

// The input-gate step of a running overview, and the display a pointer
// message addresses during it.
bool overview_input_allowed(const Overview& overview, const core::Json& message,
                            const std::optional<pipeline::MonitorInfo>& captured);
std::optional<pipeline::MonitorInfo> overview_input_target(const Overview& overview, const core::Json& message,
                                                           const std::optional<pipeline::MonitorInfo>& captured);

}  // namespace rtc
