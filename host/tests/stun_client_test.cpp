/*
 * Checks the STUN client. It tests claiming responses for pending transaction ids, decoding mapped
 * addresses, limiting the pending list, building binding requests, and the lookup-and-send loop.
 * The loop runs against FakeIo, which answers lookups from a map, records sends and ends each wait
 * at once. Replies are built byte by byte with Reply so that lengths, cookies, ids and attributes
 * can each be made wrong.
 */
#include "stun/client.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

using namespace std::chrono_literals;
using stun::SocketAddr;
using stun::TransactionId;

namespace {

// The parse result is dereferenced unchecked, so every literal must parse.
SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

// Byte i of the id is seed + i, wrapping at 256, so different seeds give distinct ids in these
// tests.
TransactionId tid(uint8_t seed) {
  TransactionId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = uint8_t(seed + i);
  return id;
}

// A reply: header, then attributes given as (type, value) with padding.
struct Reply {
  // 0x0101 is a STUN binding success response and 0x2112A442 is the magic cookie, so by default
  // the reply passes the header checks and answers tid(1).
  uint16_t type = 0x0101;
  uint32_t cookie = 0x2112A442;
  TransactionId id = tid(1);
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attrs;
  std::optional<uint16_t> length;  // overrides the computed length
  size_t cut = 0;                  // bytes removed from the end

  // Builds the 20-byte header, then each attribute as type, value length and value, padded with
  // zeros to a multiple of 4. The header length is the count of bytes after the header unless
  // length overrides it. cut then trims the end, so the declared length can exceed the datagram.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b{uint8_t(type >> 8), uint8_t(type), 0, 0,
                           uint8_t(cookie >> 24), uint8_t(cookie >> 16), uint8_t(cookie >> 8), uint8_t(cookie)};
    b.insert(b.end(), id.begin(), id.end());
    for (const auto& [t, v] : attrs) {
      // The length field holds the value's unpadded size, and the padding is added after it.
      b.insert(b.end(), {uint8_t(t >> 8), uint8_t(t), uint8_t(v.size() >> 8), uint8_t(v.size())});
      b.insert(b.end(), v.begin(), v.end());
      while (b.size() % 4) b.push_back(0);
    }
    uint16_t len = length ? *length : uint16_t(b.size() - 20);
    b[2] = uint8_t(len >> 8);
    b[3] = uint8_t(len);
    b.resize(b.size() - cut);
    return b;
  }
};

// Builds a plain mapped-address value: a zero byte, the family, the port and four address bytes,
// none of them XORed.
std::vector<uint8_t> mapped_v4(uint8_t family, uint16_t port, std::array<uint8_t, 4> ip) {
  return {0, family, uint8_t(port >> 8), uint8_t(port), ip[0], ip[1], ip[2], ip[3]};
}

// XOR-MAPPED-ADDRESS for 198.51.100.7:40000.
std::vector<uint8_t> xor_v4() {
  // The port is XORed with the top 16 bits of the cookie, and each address byte with the matching
  // cookie byte.
  uint16_t port = 40000 ^ 0x2112;
  return {0, 1, uint8_t(port >> 8), uint8_t(port), 198 ^ 0x21, 51 ^ 0x12, 100 ^ 0xA4, 7 ^ 0x42};
}

}  // namespace

// id_consumed says whether the reply removed its id from pending. A reply from a server with the
// right type, cookie and a pending id always uses up that id, even when its attributes fail to
// decode. Replies that fail those checks leave pending untouched. A later MAPPED-ADDRESS replaces
// an earlier one, and XOR-MAPPED-ADDRESS wins over it. A bad XOR attribute voids the whole result.
TEST(StunClaim, Table) {
  const auto server = addr("192.0.2.10:3478");
  const auto mapped = addr("198.51.100.7:40000");
  struct Case {
    const char* name;
    Reply reply;
    SocketAddr source;
    std::optional<SocketAddr> want;
    bool id_consumed;
  } cases[] = {
      {"xor", {.attrs = {{0x0020, xor_v4()}}}, server, mapped, true},
      {"mapped only", {.attrs = {{0x0001, mapped_v4(1, 1234, {203, 0, 113, 5})}}}, server, addr("203.0.113.5:1234"), true},
      {"mapped then xor", {.attrs = {{0x0001, mapped_v4(1, 1234, {203, 0, 113, 5})}, {0x0020, xor_v4()}}}, server, mapped, true},
      {"later mapped replaces", {.attrs = {{0x0001, mapped_v4(1, 1, {1, 1, 1, 1})}, {0x0001, mapped_v4(1, 2, {2, 2, 2, 2})}}},
       server, addr("2.2.2.2:2"), true},
      {"xor of family 3 after mapped", {.attrs = {{0x0001, mapped_v4(1, 1234, {203, 0, 113, 5})}, {0x0020, mapped_v4(3, 1, {})}}},
       server, std::nullopt, true},
      {"other attributes skipped", {.attrs = {{0x8022, {'x', 'y', 'z'}}, {0x0020, xor_v4()}}}, server, mapped, true},
      {"attribute overruns message", {.attrs = {{0x0001, mapped_v4(1, 1, {1, 1, 1, 1})}, {0x0020, xor_v4()}}, .length = 16},
       server, std::nullopt, true},
      {"length past datagram", {.attrs = {{0x0020, xor_v4()}}, .cut = 4}, server, std::nullopt, true},
      {"length below 4", {.attrs = {}, .length = 0}, server, std::nullopt, true},
      {"trailing bytes ignored", {.attrs = {{0x0020, xor_v4()}, {0x8022, {1, 2, 3, 4}}}, .length = 12}, server, mapped, true},
      {"short trailing header ends walk", {.attrs = {{0x0001, mapped_v4(1, 9, {9, 9, 9, 9})}, {0x8022, {}}}, .length = 14},
       server, addr("9.9.9.9:9"), true},
      {"wrong source port", {.attrs = {{0x0020, xor_v4()}}}, addr("192.0.2.10:3479"), std::nullopt, false},
      {"request, not response", {.type = 0x0001, .attrs = {{0x0020, xor_v4()}}}, server, std::nullopt, false},
      {"wrong cookie", {.cookie = 1, .attrs = {{0x0020, xor_v4()}}}, server, std::nullopt, false},
      {"unknown id", {.id = tid(50), .attrs = {{0x0020, xor_v4()}}}, server, std::nullopt, false},
  };
  for (const auto& c : cases) {
    stun::StunState state;
    state.servers = {server};
    // Three pending ids, so a consumed id leaves 2 and an untouched list stays at 3.
    state.pending = {tid(1), tid(2), tid(3)};
    auto got = stun::claim_stun_response(state, c.source, c.reply.bytes());
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got && c.want) {
  EXPECT_EQ(got->to_string(), c.want->to_string()) << c.name;
}
    EXPECT_EQ(state.pending.size(), c.id_consumed ? 2u : 3u) << c.name;
  }
}

// The first claim removes tid(1), so the same reply then matches no pending id and is refused.
TEST(StunClaim, DuplicateReplyIsNotClaimedAgain) {
  stun::StunState state;
  state.servers = {addr("192.0.2.10:3478")};
  state.pending = {tid(1), tid(2), tid(3)};
  auto bytes = Reply{.attrs = {{0x0020, xor_v4()}}}.bytes();
  EXPECT_TRUE(stun::claim_stun_response(state, state.servers[0], bytes));
  EXPECT_FALSE(stun::claim_stun_response(state, state.servers[0], bytes));
  // The last id took the answered one's place.
  EXPECT_EQ(state.pending, (std::vector<TransactionId>{tid(3), tid(2)}));
}

TEST(StunXorMapped, Families) {
  TransactionId id = tid(7);
  std::vector<uint8_t> v6(20);
  v6[1] = 2;
  uint16_t port = 5000 ^ 0x2112;
  v6[2] = uint8_t(port >> 8);
  v6[3] = uint8_t(port);
  const uint8_t ip[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // For IPv6 the address is XORed with the cookie followed by the first 12 bytes of the
  // transaction id.
  const uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42, id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11]};
  for (int i = 0; i < 16; ++i) v6[4 + i] = ip[i] ^ mask[i];
  auto short_v4 = xor_v4();
  short_v4.resize(7);
  // A value is refused when it is shorter than its family needs (8 bytes for IPv4, 20 for IPv6) or
  // when the family is neither 1 nor 2.
  struct Case {
    std::vector<uint8_t> value;
    std::optional<std::string> want;
  } cases[] = {
      {xor_v4(), "198.51.100.7:40000"},
      {v6, "[2001:db8::1]:5000"},
      {std::vector<uint8_t>(v6.begin(), v6.begin() + 19), std::nullopt},  // IPv6 below 20 bytes
      {short_v4, std::nullopt},
      {{0, 3, 0, 0, 0, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = stun::parse_xor_mapped_address(c.value, id);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
  EXPECT_EQ(got->to_string(), *c.want);
}
  }
}

// 17 ids are kept as they are. Adding an 18th trims the list to the 10 newest, tid(8) to tid(16)
// plus tid(100), with the newest at the back.
TEST(StunPending, SeventeenPlusOneLeavesTen) {
  stun::StunState state;
  for (uint8_t i = 0; i < 17; ++i) stun::record_pending(state, tid(i));
  EXPECT_EQ(state.pending.size(), 17u);
  stun::record_pending(state, tid(100));
  ASSERT_EQ(state.pending.size(), 10u);
  EXPECT_EQ(state.pending.front(), tid(8));
  EXPECT_EQ(state.pending.back(), tid(100));
}

// The request is type 0x0001 with zero length, then the cookie in bytes 4 to 7, then the 12-byte
// id.
TEST(StunRequest, TwentyBytesWithCookieAndId) {
  auto b = stun::binding_request(tid(9));
  ASSERT_EQ(b.size(), 20u);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 1);
  EXPECT_EQ(b[2] | b[3], 0);
  EXPECT_EQ(b[4], 0x21);
  EXPECT_EQ(b[7], 0x42);
  EXPECT_TRUE(std::equal(b.begin() + 8, b.end(), tid(9).begin()));
}

namespace {

// A driven clock: waits end at once by moving time.
class FakeIo : public stun::StunIo {
 public:
  // Starts well after the zero instant, and moves only when wait_wake spends time.
  stun::Instant t = stun::Instant{} + 1000s;
  int family = AF_INET;
  std::map<std::string, std::vector<SocketAddr>> names;
  std::vector<std::string> resolved;
  std::vector<std::pair<SocketAddr, std::vector<uint8_t>>> sent;
  // Each wait takes the next scripted entry. When the script runs out the wait returns Closed,
  // which ends stun_loop.
  std::deque<std::pair<std::chrono::nanoseconds, Wake>> waits;  // scripted: time spent, outcome
  uint8_t next_id = 0;

  stun::Instant now() override { return t; }
  int wanted_family() override { return family; }
  std::expected<std::vector<SocketAddr>, std::string> resolve(const std::string& s) override {
    resolved.push_back(s);
    auto it = names.find(s);
    if (it == names.end()) return std::unexpected("not found");
    return it->second;
  }
  TransactionId new_transaction_id() override { return tid(next_id++); }
  void send(const SocketAddr& to, std::span<const uint8_t> b) override { sent.emplace_back(to, std::vector(b.begin(), b.end())); }
  Wake wait_wake(std::chrono::nanoseconds limit) override {
    if (waits.empty()) return Wake::Closed;
    auto [spent, outcome] = waits.front();
    waits.pop_front();
    // Time advances by the scripted amount, but never beyond the limit the loop asked for.
    t += std::min(spent, std::chrono::nanoseconds(limit));
    return outcome;
  }
};

}  // namespace

// "missing" does not resolve and "six" has only IPv6 addresses, so both are skipped without
// sending. "b" sends to its IPv4 address. With no scripted waits the loop ends after one cycle.
TEST(StunLoop, SendsOnePerServerAndSkipsOtherFamilySilently) {
  FakeIo io;
  io.names = {{"a:3478", {addr("192.0.2.1:3478")}},
              {"b:19302", {addr("[2001:db8::5]:19302"), addr("192.0.2.2:19302")}},
              {"six:3478", {addr("[2001:db8::6]:3478")}}};
  stun::StunState state;
  stun::stun_loop(io, {"a:3478", "missing:1", "b:19302", "six:3478"}, state);
  ASSERT_EQ(io.sent.size(), 2u);
  EXPECT_EQ(io.sent[0].first.to_string(), "192.0.2.1:3478");
  EXPECT_EQ(io.sent[1].first.to_string(), "192.0.2.2:19302");
  EXPECT_EQ(state.servers.size(), 2u);
  EXPECT_EQ(state.pending.size(), 2u);
}

TEST(StunLoop, LooksUpAgainOnlyAfterMoreThan300Seconds) {
  // Twelve full cycles bring the thirteenth to exactly 300 s after the lookup;
  // a wake-up one nanosecond later starts a cycle that looks up again.
  FakeIo io;
  io.names = {{"a:3478", {addr("192.0.2.1:3478")}}};
  for (int i = 0; i < 12; ++i) io.waits.push_back({25s, stun::StunIo::Wake::TimedOut});
  io.waits.push_back({1ns, stun::StunIo::Wake::Woken});
  stun::StunState state;
  stun::stun_loop(io, {"a:3478"}, state);
  // The first cycle, 12 timed-out ones and the woken one make 14 sends. The 14 pending ids stay
  // under the trimming threshold of 17.
  EXPECT_EQ(io.sent.size(), 14u);  // every cycle sends
  EXPECT_EQ(io.resolved.size(), 2u);
  EXPECT_EQ(state.pending.size(), 14u);
}

// Three cycles: the first, one after the timeout and one after the wake-up. Each looks the name up
// again because none resolved. The servers set before the loop are cleared, and nothing is sent.
TEST(StunLoop, NothingResolvedMeansNoRequestsAndLookupEveryCycle) {
  FakeIo io;
  io.waits = {{25s, stun::StunIo::Wake::TimedOut}, {1s, stun::StunIo::Wake::Woken}};
  stun::StunState state;
  state.servers = {addr("192.0.2.1:3478")};
  stun::stun_loop(io, {"gone:3478"}, state);
  EXPECT_EQ(io.resolved.size(), 3u);
  EXPECT_TRUE(io.sent.empty());
  EXPECT_TRUE(state.servers.empty());
}

// A channel of capacity 1 takes one wake-up and refuses the other four, so repeated wake-ups
// collapse into one.
TEST(StunWake, WakeUpsDuringACycleCoalesce) {
  auto [tx, rx] = core::channel<std::monostate>(1);
  int accepted = 0;
  for (int i = 0; i < 5; ++i) accepted += tx.try_send(std::monostate{}).has_value();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(rx.size(), 1u);
}
