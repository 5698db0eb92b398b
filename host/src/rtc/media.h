// The session's media: the negotiated tracks, the running capture and sound
// stream, the RTP time bases, the cursor shapes the viewer has and the frame
// statistics. The handlers (`Engine::start_streams`, capture events, sound
// packets) are in media.cpp.
#pragma once

#include "settings/settings.h"
#include "pipeline/capture.h"
#include "webrtc/peer_connection.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rtc {

// Frame counts and encode times of one statistics window.
struct FrameWindow {
  uint64_t frames = 0, encode_sum_us = 0, encode_max_us = 0;
};

struct MediaState {
  // Its codec is the one chosen at the offer, changed by the negotiation.
  control::StreamSettings settings;

  std::optional<std::string> video_mid, audio_mid;
  std::optional<uint8_t> video_pt, audio_pt;

  bool paused = false;                     // the viewer paused video and sound
  std::optional<uint64_t> capture_run;     // start id of the running capture
  bool video_started = false;              // the running capture reported its display
  std::optional<pipeline::MonitorInfo> captured_monitor;
  std::optional<uint64_t> audio_run;       // number of the running sound stream
  uint64_t audio_rtp_base = 0, audio_rtp_next = 0;
  std::optional<int64_t> video_time_base;  // presentation time of the first frame sent
  bool privacy_on = false;
  std::vector<uint32_t> excluded_windows;
  std::set<uint32_t> cursor_ids_sent;

  // Video handed to the peer connection: of the session and of the window.
  uint64_t frames_written = 0, bytes_written = 0;
  FrameWindow window;

  // Forgets the running capture: its start id, first picture and display.
  void forget_capture();
  // The viewer's window or else the display size: what the capture fits to.
  std::optional<control::Size> fit_target() const { return settings.view ? settings.view : settings.display; }
  // Whether a change of the fit target from `before` changes the encode size.
  bool fit_changes(std::optional<control::Size> before) const;
  FrameWindow take_window() { return std::exchange(window, {}); }
};

// Pure helpers.
std::optional<uint8_t> select_payload_type(webrtc::PeerConnection& pc, const std::string& mid, codec::Codec codec);
uint64_t rtp_time_90k(int64_t pts_ns, int64_t base_ns);
// A frame's absolute capture time from its presentation time in Unix microseconds.
std::chrono::system_clock::time_point abs_capture_time(int64_t host_us);

}  // namespace rtc
