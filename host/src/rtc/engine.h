// The rtc thread's state: the engine and its at most one viewer session. Only
// the rtc thread touches them; other threads reach them through channels.
//
// Time and sending come from outside: every handler takes `now`, the loop
// reads the clock once per turn, and the output pump hands datagrams to the
// send function the engine was given.
#pragma once

#include "audio/audio.h"
#include "clipboard/worker.h"
#include "core/channel.h"
#include "core/json.h"
#include "net/udp_socket.h"
#include "pipeline/capture.h"
#include "rtc/announce.h"
#include "rtc/command.h"
#include "rtc/diag.h"
#include "rtc/offer.h"
#include "rtc/perf.h"
#include "rtc/reach.h"
#include "rtc/session.h"
#include "rtc/views.h"
#include "report/desktop.h"
#include "input_worker/worker.h"
#include "native/vxm.h"
#include "webrtc/peer_connection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rtc {

using Instant = core::Clock::time_point;
using Datagram = net::Datagram;

// The clock the engine runs on: the host clock in the process, a driven one
// in tests.
using ClockFn = std::function<Instant()>;
// The host clock: nanoseconds that go on counting while the machine sleeps,
// the clock of the capture's frame times (vxm_now_ns in the process).
using HostClockFn = std::function<int64_t()>;

struct EngineParts {
  SocketAddress local_addr;
  std::optional<SocketAddress> ipv6_addr;
  net::Send send;
  ClockFn clock = [] { return core::Clock::now(); };
  HostClockFn host_clock = [] { return static_cast<int64_t>(vxm_now_ns()); };
  core::Sender<pipeline::CaptureCommand> capture_tx;
  std::optional<core::Sender<audio::AudioCommand>> audio_tx;
  std::optional<EventSender> events_tx;
  std::optional<core::Sender<std::monostate>> stun_wake_tx;
  // The one input worker of the process; without it viewer input is dropped.
  std::shared_ptr<input_worker::InputWorker> input_worker;
  // Switches the router port mapping on while a session is open; empty
  // without port mapping.
  std::function<void(bool)> port_mapping_active;
  // Starts the watch of the local user for a support session that lets the
  // viewer control; null when it cannot. Tests give a watch of their own.
  std::function<std::shared_ptr<local_input::LocalInput>(core::Sender<std::monostate>)> local_input_new =
      local_input::local_input_new;
  // Starts the capture thread of an overview's view.
  SpawnView spawn_view = [](std::string name, core::Receiver<pipeline::CaptureCommand> commands,
                            core::Sender<pipeline::CaptureEvent> events) {
    return pipeline::spawn_capture_thread(std::move(name), std::move(commands), std::move(events), false);
  };
  // The viewer's input is recorded, not injected: no clipboard worker may
  // touch this machine's clipboard, yet a paste key still carries its text.
  bool input_recording = false;
};

class Engine {
 public:
  explicit Engine(EngineParts parts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Instant clock_now() const { return parts_.clock(); }

  // ---- the loop (loop.cpp) ----
  // The earliest of `base` and the session's timers.
  Instant next_deadline(Instant base) const;
  // The peer connection's time-out input.
  void handle_timeout(Instant now);
  // The checks run every turn: expired session timers.
  void run_checks(Instant now);
  // The end of a turn that began at `start`: its busy time into the counters.
  void end_turn(Instant start, Instant end);

  // ---- commands (commands.cpp) and offers (offer.cpp) ----
  void handle_command(RtcCommand command, Instant now);
  void handle_offer(cmd::Offer offer, Instant now);

  // ---- close (close.cpp) ----
  void close_session(std::string_view reason);

  // ---- reachability (reach.cpp) ----
  const Reach& reach() const { return reach_; }
  void refresh_local_candidates();

  // ---- datagrams, peer-connection events, output pump (pump.cpp, channels.cpp) ----
  void handle_datagram(Datagram d, Instant now);
  Instant pump_output(Instant now);
  void handle_rtc_event(webrtc::Event event, Instant now);

  // ---- "ctl" (ctl.cpp) ----
  void handle_ctl_message(std::span<const uint8_t> bytes, Instant now);
  // Writes or queues one "ctl" text; false when it was dropped.
  bool send_ctl(std::string text);
  bool send_ctl(const core::Json& message) { return send_ctl(core::dump_json(message)); }
  // Writes one "ctl" text only when the channel is open now; never queued.
  bool write_ctl_direct(const std::string& text);
  void apply_view(const core::Json& message, Instant now);
  void display_match(const core::Json& message, Instant now);
  void pause_video(bool on);

  // ---- media (media.cpp) ----
  void start_streams();
  void restart_capture();
  void resend_bitrates();
  uint32_t scaled_bitrate(uint32_t bitrate) const;
  void handle_capture_event(pipeline::CaptureEvent event, Instant now);
  void handle_audio_packet(audio::AudioPacket packet, Instant now);
  void send_capture(pipeline::CaptureCommand command);

  // ---- announcements (announce.cpp) ----
  void send_cursor_shape(const pipeline::CursorShape& shape);
  void send_cursor();
  void send_cursor_visibility();
  void on_ctl_open();
  core::Json started_message(const pipeline::CaptureStarted& started,
                             const std::vector<pipeline::MonitorInfo>& monitors) const;

  // ---- clipboard (clipboard.cpp) ----
  bool has_clipboard_worker() const { return clipboard_.has_value(); }
  // Starts the worker when this engine may have one (application mode, no
  // input recording, not under VEXLOR_TEST_QUIET=1); called once when the
  // loop starts.
  void start_clipboard_worker();
  // Takes this worker (start-up, and tests that play the worker's part).
  void use_clipboard_worker(clipboard::ClipboardWorker worker) { clipboard_ = std::move(worker); }
  // The worker's events, one arm of the loop; null without a worker.
  core::Receiver<clipboard::ClipboardEvent>* clipboard_events();
  void handle_clipboard_event(clipboard::ClipboardEvent event, Instant now);
  void on_clipboard_open(uint16_t id);
  void on_clipboard_data(bool binary, std::span<const uint8_t> bytes);
  void on_clipboard_close();
  void on_clipboard_image_open(uint16_t id);
  void on_clipboard_image_data(std::span<const uint8_t> bytes, Instant now);
  void on_clipboard_image_close();
  void on_clipboard_buffered_low(uint16_t id);
  // The image transfer's deadline, and the work of every loop turn.
  std::optional<Instant> clipboard_deadline() const;
  void clipboard_turn(Instant now);
  // The session's let-go step: transfers aborted, the worker told.
  void close_clipboard();

  // ---- viewer input (input.cpp) ----
  void handle_input_message(core::Json message, Instant now);
  void handle_mouse_message(core::Json message, Instant now);
  // Raises the input generation and releases what the viewer holds (all but
  // what the local user holds in a support session with a watch).
  void release_viewer_input();
  // What a viewer that has gone quiet holds is given back (silence.h says when).
  void release_quiet_viewer_input(Instant now);
  void reset_paste_state(Instant now);
  // The remote-paste step of an "input" message; true when it took the message.
  bool remote_paste(core::Json& message, Instant now);
  // The clipboard worker's report of a text write: ends this session's paste.
  void finish_remote_paste(const clipboard::clip_event::TextWritten& written, Instant now);
  // A paste whose write is not reported in time goes on without it.
  void expire_remote_paste(Instant now);
  void release_remote_paste(bool key_goes, Instant now);
  // Hands one accepted message to the input worker; false when the worker's
  // queue was full and the session closed.
  bool forward_input(const core::Json& message, const std::optional<pipeline::MonitorInfo>& display);
  void renew_alive(Instant now);
  const std::shared_ptr<input_worker::InputWorker>& input_worker() const { return parts_.input_worker; }
  // The display a message addresses during a monitor overview; none otherwise.
  std::optional<pipeline::MonitorInfo> input_target(const core::Json& message) const;

  // ---- files (file.cpp) ----
  // A report of a file-write thread.
  void handle_file_result(file_wire::FileWriterEvent event, Instant now);
  // Ends a receive whose viewer stopped sending (file_wire::receive_deadline), and a batch
  // whose reader stopped giving frames (file_wire::batch_deadline).
  void expire_file_receive(Instant now);
  // The batch's receiver delivered (a frame, or the reader's end).
  void take_file_frame(Instant now);
  // Writes the "file" channel's answers and paced frames that may go now.
  void pump_files(Instant now);
  // The application's answer to a download request.
  void handle_file_send(cmd::FileSendResult result, Instant now);
  // The batch's frame receiver while it holds no frame, for the loop's select.
  const core::Receiver<file_wire::FileBatchFrame>* file_batch_receiver() const;
  core::Receiver<file_wire::FileWriterEvent>& file_results() { return file_results_rx_; }
  const core::Sender<file_wire::FileWriterEvent>& file_results_sender() const { return file_results_tx_; }

  // ---- support sessions (support.cpp) ----
  // Evaluates the control state (with a new policy when given) and
  // announces a change to the viewer and the application.
  void send_support_state(std::optional<control::SupportPolicy> policy, Instant now);
  // Writes the newest "support-control" text once "ctl" takes it.
  void flush_support_control();
  // The end of the local user's activity: the state changes then.
  std::optional<Instant> support_deadline() const;
  void handle_support_policy(const cmd::SupportPolicy& c, Instant now);
  void handle_assist_hold(const cmd::AssistInputHold& c, Instant now);
  void send_assist_hold_reply(const std::string& sid, const std::string& id, bool hold, bool ok) const;
  // The clipboard worker's echo of an assist hold's fence.
  void handle_fence(const clipboard::clip_event::Fence& fence);
  // The name of the party allowed to exchange clipboard content: the sid, in
  // a support session with the clipboard generation ("sid#n").
  std::string clipboard_owner_token() const;
  // Wakes the loop on the edges of local activity (capacity 1).
  core::Receiver<std::monostate>& local_wake() { return local_wake_rx_; }

  // ---- diagnostic bundles (diag.cpp) ----
  void on_diag_open(uint16_t id);
  void on_diag_close();
  void handle_diag_message(bool binary, std::span<const uint8_t> bytes);
  void handle_diag_result(cmd::DiagResult result);
  // A bundle file read and hashed off this thread.
  void handle_diag_read(DiagRead read);
  // Sends what "diag" can take of the bundle being sent.
  void pump_diag();
  void fail_diag(uint64_t id, std::string_view code);
  // Answers "failed" to a request whose file gave nothing for kDiagReadIdleLimit.
  void expire_diag_read(Instant now);
  std::optional<Instant> diag_read_deadline() const;
  core::Receiver<DiagRead>& diag_reads() { return diag_reads_rx_; }

  // ---- monitor switch and overview (monitor.cpp) ----
  void switch_monitor(uint32_t monitor, uint32_t request_id, Instant now);
  // A viewer's "monitor-overview": started now, or kept until
  // kOverviewSpacing has passed since the last start of views.
  void request_overview(bool active, uint32_t request_id, OverviewRequest request, Instant now);
  void start_overview(bool active, uint32_t request_id, OverviewRequest request, Instant now);
  // Ends a running overview with its error code; true when the main capture
  // must restart (display matching was held for it).
  bool end_overview(std::string_view code);
  void end_overview_and_restart(std::string_view code);
  void rollback_switch(Instant now);
  void flush_switch_error();
  void send_switch_error(uint32_t request_id);
  void send_overview_error(uint32_t request_id, std::string_view code);
  // The events of the views' capture threads, one arm of the loop.
  core::Receiver<pipeline::CaptureEvent>& view_events();
  void handle_view_event(pipeline::CaptureEvent event, Instant now);
  // The switch's part in the main capture's events: false from
  // switch_on_started when the start rolled the switch back; true from
  // switch_keeps_reply when "started" waits for the first keyframe, and
  // from switch_on_failed when the failure rolled the switch back.
  bool switch_on_started(const pipeline::MonitorInfo& monitor, Instant now);
  bool switch_keeps_reply(core::Json& started);
  bool switch_admits_frame(bool keyframe) const;
  void switch_on_frame_written(bool keyframe);
  bool switch_on_failed(pipeline::CaptureFailure reason, Instant now);
  void switch_on_pause();
  // Extra video lines, keyframe requests and bitrates of the views.
  void add_overview_track(const std::string& mid);
  void retarget_overview_tracks();
  void view_keyframe(const std::string& mid);
  void resend_view_bitrates();
  // The switch's and the overview's timers, run every turn.
  void monitor_checks(Instant now);
  // A spread overview: the running one (null otherwise), the new size of one
  // of its views, a bitrate for one of them (true when the message was taken
  // care of), the main stream's new size (the overview starts again after
  // the restart), and the start of an interrupted one once the main stream
  // is back.
  Overview* spread_overview();
  void resize_view(uint32_t monitor, control::Size size, Instant now);
  bool view_bitrate(uint64_t monitor, std::optional<uint64_t> request_id, uint32_t bitrate);
  void restart_with_overview(control::Size main_size);
  void resume_overview(Instant now);

  // ---- grants (grants.cpp) ----
  // What the current session's viewer may do; all false without a session.
  Grants grants() const;

  // Unix microseconds of a host-clock reading, and the host clock now. The
  // loop's clock stands still while the machine sleeps; the host clock does
  // not, so times sent to the viewer are read from it.
  int64_t host_us(int64_t host_ns) const;
  int64_t host_ns() const { return parts_.host_clock(); }

  // Hands an event to the application; dropped in measurement mode.
  void emit(core::Json event) const;
  // The same with the session's "sid" added.
  void emit_session_event(core::Json event) const;

  std::unique_ptr<Session>& session() { return session_; }
  const std::unique_ptr<Session>& session() const { return session_; }

 private:
  // Channel and media events of the peer connection (channels.cpp).
  void on_channel_open(uint16_t id, const std::string& label, Instant now);
  void on_channel_data(uint16_t id, bool binary, std::vector<uint8_t> bytes, Instant now);
  void on_channel_close(uint16_t id, Instant now);
  void on_media_added(const std::string& mid, webrtc::MediaKind kind);
  void on_egress(const webrtc::EgressStats& stats);
  // Media (media.cpp).
  void write_frame(pipeline::EncodedFrame frame, Instant now);
  void on_started(const pipeline::CaptureStarted& started, Instant now);
  void on_failed(const pipeline::CaptureEvent::Failed& failed, Instant now);
  void stop_audio();
  // The one way out of the running capture: forgets its start id, picture,
  // display and cursor; `stop` also stops the capture thread.
  void leave_capture(bool stop);
  void write_stats_line(Instant now);
  // The silence rule's turn: its pause follows the session, then its check.
  void run_silence(Instant now);
  void flush_ctl_queue();

  // The display list and permissions, from a worker that waits on the display
  // server in this thread's place (the list is the last known one while the
  // server does not answer).
  const std::vector<pipeline::MonitorInfo>& displays() { return desktop_.monitors(); }

  EngineParts parts_;
  Reach reach_;
  // This thread carries the media: it waits for the worker no longer before
  // the first answer than after it.
  pipeline::DesktopReader desktop_{pipeline::kDesktopWait, {}, pipeline::kDesktopWait};
  CursorState cursor_;
  // Host-clock calibration: a host reading and the Unix time of it.
  int64_t clock_base_ns_ = 0;
  int64_t clock_base_unix_us_ = 0;
  uint64_t next_capture_id_ = 0, next_audio_id_ = 0;
  PerfCounters perf_;
  Instant perf_flushed_at_;
  std::unique_ptr<Session> session_;
  // Clipboard (clipboard.cpp).
  void send_clipboard_owner(bool present);
  // Tells the worker the current owner token, or none.
  void update_clipboard_owner(bool present);
  void hand_clipboard_text();
  // A text write without waiting: the ordered queue while the image channel
  // is ready (it keeps its place among image transfers), else the text queue.
  bool offer_clipboard_text(clipboard::ClipboardTextWrite write);
  void drop_clipboard_image();
  void pump_clipboard_image();
  std::optional<clipboard::ClipboardWorker> clipboard_;
  // Monitor overview (monitor.cpp): the reply once every view has a picture.
  void announce_overview(bool first_of_view);
  // The views' capture threads, kept across overviews and sessions (one per
  // extra video line at most), and their events (capacity 3). The receiver
  // goes first, so that a thread waiting to send is let go.
  ViewWorkers view_workers_{parts_.spawn_view, kMaxOverviewTracks};
  core::Sender<pipeline::CaptureEvent> view_events_tx_;
  core::Receiver<pipeline::CaptureEvent> view_events_rx_;
  // Reports of the file-write threads (file.cpp).
  core::Sender<file_wire::FileWriterEvent> file_results_tx_;
  core::Receiver<file_wire::FileWriterEvent> file_results_rx_;
  // Support sessions (support.cpp) and diagnostic bundles (diag.cpp).
  core::Sender<std::monostate> local_wake_tx_;
  core::Receiver<std::monostate> local_wake_rx_;
  core::Sender<DiagRead> diag_reads_tx_;
  core::Receiver<DiagRead> diag_reads_rx_;

};

struct EngineReceivers {
  core::Receiver<RtcCommand> commands;
  core::Receiver<Datagram> datagrams;
  core::Receiver<pipeline::CaptureEvent> capture_events;
  core::Receiver<audio::AudioPacket> audio_packets;
};

// The loop of the thread "rtc"; returns when the command, datagram or capture
// channel closes.
void run_engine(std::unique_ptr<Engine> engine, EngineReceivers rx);

}  // namespace rtc
