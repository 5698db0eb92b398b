/*
 * Exercises the NAT-PMP client against a scripted gateway: reply checking, request byte layouts,
 * the resend schedule and deadline, skipping of unrelated datagrams, cancellation and mapping
 * removal. FakeSocket keeps a virtual clock that moves only when receive waits or delivers, so
 * every timing assertion is exact and nothing sleeps. client_with gives the socket to the client
 * but keeps a raw pointer, through which each test scripts arrivals and reads what was sent.
 */
#include "port_mapping/natpmp.h"

#include <gtest/gtest.h>

#include <deque>

using namespace std::chrono_literals;
using namespace port_mapping;

namespace {

SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

// Builds a 16-byte map reply: version 0, opcode op, a big-endian result code, four fixed bytes,
// then internal port, external port and lifetime, each big-endian. The table pairs request opcode
// 1 with reply byte 129 and opcode 0 with 128.
std::vector<uint8_t> map_answer(uint16_t internal, uint16_t external, uint32_t lifetime, uint16_t code = 0,
                                uint8_t op = 129) {
  return {0, op, uint8_t(code >> 8), uint8_t(code), 0, 0, 0, 9, uint8_t(internal >> 8), uint8_t(internal),
          uint8_t(external >> 8), uint8_t(external), uint8_t(lifetime >> 24), uint8_t(lifetime >> 16),
          uint8_t(lifetime >> 8), uint8_t(lifetime)};
}

// Builds a 12-byte external-address reply with ip in its last four bytes; size pads with zeros, so
// 13 gives one trailing zero for the length check.
std::vector<uint8_t> external_answer(std::array<uint8_t, 4> ip, size_t size = 12) {
  std::vector<uint8_t> b{0, 128, 0, 0, 0, 0, 0, 9, ip[0], ip[1], ip[2], ip[3]};
  b.resize(size);
  return b;
}

// A gateway on a driven clock: datagrams arrive at scripted instants after the start.
class FakeSocket : public DatagramIo {
 public:
  Instant start = Instant{} + 100s;
  Instant t = start;
  std::vector<std::pair<std::chrono::milliseconds, std::vector<uint8_t>>> sent;
  // Scripted replies as offset from start, sender and bytes; only the front is looked at, so
  // entries must be in rising time order.
  std::deque<std::tuple<std::chrono::milliseconds, SocketAddr, std::vector<uint8_t>>> arrivals;

  Instant now() override { return t; }
  MapResult<void> send(const SocketAddr&, std::span<const uint8_t> b) override {
    sent.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - start), std::vector(b.begin(), b.end()));
    return {};
  }
  // Delivers the front arrival when it falls within the wait, moving the clock to its instant
  // (never backwards) and cutting it to limit bytes; otherwise the whole wait passes. At t = 750
  // ms with a 150 ms wait, an arrival at 760 ms is delivered and t becomes 760 ms.
  MapResult<std::optional<Received>> receive(std::chrono::nanoseconds wait, size_t limit) override {
    if (!arrivals.empty() && start + std::get<0>(arrivals.front()) <= t + wait) {
      auto [at, from, bytes] = arrivals.front();
      arrivals.pop_front();
      t = std::max(t, start + at);
      bytes.resize(std::min(bytes.size(), limit));
      return std::optional<Received>(Received{from, bytes});
    }
    t += wait;
    return std::optional<Received>{};
  }
};

const SocketAddr kGateway = addr("192.168.77.1:5351");

// The returned client owns the socket, so fake is valid only while that client lives.
NatPmpClient client_with(FakeSocket*& fake, uint16_t internal = 40000) {
  auto s = std::make_unique<FakeSocket>();
  fake = s.get();
  return NatPmpClient{.gateway = kGateway, .socket = std::move(s), .internal_port = internal};
}

}  // namespace

// Each row gives the reply, the request opcode and whether a removal is awaited, for internal port
// 40000. NotTheAnswer marks a well-formed reply to some other request, which is to be skipped.
// Lifetimes 7 and 60 pass while 61 and 3600 fail; lifetime 0 is not the answer to a map but
// answers a removal once the external port is 0 too.
TEST(NatPmpCheck, Table) {
  auto short_map = map_answer(40000, 1, 60);
  short_map.pop_back();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint8_t opcode;
    bool removal;
    std::optional<NatPmpCheck> want;  // absent: an error
    const char* error;
    ErrorKind kind;
  } cases[] = {
      {"external ok", external_answer({203, 0, 113, 1}), 0, false, NatPmpCheck::TheAnswer, "", ErrorKind::Other},
      {"external 13 bytes", external_answer({203, 0, 113, 1}, 13), 0, false, std::nullopt, "NAT-PMP 응답 길이 불일치", ErrorKind::InvalidData},
      {"short", {0, 128, 0, 0, 0, 0, 0}, 0, false, std::nullopt, "NAT-PMP 응답 머리 불일치", ErrorKind::InvalidData},
      {"version 1", {1, 128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false, std::nullopt, "NAT-PMP 응답 머리 불일치", ErrorKind::InvalidData},
      {"refused", map_answer(40000, 0, 0, 2), 1, false, std::nullopt, "NAT-PMP 응답 코드 2", ErrorKind::PermissionDenied},
      {"map ok", map_answer(40000, 40001, 60), 1, false, NatPmpCheck::TheAnswer, "", ErrorKind::Other},
      {"map 7 s", map_answer(40000, 40001, 7), 1, false, NatPmpCheck::TheAnswer, "", ErrorKind::Other},
      {"map 3600 s", map_answer(40000, 40001, 3600), 1, false, std::nullopt, "NAT-PMP 포트 또는 수명 불일치", ErrorKind::InvalidData},
      {"map 61 s", map_answer(40000, 40001, 61), 1, false, std::nullopt, "NAT-PMP 포트 또는 수명 불일치", ErrorKind::InvalidData},
      {"map port 0", map_answer(40000, 0, 60), 1, false, std::nullopt, "NAT-PMP 포트 또는 수명 불일치", ErrorKind::InvalidData},
      {"map lifetime 0", map_answer(40000, 40001, 0), 1, false, NatPmpCheck::NotTheAnswer, "", ErrorKind::Other},
      {"other internal port", map_answer(40002, 40001, 60), 1, false, NatPmpCheck::NotTheAnswer, "", ErrorKind::Other},
      {"map 15 bytes", short_map, 1, false,
       std::nullopt, "NAT-PMP 응답 길이 불일치", ErrorKind::InvalidData},
      {"removal confirmed", map_answer(40000, 0, 0), 1, true, NatPmpCheck::TheAnswer, "", ErrorKind::Other},
      {"removal not yet", map_answer(40000, 40001, 0), 1, true, NatPmpCheck::NotTheAnswer, "", ErrorKind::Other},
  };
  for (const auto& c : cases) {
    auto got = check_natpmp_response(c.bytes, c.opcode, 40000, c.removal);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_EQ(got.error().text, c.error) << c.name;
      EXPECT_EQ(got.error().kind, c.kind) << c.name;
    }
  }
}

// Ports and lifetime are big-endian: 40000 is 0x9C40 and 40001 is 0x9C41. A removal is a map
// request with external port and lifetime both 0.
TEST(NatPmpRequest, Layouts) {
  EXPECT_EQ(natpmp_map_request(40000, 40001, 60), (std::array<uint8_t, 12>{0, 1, 0, 0, 0x9C, 0x40, 0x9C, 0x41, 0, 0, 0, 60}));
  EXPECT_EQ(natpmp_unmap_request(40000), (std::array<uint8_t, 12>{0, 1, 0, 0, 0x9C, 0x40, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(natpmp_external_request(), (std::array<uint8_t, 2>{0, 0}));
}

// Sends go out at 0, 250 and 750 ms: a reply at 5 ms meets the first wait and one at 760 ms the
// third, while one at 905 ms comes after the exchange has given up with TimedOut.
TEST(NatPmpExchange, ResendsAndDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds answer_at;
    bool heard;
  } cases[] = {{"third send answered", 760ms, true}, {"after 900 ms", 905ms, false}, {"at once", 5ms, true}};
  for (const auto& c : cases) {
    FakeSocket* fake = nullptr;
    auto client = client_with(fake);
    fake->arrivals.emplace_back(c.answer_at, kGateway, external_answer({203, 0, 113, 9}));
    CancelCheck never = [] { return false; };
    auto r = natpmp_request(client, natpmp_external_request(), &never);
    EXPECT_EQ(r.has_value(), c.heard) << c.name;
    if (!r) {
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut) << c.name;
}
    if (!c.heard) {
      ASSERT_EQ(fake->sent.size(), 3u) << c.name;
      EXPECT_EQ(fake->sent[1].first, 250ms);
      EXPECT_EQ(fake->sent[2].first, 750ms);
    }
  }
}

// Each of the first four replies is wrong in one way: another sender, the external-address opcode,
// another internal port, lifetime 0. All are skipped and the fifth is returned, with external port
// 40005 though 0 was asked.
TEST(NatPmpExchange, IgnoresStrangersOtherOpcodesAndOtherPorts) {
  FakeSocket* fake = nullptr;
  auto client = client_with(fake);
  fake->arrivals = {{10ms, addr("192.168.77.9:5351"), map_answer(40000, 1, 60)},
                    {20ms, kGateway, external_answer({1, 2, 3, 4})},
                    {30ms, kGateway, map_answer(40002, 50000, 60)},
                    {40ms, kGateway, map_answer(40000, 40000, 0)},
                    {50ms, kGateway, map_answer(40000, 40005, 60)}};
  CancelCheck never = [] { return false; };
  auto r = natpmp_request(client, natpmp_map_request(40000, 0, 60), &never);
  ASSERT_TRUE(r);
  EXPECT_EQ(natpmp_mapped_port(*r), 40005);
  EXPECT_TRUE(client.map_sent);
}

// Cancellation is checked before the first send, so a check that is already true yields
// Interrupted with nothing sent.
TEST(NatPmpExchange, CancelledAtOnce) {
  FakeSocket* fake = nullptr;
  auto client = client_with(fake);
  CancelCheck stop = [] { return true; };
  auto r = natpmp_request(client, natpmp_map_request(40000, 0, 60), &stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
  EXPECT_TRUE(fake->sent.empty());
}

TEST(NatPmpRemoval, OnceAfterAMapAndSilentGatewayTakesThreeSends) {
  FakeSocket* fake = nullptr;
  auto client = client_with(fake);
  EXPECT_TRUE(natpmp_unmap(client));  // nothing was ever mapped: nothing sent
  EXPECT_TRUE(fake->sent.empty());

  // Marks the client as having mapped, which is what makes natpmp_unmap send a removal.
  client.map_sent = true;
  // The confirmation at 300 ms arrives after the 250 ms resend, so exactly two requests go out.
  fake->arrivals = {{300ms, kGateway, map_answer(40000, 0, 0)}};
  EXPECT_TRUE(natpmp_unmap(client));
  EXPECT_EQ(fake->sent.size(), 2u);
  const auto removal = natpmp_unmap_request(40000);
  EXPECT_EQ(fake->sent[0].second, std::vector<uint8_t>(removal.begin(), removal.end()));
  EXPECT_TRUE(natpmp_unmap(client));  // second removal: nothing to do
  EXPECT_EQ(fake->sent.size(), 2u);

  client.map_sent = true;
  fake->sent.clear();
  // Moving start to the current clock makes the third phase's offsets and elapsed time count from
  // zero.
  fake->start = fake->t;
  auto r = natpmp_unmap(client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
  EXPECT_EQ(fake->sent.size(), 3u);
  EXPECT_GE(fake->t - fake->start, 900ms);
}
