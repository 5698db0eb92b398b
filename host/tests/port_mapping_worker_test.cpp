/*
 * Drives the port-mapping worker through scripted routers and a driven clock, then checks netlink
 * route parsing and the address and interface-name filters. Script holds the queues of router
 * answers and the call log that FakeRouter and FakeWorld share. WorkerRun wires a Script, a
 * PortMappingControl and a FakeWorld together, and records each publish with its whole-second
 * offset from the start. Each worker test fills the queues and schedules control changes in
 * FakeWorld::at. It then runs the worker until it stops and compares the log and publishes with
 * the expected trace.
 */
#include "port_mapping/gateway.h"
#include "port_mapping/worker.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

using namespace std::chrono_literals;
using namespace port_mapping;

namespace {

// Dereferences the parse result unchecked, so only well-formed address text may be passed.
SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }
in_addr ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}

struct Script {
  std::vector<std::string> log;  // what the routers were asked, in order
  std::deque<MapResult<Router::Lease>> natpmp_maps, upnp_maps;
  // Only the NAT-PMP router consumes this queue; once it is empty, or for UPnP, the external
  // address is 203.0.113.1.
  std::deque<MapResult<in_addr>> natpmp_external;
  // Decides whether upnp_discover yields a router or a timeout.
  bool upnp_found = false;
};

class FakeRouter : public Router {
 public:
  FakeRouter(Script& s, bool natpmp) : s_(s), natpmp_(natpmp) {}
  bool is_natpmp() const override { return natpmp_; }
  MapResult<in_addr> external_address(const CancelCheck& cancel) override {
    if (cancel()) return cancelled();
    if (natpmp_ && !s_.natpmp_external.empty()) {
      auto r = s_.natpmp_external.front();
      s_.natpmp_external.pop_front();
      return r;
    }
    return ip("203.0.113.1");
  }
  MapResult<Lease> map(uint16_t suggested, const CancelCheck& cancel) override {
    if (cancel()) return cancelled();
    auto& queue = natpmp_ ? s_.natpmp_maps : s_.upnp_maps;
    // The attempt is logged before the queue is checked, so attempts that time out still appear in
    // the log.
    s_.log.push_back(std::string(natpmp_ ? "natpmp" : "upnp") + " map " + std::to_string(suggested));
    if (queue.empty()) return map_fail(ErrorKind::TimedOut);
    auto r = queue.front();
    queue.pop_front();
    return r;
  }
  void remove() override { s_.log.push_back(std::string(natpmp_ ? "natpmp" : "upnp") + " remove"); }

 private:
  Script& s_;
  bool natpmp_;
};

// A driven clock; each wait jumps to its end, and `at` runs scripted control
// changes when their time comes.
class FakeWorld : public WorkerIo {
 public:
  FakeWorld(Script& s, PortMappingControl& c) : s_(s), c_(c) {}
  // Test times are offsets from this value, which WorkerRun copies into start.
  Instant t = Instant{} + 1000s;
  std::vector<std::pair<Instant, std::function<void()>>> at;
  std::optional<in_addr> gateway = ip("192.168.77.1");
  int discoveries = 0;

  Instant now() override { return t; }
  std::optional<in_addr> discover_gateway(in_addr) override {
    ++discoveries;
    return gateway;
  }
  MapResult<std::unique_ptr<Router>> open_natpmp(in_addr, const SocketAddr&) override {
    return std::unique_ptr<Router>(std::make_unique<FakeRouter>(s_, true));
  }
  MapResult<std::unique_ptr<Router>> upnp_discover(in_addr, const SocketAddr&, const CancelCheck&) override {
    s_.log.push_back("upnp discover");
    if (!s_.upnp_found) return map_fail(ErrorKind::TimedOut, "UPnP 검색 시간 초과");
    return std::unique_ptr<Router>(std::make_unique<FakeRouter>(s_, false));
  }
  void wait_wake(std::optional<Instant> until) override {
    // The next scripted change wakes the worker; without one the wait runs out.
    std::sort(at.begin(), at.end(), [](auto& a, auto& b) { return a.first < b.first; });
    // An event fires when there is no deadline or when it falls at or before the deadline; the
    // clock never moves backward, so an event already due runs at the current time.
    if (!at.empty() && (!until || at.front().first <= *until)) {
      t = std::max(t, at.front().first);
      // The callback is copied out before its entry is erased, so it stays valid while it runs.
      auto f = at.front().second;
      at.erase(at.begin());
      f();
      return;
    }
    if (!until) {  // nothing left to happen: stop the worker
      c_.stopped = true;
      return;
    }
    // With no earlier event, the wait jumps straight to its deadline; a renewal due at 30 s is
    // reached in one call.
    t = std::max(t, *until);
  }

 private:
  Script& s_;
  PortMappingControl& c_;
};

struct WorkerRun {
  Script script;
  PortMappingControl control;
  FakeWorld world{script, control};
  std::vector<std::pair<std::chrono::seconds, std::optional<std::string>>> published;
  Instant start = world.t;

  // Every run starts active; tests turn it off only through scheduled events.
  WorkerRun() { control.active = true; }
  void stop_at(std::chrono::seconds s) {
    // The stop sets all three fields at once; the tests then expect a remove and, if a mapping was
    // published, an absent publish at that time.
    world.at.emplace_back(start + s, [this] {
      control.stopped = true;
      control.active = false;
      control.generation++;
    });
  }
  void go() {
    Publish publish = [this](std::optional<SocketAddr> a) {
      // duration_cast truncates, so an event at 63.5 s would be recorded as 63 s.
      published.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(world.t - start),
                             a ? std::optional(a->to_string()) : std::nullopt);
    };
    port_mapping_worker(world, control, addr("192.168.77.2:40000"), publish);
  }
};

using Published = std::vector<std::pair<std::chrono::seconds, std::optional<std::string>>>;

}  // namespace

TEST(PortMappingWorker, RenewsAtHalfTheLifetimeAndWithdrawsAtExpiry) {
  WorkerRun r;
  // The fourth map request finds the queue empty and times out.
  r.script.natpmp_maps = {Router::Lease{40000, 60s}, Router::Lease{40000, 60s}, Router::Lease{40000, 7s}};
  r.stop_at(100s);
  r.go();
  // Granted 60, 60, 7 s: renewals at 30, 60 and 63.5 s with the port kept;
  // the renewal at 63.5 times out, the lease ends at 67 s and is withdrawn,
  // and the next attempt (68.5 s) suggests no port and tries UPnP once.
  std::vector<std::string> want{"natpmp map 0", "natpmp map 40000", "natpmp map 40000", "natpmp map 40000",
                                "natpmp map 0", "upnp discover"};
  for (int i = 0; i < 6; ++i) want.push_back("natpmp map 0");  // every 5 s until 100 s
  want.push_back("natpmp remove");
  EXPECT_EQ(r.script.log, want);
  EXPECT_EQ(r.published, (Published{{0s, "203.0.113.1:40000"}, {67s, std::nullopt}}));
}

TEST(PortMappingWorker, NatPmpTimeoutTriesUpnpOnceAndStaysWithIt) {
  WorkerRun r;
  r.script.upnp_found = true;
  // NAT-PMP has no leases here, so its first map times out. After the switch, the 600 s lease is
  // renewed at 300 s with port 50000, and the stop at 400 s removes it.
  r.script.upnp_maps = {Router::Lease{50000, 600s}, Router::Lease{50000, 600s}};
  r.stop_at(400s);
  r.go();
  EXPECT_EQ(r.script.log, (std::vector<std::string>{"natpmp map 0", "upnp discover", "natpmp remove", "upnp map 0",
                                                    "upnp map 50000", "upnp remove"}));
  EXPECT_EQ(r.published, (Published{{0s, "203.0.113.1:50000"}, {400s, std::nullopt}}));
}

TEST(PortMappingWorker, NoUpnpEitherRetriesNatPmpEveryFiveSeconds) {
  WorkerRun r;
  // Attempts come at 0, 5 and 10 s, and only the first tries UPnP; nothing is published because no
  // map succeeds.
  r.stop_at(12s);
  r.go();
  EXPECT_EQ(r.script.log, (std::vector<std::string>{"natpmp map 0", "upnp discover", "natpmp map 0", "natpmp map 0",
                                                    "natpmp remove"}));
  EXPECT_TRUE(r.published.empty());
}

TEST(PortMappingWorker, InvalidExternalAddressRemovesWithoutUpnp) {
  WorkerRun r;
  r.script.upnp_found = true;
  // The bad external address arrives before any map call. The router is removed and UPnP is not
  // tried even though it is available; the retry at 5 s gets the default address and maps port
  // 40000.
  r.script.natpmp_external = {invalid_data("NAT-PMP 외부 주소 불일치")};
  r.script.natpmp_maps = {Router::Lease{40000, 60s}};
  r.stop_at(6s);
  r.go();
  EXPECT_EQ(r.script.log, (std::vector<std::string>{"natpmp remove", "natpmp map 0", "natpmp remove"}));
  EXPECT_EQ(r.published, (Published{{5s, "203.0.113.1:40000"}, {6s, std::nullopt}}));
}

TEST(PortMappingWorker, SessionOffRemovesAndPublishesAbsentOnceThenOnAgainRediscovers) {
  WorkerRun r;
  r.script.natpmp_maps = {Router::Lease{40000, 60s}, Router::Lease{40001, 60s}};
  // Off at 10 s removes the mapping and publishes absent. On at 11 s discovers the gateway again,
  // which is the second discovery, and maps the next lease, port 40001.
  r.world.at.emplace_back(r.start + 10s, [&] { set_active(r.control, false); });
  r.world.at.emplace_back(r.start + 11s, [&] { set_active(r.control, true); });
  r.stop_at(20s);
  r.go();
  EXPECT_EQ(r.world.discoveries, 2);
  EXPECT_EQ(r.script.log, (std::vector<std::string>{"natpmp map 0", "natpmp remove", "natpmp map 0", "natpmp remove"}));
  EXPECT_EQ(r.published, (Published{{0s, "203.0.113.1:40000"}, {10s, std::nullopt}, {11s, "203.0.113.1:40001"},
                                    {20s, std::nullopt}}));
}

TEST(PortMappingWorker, NoGatewayRetriesEveryFiveSeconds) {
  WorkerRun r;
  // With no gateway, each discovery fails and no router is opened, so the log stays empty.
  r.world.gateway.reset();
  r.stop_at(12s);
  r.go();
  EXPECT_EQ(r.world.discoveries, 3);  // 0, 5, 10
  EXPECT_TRUE(r.script.log.empty());
}

TEST(PortMappingControl, QualifyingAddressesAndSetActive) {
  struct Case {
    const char* bound;
    bool ok;
  } cases[] = {{"192.168.77.2:40000", true}, {"10.1.2.3:1", true},      {"172.31.0.5:9", true},
               {"172.32.0.5:9", false},      {"100.64.0.1:9", false},   {"[fd00::1]:9", false},
               {"192.168.1.2:0", false},     {"203.0.113.5:9", false}};
  // Accepted are 10/8, 172.16/12 and 192.168/16 IPv4 addresses with a nonzero port; 172.32,
  // 100.64, IPv6, port 0 and public addresses are refused.
  for (const auto& c : cases) EXPECT_EQ(mapping_qualifies(addr(c.bound)), c.ok) << c.bound;

  // A channel of capacity 1 holds at most one pending wake-up.
  auto [tx, rx] = core::channel<std::monostate>(1);
  PortMappingControl control;
  control.wake = tx;
  set_active(control, true);
  // A repeated true changes nothing, so generation counts only real changes.
  set_active(control, true);
  EXPECT_EQ(control.generation.load(), 1u);
  set_active(control, false);
  EXPECT_EQ(control.generation.load(), 2u);
  EXPECT_EQ(rx.size(), 1u);  // wake-ups coalesce
  control.stopped = true;
  // Once stopped, set_active leaves active false.
  set_active(control, true);
  EXPECT_FALSE(control.active.load());
}

TEST(GatewayRoute, ParsesTheKernelsAnswer) {
  // The buffer starts with room for the netlink header and rtmsg, and attributes are appended
  // after it.
  std::vector<uint8_t> msg(NLMSG_SPACE(sizeof(rtmsg)));
  auto add = [&](uint16_t type, const void* v, size_t len) {
    // rta_len covers header and payload, while the buffer grows by the aligned RTA_SPACE; each
    // 4-byte value takes 8 bytes.
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(len)), type};
    size_t at = msg.size();
    msg.resize(at + RTA_SPACE(len));
    std::memcpy(msg.data() + at, &a, sizeof a);
    std::memcpy(msg.data() + at + RTA_LENGTH(0), v, len);
  };
  in_addr gw = ip("192.168.77.1"), src = ip("192.168.77.2");
  int oif = 7;
  add(RTA_OIF, &oif, sizeof oif);
  add(RTA_GATEWAY, &gw, sizeof gw);
  add(RTA_PREFSRC, &src, sizeof src);
  // The header is written last because its length must cover all the attributes.
  nlmsghdr h{static_cast<uint32_t>(msg.size()), RTM_NEWROUTE, 0, 1, 0};
  std::memcpy(msg.data(), &h, sizeof h);
  rtmsg r{};
  r.rtm_family = AF_INET;
  std::memcpy(msg.data() + NLMSG_HDRLEN, &r, sizeof r);
  auto got = parse_route_answer(msg);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->gateway->s_addr, gw.s_addr);
  EXPECT_EQ(got->preferred_source->s_addr, src.s_addr);
  EXPECT_EQ(got->output_interface, 7);
  // Cut anywhere inside an attribute: refused, never read past the end. A cut
  // between two attributes leaves a shorter answer that is whole.
  const size_t attributes_from = NLMSG_SPACE(sizeof(rtmsg));
  // With a 16-byte header and a 12-byte rtmsg, attributes start at 28 and the message ends at 52.
  // Cuts at 36 and 44 fall between attributes and parse; every other cut from 29 to 51 is refused.
  for (size_t cut = attributes_from + 1; cut < msg.size(); ++cut) {
    auto part = msg;
    part.resize(cut);
    nlmsghdr hh{static_cast<uint32_t>(cut), RTM_NEWROUTE, 0, 1, 0};
    std::memcpy(part.data(), &hh, sizeof hh);
    // One step size fits all three attributes because int and in_addr are both 4 bytes here.
    const bool between = (cut - attributes_from) % RTA_SPACE(sizeof(in_addr)) == 0;
    EXPECT_EQ(parse_route_answer(part).has_value(), between) << "cut at " << cut;
  }
  // The same bytes, labelled NLMSG_ERROR, are refused.
  nlmsghdr err{static_cast<uint32_t>(msg.size()), NLMSG_ERROR, 0, 1, 0};
  std::memcpy(msg.data(), &err, sizeof err);
  EXPECT_FALSE(parse_route_answer(msg));

  struct Case {
    const char* gateway;
    bool ok;
  } gateways[] = {{"192.168.77.1", true}, {"0.0.0.0", false}, {"127.0.0.1", false}, {"224.0.0.1", false}, {"239.1.1.1", false}};
  // Unspecified, loopback and multicast gateways are refused.
  for (const auto& c : gateways) EXPECT_EQ(gateway_qualifies(ip(c.gateway)), c.ok) << c.gateway;
  struct Name {
    std::string name;
    bool ok;
  } names[] = {{"eth0", true}, {"veth-lan.5", true}, {"br_lan@x", true}, {"", false}, {"abcdefghijklmnop", false},
               {"abcdefghijklmno", true}, {"a/b", false}, {"a b", false}};
  // A 15-character name passes and a 16-character name fails; slash and space are refused, while
  // '-', '.', '_' and '@' pass.
  for (const auto& n : names) EXPECT_EQ(interface_name_ok(n.name), n.ok) << n.name;
}
