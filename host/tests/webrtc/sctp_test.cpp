/*
 * Runs two SctpAssociation instances against each other over a pair of DtlsTransport objects with
 * injected time. The tests check channel opening, message delivery, buffering, closing, and
 * recovery from loss or malformed input. Link builds both sides, finishes the DTLS handshake
 * before starting SCTP, and moves packets with settle and carry; tick advances the clock and runs
 * each side's timeouts. Each association's events accumulate in its Side, where tests filter them
 * by type. Hooks on Link drop or block traffic, and inject_to_engine forges browser packets from
 * the verification tag and TSN that snoop learned.
 */
#include "webrtc/sctp_association.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <span>

#include "simulated_wall_clock.h"
#include "webrtc/data_channel.h"
#include "webrtc/dtls_transport.h"

using namespace webrtc;
using namespace std::chrono_literals;

namespace {

// One side of the link: DTLS below SCTP, as in a peer connection.
struct Side {
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<SctpAssociation> sctp;
  // Every event polled from this side's association, in order; only tests clear it.
  std::vector<SctpEvent> events;

  // Copies of the events holding alternative T, in arrival order; for example,
  // all<SctpChannelData>() gives the messages received so far.
  template <typename T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events) {
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    }
    return out;
  }
};

// The engine (DTLS client, "setup:active") and a peer acting as the browser (DTLS server, opens odd ids),
// connected back to back with injected time.
struct Link {
  Side engine;
  Side browser;
  // Simulated clock shared by both sides; only tick moves it forward.
  Instant now = Instant{} + 5000s;
  // These predicates see each encrypted datagram just before delivery; returning true drops it.
  std::function<bool(const std::vector<uint8_t>&)> drop_to_engine = [](const auto&) { return false; };
  // While set, every datagram to the browser is dropped after the engine has already sent it.
  bool block_to_browser = false;
  std::function<bool(const std::vector<uint8_t>&)> drop_to_browser = [](const auto&) { return false; };
  // Sees the engine's SCTP packets in the clear, before DTLS: true drops the packet.
  std::function<bool(const std::vector<uint8_t>&)> drop_sctp_to_browser = [](const auto&) { return false; };

  // browser_max_message goes to the engine's association. When lossy is given, it replaces both
  // datagram drop hooks, so the handshakes are lossy too.
  explicit Link(size_t browser_max_message = 262144, std::function<bool()> lossy = nullptr) {
    if (lossy) {
      drop_to_engine = [lossy](const auto&) { return lossy(); };
      drop_to_browser = [lossy](const auto&) { return lossy(); };
    }
    auto ec = Certificate::generate();
    auto bc = Certificate::generate();
    engine.dtls = std::make_unique<DtlsTransport>(ec, DtlsRole::Client, bc->fingerprint_sha256());
    browser.dtls = std::make_unique<DtlsTransport>(bc, DtlsRole::Server, ec->fingerprint_sha256());
    engine.sctp = std::make_unique<SctpAssociation>(5000, 5000, browser_max_message, true);
    browser.sctp = std::make_unique<SctpAssociation>(5000, 5000, 262144, false);
    browser.dtls->start(now);
    engine.dtls->start(now);
    // DTLS must connect before SCTP starts, because SCTP packets only travel as DTLS application
    // data.
    run_until([&] { return engine.dtls->connected() && browser.dtls->connected(); }, 60s);
    EXPECT_TRUE(engine.dtls->connected());
    EXPECT_TRUE(browser.dtls->connected());
    engine.sctp->start(now);
    browser.sctp->start(now);
    run_until([&] { return engine.sctp->established() && browser.sctp->established(); }, 60s);
    EXPECT_TRUE(engine.sctp->established());
    EXPECT_TRUE(browser.sctp->established());
  }

  // Moves everything that is ready, both ways, until quiet. Returns false if it never got quiet.
  bool settle() {
    // Runs up to 10000 rounds; a round in which neither direction moves anything ends it.
    for (int round = 0; round < 10000; ++round) {
      bool moved = false;
      moved |= carry(engine, browser, false);
      moved |= carry(browser, engine, true);
      if (!moved) return true;
    }
    return false;
  }

  // Pumps one direction in stages: from's SCTP packets into from's DTLS, then from's datagrams
  // through the drop hooks to to's DTLS. Next, to's decrypted data goes into to's SCTP, and to's
  // new events into to.events. Returns whether any stage produced something.
  bool carry(Side& from, Side& to, bool to_engine) {
    bool moved = false;
    if (from.sctp) {
      for (auto& pkt : from.sctp->poll_outgoing()) {
        // Only the browser's packets are snooped, since they carry the engine's verification tag.
        if (to_engine) snoop(pkt);
        if (!to_engine && drop_sctp_to_browser(pkt)) continue;
        from.dtls->send_application_data(pkt);
        moved = true;
      }
    }
    for (auto& dgram : from.dtls->poll_outgoing()) {
      // Set before the drop check, so a dropped datagram still counts as movement and settle goes
      // on.
      moved = true;
      if (to_engine && drop_to_engine(dgram)) continue;
      if (!to_engine && (block_to_browser || drop_to_browser(dgram))) continue;
      to.dtls->handle_datagram(now, dgram);
    }
    for (auto& pkt : to.dtls->poll_application_data()) {
      if (to.sctp) to.sctp->handle_packet(now, pkt);
      moved = true;
    }
    if (to.sctp) {
      for (auto& e : to.sctp->poll_events()) {
        to.events.push_back(std::move(e));
        moved = true;
      }
    }
    return moved;
  }

  // What the browser's packets tell about the engine's association: its verification tag and the last TSN.
  uint32_t engine_vtag = 0;
  std::optional<uint32_t> last_tsn;

  // Big-endian 32-bit read; p must point at four readable bytes.
  static uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
  // Calls each(chunk, length) for the chunks of an SCTP packet in turn (chunk: the packet from the chunk's
  // first byte on) until it returns true; whether one did.
  static bool any_chunk(const std::vector<uint8_t>& pkt,
                        const std::function<bool(std::span<const uint8_t>, size_t)>& each) {
    // Chunks start after the 12-byte common header. Each has its length in bytes 2-3 and is padded
    // to four bytes, so a length of 17 advances by 20. A length below the 4-byte chunk header
    // stops the walk.
    for (size_t at = 12; at + 4 <= pkt.size();) {
      size_t len = (pkt[at + 2] << 8) | pkt[at + 3];
      if (len < 4) break;
      if (each(std::span(pkt).subspan(at), len)) return true;
      at += (len + 3) & ~size_t{3};
    }
    return false;
  }

  void snoop(const std::vector<uint8_t>& pkt) {
    if (pkt.size() < 12) return;
    // A tag of 0, as in INIT, is skipped; any other value is the tag the engine expects.
    if (uint32_t tag = be32(&pkt[4]); tag != 0) engine_vtag = tag;
    any_chunk(pkt, [&](std::span<const uint8_t> c, size_t len) {
      // Type 0 is DATA, with its TSN in bytes 4-7.
      if (c[0] == 0 && len >= 16 && c.size() >= 8) {
        uint32_t tsn = be32(&c[4]);
        // Serial comparison through int32 handles wrap-around: a last TSN of 0xFFFFFFFF and a new
        // TSN of 0 differ by 1, so 0 counts as newer.
        if (!last_tsn || static_cast<int32_t>(tsn - *last_tsn) > 0) last_tsn = tsn;
      }
      return false;
    });
  }

  // Hands the engine an SCTP packet as if the browser had sent it (through the browser's DTLS).
  void inject_to_engine(std::vector<uint8_t> chunks) {
    // The common header has ports 0x1388 = 5000 both ways, then the snooped tag, then a zeroed
    // checksum field that the CRC is computed over.
    std::vector<uint8_t> pkt = {0x13, 0x88, 0x13, 0x88, static_cast<uint8_t>(engine_vtag >> 24),
                                static_cast<uint8_t>(engine_vtag >> 16), static_cast<uint8_t>(engine_vtag >> 8),
                                static_cast<uint8_t>(engine_vtag), 0, 0, 0, 0};
    pkt.insert(pkt.end(), chunks.begin(), chunks.end());
    uint32_t crc = crc32c(pkt);
    // The CRC is stored low byte first.
    for (int i = 0; i < 4; ++i) pkt[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
    // Sent through the browser's DTLS so it reaches the engine encrypted like real traffic; settle
    // delivers it before returning.
    browser.dtls->send_application_data(pkt);
    settle();
  }

  // One unordered, unfragmented DATA chunk following the browser's last TSN.
  void inject_message(uint16_t sid, uint32_t ppid, const std::vector<uint8_t>& payload) {
    // Takes the TSN after the highest one seen and records it, so a second injection follows this
    // one.
    uint32_t tsn = last_tsn.value_or(0) + 1;
    last_tsn = tsn;
    size_t len = 16 + payload.size();
    // Flags 0x07 mark the chunk unordered and both first and last fragment. The length counts
    // header plus payload but not the padding added below, and the stream sequence number is 0.
    std::vector<uint8_t> c = {0, 0x07, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
                              static_cast<uint8_t>(tsn >> 24), static_cast<uint8_t>(tsn >> 16),
                              static_cast<uint8_t>(tsn >> 8), static_cast<uint8_t>(tsn),
                              static_cast<uint8_t>(sid >> 8), static_cast<uint8_t>(sid), 0, 0,
                              static_cast<uint8_t>(ppid >> 24), static_cast<uint8_t>(ppid >> 16),
                              static_cast<uint8_t>(ppid >> 8), static_cast<uint8_t>(ppid)};
    c.insert(c.end(), payload.begin(), payload.end());
    while (c.size() % 4) c.push_back(0);
    inject_to_engine(std::move(c));
  }

  static uint32_t crc32c(const std::vector<uint8_t>& data) {
    // Bitwise reflected CRC-32C: start at all ones; for each bit, shift right and XOR in the
    // polynomial only when the low bit was 1. 0u - 1 gives an all-ones mask and 0u - 0 gives zero.
    // The result is inverted at the end.
    uint32_t crc = 0xffffffff;
    for (uint8_t b : data) {
      crc ^= b;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
    }
    return ~crc;
  }

  void tick(Duration step = 10ms) {
    // Also advances the simulated wall clock that both stacks read.
    now += step;
    webrtc::testing::simulated_time_passes(step);
    for (Side* s : {&engine, &browser}) {
      s->dtls->handle_timeout(now);
      if (!s->sctp) continue;
      s->sctp->handle_timeout(now);
      // After the timeouts have run, the next one must lie strictly in the future; otherwise a due
      // timer was left pending.
      if (auto n = s->sctp->next_timeout()) {
        EXPECT_GT(*n, now);
      }
    }
    settle();
  }

  void run_for(Duration d) {
    // Ticks in 10 ms steps until d has passed.
    Instant end = now + d;
    while (now < end) tick();
  }

  bool run_until(const std::function<bool()>& done, Duration limit = 30s) {
    Instant end = now + limit;
    // Settles first, so a condition reachable without time needs no tick. Returns done() after the
    // last tick, whether true or false.
    settle();
    while (!done() && now < end) tick();
    return done();
  }

  uint16_t open_from_browser(const std::string& label, SctpChannelOptions options = {}) {
    // The browser picks the id, and the method waits until both sides report it open.
    auto id = browser.sctp->open_channel(label, options);
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(run_until([&] { return engine.sctp->is_open(*id) && browser.sctp->is_open(*id); }));
    return *id;
  }
};

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(SctpAssociation, BrowserOpensChannelWithDcep) {
  Link link;
  SctpChannelOptions opts;
  opts.protocol = "proto";
  uint16_t id = link.open_from_browser("ctl", opts);
  EXPECT_EQ(id % 2, 1);  // the DTLS server's parity
  // Exactly one open event on the engine, carrying the label and protocol the browser chose.
  auto opens = link.engine.all<SctpChannelOpen>();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].id, id);
  EXPECT_EQ(opens[0].label, "ctl");
  EXPECT_EQ(opens[0].protocol, "proto");
  EXPECT_EQ(link.browser.all<SctpChannelOpen>().size(), 1u);  // after the ACK
  // An id of the same parity two higher was never opened.
  EXPECT_FALSE(link.engine.sctp->is_open(static_cast<uint16_t>(id + 2)));
}

TEST(SctpAssociation, TextAndBinaryKeepTheirFlagBothWays) {
  // Unordered data without retransmissions may arrive in a different order, so for that pass only
  // the text count is compared.
  for (bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "unordered, no retransmissions");
    Link link;
    SctpChannelOptions opts;
    opts.ordered = ordered;
    if (!ordered) opts.max_retransmits = 0;
    uint16_t id = link.open_from_browser("data", opts);
    struct Msg {
      bool binary;
      std::vector<uint8_t> data;
    };
    // Includes empty text and binary messages and one of 100000 bytes; two of the five are text.
    std::vector<Msg> msgs = {{false, bytes("hello")}, {true, {0, 1, 2, 255}}, {false, {}}, {true, {}},
                             {true, std::vector<uint8_t>(100000, 0x5a)}};
    for (const Msg& m : msgs) {
      // Both directions queue every message before any packet moves.
      ASSERT_EQ(link.engine.sctp->send(id, m.binary, m.data), WriteResult::Accepted);
      ASSERT_EQ(link.browser.sctp->send(id, m.binary, m.data), WriteResult::Accepted);
    }
    ASSERT_TRUE(link.run_until([&] {
      return link.engine.all<SctpChannelData>().size() == msgs.size() &&
             link.browser.all<SctpChannelData>().size() == msgs.size();
    }));
    for (Side* side : {&link.engine, &link.browser}) {
      auto got = side->all<SctpChannelData>();
      for (size_t i = 0; i < msgs.size(); ++i) {
        if (ordered) {
          EXPECT_EQ(got[i].binary, msgs[i].binary) << i;
          EXPECT_EQ(got[i].bytes, msgs[i].data) << i;
        }
        EXPECT_EQ(got[i].id, id);
      }
      if (!ordered) {
        size_t text = std::count_if(got.begin(), got.end(), [](const auto& d) { return !d.binary; });
        EXPECT_EQ(text, 2u);
      }
    }
  }
}

TEST(SctpAssociation, OneMebibyteQueuedAtOnceIsAcceptedAndDrained) {
  Link link;
  uint16_t id = link.open_from_browser("file");
  const size_t chunk = 16 * 1024;
  size_t queued = 0;
  for (int i = 0; i < 64; ++i) {
    std::vector<uint8_t> data(chunk, static_cast<uint8_t>(i));
    // 64 x 16 KiB = 1 MiB is queued before any time passes, and every write must be accepted.
    ASSERT_EQ(link.engine.sctp->send(id, true, data), WriteResult::Accepted) << i;
    queued += chunk;
  }
  EXPECT_EQ(queued, 1024u * 1024u);
  ASSERT_TRUE(link.run_until([&] { return link.browser.all<SctpChannelData>().size() == 64; }));
  EXPECT_EQ(link.engine.sctp->buffered_amount(id), 0u);
  auto got = link.browser.all<SctpChannelData>();
  // The first byte identifies each message, so this also checks the order.
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(got[i].bytes.size(), chunk);
    EXPECT_EQ(got[i].bytes[0], static_cast<uint8_t>(i));
  }
}

TEST(SctpAssociation, BufferedLowFiresOncePerDownwardCrossing) {
  Link link;
  uint16_t id = link.open_from_browser("file");
  // The threshold is 256 KiB; each round queues 48 x 64 KiB = 3 MiB and then drains to zero.
  link.engine.sctp->set_buffered_low_threshold(id, 256 * 1024);
  std::vector<uint8_t> data(64 * 1024, 1);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // More than SCTP's own send buffer, so that part of it stays with us.
    for (int i = 0; i < 48; ++i) ASSERT_EQ(link.engine.sctp->send(id, true, data), WriteResult::Accepted);
    EXPECT_GT(link.engine.sctp->buffered_amount(id), 256u * 1024u);
    ASSERT_TRUE(link.run_until([&] { return link.browser.all<SctpChannelData>().size() == 48u * round; }));
    EXPECT_EQ(link.engine.sctp->buffered_amount(id), 0u);
    // The event count equals the round number, so each drain fires exactly once.
    EXPECT_EQ(link.engine.all<SctpBufferedLow>().size(), static_cast<size_t>(round));
  }
}

TEST(SctpAssociation, WriteOutcomes) {
  Link link(65536);  // aiortc's max-message-size
  uint16_t id = link.open_from_browser("file");
  struct Case {
    const char* name;
    size_t size;
    WriteResult expected;
  };
  // 65536 reached the engine's association as the browser's limit; one byte more is refused as
  // Error.
  for (Case c : {Case{"at the peer's limit", 65536, WriteResult::Accepted},
                 Case{"above the peer's limit", 65537, WriteResult::Error}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link.engine.sctp->send(id, true, std::vector<uint8_t>(c.size)), c.expected);
  }
  // An id that was never opened.
  EXPECT_EQ(link.engine.sctp->send(static_cast<uint16_t>(id + 2), true, bytes("x")), WriteResult::Error);

  // Without draining, writes are accepted well beyond 2 MiB of our own buffer, then refused as Full.
  std::vector<uint8_t> chunk(60000, 7);
  int accepted = 0;
  WriteResult r = WriteResult::Accepted;
  // At most 1000 writes of 60000 bytes are tried before Full must appear.
  while (r == WriteResult::Accepted && accepted < 1000) {
    r = link.engine.sctp->send(id, true, chunk);
    if (r == WriteResult::Accepted) ++accepted;
  }
  EXPECT_EQ(r, WriteResult::Full);
  EXPECT_GE(link.engine.sctp->buffered_amount(id), 2u * 1024 * 1024);
  EXPECT_LE(link.engine.sctp->buffered_amount(id), kSctpChannelBufferCap);
  // Full is temporary: once drained, writing works again and everything arrived.
  ASSERT_TRUE(link.run_until([&] { return link.engine.sctp->buffered_amount(id) == 0; }));
  EXPECT_EQ(link.engine.sctp->send(id, true, chunk), WriteResult::Accepted);
  // The browser receives the accepted chunks, the 65536-byte message and the chunk written after
  // draining: accepted + 2.
  ASSERT_TRUE(link.run_until(
      [&] { return link.browser.all<SctpChannelData>().size() == static_cast<size_t>(accepted) + 2; }));
}

TEST(SctpAssociation, ResetOfAChannelClosesItOnTheOtherSide) {
  struct Case {
    const char* name;
    bool browser_closes;
  };
  for (Case c : {Case{"browser closes", true}, Case{"engine closes", false}}) {
    SCOPED_TRACE(c.name);
    Link link;
    uint16_t keep = link.open_from_browser("keep");
    uint16_t id = link.open_from_browser("gone");
    (c.browser_closes ? link.browser : link.engine).sctp->close_channel(id);
    Side& other = c.browser_closes ? link.engine : link.browser;
    ASSERT_TRUE(link.run_until([&] { return !other.all<SctpChannelClosed>().empty(); }));
    // Extra time, so that a duplicate close event would show up.
    link.run_for(100ms);
    for (Side* s : {&link.engine, &link.browser}) {
      auto closed = s->all<SctpChannelClosed>();
      ASSERT_EQ(closed.size(), 1u);
      EXPECT_EQ(closed[0].id, id);
      EXPECT_FALSE(s->sctp->is_open(id));
      EXPECT_TRUE(s->sctp->is_open(keep));
    }
    // Sending on the closed id is refused.
    EXPECT_EQ(link.engine.sctp->send(id, false, bytes("late")), WriteResult::Error);
    // The other channel still works, and the stream id can be used again.
    ASSERT_EQ(link.engine.sctp->send(keep, false, bytes("still here")), WriteResult::Accepted);
    ASSERT_TRUE(link.run_until([&] { return !link.browser.all<SctpChannelData>().empty(); }));
    uint16_t again = link.open_from_browser("again");
    EXPECT_TRUE(link.engine.sctp->is_open(again));
  }
}

TEST(SctpAssociation, DestroyingOnePeerSendsNothing) {
  Link link;
  link.open_from_browser("ctl");
  link.settle();
  // Only the engine's association is destroyed; its DTLS transport stays and must have nothing
  // queued.
  link.engine.sctp.reset();
  EXPECT_TRUE(link.engine.dtls->poll_outgoing().empty());
  link.run_for(100ms);  // late usrsctp timers of the destroyed association go nowhere
  // The browser is never told that the association is lost.
  EXPECT_TRUE(link.browser.all<SctpAssociationLost>().empty());
}

TEST(SctpAssociation, AbortFromThePeerClosesEveryChannel) {
  Link link;
  uint16_t a = link.open_from_browser("a");
  uint16_t b = link.open_from_browser("b");
  // The forged packet needs the engine's tag, learned from browser traffic during the opens.
  ASSERT_NE(link.engine_vtag, 0u);
  link.inject_to_engine({6, 0, 0, 4});  // ABORT
  // inject_to_engine settles, so the events are already there: one close per channel in opening
  // order, then a single lost event as the last one.
  auto closed = link.engine.all<SctpChannelClosed>();
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].id, a);
  EXPECT_EQ(closed[1].id, b);
  ASSERT_EQ(link.engine.all<SctpAssociationLost>().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SctpAssociationLost>(link.engine.events.back()));
  EXPECT_FALSE(link.engine.sctp->is_open(a));
  EXPECT_EQ(link.engine.sctp->send(a, false, bytes("x")), WriteResult::Error);
  // No timer remains after the abort, and running on adds no second lost event.
  EXPECT_FALSE(link.engine.sctp->next_timeout().has_value());
  link.run_for(100ms);
  EXPECT_EQ(link.engine.all<SctpAssociationLost>().size(), 1u);
}

TEST(SctpAssociation, PeerMessagesThatAreWrongAreIgnored) {
  // A valid OPEN, which the cases below alter at single byte offsets.
  std::vector<uint8_t> good_open = dcep::serialize_open({.label = "ok"});
  auto with = [](std::vector<uint8_t> v, size_t at, uint8_t value) {
    v[at] = value;
    return v;
  };
  struct Case {
    const char* name;
    uint16_t sid;
    uint32_t ppid;
    std::vector<uint8_t> payload;
    bool opens;
  };
  // 5 is odd, the browser's parity; 4 is even, the engine's own.
  std::vector<Case> cases = {
      {"valid OPEN (control case)", 5, dcep::kPpidControl, good_open, true},
      {"truncated OPEN", 5, dcep::kPpidControl, {3, 0, 0, 0, 0, 0}, false},
      {"label length beyond the message", 5, dcep::kPpidControl, with(good_open, 8, 0x40), false},
      {"protocol length beyond the message", 5, dcep::kPpidControl, with(good_open, 11, 9), false},
      {"unknown channel type", 5, dcep::kPpidControl, with(good_open, 1, 0x7f), false},
      {"unknown DCEP message", 5, dcep::kPpidControl, {0x09, 1, 2}, false},
      {"OPEN on our own parity", 4, dcep::kPpidControl, good_open, false},
      {"OPEN beyond our streams", 4001, dcep::kPpidControl, good_open, false},
      {"data on a stream without channel", 5, dcep::kPpidString, bytes("hi"), false},
      {"unknown PPID", 5, 77, bytes("hi"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    uint16_t existing = link.open_from_browser("existing");
    // Drops the open event for existing, so only opens caused by the injection are counted.
    link.engine.events.clear();
    // The engine acknowledges TSNs the browser's stack never sent; keep that from the browser.
    link.block_to_browser = true;
    // Injected on the forged path; the engine's acknowledgement is blocked on its way back.
    link.inject_message(c.sid, c.ppid, c.payload);
    link.run_for(50ms);
    auto opens = link.engine.all<SctpChannelOpen>();
    EXPECT_EQ(opens.size(), c.opens ? 1u : 0u);
    EXPECT_TRUE(link.engine.all<SctpChannelData>().empty());
    EXPECT_TRUE(link.engine.all<SctpAssociationLost>().empty());
    // A repeated OPEN on an open channel changes nothing either.
    link.inject_message(existing, dcep::kPpidControl, good_open);
    link.run_for(50ms);
    // The count stays at the value from the first check.
    EXPECT_EQ(link.engine.all<SctpChannelOpen>().size(), c.opens ? 1u : 0u);
    EXPECT_TRUE(link.engine.sctp->is_open(existing));
  }
}

TEST(SctpAssociation, GarbagePacketsAreDropped) {
  Link link;
  uint16_t id = link.open_from_browser("ctl");
  std::vector<std::vector<uint8_t>> cases = {
      {}, {1}, std::vector<uint8_t>(12, 0), std::vector<uint8_t>(16, 0xff), std::vector<uint8_t>(1200, 0x42)};
  // Fed straight into the association without DTLS: empty, one byte, an all-zero common header,
  // and filler.
  for (const auto& c : cases) link.engine.sctp->handle_packet(link.now, c);
  link.inject_to_engine({0xff, 0, 0, 3});                     // chunk length below its header
  link.inject_to_engine({0, 0x07, 0xff, 0xff, 0, 0, 0, 1});   // DATA longer than the packet
  link.run_for(50ms);
  // The association survives and still delivers real traffic afterwards.
  EXPECT_TRUE(link.engine.all<SctpAssociationLost>().empty());
  ASSERT_EQ(link.browser.sctp->send(id, false, bytes("after")), WriteResult::Accepted);
  ASSERT_TRUE(link.run_until([&] { return !link.engine.all<SctpChannelData>().empty(); }));
}

TEST(SctpAssociation, LossIsRepairedByRetransmission) {
  Link link;
  uint16_t id = link.open_from_browser("file");
  int n = 0;
  // Drops every fourth datagram to the engine, data and acknowledgements alike.
  link.drop_to_engine = [&](const std::vector<uint8_t>&) { return ++n % 4 == 0; };
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(link.browser.sctp->send(id, true, std::vector<uint8_t>(5000, static_cast<uint8_t>(i))),
              WriteResult::Accepted);
  }
  // Gives retransmission 120 s of simulated time; delivery order still follows the send order.
  ASSERT_TRUE(link.run_until([&] { return link.engine.all<SctpChannelData>().size() == 40; }, 120s));
  auto got = link.engine.all<SctpChannelData>();
  for (int i = 0; i < 40; ++i) EXPECT_EQ(got[i].bytes[0], static_cast<uint8_t>(i));
}

TEST(SctpAssociation, LostLastPacketIsRetransmittedByTimer) {
  Link link;
  int dropped = 0;
  link.drop_to_engine = [&](const std::vector<uint8_t>&) { return dropped++ == 0; };  // the OPEN
  auto id = link.browser.sctp->open_channel("ctl");
  ASSERT_TRUE(id.has_value());
  // settle moves no time, so only a timer-driven retransmission can bring the first datagram back.
  link.settle();
  EXPECT_EQ(dropped, 1);
  EXPECT_FALSE(link.engine.sctp->is_open(*id));
  EXPECT_TRUE(link.run_until([&] { return link.engine.sctp->is_open(*id) && link.browser.sctp->is_open(*id); }, 10s));
}

TEST(SctpAssociation, EstablishesAndOpensOverALossyLink) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Each datagram in either direction, handshakes included, is dropped with a chance of 1 in 10;
    // fixed seeds make each run repeatable.
    Link link(262144, [&] { return std::uniform_int_distribution<int>(0, 9)(rng) == 0; });
    auto id = link.browser.sctp->open_channel("ctl");
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(link.run_until([&] { return link.engine.sctp->is_open(*id) && link.browser.sctp->is_open(*id); }, 30s));
  }
}

TEST(SctpAssociation, SmallMessageOvertakesBulkQueuedOnAnotherChannel) {
  Link link;
  uint16_t bulk = link.open_from_browser("diag");
  uint16_t ctl = link.open_from_browser("ctl");
  for (int i = 0; i < 64; ++i) {
    // 1 MiB of bulk data is queued before the small message on the other channel.
    ASSERT_EQ(link.engine.sctp->send(bulk, true, std::vector<uint8_t>(16 * 1024, 7)), WriteResult::Accepted) << i;
  }
  ASSERT_EQ(link.engine.sctp->send(ctl, false, bytes("pong")), WriteResult::Accepted);
  ASSERT_TRUE(link.run_until([&] { return link.browser.all<SctpChannelData>().size() == 65; }));
  // Without message interleaving a message already on its way finishes first, but the 1 MiB still waiting
  // for its turn does not hold the small one back.
  auto got = link.browser.all<SctpChannelData>();
  auto at = std::find_if(got.begin(), got.end(), [&](const auto& d) { return d.id == ctl; });
  ASSERT_NE(at, got.end());
  // An index of at most 2 lets the pong wait behind bulk messages already started, but not behind
  // all 64.
  EXPECT_LE(at - got.begin(), 2);
}

// A receiver whose socket buffer overflows keeps losing the copies of one chunk while it acknowledges the
// small messages sent after it (pongs), so every few acknowledgements the chunk is fast-retransmitted again
// and lost again. The association must live on and deliver once the copies get through.
TEST(SctpAssociation, ChunkLostManyTimesWhileLaterDataIsAckedIsStillDelivered) {
  Link link;
  uint16_t bulk = link.open_from_browser("diag");
  uint16_t ctl = link.open_from_browser("ctl");
  std::optional<uint32_t> unlucky;  // the first DATA chunk of the 40th bulk message
  int lost = 0;
  int messages = 0;
  // Looks at the engine's SCTP packets before DTLS. It finds DATA chunks on the bulk stream with
  // the B flag (0x02, first fragment) and records the TSN of the 40th. It then drops every packet
  // carrying a copy of that TSN until 60 copies are lost. A true from any_chunk drops the whole
  // packet.
  link.drop_sctp_to_browser = [&](const std::vector<uint8_t>& pkt) {
    return Link::any_chunk(pkt, [&](std::span<const uint8_t> c, size_t len) {
      if (c[0] != 0 || len < 16 || c.size() < 16) return false;
      uint32_t tsn = Link::be32(&c[4]);
      if (!unlucky && (c[1] & 0x02) && c[8] == (bulk >> 8) && c[9] == (bulk & 0xff) && ++messages == 40) {
        unlucky = tsn;
      }
      if (unlucky != tsn || lost >= 60) return false;
      ++lost;
      return true;
    });
  };
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(link.engine.sctp->send(bulk, true, std::vector<uint8_t>(16 * 1024, 7)), WriteResult::Accepted) << i;
  }
  // The browser pings on ctl every 10 ms and the engine answers each ping.
  size_t answered = 0;
  auto bulk_done = [&] {
    size_t n = 0;
    for (const auto& d : link.browser.all<SctpChannelData>()) n += d.id == bulk;
    return n == 64;
  };
  // Up to 3000 steps of 10 ms. In each step the browser pings and the engine answers every new
  // ping, so later data keeps being acknowledged while the chunk stays lost.
  for (int step = 0; step < 3000 && !bulk_done(); ++step) {
    ASSERT_TRUE(link.engine.sctp->established()) << "after " << lost << " lost copies";
    (void)link.browser.sctp->send(ctl, false, bytes("ping"));
    auto pings = link.engine.all<SctpChannelData>();
    for (; answered < pings.size(); ++answered) (void)link.engine.sctp->send(ctl, false, bytes("pong"));
    link.tick();
  }
  // All 60 copies were lost, and the chunk still arrived afterwards.
  EXPECT_EQ(lost, 60);
  EXPECT_TRUE(bulk_done());
  EXPECT_TRUE(link.engine.sctp->established());
  EXPECT_TRUE(link.engine.all<SctpAssociationLost>().empty());
}

// A lossy stretch long enough for retransmission time-outs in a row: once the link answers again, the data
// still waiting flows at once, without waiting for a heartbeat to find the peer.
TEST(SctpAssociation, DataFlowsAgainOnceALinkThatLostEverythingAnswers) {
  Link link;
  uint16_t bulk = link.open_from_browser("diag");
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(link.engine.sctp->send(bulk, true, std::vector<uint8_t>(16 * 1024, 7)), WriteResult::Accepted) << i;
  }
  // Heartbeats stay lost: the data itself shows that the peer is there.
  link.drop_sctp_to_browser = [](const std::vector<uint8_t>& pkt) {
    return Link::any_chunk(pkt, [](std::span<const uint8_t> c, size_t) { return c[0] == 4; });  // HEARTBEAT
  };
  // Every datagram to the browser is dropped for 20 s of simulated time.
  link.block_to_browser = true;
  link.run_for(20s);
  link.block_to_browser = false;
  // Counts delivered bulk messages only.
  auto received = [&] {
    size_t n = 0;
    for (const auto& d : link.browser.all<SctpChannelData>()) n += d.id == bulk;
    return n;
  };
  // Within the retransmission time-out that was running (at most 10 s).
  EXPECT_TRUE(link.run_until([&] { return received() == 64; }, 11s)) << received();
  EXPECT_TRUE(link.engine.sctp->established());
}

// ...while a peer that never answers again is still given up by the association's own limit.
TEST(SctpAssociation, APeerThatNeverAnswersAgainIsGivenUp) {
  Link link;
  uint16_t bulk = link.open_from_browser("diag");
  // One 1200-byte message that will never be acknowledged.
  ASSERT_EQ(link.engine.sctp->send(bulk, true, std::vector<uint8_t>(1200, 7)), WriteResult::Accepted);
  link.block_to_browser = true;
  // Within 300 s of simulated time, the association must report itself lost.
  EXPECT_TRUE(link.run_until([&] { return !link.engine.all<SctpAssociationLost>().empty(); }, 300s));
}
