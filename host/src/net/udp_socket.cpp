/*
 * Binds UDP sockets and moves datagrams between them and rtc. Each receive thread owns a duplicate
 * of a bound socket's descriptor and runs receive_loop on it. That loop offers each datagram first
 * to the claim, then copies it into the bounded channel to rtc, counting dropped datagrams in one
 * process-wide counter. Sending goes through a shared function that picks the socket by the
 * datagram's source address.
 */
#include "net/udp_socket.h"

#include "core/log.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace net {
namespace {

auto logger() { return core::log::get("vexlor_host::rtc"); }

// Shared by every receive thread. It counts datagrams that were too long and those a full channel
// refused.
std::atomic<uint64_t> g_dropped{0};

core::Error system_error(int err) { return core::Error(std::strerror(err)); }

}  // namespace

uint64_t dropped_datagram_count() { return g_dropped.load(); }

core::Result<UdpSocket> UdpSocket::bind(const SocketAddress& address) {
  // The descriptor is wrapped before it is checked, so every early return below closes it.
  UdpSocket owned(core::Fd(socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0)), address);
  const int fd = owned.fd_.get();
  if (fd < 0) return std::unexpected(system_error(errno));
  if (address.is_ipv6()) {
    int one = 1;
    // This keeps the IPv6 socket from also taking IPv4 traffic.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (::bind(fd, address.raw(), address.raw_len()) != 0) return std::unexpected(system_error(errno));
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // Reads back the bound address so that local_ carries the port the system picked when the given
  // port was 0.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::unexpected(system_error(errno));
  auto bound = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&local), len);
  if (!bound) return core::fail("알 수 없는 소켓 주소");
  owned.local_ = *bound;
  return owned;
}

core::Result<void> UdpSocket::send_to(const SocketAddress& destination, std::span<const uint8_t> bytes) const {
  if (sendto(fd_.get(), bytes.data(), bytes.size(), 0, destination.raw(), destination.raw_len()) < 0)
    return std::unexpected(system_error(errno));
  return {};
}

core::Result<UdpSocket> UdpSocket::duplicate() const {
  core::Fd fd(dup(fd_.get()));
  if (!fd.valid()) return std::unexpected(system_error(errno));
  return UdpSocket(std::move(fd), local_);
}

UdpSocket::Received UdpSocket::receive(std::span<uint8_t> buffer) const {
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  // MSG_TRUNC makes the call report the datagram's real length, so that a
  // datagram longer than the buffer is noticed instead of handed on cut.
  ssize_t n = recvfrom(fd_.get(), buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) return {.error = errno};
  return {.length = static_cast<size_t>(n),
          .source = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from), from_len)};
}

void receive_loop(UdpSocket socket, core::Sender<Datagram> datagrams, Claim claim) {
  std::vector<uint8_t> buffer(kReceiveBuffer);
  while (true) {
    auto r = socket.receive(buffer);
    if (r.error != 0) {
      // ICMP errors from earlier sends show up here as ECONNREFUSED or ECONNRESET. They say
      // nothing about this socket, so the loop reads again at once.
      if (r.error == ECONNREFUSED || r.error == ECONNRESET || r.error == EINTR) continue;
      logger()->warn("UDP 수신 오류: {}", std::strerror(r.error));
      // The pause keeps a lasting error from spinning the thread and flooding the log.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // The time is taken before the claim and the copy, so it is when the datagram was read.
    Instant received = core::Clock::now();
    // For example, a 3000-byte datagram fills the 2048-byte buffer, but n is still 3000. It is
    // dropped and counted.
    if (r.length > buffer.size()) {
      g_dropped.fetch_add(1);
      continue;
    }
    if (!r.source) continue;
    std::span<const uint8_t> bytes(buffer.data(), r.length);
    if (claim && claim(bytes, *r.source)) continue;
    auto sent = datagrams.try_send(Datagram{std::vector<uint8_t>(bytes.begin(), bytes.end()), received, *r.source,
                                            socket.local()});
    if (!sent) {
      // The receiver is gone, so the loop returns and the duplicate descriptor closes with
      // `socket`.
      if (sent.error() == core::SendError::Disconnected) return;
      g_dropped.fetch_add(1);  // rtc is behind: a flood must not grow memory
    }
  }
}

core::Result<void> spawn_receive_thread(const char* name, const UdpSocket& socket, core::Sender<Datagram> datagrams,
                                        Claim claim) {
  // The thread gets a descriptor of its own, so it does not depend on how long the caller's socket
  // lives.
  auto own = socket.duplicate();
  if (!own) return std::unexpected(own.error());
  try {
    std::thread([name, own = std::move(*own), datagrams = std::move(datagrams), claim = std::move(claim)]() mutable {
      pthread_setname_np(pthread_self(), name);
      receive_loop(std::move(own), std::move(datagrams), std::move(claim));
    }).detach();
  } catch (const std::system_error& e) {
    return core::fail(e.what());
  }
  return {};
}

Send socket_sender(UdpSocket main, std::optional<UdpSocket> ipv6) {
  struct Sockets {
    UdpSocket main;
    std::optional<UdpSocket> ipv6;
  };
  auto sockets = std::make_shared<Sockets>(Sockets{std::move(main), std::move(ipv6)});
  return [sockets](const SocketAddress& source, const SocketAddress& destination, std::span<const uint8_t> bytes) {
    // Only an exact match with the IPv6 socket's bound address picks that socket.
    const UdpSocket& out = sockets->ipv6 && sockets->ipv6->local() == source ? *sockets->ipv6 : sockets->main;
    return out.send_to(destination, bytes);
  };
}

}  // namespace net
