// The port-mapping worker: while a viewer session is open it asks the default
// gateway to forward the media UDP port (NAT-PMP, then UPnP), keeps the lease
// alive, publishes the mapped public address, and removes the mapping when the
// session ends or the engine stops.
#pragma once

#include "core/channel.h"
#include "core/error.h"
#include "port_mapping/natpmp.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

namespace port_mapping {

inline constexpr auto kRetryAfter = std::chrono::seconds(5);

struct PortMappingControl {
  core::Sender<std::monostate> wake;
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> active{false};
  std::atomic<bool> stopped{false};
  // The worker has ended (its mapping removed at the router), or never ran.
  std::mutex end_mutex;
  std::condition_variable end_cv;
  bool ended = false;  // under end_mutex
};

// Receives the mapped public address (absent: no mapping) whenever it changes.
using Publish = std::function<void(std::optional<SocketAddr>)>;

// Start-up's handle: the control and the worker thread, when the bound
// address qualifies for mapping.
struct PortMapper {
  std::shared_ptr<PortMappingControl> control;
  std::optional<std::thread> thread;
  std::shared_ptr<std::atomic<bool>> ended_abnormally = std::make_shared<std::atomic<bool>>(false);
};

// True for an IPv4 address in 10/8, 172.16/12 or 192.168/16 with a port.
bool mapping_qualifies(const SocketAddr& bound);

core::Result<PortMapper> start_port_mapping(const SocketAddr& bound, Publish publish);
void set_active(PortMappingControl& control, bool active);
// Stops the worker and waits while it removes its mapping.
void stop_port_mapping(PortMapper& mapper);
// Tells the worker to stop, without waiting: it removes its mapping and ends.
void request_stop(PortMappingControl& control);
// Waits for the worker to end, at most until `until`; true when it has.
bool wait_stopped(PortMappingControl& control, Instant until);

// One way of talking to the router (NAT-PMP or UPnP) for one mapping phase.
class Router {
 public:
  virtual ~Router() = default;
  virtual bool is_natpmp() const = 0;
  virtual MapResult<in_addr> external_address(const CancelCheck& cancel) = 0;
  struct Lease {
    uint16_t port;
    std::chrono::seconds lifetime;
  };
  virtual MapResult<Lease> map(uint16_t suggested_port, const CancelCheck& cancel) = 0;
  // Removes the mapping at the router, whatever the cancellation says; logs its own outcome.
  virtual void remove() = 0;
};

// What the worker needs from the world; the thread gives the real one.
class WorkerIo {
 public:
  virtual ~WorkerIo() = default;
  virtual Instant now() = 0;
  virtual std::optional<in_addr> discover_gateway(in_addr bound) = 0;
  virtual MapResult<std::unique_ptr<Router>> open_natpmp(in_addr gateway, const SocketAddr& bound) = 0;
  virtual MapResult<std::unique_ptr<Router>> upnp_discover(in_addr gateway, const SocketAddr& bound,
                                                           const CancelCheck& cancel) = 0;
  // Waits for a wake-up, at most until `until` (without it: until one comes).
  virtual void wait_wake(std::optional<Instant> until) = 0;
};

// The body of the thread `port-mapping`; returns once the control is stopped.
void port_mapping_worker(WorkerIo& io, PortMappingControl& control, const SocketAddr& bound, const Publish& publish);

}  // namespace port_mapping
