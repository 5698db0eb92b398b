// One viewer session: its identity, its peer connection and its parts. Each
// part's fields are written by the handlers in that part's file; another
// part reads them through the part's functions.
#pragma once

#include "rtc/channels.h"
#include "rtc/clipboard.h"
#include "rtc/ctl.h"
#include "rtc/diag.h"
#include "rtc/file.h"
#include "rtc/grants.h"
#include "rtc/input.h"
#include "rtc/media.h"
#include "rtc/monitor.h"
#include "rtc/silence.h"
#include "rtc/stats.h"
#include "rtc/support.h"
#include "webrtc/peer_connection.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace rtc {

struct Session {
  Session(std::string sid, std::unique_ptr<webrtc::PeerConnection> pc, Terms terms, control::StreamSettings settings,
          Instant now);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::string sid;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<webrtc::PeerConnection> rtc;
  bool connected = false;

  Terms terms;                               // grants.h: what the offer fixed
  Channels channels;                         // channels.h
  CtlState ctl;                              // ctl.h
  MediaState media;                          // media.h
  StatsState stats;                          // stats.h
  ClipboardSession clip;                     // clipboard.h
  silence::SilenceState silence;             // silence.h
  std::vector<SocketAddress> announced;      // reach.cpp: public addresses given to the viewer
  InputGateState input;                      // input.h
  MonitorState monitor;                      // monitor.h: switch and overview
  std::optional<file_wire::FileWireState> file;  // file.h: while the "file" channel is open
  std::optional<SupportState> support;       // support.h: support sessions only
  std::optional<DiagSession> diag;           // diag.h: while the "diag" channel is open
  DiagWorker diag_worker;                    // diag.h: the thread "diag", across channels

  // The input gate (input.cpp): may this viewer input reach the machine now?
  bool input_allowed(const core::Json& message, Instant now) const;
};

// The live-session count, read by the network watcher.
uint64_t live_session_count();

}  // namespace rtc
