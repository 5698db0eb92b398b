/*
 * Is the real DatagramIo over a UDP socket: it owns the descriptor, reads the steady clock, sends
 * with sendto, and receives with poll followed by a nonblocking recvfrom. open_udp creates and
 * binds the socket. Callers see only the interface, so a test can supply its own clock and
 * exchanges.
 */
#include "port_mapping/datagram_io.h"

#include "core/fd.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace port_mapping {
namespace {

class UdpIo final : public DatagramIo {
 public:
  explicit UdpIo(core::Fd fd) : fd_(std::move(fd)) {}

  Instant now() override { return core::Clock::now(); }

  MapResult<void> send(const SocketAddr& to, std::span<const uint8_t> bytes) override {
    // MSG_NOSIGNAL keeps a send error from raising SIGPIPE. Each datagram goes out in one call.
    if (sendto(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL, to.raw(), to.raw_len()) < 0)
      return map_fail(ErrorKind::Other, errno_text(errno));
    return {};
  }

  MapResult<std::optional<Received>> receive(std::chrono::nanoseconds wait, size_t limit) override {
    pollfd p{fd_.get(), POLLIN, 0};
    // The wait is rounded up to whole milliseconds, so 1.2 ms polls for 2 ms rather than 0. A
    // negative wait polls without blocking.
    int ms = static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    int ready = poll(&p, 1, ms);
    if (ready < 0) {
      if (errno == EINTR) return std::optional<Received>{};
      return map_fail(ErrorKind::Other, errno_text(errno));
    }
    if (ready == 0) return std::optional<Received>{};
    // With a buffer of `limit` bytes, a longer datagram is cut by recvfrom to exactly `limit`.
    std::vector<uint8_t> buf(limit);
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    // MSG_DONTWAIT means a readiness that vanishes before the read returns nothing instead of
    // blocking.
    ssize_t n = recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<Received>{};
      // An ICMP error from an earlier send (nobody listens on the gateway's
      // port) is a refusal, not a reason to stop waiting for the deadline.
      if (errno == ECONNREFUSED) return std::optional<Received>{};
      return map_fail(ErrorKind::Other, errno_text(errno));
    }
    buf.resize(static_cast<size_t>(n));
    auto source = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), len);
    // A source address that cannot be converted is treated as if nothing arrived.
    if (!source) return std::optional<Received>{};
    return std::optional<Received>(Received{*source, std::move(buf)});
  }

 private:
  core::Fd fd_;
};

}  // namespace

std::string errno_text(int err) { return std::strerror(err); }

MapResult<std::unique_ptr<DatagramIo>> open_udp(in_addr local) {
  core::Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return map_fail(ErrorKind::Other, errno_text(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = local;
  // Port 0 lets the kernel pick a free port on `local`.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return map_fail(ErrorKind::Other, errno_text(errno));
  return std::unique_ptr<DatagramIo>(std::make_unique<UdpIo>(std::move(fd)));
}

}  // namespace port_mapping
