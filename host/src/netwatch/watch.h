// The network watcher: every 3 seconds it compares the addresses the machine
// would use now with those the engine bound at start; a change seen twice in a
// row tells the application "network-changed" and ends the process, so that
// the application starts the engine again on the new network.
#pragma once

#include "core/channel.h"
#include "core/json.h"

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace netwatch {

inline constexpr auto kCheckInterval = std::chrono::seconds(3);
inline constexpr auto kExitPause = std::chrono::milliseconds(300);
// How long the exit waits at most for the event writer to take the events.
inline constexpr auto kEventWait = std::chrono::seconds(2);

namespace change {
struct Unchanged {};
struct Now { std::string reason; };       // acts even while a session is live
struct WhenIdle { std::string reason; };  // acts only while no session is live
}  // namespace change
using NetworkChange = std::variant<change::Unchanged, change::Now, change::WhenIdle>;

// Whether a UDP socket can still be bound to an address (port 0).
using CanBind = std::function<bool(const in_addr&)>;
using CanBind6 = std::function<bool(const in6_addr&)>;

NetworkChange classify_network_change(in_addr bound4, const std::optional<in6_addr>& bound6,
                                      const std::optional<in_addr>& current4, const std::optional<in6_addr>& current6,
                                      const CanBind& can_bind4, const CanBind6& can_bind6);
// The same, binding real sockets.
NetworkChange classify_network_change(in_addr bound4, const std::optional<in6_addr>& bound6,
                                      const std::optional<in_addr>& current4, const std::optional<in6_addr>& current6);

// The two-checks rule: gives the reason to act on once the same one was seen
// twice in a row (a WhenIdle change counts only with no live session).
class ChangeConfirmer {
 public:
  std::optional<std::string> check(const NetworkChange& change, uint64_t live_sessions);

 private:
  std::optional<std::string> candidate_;
};

struct WatchInputs {
  in_addr bound4{};
  std::optional<in6_addr> bound6;
  std::function<uint64_t()> live_sessions;
  core::Sender<core::Json> events;
  // Releases remote input before the exit (waits at most 500 ms); may be empty.
  std::function<void()> release_input;
};

// The body of the thread `netwatch`; never returns.
[[noreturn]] void netwatch_loop(WatchInputs inputs);
// Starts the thread `netwatch` and drops its handle; a failure to start is ignored.
void spawn_netwatch(WatchInputs inputs);

}  // namespace netwatch
