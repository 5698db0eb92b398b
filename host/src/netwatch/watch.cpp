/*
 * Polls the default-route addresses, classifies how they differ from those the engine bound at
 * start, and ends the process once the same reason is seen on two consecutive checks. Before
 * exiting, it sends a "network-changed" event and gives the event writer a bounded wait.
 * classify_network_change takes the bind probes as parameters, so it can be driven without
 * sockets; the short overload plugs in real UDP binds. Confirmation state lives only in the
 * ChangeConfirmer local to netwatch_loop.
 */
#include "netwatch/watch.h"

#include "core/fd.h"
#include "core/process_exit.h"
#include "core/log.h"
#include "netwatch/addresses.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace netwatch {
namespace {

auto logger() { return core::log::get("vexlor_host::netwatch"); }

// The bind succeeds only while a local interface still holds the address; port 0 lets the kernel
// choose any free port.
template <typename Sockaddr>
bool bind_probe(const Sockaddr& a) {
  const core::Fd fd(socket(reinterpret_cast<const sockaddr*>(&a)->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return fd.valid() && bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

bool can_bind_v4(const in_addr& ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = ip;
  return bind_probe(a);
}

bool can_bind_v6(const in6_addr& ip) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = ip;
  return bind_probe(a);
}

// An empty optional prints the fixed placeholder, so the log line always has all four fields.
std::string text4(const std::optional<in_addr>& a) {
  if (!a) return "없음";
  char t[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &*a, t, sizeof t);
  return t;
}

std::string text6(const std::optional<in6_addr>& a) {
  if (!a) return "없음";
  char t[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &*a, t, sizeof t);
  return t;
}

}  // namespace

NetworkChange classify_network_change(in_addr bound4, const std::optional<in6_addr>& bound6,
                                      const std::optional<in_addr>& current4, const std::optional<in6_addr>& current6,
                                      const CanBind& can_bind4, const CanBind6& can_bind6) {
  uint32_t h = ntohl(bound4.s_addr);
  bool specific = h != 0 && (h >> 24) != 127;
  if (specific) {
    if (!can_bind4(bound4)) return change::Now{"묶은 IPv4 주소가 사라짐"};
    // The bound address still binds, but the route now prefers another one, so this waits until no
    // session is live.
    if (current4 && current4->s_addr != bound4.s_addr) return change::WhenIdle{"기본 경로의 IPv4 주소가 바뀜"};
  } else if (current4) {
    return change::Now{"네트워크가 연결됨"};
  }
  // IPv4 gave no reason to act; IPv6 decides the rest, and every IPv6 change waits for idle.
  if (!bound6) {
    if (current6) return change::WhenIdle{"IPv6 주소가 생김"};
    return change::Unchanged{};
  }
  if (!can_bind6(*bound6)) return change::WhenIdle{"묶은 IPv6 주소가 사라짐"};
  return change::Unchanged{};
}

NetworkChange classify_network_change(in_addr bound4, const std::optional<in6_addr>& bound6,
                                      const std::optional<in_addr>& current4, const std::optional<in6_addr>& current6) {
  return classify_network_change(bound4, bound6, current4, current6, can_bind_v4, can_bind_v6);
}

std::optional<std::string> ChangeConfirmer::check(const NetworkChange& change, uint64_t live_sessions) {
  std::string reason;
  if (auto* now = std::get_if<change::Now>(&change)) {
    reason = now->reason;
  } else if (auto* idle = std::get_if<change::WhenIdle>(&change); idle && live_sessions == 0) {
    reason = idle->reason;
  } else {
    // An Unchanged result, or a WhenIdle one while sessions are live, breaks the streak.
    candidate_.reset();
    return std::nullopt;
  }
  // A different reason replaces the candidate, so the two sightings must be consecutive. E.g. Now
  // A, Now B, Now B returns B on the third check.
  if (candidate_ == reason) return reason;
  candidate_ = reason;
  return std::nullopt;
}

void netwatch_loop(WatchInputs in) {
  ChangeConfirmer confirmer;
  while (true) {
    std::this_thread::sleep_for(kCheckInterval);
    auto current4 = default_route_ipv4();
    auto current6 = global_ipv6();
    auto change = classify_network_change(in.bound4, in.bound6, current4, current6);
    // An empty live_sessions function counts as zero sessions, so WhenIdle changes can confirm.
    auto reason = confirmer.check(change, in.live_sessions ? in.live_sessions() : 0);
    if (!reason) continue;
    logger()->info("네트워크가 바뀌어 엔진을 다시 띄운다: {} (IPv4 {} → {}, IPv6 {} → {})", *reason,
                   text4(in.bound4), text4(current4), text6(in.bound6), text6(current6));
    (void)in.events.send(core::Json{{"ev", "network-changed"}, {"reason", *reason}});
    // Remote input is released after the event is queued and before the wait for the writer.
    if (in.release_input) in.release_input();
    // The event must be written before the process ends, and a loaded machine
    // may not have run the writer yet: the pause starts once the writer has
    // taken what waits for it (an output that is stuck holds the exit no
    // longer than kEventWait).
    const auto give_up = std::chrono::steady_clock::now() + kEventWait;
    while (in.events.queued() > 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(kExitPause);
    core::exit_process(0);
  }
}

void spawn_netwatch(WatchInputs inputs) {
  try {
    // The thread is detached and nothing joins it; it ends only by ending the process.
    std::thread([inputs = std::move(inputs)]() mutable {
      pthread_setname_np(pthread_self(), "netwatch");
      netwatch_loop(std::move(inputs));
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace netwatch
