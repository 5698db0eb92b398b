#include "rtc/engine.h"

#include "core/log.h"
#include "native/vxm.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace rtc {
namespace {

auto logger() { return core::log::get("vexlor_host::rtc"); }

std::atomic<uint64_t> g_live_sessions{0};

constexpr auto kIdleWake = std::chrono::milliseconds(500);

}  // namespace

uint64_t live_session_count() { return g_live_sessions.load(); }

Session::Session(std::string sid_, std::unique_ptr<webrtc::PeerConnection> pc, control::StreamSettings settings_,
                 control::Features features_, std::optional<control::SupportPolicy> support_, Instant now)
    : sid(std::move(sid_)),
      stats_since(now),
      rtc(std::move(pc)),
      settings(std::move(settings_)),
      features(std::move(features_)),
      support(std::move(support_)) {
  g_live_sessions.fetch_add(1);
}

Session::~Session() {
  alive->store(false);
  g_live_sessions.fetch_sub(1);
}

Engine::Engine(EngineParts parts) : parts_(std::move(parts)) {
  // Calibrate the host clock against the system time once.
  auto a = static_cast<int64_t>(vxm_now_ns());
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  auto b = static_cast<int64_t>(vxm_now_ns());
  clock_base_ns = a + (b - a) / 2;
  clock_base_unix_us = t.tv_sec < 0 ? 0 : static_cast<int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

Engine::~Engine() {
  session_.reset();
  if (parts_.socket >= 0) close(parts_.socket);
  if (ipv6_socket_ >= 0) close(ipv6_socket_);
}

void Engine::set_ipv6(int socket, SocketAddress addr) {
  if (ipv6_socket_ >= 0) close(ipv6_socket_);
  ipv6_socket_ = socket;
  ipv6_addr_ = addr;
}

int64_t Engine::host_us(int64_t host_ns) const { return (host_ns - clock_base_ns) / 1000 + clock_base_unix_us; }

void Engine::handle_timeout(Instant now) {
  if (!session_) return;
  if (!session_->rtc->handle_timeout(now)) logger()->warn("세션 시간 처리 오류");
}

const std::optional<Instant> Engine::session_deadline() const {
  if (!session_) return std::nullopt;
  return session_->away_deadline;
}

void run_engine(std::unique_ptr<Engine> engine, EngineReceivers rx) {
  vxm_thread_boost(0);
  core::Select select;
  const size_t arm_commands = select.add(rx.commands);
  const size_t arm_datagrams = select.add(rx.datagrams);
  const size_t arm_capture = select.add(rx.capture_events);
  const size_t arm_audio = select.add(rx.audio_packets);

  Instant base_deadline = core::Clock::now() + std::chrono::seconds(1);
  while (true) {
    Instant deadline = base_deadline;
    if (auto away = engine->session_deadline(); away && *away < deadline) deadline = *away;

    auto ready = select.wait_until(deadline);
    Instant now = core::Clock::now();
    bool closed = false;
    if (!ready) {
      engine->handle_timeout(now);
    } else {
      if (*ready == arm_commands) {
        if (auto c = rx.commands.try_recv()) engine->handle_command(std::move(*c));
        else closed = c.error() == core::RecvError::Disconnected;
      } else if (*ready == arm_datagrams) {
        if (auto d = rx.datagrams.try_recv()) engine->handle_datagram(std::move(*d));
        else closed = d.error() == core::RecvError::Disconnected;
      } else if (*ready == arm_capture) {
        if (auto e = rx.capture_events.try_recv()) engine->handle_capture_event(std::move(*e));
        else closed = e.error() == core::RecvError::Disconnected;
      } else if (*ready == arm_audio) {
        if (auto p = rx.audio_packets.try_recv()) engine->handle_audio_packet(std::move(*p));
        else if (p.error() == core::RecvError::Disconnected) select.disable(arm_audio);
      }
      if (closed) {
        logger()->error("rtc 스레드의 입력 채널이 닫혀 엔진을 끝낸다");
        engine.reset();
        return;
      }
      now = core::Clock::now();
      if (now >= deadline) engine->handle_timeout(now);
    }

    if (auto& s = engine->session(); s && s->away_deadline && now >= *s->away_deadline)
      engine->close_session("background");
    base_deadline = engine->pump_output();
  }
}

Instant Engine::pump_output() {
  Instant now = core::Clock::now();
  Instant fallback = now + kIdleWake;
  if (!session_) return fallback;
  auto& s = *session_;

  // Queued "ctl" texts go first, in order.
  if (s.ctl) {
    while (!s.ctl_queue.empty()) {
      auto ch = s.rtc->channel(*s.ctl);
      if (!ch || !ch->is_open()) break;
      auto w = ch->write_text(s.ctl_queue.front());
      if (w && *w == webrtc::ChannelWrite::Accepted) {
        s.ctl_queue.pop_front();
        continue;
      }
      if (!w) {
        // A text the channel can never take (larger than the viewer's
        // message limit) would block every later message: drop it.
        logger()->warn("세션 {} ctl 메시지를 보낼 수 없어 버린다: {}", s.sid, w.error().context());
        s.ctl_queue.pop_front();
        continue;
      }
      break;
    }
  }

  while (session_) {
    auto out = session_->rtc->poll_output();
    if (!out) {
      logger()->warn("세션 {} 오류로 닫음: {}", session_->sid, out.error().context());
      close_session("error");
      return fallback;
    }
    if (auto* t = std::get_if<webrtc::Transmit>(&*out)) {
      send_to(*t);
      continue;
    }
    if (auto* e = std::get_if<webrtc::Event>(&*out)) {
      handle_rtc_event(std::move(*e));
      if (!session_) return fallback;
      continue;
    }
    Instant at = std::get<webrtc::Timeout>(*out).at;
    if (core::Clock::now() - session_->stats_since >= std::chrono::seconds(5) && session_->window_frames > 0)
      write_stats_line(core::Clock::now());
    return at;
  }
  return fallback;
}

void Engine::send_to(const webrtc::Transmit& t) {
  int fd = (ipv6_addr_ && *ipv6_addr_ == t.source && ipv6_socket_ >= 0) ? ipv6_socket_ : parts_.socket;
  if (sendto(fd, t.bytes.data(), t.bytes.size(), 0, t.destination.raw(), t.destination.raw_len()) < 0)
    logger()->debug("UDP 전송 실패: {}", std::strerror(errno));
}

void Engine::write_stats_line(Instant now) {
  auto& s = *session_;
  double elapsed = std::chrono::duration<double>(now - s.stats_since).count();
  double fps = static_cast<double>(s.window_frames) / elapsed;
  double avg = static_cast<double>(s.window_encode_sum_us) / static_cast<double>(s.window_frames) / 1000.0;
  double max = static_cast<double>(s.window_encode_max_us) / 1000.0;
  std::string egress;
  if (s.last_egress) {
    Egress prev = s.egress_at_last_line.value_or(Egress{});
    auto diff = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
    const Egress& e = *s.last_egress;
    egress = fmt::format(" | 송신 {:.1f}Mbps 패킷 {}, NACK {}, PLI {}, FIR {}, 왕복 {}, 손실 {}",
                         static_cast<double>(diff(e.bytes, prev.bytes)) * 8 / 1e6 / elapsed,
                         diff(e.packets, prev.packets), diff(e.nacks, prev.nacks), diff(e.plis, prev.plis),
                         diff(e.firs, prev.firs), e.rtt_ms ? fmt::format("{:.1f}ms", *e.rtt_ms) : "-",
                         e.loss ? fmt::format("{:.2f}%", *e.loss * 100) : "-");
    s.egress_at_last_line = e;
  }
  logger()->info("세션 {}: {:.1f}fps, 인코딩 평균 {:.2f}ms 최대 {:.2f}ms{} | 수신 버림 {}", s.sid, fps, avg, max, egress,
                 dropped_datagram_count());
  s.stats_since = now;
  s.window_frames = s.window_encode_sum_us = s.window_encode_max_us = 0;
}

}  // namespace rtc
