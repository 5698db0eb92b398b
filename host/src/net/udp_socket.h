// The engine's UDP sockets: binding, receiving, sending and closing live
// here and nowhere else. The rtc thread sends through a `Sender` made from
// the bound sockets; each socket's receive thread reads its own duplicate of
// the descriptor and hands datagrams to rtc.
#pragma once

#include "core/channel.h"
#include "core/error.h"
#include "core/fd.h"
#include "webrtc/socket_addr.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace net {

using SocketAddress = webrtc::SocketAddr;
using Instant = core::Clock::time_point;

// Datagrams longer than this are dropped by the receive loop.
inline constexpr size_t kReceiveBuffer = 2048;
// The queue from a receive thread to rtc.
inline constexpr size_t kDatagramQueueLimit = 4096;

// One received UDP datagram.
struct Datagram {
  std::vector<uint8_t> data;
  Instant received;
  SocketAddress source;
  SocketAddress local;
};

// One bound UDP socket; closing it is the destructor's job.
class UdpSocket {
 public:
  // An IPv6 address binds an IPv6-only socket.
  static core::Result<UdpSocket> bind(const SocketAddress& address);

  // The address as bound (the port the system chose for port 0).
  const SocketAddress& local() const { return local_; }
  core::Result<void> send_to(const SocketAddress& destination, std::span<const uint8_t> bytes) const;
  // A second handle of the same socket, for a receive thread.
  core::Result<UdpSocket> duplicate() const;

  // One blocking receive into `buffer`. `length` is the datagram's real
  // length, which exceeds the buffer when the datagram was cut; `error` is
  // the errno of a failed call (0 on success).
  struct Received {
    size_t length = 0;
    std::optional<SocketAddress> source;
    int error = 0;
  };
  Received receive(std::span<uint8_t> buffer) const;

 private:
  UdpSocket(core::Fd fd, SocketAddress local) : fd_(std::move(fd)), local_(local) {}
  core::Fd fd_;
  SocketAddress local_;
};

// Offered every received datagram before it goes to rtc; returns true when it
// took the datagram (the STUN client's answers on the media socket).
using Claim = std::function<bool(std::span<const uint8_t> bytes, const SocketAddress& source)>;

// Reads datagrams until rtc stops taking them: a claimed datagram stops
// here, the rest go to rtc through a bounded channel (a full channel drops
// the datagram and counts it). Closes its socket when it returns.
void receive_loop(UdpSocket socket, core::Sender<Datagram> datagrams, Claim claim);

// Starts the thread `name` running receive_loop on a duplicate of `socket`.
core::Result<void> spawn_receive_thread(const char* name, const UdpSocket& socket, core::Sender<Datagram> datagrams,
                                        Claim claim);

// Datagrams dropped because rtc fell behind or they were too long.
uint64_t dropped_datagram_count();

// Sends one datagram from the local address `source`; an error is returned
// as a value.
using Send = std::function<core::Result<void>(const SocketAddress& source, const SocketAddress& destination,
                                              std::span<const uint8_t> bytes)>;

// The send function over the main socket and the optional IPv6 socket: a
// datagram whose source is the IPv6 socket's address leaves through it,
// every other through the main socket. The function owns the sockets; they
// close when its last copy is gone.
Send socket_sender(UdpSocket main, std::optional<UdpSocket> ipv6);

}  // namespace net
