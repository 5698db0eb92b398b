// The UDP receive loops and the datagram arm of the session loop.
#include "core/log.h"
#include "rtc/engine.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace rtc {
namespace {

auto logger() { return core::log::get("vexlor_host::rtc"); }

std::atomic<uint64_t> g_dropped{0};

}  // namespace

uint64_t dropped_datagram_count() { return g_dropped.load(); }

void udp_receive_loop(int socket, SocketAddress local, core::Sender<Datagram> datagrams,
                      core::Sender<RtcCommand> commands, bool claim_stun) {
  (void)commands;
  (void)claim_stun;
  std::vector<uint8_t> buffer(kReceiveBuffer);
  while (true) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC makes the call report the datagram's real length, so that a
    // datagram longer than the buffer is noticed and dropped instead of
    // being handed on cut.
    ssize_t n = recvfrom(socket, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == ECONNREFUSED || errno == ECONNRESET || errno == EINTR) continue;
      logger()->warn("UDP 수신 오류: {}", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    Instant received = core::Clock::now();
    if (static_cast<size_t>(n) > buffer.size()) {
      g_dropped.fetch_add(1);
      continue;
    }
    auto source = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from), from_len);
    if (!source) continue;
    Datagram d{std::vector<uint8_t>(buffer.begin(), buffer.begin() + n), received, *source, local};
    auto sent = datagrams.try_send(d);
    if (!sent) {
      if (sent.error() == core::SendError::Disconnected) break;
      g_dropped.fetch_add(1);  // rtc is behind: a flood must not grow memory
    }
  }
  close(socket);
}

void Engine::handle_datagram(Datagram d) {
  if (!session_) return;
  auto kind = webrtc::classify_datagram(d.data);
  if (!kind) return;
  webrtc::Receive input{.at = d.received,
                        .protocol = webrtc::Protocol::Udp,
                        .source = d.source,
                        .destination = d.local,
                        .kind = *kind,
                        .contents = d.data};
  if (!session_->rtc->accepts(input)) return;
  if (auto r = session_->rtc->handle_receive(input); !r) logger()->debug("수신 처리 오류: {}", r.error().context());
}

}  // namespace rtc
