// The rtc thread's state: the engine and its at most one viewer session. Only
// the rtc thread touches them; other threads reach them through channels.
#pragma once

#include "audio/audio.h"
#include "settings/settings.h"
#include "core/channel.h"
#include "core/json.h"
#include "pipeline/capture.h"
#include "rtc/command.h"
#include "webrtc/peer_connection.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rtc {

using Instant = core::Clock::time_point;

// One received UDP datagram.
struct Datagram {
  std::vector<uint8_t> data;
  Instant received;
  SocketAddress source;
  SocketAddress local;
};

struct StunObservation {
  SocketAddress server;
  SocketAddress mapped;
  Instant seen;
};

// The main video track's egress statistics.
struct Egress {
  uint64_t bytes = 0, packets = 0, nacks = 0, plis = 0, firs = 0;
  std::optional<double> rtt_ms;
  std::optional<float> loss;
};

inline constexpr size_t kCtlQueueLimit = 128;
inline constexpr size_t kDatagramQueueLimit = 4096;
inline constexpr size_t kReceiveBuffer = 2048;

struct Session {
  Session(std::string sid, std::unique_ptr<webrtc::PeerConnection> pc, control::StreamSettings settings,
          control::Features features, std::optional<control::SupportPolicy> support, Instant now);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::string sid;
  Instant stats_since;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  std::unique_ptr<webrtc::PeerConnection> rtc;
  bool connected = false;
  std::optional<std::string> video_mid, audio_mid;
  std::optional<uint8_t> video_pt, audio_pt;
  std::vector<SocketAddress> announced;
  std::optional<Egress> last_egress;          // set once the video track reports egress statistics
  std::optional<Egress> egress_at_last_line;

  std::optional<uint16_t> ctl, input, mouse, beat, clipboard, diag;
  std::deque<std::string> ctl_queue;
  std::optional<Instant> away_deadline;
  bool video_paused = false;

  control::StreamSettings settings;
  control::Features features;
  std::optional<control::SupportPolicy> support;
  // The display offered for a support session limited to one monitor.
  std::optional<pipeline::MonitorInfo> support_monitor;
  std::optional<std::string> download_dir;
  std::optional<uint64_t> capture_run;
  bool video_started = false;
  std::optional<pipeline::MonitorInfo> captured_monitor;
  std::optional<uint64_t> audio_run;
  uint64_t audio_rtp_base = 0;
  uint64_t audio_rtp_next = 0;
  std::optional<int64_t> video_time_base;
  bool privacy_on = false;
  std::vector<uint32_t> excluded_windows;
  std::set<uint32_t> cursor_ids_sent;

  // Video statistics: of the session (close log) and of the current window.
  uint64_t frames_written = 0, bytes_written = 0;
  uint64_t window_frames = 0, window_encode_sum_us = 0, window_encode_max_us = 0;
};

struct EngineParts {
  int socket = -1;
  SocketAddress local_addr;
  core::Sender<pipeline::CaptureCommand> capture_tx;
  std::optional<core::Sender<audio::AudioCommand>> audio_tx;
  std::optional<EventSender> events_tx;
  std::optional<core::Sender<std::monostate>> stun_wake_tx;
};

class Engine {
 public:
  explicit Engine(EngineParts parts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void set_ipv6(int socket, SocketAddress addr);

  // Commands and their parts.
  void handle_command(RtcCommand command);
  void handle_offer(cmd::Offer offer);
  void close_session(std::string_view reason);
  std::string nat_kind(Instant now) const;
  std::vector<SocketAddress> public_addresses() const;
  void refresh_local_candidates();

  // Datagrams, peer-connection events and the output pump.
  void handle_datagram(Datagram d);
  void handle_timeout(Instant now);
  Instant pump_output();
  void handle_rtc_event(webrtc::Event event);

  // "ctl" messages.
  void handle_ctl_message(std::span<const uint8_t> bytes);
  // Writes or queues one "ctl" text; false when it was dropped.
  bool send_ctl(std::string text);
  bool send_ctl(const core::Json& message) { return send_ctl(core::dump_json(message)); }
  bool write_ctl_direct(const std::string& text);
  void display_match(const core::Json& message);

  // Capture, sound and cursor.
  void start_streams();
  void restart_capture();
  void resend_bitrates();
  uint32_t scaled_bitrate(uint32_t bitrate) const;
  void handle_capture_event(pipeline::CaptureEvent event);
  void handle_audio_packet(audio::AudioPacket packet);
  void send_cursor_shape(const pipeline::CursorShape& shape);
  void send_cursor();
  void send_cursor_visibility();
  void reset_cursor();

  // Unix microseconds of a host-clock reading.
  int64_t host_us(int64_t host_ns) const;

  std::unique_ptr<Session>& session() { return session_; }
  const std::optional<Instant> session_deadline() const;

 private:
  void write_frame(pipeline::EncodedFrame frame);
  void on_started(const pipeline::CaptureStarted& started);
  void on_failed(const pipeline::CaptureEvent::Failed& failed);
  core::Json started_message(const pipeline::CaptureStarted& started, const std::vector<pipeline::MonitorInfo>& monitors) const;
  void write_stats_line(Instant now);
  void send_to(const webrtc::Transmit& t);
  void on_channel_open(uint16_t id, const std::string& label);
  void on_channel_data(uint16_t id, bool binary, std::vector<uint8_t> bytes);
  void on_channel_close(uint16_t id);
  void on_media_added(const std::string& mid, webrtc::MediaKind kind);
  void on_egress(const webrtc::EgressStats& stats);
  void send_capture(pipeline::CaptureCommand command);

  EngineParts parts_;
  int ipv6_socket_ = -1;
  std::optional<SocketAddress> ipv6_addr_;

 public:
  std::optional<SocketAddress> public_addr, stun_server, mapped_addr;
  std::vector<StunObservation> stun_observations;
  int64_t clock_base_ns = 0;
  int64_t clock_base_unix_us = 0;
  uint64_t next_capture_id = 0, next_audio_id = 0;
  std::optional<std::pair<std::string, uint32_t>> cursor;  // message text, id
  uint8_t main_cursor_visible = 2, cursor_visible_sent = 2;

 private:
  std::unique_ptr<Session> session_;
};

// The live-session count, read by the network watcher.
uint64_t live_session_count();

struct EngineReceivers {
  core::Receiver<RtcCommand> commands;
  core::Receiver<Datagram> datagrams;
  core::Receiver<pipeline::CaptureEvent> capture_events;
  core::Receiver<audio::AudioPacket> audio_packets;
};

// The loop of the thread "rtc"; returns when the command, datagram or capture
// channel closes.
void run_engine(std::unique_ptr<Engine> engine, EngineReceivers rx);

// Body of "udp-rx" and "udp6-rx": reads datagrams and hands them to rtc
// through a bounded channel; a full channel drops the datagram and counts it.
void udp_receive_loop(int socket, SocketAddress local, core::Sender<Datagram> datagrams,
                      core::Sender<RtcCommand> commands, bool claim_stun);

// Datagrams dropped because the rtc thread fell behind or they were too long.
uint64_t dropped_datagram_count();

// Pure helpers.
std::vector<SocketAddress> recent_mapped_addresses(const std::vector<StunObservation>& list, Instant now);
void prune_stun_observations(std::vector<StunObservation>& list, const SocketAddress& server, Instant now);
std::string nat_kind_of(const std::vector<StunObservation>& list, Instant now);
std::optional<uint8_t> select_payload_type(webrtc::PeerConnection& pc, const std::string& mid, codec::Codec codec);
uint64_t rtp_time_90k(int64_t pts_ns, int64_t base_ns);
// A frame's absolute capture time from its presentation time in Unix microseconds.
std::chrono::system_clock::time_point abs_capture_time(int64_t host_us);
// The first display in list order with that number.
std::optional<pipeline::MonitorInfo> find_monitor(const std::vector<pipeline::MonitorInfo>& list, uint32_t number);
// A support offer's monitor text: unsigned 32-bit decimal, one leading "+" allowed.
std::optional<uint32_t> parse_monitor_number(std::string_view text);

}  // namespace rtc
