/*
 * Runs the mapping loop for one worker thread, driven by the atomics in PortMappingControl. run
 * waits while inactive and, once active, finds the gateway, opens NAT-PMP and hands it to phase.
 * phase maps, renews at half the lifetime, may switch once to UPnP, and publishes the address.
 * Each pass captures the generation, so set_active or a stop bumps it and cancels any work in
 * flight. Every phase ends by unpublishing and removing the mapping at the router.
 */
#include "port_mapping/worker.h"

#include "port_mapping/log.h"

#include <arpa/inet.h>

#include <cstring>

namespace port_mapping {
namespace {

in_addr ipv4_of(const SocketAddr& a) {
  uint8_t bytes[16];
  in_addr out{};
  if (a.ip_bytes(bytes) == 4) std::memcpy(&out.s_addr, bytes, 4);
  return out;
}

// expiry is the completion time of the last successful map plus its lifetime; port is offered back
// to the router as the suggested port on renewal.
struct LeaseState {
  Instant expiry;
  uint16_t port;
};

class Worker {
 public:
  Worker(WorkerIo& io, PortMappingControl& control, const SocketAddr& bound, const Publish& publish)
      : io_(io), control_(control), bound_(bound), bound_ip_(ipv4_of(bound)), publish_(publish) {}

  void run() {
    while (true) {
      if (control_.stopped.load()) {
        publish(std::nullopt);
        return;
      }
      if (!control_.active.load()) {
        io_.wait_wake(std::nullopt);
        continue;
      }
      // Captured once per pass, so cancel turns true as soon as set_active or a stop moves the
      // generation on.
      const uint64_t generation = control_.generation.load();
      CancelCheck cancel = [this, generation] { return out_of_date(generation); };
      auto gateway = io_.discover_gateway(bound_ip_);
      if (!gateway) {
        // When the state changed meanwhile, the loop goes round at once instead of sleeping
        // kRetryAfter.
        if (!out_of_date(generation)) io_.wait_wake(io_.now() + kRetryAfter);
        continue;
      }
      if (out_of_date(generation)) continue;
      auto natpmp = io_.open_natpmp(*gateway, bound_);
      if (!natpmp) {
        logger()->debug("포트 매핑 소켓 준비 실패: {}", natpmp.error().describe());
        io_.wait_wake(io_.now() + kRetryAfter);
        continue;
      }
      // Returns only when cancel turns true or a stop is seen; the next pass then rereads the
      // state.
      phase(*gateway, std::move(*natpmp), cancel);
    }
  }

 private:
  bool out_of_date(uint64_t generation) const {
    return control_.stopped.load() || !control_.active.load() || control_.generation.load() != generation;
  }

  void publish(std::optional<SocketAddr> mapped) {
    // Calls the callback only on a change; since last_published_ starts empty, an early unpublish
    // calls nothing.
    if (mapped == last_published_) return;
    last_published_ = mapped;
    publish_(mapped);
  }

  void phase(in_addr gateway, std::unique_ptr<Router> router, const CancelCheck& cancel) {
    std::optional<LeaseState> lease;
    bool upnp_tried = false;
    Instant next_attempt = io_.now();
    while (!cancel()) {
      Instant now = io_.now();
      if (lease && now >= lease->expiry) {
        publish(std::nullopt);
        lease.reset();
      }
      if (now >= next_attempt) {
        auto mapped = attempt(*router, lease ? lease->port : uint16_t(0), cancel);
        if (mapped) {
          Instant done = io_.now();
          // Renews at half the lifetime, e.g. a 600 s lease is renewed 300 s after the answer.
          next_attempt = done + std::chrono::milliseconds(mapped->second.lifetime.count() * 500);
          // Checked before publishing, so an address obtained after cancellation is never
          // published.
          if (cancel()) break;
          SocketAddr published = mapped->first;
          publish(published);
          lease = LeaseState{done + mapped->second.lifetime, mapped->second.port};
        } else {
          const MapError& error = mapped.error();
          if (error.kind == ErrorKind::Interrupted) break;
          logger()->debug("포트 매핑을 만들거나 갱신하지 못함: {}", error.describe());
          // The UPnP fallback runs at most once per phase, only from NAT-PMP, only with no lease
          // held, and never for an InvalidData error.
          if (!upnp_tried && !lease && router->is_natpmp() && error.kind != ErrorKind::InvalidData) {
            upnp_tried = true;
            auto upnp = io_.upnp_discover(gateway, bound_, cancel);
            if (upnp) {
              // The NAT-PMP mapping is removed before the router is replaced, and the loop retries
              // right away.
              router->remove();
              router = std::move(*upnp);
              lease.reset();
              next_attempt = io_.now();
              continue;
            }
            logger()->debug("UPnP도 쓰지 못함: {}", upnp.error().describe());
          }
          // A bad answer drops the published address and the mapping; retrying happens after
          // kRetryAfter.
          if (error.kind == ErrorKind::InvalidData) {
            publish(std::nullopt);
            router->remove();
            lease.reset();
          }
          next_attempt = io_.now() + kRetryAfter;
        }
      }
      Instant until = next_attempt;
      // Sleeps until the earlier of the next attempt and the lease expiry, so an expired lease is
      // unpublished on time.
      if (lease && lease->expiry < until) until = lease->expiry;
      if (until > io_.now()) io_.wait_wake(until);
      if (control_.stopped.load()) break;
    }
    publish(std::nullopt);
    router->remove();
  }

  // Asks for the external address, then maps the port.
  MapResult<std::pair<SocketAddr, Router::Lease>> attempt(Router& router, uint16_t suggested, const CancelCheck& cancel) {
    auto external = router.external_address(cancel);
    if (!external) return std::unexpected(external.error());
    auto lease = router.map(suggested, cancel);
    if (!lease) return std::unexpected(lease.error());
    // The s_addr bytes are in network order, which is the byte order from_bytes reads.
    auto addr = SocketAddr::from_bytes(reinterpret_cast<const uint8_t*>(&external->s_addr), 4, lease->port);
    if (!addr) return invalid_data("외부 주소");
    return std::pair{*addr, *lease};
  }

  WorkerIo& io_;
  PortMappingControl& control_;
  SocketAddr bound_;
  in_addr bound_ip_;
  const Publish& publish_;
  std::optional<SocketAddr> last_published_;
};

}  // namespace

bool mapping_qualifies(const SocketAddr& bound) {
  if (!bound.is_ipv4() || bound.port() == 0) return false;
  uint32_t h = ntohl(ipv4_of(bound).s_addr);
  return (h >> 24) == 10 || (h >> 20) == ((172u << 4) | 1) || (h >> 16) == ((192u << 8) | 168);
}

void set_active(PortMappingControl& control, bool active) {
  if (control.stopped.load()) return;
  // exchange returns the old value, so setting the same state again changes nothing and wakes
  // nobody.
  if (control.active.exchange(active) == active) return;
  // Bumping the generation makes the worker's current cancel check true.
  control.generation.fetch_add(1);
  (void)control.wake.try_send(std::monostate{});
}

void port_mapping_worker(WorkerIo& io, PortMappingControl& control, const SocketAddr& bound, const Publish& publish) {
  Worker(io, control, bound, publish).run();
}

}  // namespace port_mapping
