// The `stun` thread on the real socket, resolver and clock.
#include "stun/client.h"

#include <netdb.h>
#include <pthread.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cstring>
#include <thread>

namespace stun {
namespace {

// Owns the duplicated socket and the wake receiver, so both are released when the thread's frame
// ends.
class SocketIo final : public StunIo {
 public:
  SocketIo(net::UdpSocket socket, core::Receiver<std::monostate> wake)
      : socket_(std::move(socket)), wake_(std::move(wake)) {}

  Instant now() override { return core::Clock::now(); }

  int wanted_family() override { return socket_.local().is_ipv6() ? AF_INET6 : AF_INET; }

  std::expected<std::vector<SocketAddr>, std::string> resolve(const std::string& server) override {
    // Split at the last colon so "[::1]:3478" gives host "[::1]" and port "3478"; the brackets are
    // stripped next.
    auto colon = server.rfind(':');
    if (colon == std::string::npos) return std::unexpected("포트가 없다");
    std::string host = server.substr(0, colon), port = server.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    // SOCK_DGRAM keeps one entry per address; the family is left open and stun_loop picks one.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
    std::vector<SocketAddr> out;
    for (auto* a = found; a != nullptr; a = a->ai_next)
      if (auto s = SocketAddr::from_sockaddr(a->ai_addr, a->ai_addrlen)) out.push_back(*s);
    freeaddrinfo(found);
    return out;
  }

  TransactionId new_transaction_id() override {
    TransactionId id{};
    // RAND_bytes returns 1 on success.
    if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
      // The system's random source failed: fall back to a clock-seeded counter,
      // still unique within this process.
      static std::atomic<uint64_t> counter{0};
      // The counter is shifted to bits 40 and up before mixing with the clock ticks, which fill
      // the first 8 bytes; the process id fills bytes 8..11.
      uint64_t v = static_cast<uint64_t>(now().time_since_epoch().count()) ^ (counter.fetch_add(1) << 40);
      std::memcpy(id.data(), &v, sizeof v);
      uint32_t pid = static_cast<uint32_t>(getpid());
      std::memcpy(id.data() + 8, &pid, sizeof pid);
    }
    return id;
  }

  void send(const SocketAddr& to, std::span<const uint8_t> bytes) override {
    (void)socket_.send_to(to, bytes);
  }

  Wake wait_wake(std::chrono::nanoseconds limit) override {
    auto r = wake_.recv_for(limit);
    if (r) return Wake::Woken;
    // Any other receive error counts as a timeout, so the loop keeps running.
    return r.error() == core::RecvError::Disconnected ? Wake::Closed : Wake::TimedOut;
  }

 private:
  net::UdpSocket socket_;
  core::Receiver<std::monostate> wake_;
};

}  // namespace

core::Result<void> spawn_stun(const net::UdpSocket& socket, std::vector<std::string> servers,
                              std::shared_ptr<StunState> state, core::Receiver<std::monostate> wake) {
  // A separate handle so the detached thread owns and closes its own socket.
  auto own = socket.duplicate();
  if (!own) return std::unexpected(own.error());
  try {
    std::thread([own = std::move(*own), servers = std::move(servers), state = std::move(state),
                 wake = std::move(wake)]() mutable {
      pthread_setname_np(pthread_self(), "stun");
      SocketIo io(std::move(own), std::move(wake));
      stun_loop(io, servers, *state);
    }).detach();
  } catch (const std::system_error& e) {
    return core::fail(e.what());
  }
  return {};
}

}  // namespace stun
