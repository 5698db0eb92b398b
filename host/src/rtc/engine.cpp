/*
 * Builds sessions and the engine. Each Session counts itself in a process-wide atomic while alive
 * and marks its shared alive flag false when destroyed. The Engine creates its internal channels
 * and calibrates host time against the realtime clock, so host nanoseconds convert to Unix
 * microseconds.
 */
#include "rtc/engine.h"

#include <ctime>

namespace rtc {
namespace {

std::atomic<uint64_t> g_live_sessions{0};

}  // namespace

uint64_t live_session_count() { return g_live_sessions.load(); }

Session::Session(std::string sid_, std::unique_ptr<webrtc::PeerConnection> pc, Terms terms_,
                 control::StreamSettings settings, Instant now)
    : sid(std::move(sid_)), rtc(std::move(pc)), terms(std::move(terms_)), silence(silence::SilenceState::create(now)) {
  media.settings = std::move(settings);
  stats.since = now;
  g_live_sessions.fetch_add(1);
}

Session::~Session() {
  // The alive flag turns false before the live count drops.
  alive->store(false);
  g_live_sessions.fetch_sub(1);
}

Engine::Engine(EngineParts parts) : parts_(std::move(parts)) {
  std::tie(file_results_tx_, file_results_rx_) = core::unbounded<file_wire::FileWriterEvent>();
  std::tie(local_wake_tx_, local_wake_rx_) = core::channel<std::monostate>(1);
  std::tie(diag_reads_tx_, diag_reads_rx_) = core::unbounded<DiagRead>();
  std::tie(view_events_tx_, view_events_rx_) = core::channel<pipeline::CaptureEvent>(3);
  reach_.local_addr = parts_.local_addr;
  reach_.ipv6_addr = parts_.ipv6_addr;
  // Calibrate the host clock against the system time once.
  perf_flushed_at_ = parts_.clock();
  auto a = host_ns();
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  auto b = host_ns();
  // Takes the midpoint of two host readings as the moment the realtime clock was read. For
  // example, a=1000 and b=3000 give 2000.
  clock_base_ns_ = a + (b - a) / 2;
  // A negative realtime value becomes 0.
  clock_base_unix_us_ = t.tv_sec < 0 ? 0 : static_cast<int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

Engine::~Engine() {
  // The session ends before the port mapping is reported inactive.
  session_.reset();
  if (parts_.port_mapping_active) parts_.port_mapping_active(false);
}

int64_t Engine::host_us(int64_t host_ns) const { return (host_ns - clock_base_ns_) / 1000 + clock_base_unix_us_; }

void Engine::emit(core::Json event) const {
  if (parts_.events_tx) parts_.events_tx->send(std::move(event));
}

void Engine::emit_session_event(core::Json event) const {
  if (!session_) return;
  event["sid"] = session_->sid;
  emit(std::move(event));
}

Grants Engine::grants() const {
  // Without a session, video is not granted.
  if (!session_) return Grants{.video = false};
  return grants_of(session_->terms, has_clipboard_worker());
}

}  // namespace rtc
