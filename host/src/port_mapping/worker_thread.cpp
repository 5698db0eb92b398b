// The thread `port-mapping` on real sockets, netlink and the clock.
#include "port_mapping/gateway.h"
#include "port_mapping/log.h"
#include "port_mapping/upnp.h"
#include "port_mapping/worker.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <cstring>

namespace port_mapping {
namespace {

class NatPmpRouter final : public Router {
 public:
  explicit NatPmpRouter(NatPmpClient client) : client_(std::move(client)) {}
  // Destroying the router removes its mapping, as does the worker's explicit remove.
  ~NatPmpRouter() override { remove(); }

  bool is_natpmp() const override { return true; }

  MapResult<in_addr> external_address(const CancelCheck& cancel) override {
    auto answer = natpmp_request(client_, natpmp_external_request(), &cancel);
    if (!answer) return std::unexpected(answer.error());
    in_addr ip = natpmp_external_address(*answer);
    if (!upnp::usable_external_ipv4(ntohl(ip.s_addr))) return invalid_data("NAT-PMP 외부 주소 불일치");
    return ip;
  }

  MapResult<Lease> map(uint16_t suggested, const CancelCheck& cancel) override {
    // Port 0 is refused before any request is sent to the gateway.
    if (client_.internal_port == 0) return invalid_data("허용하지 않은 포트 매핑 요청");
    auto answer = natpmp_request(client_, natpmp_map_request(client_.internal_port, suggested, kNatPmpLifetime), &cancel);
    if (!answer) return std::unexpected(answer.error());
    // Port and lifetime both come from the gateway's answer, so the router may grant a port other
    // than the suggested one.
    return Lease{natpmp_mapped_port(*answer), std::chrono::seconds(natpmp_lifetime(*answer))};
  }

  void remove() override { (void)natpmp_unmap(client_); }

 private:
  NatPmpClient client_;
};

class UpnpRouter final : public Router {
 public:
  explicit UpnpRouter(upnp::UpnpGateway gateway) : gateway_(std::move(gateway)) {}
  // As with NAT-PMP, destruction removes the UPnP mapping.
  ~UpnpRouter() override { remove(); }

  bool is_natpmp() const override { return false; }
  MapResult<in_addr> external_address(const CancelCheck& cancel) override { return upnp::get_external_ip(gateway_, cancel); }
  MapResult<Lease> map(uint16_t suggested, const CancelCheck& cancel) override {
    auto port = upnp::upnp_map_port(gateway_, suggested, cancel);
    if (!port) return std::unexpected(port.error());
    // The lifetime is fixed at kLeaseSeconds (600 s), so the worker renews every 300 s.
    return Lease{*port, std::chrono::seconds(upnp::kLeaseSeconds)};
  }
  void remove() override { (void)upnp::upnp_unmap(gateway_); }

 private:
  upnp::UpnpGateway gateway_;
};

class SystemIo final : public WorkerIo {
 public:
  explicit SystemIo(core::Receiver<std::monostate> wake) : wake_(std::move(wake)) {}

  Instant now() override { return core::Clock::now(); }
  std::optional<in_addr> discover_gateway(in_addr bound) override { return port_mapping::discover_gateway(bound); }

  MapResult<std::unique_ptr<Router>> open_natpmp(in_addr gateway, const SocketAddr& bound) override {
    uint8_t bytes[16];
    in_addr local{};
    if (bound.ip_bytes(bytes) == 4) std::memcpy(&local.s_addr, bytes, 4);
    auto socket = open_udp(local);
    if (!socket) return std::unexpected(socket.error());
    // The gateway is always four bytes, so the optional from from_bytes is dereferenced directly.
    NatPmpClient client{.gateway = *SocketAddr::from_bytes(reinterpret_cast<const uint8_t*>(&gateway.s_addr), 4, kNatPmpPort),
                        .socket = std::move(*socket),
                        .internal_port = bound.port()};
    return std::unique_ptr<Router>(std::make_unique<NatPmpRouter>(std::move(client)));
  }

  MapResult<std::unique_ptr<Router>> upnp_discover(in_addr gateway, const SocketAddr& bound,
                                                   const CancelCheck& cancel) override {
    auto found = upnp::upnp_discover(bound, gateway, upnp::kRequestTimeout, cancel);
    if (!found) return std::unexpected(found.error());
    return std::unique_ptr<Router>(std::make_unique<UpnpRouter>(std::move(*found)));
  }

  void wait_wake(std::optional<Instant> until) override {
    // The received value and the timeout result are discarded; only waking up matters.
    if (until) (void)wake_.recv_until(*until);
    else (void)wake_.recv();
  }

 private:
  core::Receiver<std::monostate> wake_;
};

void mark_ended(PortMappingControl& c) {
  {
    std::lock_guard lock(c.end_mutex);
    // Set under the mutex so a waiter in wait_stopped cannot miss it between its check and its
    // wait; notified after unlocking.
    c.ended = true;
  }
  c.end_cv.notify_all();
}

}  // namespace

core::Result<PortMapper> start_port_mapping(const SocketAddr& bound, Publish publish) {
  // Capacity 1: one pending wake is enough, so a full channel makes try_send fail without losing
  // anything.
  auto [wake_tx, wake_rx] = core::channel<std::monostate>(1);
  PortMapper mapper;
  mapper.control = std::make_shared<PortMappingControl>();
  mapper.control->wake = wake_tx;
  if (!mapping_qualifies(bound)) {
    // Without a thread the control is marked ended at once, so wait_stopped returns true
    // immediately and stop_port_mapping has nothing to join.
    mark_ended(*mapper.control);
    return mapper;
  }
  try {
    // The thread holds its own shared_ptr to the control, so the control outlives the PortMapper
    // if needed.
    mapper.thread.emplace([control = mapper.control, abnormal = mapper.ended_abnormally, bound,
                           publish = std::move(publish), wake = std::move(wake_rx)]() mutable {
      pthread_setname_np(pthread_self(), "port-mapping");
      try {
        SystemIo io(std::move(wake));
        port_mapping_worker(io, *control, bound, publish);
      } catch (...) {
        // Any exception is caught and flagged, so mark_ended is reached however the worker ends.
        abnormal->store(true);
      }
      mark_ended(*control);
    });
  } catch (const std::system_error& e) {
    // Thread creation failure becomes an error result instead of an exception.
    return core::fail(e.what());
  }
  return mapper;
}

void request_stop(PortMappingControl& c) {
  // stopped is stored first, so a later set_active returns early and cannot reactivate the worker.
  c.stopped.store(true);
  c.active.store(false);
  c.generation.fetch_add(1);
  (void)c.wake.try_send(std::monostate{});
}

bool wait_stopped(PortMappingControl& c, Instant until) {
  std::unique_lock lock(c.end_mutex);
  // The predicate covers spurious wake-ups; at the deadline the result is whether ended is set.
  return c.end_cv.wait_until(lock, until, [&] { return c.ended; });
}

void stop_port_mapping(PortMapper& mapper) {
  request_stop(*mapper.control);
  if (mapper.thread && mapper.thread->joinable()) {
    mapper.thread->join();
    // The flag is read only after join, when the thread has finished writing it.
    if (mapper.ended_abnormally->load()) logger()->warn("포트 매핑 작업 스레드가 비정상 종료됨");
  }
}

}  // namespace port_mapping
