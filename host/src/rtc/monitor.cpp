// Monitor switch and monitor overview: the requests, the switch's pending
// state with its rollback, the overview's views and their capture threads,
// the "monitor-overview" reply and the layout poll.
#include "rtc/monitor.h"

#include "pipeline/monitors.h"
#include "rtc/engine.h"
#include "rtc/log.h"

#include <algorithm>
#include <charconv>

namespace rtc {
namespace {

// The display list is read again only once the cached one is at least `kOverviewSpacing` old.
// Requests in between share one read.
template <class Read>
const std::vector<pipeline::MonitorInfo>& request_displays(MonitorState& mon, Instant now, Read read) {
  if (!mon.request_displays || now >= mon.request_displays->first + kOverviewSpacing)
    mon.request_displays = {now, read()};
  return mon.request_displays->second;
}

// A monitor number as a "views" key: decimal, an optional leading "+", in u32.
std::optional<uint32_t> monitor_key(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return v;
}

// "x" and "y" are numbers (integer or not) in [0, 1].
bool unit_coordinate(const core::Json& message, std::string_view key) {
  const core::Json* v = core::json_field(message, key);
  if (!v || !v->is_number()) return false;
  double d = v->get<double>();
  return d >= 0.0 && d <= 1.0;
}

// Permission failures map to "capture", as do plain capture failures.
std::string_view view_failure_code(pipeline::CaptureFailure reason) {
  switch (reason) {
    case pipeline::CaptureFailure::Monitor: return "layout";
    case pipeline::CaptureFailure::Encoder: return "encoder";
    case pipeline::CaptureFailure::Permission:
    case pipeline::CaptureFailure::Capture: break;
  }
  return "capture";
}

// Sets one monitor's view size in a list sorted by monitor, keeping the order.
void set_view_size(std::vector<ViewSize>& sizes, ViewSize size) {
  auto at = std::ranges::lower_bound(sizes, size.monitor, {}, &ViewSize::monitor);
  if (at != sizes.end() && at->monitor == size.monitor)
    *at = size;
  else
    sizes.insert(at, size);
}

}  // namespace

bool Overview::every_view_has_first_frame() const {
  return std::ranges::all_of(views, [](const OverviewView& v) { return v.has_first_frame; });
}

// The earliest of these: the switch grace, the delayed switch error, the end of the spacing for a
// waiting overview request, the overview's start deadline (only until it is announced with a first
// frame on every view), and the layout poll.
std::optional<Instant> MonitorState::deadline() const {
  std::optional<Instant> d;
  auto take = [&](std::optional<Instant> t) {
    if (t && (!d || *t < *d)) d = t;
  };
  if (pending_switch) take(pending_switch->deadline);
  if (switch_error_due) take(switch_error_due->at);
  if (overview_waiting && views_started) take(*views_started + kOverviewSpacing);
  if (overview) {
    if (!(overview->announced && overview->every_view_has_first_frame())) take(overview->start_deadline);
    take(overview->layout_poll);
  }
  return d;
}

// Every listed field must match. A display that moved, was resized or was rotated counts as a
// different display.
bool same_display(const pipeline::MonitorInfo& a, const pipeline::MonitorInfo& b) {
  return a.number == b.number && a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height &&
         a.layoutWidth == b.layoutWidth && a.layoutHeight == b.layoutHeight && a.display_id == b.display_id &&
         a.primary == b.primary && a.rotated == b.rotated;
}

bool found_unchanged(const std::vector<pipeline::MonitorInfo>& list, const pipeline::MonitorInfo& m) {
  return std::ranges::any_of(list, [&](const pipeline::MonitorInfo& l) { return same_display(l, m); });
}

// Views are read only in spread mode. An entry with a bad key, or a size outside 2..7680 by
// 2..4320, is skipped. Accepted sizes are raised to at least 640×360 and rounded down to even.
// Example: w 1001, h 300 becomes 1000×360. The stable sort keeps duplicate monitors in their
// arrival order.
OverviewRequest parse_overview_request(const core::Json& message) {
  OverviewRequest r;
  r.spread = core::json_text(message, "mode") == "spread";
  if (const core::Json* monitors = core::json_field(message, "monitors")) r.monitors = *monitors;
  if (!r.spread) return r;
  const core::Json* views = core::json_field(message, "views");
  if (!views || !views->is_object()) return r;
  for (const auto& [key, value] : views->items()) {
    auto monitor = monitor_key(key);
    if (!monitor || !value.is_object()) continue;
    auto w = core::json_uint(value, "w"), h = core::json_uint(value, "h");
    if (!w || !h || *w < 2 || *w > 7680 || *h < 2 || *h > 4320) continue;
    r.views.push_back({*monitor, (std::max<uint32_t>(static_cast<uint32_t>(*w), 640) & ~1u) & 8190,
                       (std::max<uint32_t>(static_cast<uint32_t>(*h), 360) & ~1u) & 8190});
  }
  std::ranges::stable_sort(r.views, {}, &ViewSize::monitor);
  return r;
}

// With no "monitors", every listed display is taken. Otherwise the value must be an array of
// distinct unsigned u32 display numbers that are all in the list. Any bad entry rejects the whole
// request. The count must be 2..limit; the caller passes the track count plus one, since the main
// stream shows one display.
std::optional<std::vector<uint32_t>> requested_displays(const std::vector<pipeline::MonitorInfo>& list,
                                                        const std::optional<core::Json>& monitors, size_t limit) {
  std::vector<uint32_t> numbers;
  if (!monitors) {
    for (const auto& m : list) numbers.push_back(m.number);
  } else {
    if (!monitors->is_array()) return std::nullopt;
    for (const auto& e : *monitors) {
      if (!e.is_number_unsigned() || e.get<uint64_t>() > UINT32_MAX) return std::nullopt;
      auto n = static_cast<uint32_t>(e.get<uint64_t>());
      if (std::ranges::find(numbers, n) != numbers.end()) return std::nullopt;
      if (std::ranges::none_of(list, [&](const pipeline::MonitorInfo& m) { return m.number == n; }))
        return std::nullopt;
      numbers.push_back(n);
    }
  }
  if (numbers.size() < 2 || numbers.size() > limit) return std::nullopt;
  return numbers;
}

// A side-by-side overview view has its fps and bitrate capped. A spread view keeps the main
// settings but takes its own requested size. With duplicate monitors the last entry wins, and with
// none the view size is cleared.
control::StreamSettings view_settings(const control::StreamSettings& main, uint32_t number,
                                      const OverviewRequest& request) {
  control::StreamSettings s = main;
  s.monitor = std::to_string(number);
  if (!request.spread) {
    s.fps = std::min(s.fps, kOverviewFps);
    s.bitrate = std::min(s.bitrate, kOverviewBitrate);
    return s;
  }
  s.view.reset();
  for (const auto& v : request.views)
    if (v.monitor == number) s.view = control::Size{v.width, v.height};
  return s;
}

// View i is paired with track i. Extra views or tracks are left out. "rtp" is null until the
// view's first frame.
core::Json overview_track_list(const Overview& overview, const std::vector<OverviewTrack>& tracks) {
  core::Json list = core::Json::array();
  for (size_t i = 0; i < overview.views.size() && i < tracks.size(); ++i) {
    const auto& v = overview.views[i];
    list.push_back({{"monitor", v.monitor.number},
                    {"mid", tracks[i].mid},
                    {"rtp", v.first_rtp ? core::Json(*v.first_rtp) : core::Json(nullptr)},
                    {"capture", v.capture_id}});
  }
  return list;
}

// The coordinates must be in [0, 1]. The monitor may be the captured one or any overview view's
// display.
std::optional<pipeline::MonitorInfo> overview_input_target(const Overview& overview, const core::Json& message,
                                                           const std::optional<pipeline::MonitorInfo>& captured) {
  auto monitor = core::json_uint(message, "monitor");
  if (!unit_coordinate(message, "x") || !unit_coordinate(message, "y") || !monitor) return std::nullopt;
  if (captured && captured->number == *monitor) return captured;
  for (const auto& v : overview.views)
    if (v.monitor.number == *monitor) return v.monitor;
  return std::nullopt;
}

// The message must carry the overview's request id and no "overviewGeneration". Keys, text and
// reset are allowed. Pointer messages are allowed only with a valid target; any other type is
// refused.
bool overview_input_allowed(const Overview& overview, const core::Json& message,
                            const std::optional<pipeline::MonitorInfo>& captured) {
  if (!overview.accepts_input()) return false;
  if (core::json_uint(message, "overviewId") != std::optional<uint64_t>(overview.request_id)) return false;
  if (core::json_field(message, "overviewGeneration")) return false;
  const auto t = core::json_text(message, "t");
  if (t == "k" || t == "text" || t == "reset") return true;
  if (t == "mm" || t == "mb" || t == "mw") return overview_input_target(overview, message, captured).has_value();
  return false;
}

// ---- the switch ----

void Engine::send_switch_error(uint32_t request_id) {
  if (!session_) return;
  const auto& mon = session_->monitor;
  const auto& expected = session_->input.expected_request_id;
  send_ctl(core::Json{{"t", "monitor-switch-error"},
                      {"requestId", request_id},
                      {"monitor", mon.active_monitor ? core::Json(*mon.active_monitor) : core::Json(nullptr)},
                      {"activeRequestId", expected ? core::Json(*expected) : core::Json(nullptr)}});
}

// Ends any overview, cancels a waiting overview request, and starts capture on the new display
// with a grace deadline. The rollback target stays the display from before a chain of switches.
// Example: on 1, switch to 2 pending, then to 3: rollback still goes to "1".
void Engine::switch_monitor(uint32_t monitor, uint32_t request_id, Instant now) {
  if (!session_) return;
  auto& s = *session_;
  if (!grants().monitor_switch) return;
  if (!s.connected || !s.media.video_pt || s.media.paused) return send_switch_error(request_id);
  const auto& list = displays();
  if (std::ranges::none_of(list, [&](const pipeline::MonitorInfo& m) { return m.number == monitor; }))
    return send_switch_error(request_id);
  auto& mon = s.monitor;
  std::string rollback = mon.pending_switch ? mon.pending_switch->previous_monitor : s.media.settings.monitor;
  mon.overview.reset();
  mon.overview_restore.reset();
  mon.overview_waiting.reset();  // it came before the switch, which would have ended it
  s.media.settings.matching.suspended = false;
  logger()->info("세션 {} 화면 바꿈 요청 {}: {} → {}", s.sid, request_id, s.media.settings.monitor, monitor);
  mon.pending_switch = PendingSwitch{std::move(rollback), now + kSwitchGrace, std::nullopt, request_id, monitor};
  mon.switch_error_due.reset();
  s.media.settings.monitor = std::to_string(monitor);
  reset_paste_state(now);
  release_viewer_input();
  restart_capture();
}

// Restores the previous display and restarts capture. The error reply is delayed by one grace
// period, or sent earlier by the next keyframe through `flush_switch_error`.
void Engine::rollback_switch(Instant now) {
  if (!session_ || !session_->monitor.pending_switch) return;
  auto& s = *session_;
  PendingSwitch p = std::move(*std::exchange(s.monitor.pending_switch, std::nullopt));
  logger()->info("세션 {} 화면 바꿈 {} 되돌림: {}", s.sid, p.request_id, p.previous_monitor);
  s.media.settings.monitor = std::move(p.previous_monitor);
  s.monitor.switch_error_due = SwitchErrorDue{p.request_id, now + kSwitchGrace};
  restart_capture();
}

void Engine::flush_switch_error() {
  if (!session_) return;
  if (auto due = std::exchange(session_->monitor.switch_error_due, std::nullopt)) send_switch_error(due->request_id);
}

// Returns false when a start arrived for a display other than the pending target; the switch is
// then rolled back. With no pending switch, the started display becomes the active monitor.
bool Engine::switch_on_started(const pipeline::MonitorInfo& monitor, Instant now) {
  auto& mon = session_->monitor;
  if (mon.pending_switch && monitor.number != mon.pending_switch->target) {
    rollback_switch(now);
    return false;
  }
  if (!mon.pending_switch) mon.active_monitor = monitor.number;
  return true;
}

bool Engine::switch_keeps_reply(core::Json& started) {
  auto& p = session_->monitor.pending_switch;
  if (!p) return false;
  started["requestId"] = p->request_id;
  p->reply = core::dump_json(started);
  return true;
}

// During a pending switch, only keyframes written after the start reply was kept pass, so the
// viewer's first frame of the new display decodes on its own.
bool Engine::switch_admits_frame(bool keyframe) const {
  const auto& p = session_->monitor.pending_switch;
  return !p || (keyframe && p->reply);
}

// The first frame written completes the switch. The active monitor and the expected request id
// move to the target, and the kept reply is sent. Keyframes also flush a delayed switch error.
void Engine::switch_on_frame_written(bool keyframe) {
  auto& s = *session_;
  if (auto p = std::exchange(s.monitor.pending_switch, std::nullopt)) {
    s.monitor.active_monitor = p->target;
    s.input.expected_request_id = p->request_id;
    logger()->info("세션 {} 화면 바꿈 {} 끝: {}", s.sid, p->request_id, p->target);
    if (p->reply) send_ctl(std::move(*p->reply));
  }
  if (keyframe) flush_switch_error();
}

// Permission failures are not rolled back; they go on to the ordinary failure handling.
bool Engine::switch_on_failed(pipeline::CaptureFailure reason, Instant now) {
  if (!session_->monitor.pending_switch || reason == pipeline::CaptureFailure::Permission) return false;
  rollback_switch(now);
  return true;
}

void Engine::switch_on_pause() {
  auto& s = *session_;
  if (auto p = std::exchange(s.monitor.pending_switch, std::nullopt)) {
    s.media.settings.monitor = std::move(p->previous_monitor);
    send_switch_error(p->request_id);
  }
  flush_switch_error();
  end_overview("paused");
}

// ---- the overview ----

void Engine::send_overview_error(uint32_t request_id, std::string_view code) {
  send_ctl(core::Json{{"t", "monitor-overview-error"}, {"requestId", request_id}, {"code", code}});
}

// A request within `kOverviewSpacing` of the last views start is kept, replacing any earlier
// waiting one. `monitor_checks` starts it once the spacing has passed.
void Engine::request_overview(bool active, uint32_t request_id, OverviewRequest request, Instant now) {
  if (!session_) return;
  auto& mon = session_->monitor;
  if (mon.views_started && now < *mon.views_started + kOverviewSpacing) {
    mon.overview_waiting = WaitingOverview{active, request_id, std::move(request)};
    return;
  }
  mon.overview_waiting.reset();
  start_overview(active, request_id, std::move(request), now);
}

// `active` false stops the overview and answers with an empty track list. Otherwise the request is
// checked against the plan, grants and pause state. In spread mode the main stream is first
// resized, and the request is parked in `overview_restore` until the restart. Each other requested
// display then gets its own capture worker and start id.
void Engine::start_overview(bool active, uint32_t request_id, OverviewRequest request, Instant now) {
  if (!session_) return;
  auto& s = *session_;
  auto& mon = s.monitor;
  const auto& terms = s.terms;
  if (request.spread && active) {
    // Several displays side by side at full size belong to the multi-monitor plan.
    if (terms.support) return send_overview_error(request_id, "assist");
    if (!terms.features.multi_monitor) {
      auto hint = terms.features.why.multi_monitor;
      return send_overview_error(request_id, hint == control::FeatureReason::Server  ? "server"
                                             : hint == control::FeatureReason::Login ? "login"
                                                                                     : "plan");
    }
  }
  if (!grants().monitor_switch) return;
  // The overview generation is tracked once an active request names monitors, and it then follows
  // every later request.
  if ((active && request.monitors) || s.input.expected_overview_generation)
    s.input.expected_overview_generation = request_id;
  const bool had_overview = mon.overview.has_value();
  mon.overview.reset();
  // Held input is released whenever an overview is replaced or a new one starts.
  if (had_overview || active) {
    reset_paste_state(now);
    release_viewer_input();
  }
  auto& matching = s.media.settings.matching;
  if (!active) {
    mon.overview_restore.reset();
    const bool suspended = std::exchange(matching.suspended, false);
    send_ctl(core::Json{{"t", "monitor-overview"}, {"requestId", request_id}, {"tracks", core::Json::array()}});
    send_cursor_visibility();
    // Capture restarts only if matching had been suspended by the overview and is still on.
    if (suspended && matching.on) restart_capture();
    return;
  }
  if (request.spread && s.media.paused) return send_overview_error(request_id, "paused");
  if (matching.on) matching.suspended = true;
  auto& m = s.media;
  if (request.spread && s.connected && !mon.pending_switch) {
    // The main stream takes its own requested size first; the overview
    // starts when it is back at that size, or when a main stream that is not
    // running (not started yet, or failed) starts again.
    auto own = m.captured_monitor ? std::ranges::find(request.views, m.captured_monitor->number, &ViewSize::monitor)
                                  : request.views.end();
    if (own != request.views.end()) {
      const auto target_before = m.fit_target();
      m.settings.view = control::Size{own->width, own->height};
      if (m.fit_changes(target_before)) {
        mon.overview_restore = {request_id, std::move(request)};
        return restart_capture();
      }
    }
    if (!m.video_started) {
      mon.overview_restore = {request_id, std::move(request)};
      return;
    }
  }
  if (!m.video_started || !s.connected || !m.captured_monitor || mon.pending_switch)
    return send_overview_error(request_id, request.spread ? "paused" : "capture");
  const auto& list = request_displays(mon, now, [&] { return displays(); });
  // Example: with three overview tracks, at most four displays may be requested, the captured one
  // included.
  auto numbers = requested_displays(list, request.monitors, mon.tracks.size() + 1);
  const auto& captured = *m.captured_monitor;
  // The captured display must be among the requested ones and unchanged in the current list.
  // Otherwise the answer is "layout".
  if (!numbers || std::ranges::find(*numbers, captured.number) == numbers->end() ||
      !found_unchanged(list, captured))
    return send_overview_error(request_id, "layout");

  Overview o;
  o.request_id = request_id;
  if (request.spread) o.view_sizes = request.views;
  o.monitors = request.monitors;
  o.start_deadline = now + kOverviewStartGrace;
  if (request.monitors) o.layout_poll = now + kLayoutPoll;
  std::vector<uint32_t> taken;
  for (const auto& d : list) {
    if (d.number == captured.number || std::ranges::find(*numbers, d.number) == numbers->end()) continue;
    OverviewView v;
    v.monitor = d;
    v.settings = view_settings(m.settings, d.number, request);
    v.capture_id = ++next_capture_id_;
    // `taken` lists the displays already given workers in this request; it is passed to each later
    // `take`.
    auto commands = view_workers_.take(d.number, taken, view_events_tx_);
    if (!commands) {
      logger()->warn("세션 {} 여러 화면 보기 {}: {}", s.sid, request_id, commands.error().context());
      return send_overview_error(request_id, "capture");
    }
    taken.push_back(d.number);
    v.commands = std::move(*commands);
    control::StreamSettings start = v.settings;
    start.bitrate = scaled_bitrate(start.bitrate);
    if (!v.commands.send(pipeline::CaptureCommand::Start{std::move(start), v.capture_id, false}))
      return send_overview_error(request_id, "capture");
    if (!m.excluded_windows.empty()) v.commands.send(pipeline::CaptureCommand::Exclude{m.excluded_windows});
    o.views.push_back(std::move(v));
  }
  logger()->info("세션 {} 여러 화면 보기 {}: 화면 {}개 더", s.sid, request_id, o.views.size());
  mon.overview = std::move(o);
  // The spacing for the next overview counts from here.
  mon.views_started = now;
}

// Returns whether the caller must restart capture. That happens when matching had been suspended
// and is on. A spread overview ending for "paused" leaves matching suspended. The viewer always
// gets the end code as a "monitor-overview-error".
bool Engine::end_overview(std::string_view code) {
  if (!session_ || !session_->monitor.overview) return false;
  auto& s = *session_;
  Overview o = std::move(*std::exchange(s.monitor.overview, std::nullopt));
  reset_paste_state(clock_now());
  release_viewer_input();
  auto& matching = s.media.settings.matching;
  bool restart = false;
  if (!(code == "paused" && o.view_sizes)) restart = std::exchange(matching.suspended, false) && matching.on;
  logger()->info("세션 {} 여러 화면 보기 {} 끝: {}", s.sid, o.request_id, code);
  send_overview_error(o.request_id, code);
  send_cursor_visibility();
  return restart;  // dropping `o` ends the views' capture threads
}

void Engine::end_overview_and_restart(std::string_view code) {
  if (end_overview(code)) restart_capture();
}

// The reply goes out only once every view has its first frame. After that it is repeated only when
// a view produces a new first frame, for example after `resize_view` restarts it.
void Engine::announce_overview(bool first_of_view) {
  auto& s = *session_;
  auto& mon = s.monitor;
  auto& o = *mon.overview;
  if (!o.every_view_has_first_frame() || !mon.active_monitor || !s.media.video_mid) return;
  if (!first_of_view && o.announced) return;
  o.announced = true;
  core::Json tracks = core::Json::array();
  tracks.push_back({{"monitor", *mon.active_monitor}, {"mid", *s.media.video_mid}});
  for (auto& t : overview_track_list(o, mon.tracks)) tracks.push_back(std::move(t));
  core::Json reply{{"t", "monitor-overview"}, {"requestId", o.request_id}, {"tracks", std::move(tracks)}};
  if (o.view_sizes) reply["mode"] = "spread";
  send_ctl(reply);
}

// Events are matched to a view by capture id. The view's index is also its track's index.
void Engine::handle_view_event(pipeline::CaptureEvent event, Instant now) {
  if (!session_ || !session_->monitor.overview) return;
  auto& s = *session_;
  auto& mon = s.monitor;
  auto& views = mon.overview->views;
  auto it = std::ranges::find(views, event.id, &OverviewView::capture_id);
  if (it == views.end()) return;
  const size_t i = static_cast<size_t>(it - views.begin());
  OverviewView& v = *it;
  if (auto* started = std::get_if<pipeline::CaptureStarted>(&event.kind)) {
    // A start on a display that differs from the one the view was opened for, or a repeated start,
    // ends the overview as "layout". A different codec ends it as "encoder".
    if (!v.started && same_display(started->monitor, v.monitor)) {
      if (started->codec == s.media.settings.codec) {
        v.started = true;
        return;
      }
      return end_overview_and_restart("encoder");
    }
    return end_overview_and_restart("layout");
  }
  if (auto* frame = std::get_if<pipeline::EncodedFrame>(&event.kind)) {
    // Frames before the view's start, or of another codec, are dropped. Before the first frame,
    // non-keyframes are dropped.
    if (!v.started || frame->codec != s.media.settings.codec || (!v.has_first_frame && !frame->keyframe)) return;
    if (i >= mon.tracks.size()) return;
    OverviewTrack& track = mon.tracks[i];
    if (!track.origin_ns) track.origin_ns = frame->pts_ns;
    uint64_t rtp = rtp_time_90k(frame->pts_ns, *track.origin_ns);
    // Timestamps only rise. Example: last 9000 and computed 8990 gives 9001.
    if (track.last_rtp) rtp = std::max(*track.last_rtp + 1, rtp);
    auto writer = s.rtc->writer(track.mid);
    if (!writer) return;
    webrtc::ExtensionValues ext{.playout_delay_10ms = std::pair<uint16_t, uint16_t>{0, 0}};
    const size_t bytes = frame->data.size();
    if (auto w = writer->write(track.pt, now, rtp, std::move(frame->data), ext); !w)
      return end_overview_and_restart("capture");
    track.last_rtp = rtp;
    const bool first = !v.has_first_frame;
    if (first) {
      v.has_first_frame = true;
      v.first_rtp = static_cast<uint32_t>(rtp);
    }
    announce_overview(first);
    pump_output(now);
    // Only spread overviews send frame records, and only if the overview survived the pump.
    if (mon.overview && mon.overview->view_sizes && session_->channels.id_of("ctl")) {
      const auto& o = *mon.overview;
      core::Json record{{"t", "frame"},          {"mid", track.mid},         {"monitor", v.monitor.number},
                        {"capture", v.capture_id}, {"requestId", o.request_id}, {"rtp", static_cast<uint32_t>(rtp)},
                        {"key", frame->keyframe},  {"bytes", bytes},           {"enc0", host_us(frame->enc0_ns)},
                        {"enc1", host_us(frame->enc1_ns)}, {"sent", host_us(host_ns())}};
      write_ctl_direct(core::dump_json(record));
    }
    return;
  }
  if (auto* c = std::get_if<pipeline::CursorUpdate>(&event.kind)) {
    if (c->visible != 2) v.cursor_visible = c->visible;
    if (c->shape) send_cursor_shape(*c->shape);
    send_cursor_visibility();
    return;
  }
  if (auto* failed = std::get_if<pipeline::CaptureEvent::Failed>(&event.kind)) {
    // A view's frames fail as "capture" when its display went away; that is
    // a changed layout, as the layout poll would find a moment later.
    std::string_view code = view_failure_code(failed->reason);
    if (code == "capture" && !found_unchanged(displays(), v.monitor)) code = "layout";
    end_overview_and_restart(code);
  }
}

// Asks for a keyframe from the view whose track has this mid.
void Engine::view_keyframe(const std::string& mid) {
  auto& mon = session_->monitor;
  if (!mon.overview) return;
  for (size_t i = 0; i < mon.overview->views.size() && i < mon.tracks.size(); ++i)
    if (mon.tracks[i].mid == mid) mon.overview->views[i].commands.send(pipeline::CaptureCommand::Keyframe{});
}

void Engine::add_overview_track(const std::string& mid) {
  auto& s = *session_;
  auto& tracks = s.monitor.tracks;
  // Limited support sessions get no overview tracks. Tracks with no acceptable payload type for
  // the current codec are not added.
  if (s.terms.limited_to_one_monitor() || tracks.size() >= kMaxOverviewTracks) return;
  if (auto pt = select_payload_type(*s.rtc, mid, s.media.settings.codec))
    tracks.push_back(OverviewTrack{mid, *pt, std::nullopt, std::nullopt});
}

void Engine::retarget_overview_tracks() {
  auto& s = *session_;
  for (auto& t : s.monitor.tracks)
    if (auto pt = select_payload_type(*s.rtc, t.mid, s.media.settings.codec)) t.pt = *pt;
}

void Engine::resend_view_bitrates() {
  auto& mon = session_->monitor;
  if (!mon.overview) return;
  for (auto& v : mon.overview->views)
    v.commands.send(pipeline::CaptureCommand::Bitrate{scaled_bitrate(v.settings.bitrate)});
}

// A waiting request starts once the spacing has passed. An expired switch grace rolls back, and a
// due switch error is sent. An overview that is not fully announced by its start deadline ends as
// "capture". Each layout poll ends it as "layout" if the captured display or any view's display
// changed.
void Engine::monitor_checks(Instant now) {
  auto& mon = session_->monitor;
  if (mon.overview_waiting && (!mon.views_started || now >= *mon.views_started + kOverviewSpacing)) {
    WaitingOverview w = std::move(*std::exchange(mon.overview_waiting, std::nullopt));
    start_overview(w.active, w.request_id, std::move(w.request), now);
  }
  if (mon.pending_switch && now >= mon.pending_switch->deadline) rollback_switch(now);
  if (mon.switch_error_due && now >= mon.switch_error_due->at) flush_switch_error();
  if (!mon.overview) return;
  auto& o = *mon.overview;
  if (!(o.announced && o.every_view_has_first_frame()) && now >= o.start_deadline)
    return end_overview_and_restart("capture");
  if (!o.layout_poll || now < *o.layout_poll) return;
  o.layout_poll = now + kLayoutPoll;
  const auto& list = displays();
  const auto& captured = session_->media.captured_monitor;
  if (!captured || !found_unchanged(list, *captured)) {
    // A changed captured display always restarts capture, not only when matching needs it.
    end_overview("layout");
    return restart_capture();
  }
  if (std::ranges::any_of(o.views, [&](const OverviewView& v) { return !found_unchanged(list, v.monitor); }))
    end_overview_and_restart("layout");
}

core::Receiver<pipeline::CaptureEvent>& Engine::view_events() { return view_events_rx_; }

// ---- spread overviews ----

Overview* Engine::spread_overview() {
  auto& o = session_->monitor.overview;
  return o && o->view_sizes ? &*o : nullptr;
}

// Requires a running spread overview. The size is stored even for a monitor without a view. The
// view restarts under a new capture id only when its encode size changes, and the overview's start
// deadline is pushed out again.
void Engine::resize_view(uint32_t monitor, control::Size size, Instant now) {
  auto& s = *session_;
  Overview& o = *spread_overview();
  set_view_size(*o.view_sizes, ViewSize{monitor, size.first, size.second});
  auto v = std::ranges::find(o.views, monitor, [](const OverviewView& x) { return x.monitor.number; });
  if (v == o.views.end()) return;
  const auto old = std::exchange(v->settings.view, size);
  if (old == size) return;
  const auto w = v->monitor.width, h = v->monitor.height;
  const auto limit = v->settings.max_pixels;
  if (pipeline::fit_encode_size(w, h, limit, old) == pipeline::fit_encode_size(w, h, limit, size)) return;
  logger()->info("세션 {} 펼친 화면 {} 영상 칸 {} → {}x{}", s.sid, monitor,
                 old ? fmt::format("Some(({}, {}))", old->first, old->second) : "None", size.first, size.second);
  v->capture_id = ++next_capture_id_;
  v->started = v->has_first_frame = false;
  o.start_deadline = now + kOverviewStartGrace;
  control::StreamSettings start = v->settings;
  start.bitrate = scaled_bitrate(start.bitrate);
  if (!v->commands.send(pipeline::CaptureCommand::Start{std::move(start), v->capture_id, false}))
    end_overview_and_restart("capture");
}

// Returns false for the captured display, leaving it to the caller. Otherwise returns true: it is
// applied to the spread view of that monitor when the request id matches, and ignored when it does
// not.
bool Engine::view_bitrate(uint64_t monitor, std::optional<uint64_t> request_id, uint32_t bitrate) {
  const auto& captured = session_->media.captured_monitor;
  if (captured && captured->number == monitor) return false;
  Overview* o = spread_overview();
  if (!o || request_id != std::optional<uint64_t>(o->request_id)) return true;
  for (auto& v : o->views)
    if (v.monitor.number == monitor) {
      v.settings.bitrate = bitrate;
      v.commands.send(pipeline::CaptureCommand::Bitrate{scaled_bitrate(bitrate)});
    }
  return true;
}

// Requires a running overview. Its request is rebuilt with the main display's new size and parked
// in `overview_restore`, so that `on_started` resumes it after the capture restart.
void Engine::restart_with_overview(control::Size main_size) {
  auto& s = *session_;
  const Overview& running = *s.monitor.overview;
  std::vector<ViewSize> sizes = running.view_sizes.value_or(std::vector<ViewSize>{});
  const uint32_t request_id = running.request_id;
  std::optional<core::Json> monitors = running.monitors;
  s.monitor.overview.reset();  // its views' threads end
  if (const auto& captured = s.media.captured_monitor)
    set_view_size(sizes, ViewSize{captured->number, main_size.first, main_size.second});
  s.monitor.overview_restore = {request_id, OverviewRequest{true, std::move(sizes), std::move(monitors)}};
  reset_paste_state(clock_now());
  release_viewer_input();
  restart_capture();
}

// Restarts an overview parked while the main stream was resized or not yet running.
void Engine::resume_overview(Instant now) {
  if (auto restore = std::exchange(session_->monitor.overview_restore, std::nullopt))
    start_overview(true, restore->first, std::move(restore->second), now);
}

}  // namespace rtc
