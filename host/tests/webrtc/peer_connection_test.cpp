// Our peer connection against a test browser through a simulated network
// with injected time: loss, delay and reordering, all faster than real time.
#include "webrtc/peer_connection.h"

#include <gtest/gtest.h>

#include <random>

#include "simulated_wall_clock.h"
#include "test_browser.h"
#include "webrtc/rtcp.h"

using namespace webrtc;
using webrtc::testing::Datagram;
using webrtc::testing::TestBrowser;
using namespace std::chrono_literals;

namespace {

// The defaults give a lossless link with a fixed 10 ms one-way delay.
struct NetworkParams {
  double loss = 0.0;
  Duration delay = 10ms;
  Duration jitter = 0ms;  // uniform extra delay; reorders when larger than the send spacing
};

// Holds datagrams in flight with their delivery time and send order, and nothing moves until
// run_until asks for the due ones. Loss is decided once, at send time, and reordering can only
// come from jitter.
class Network {
 public:
  Network(NetworkParams p, unsigned seed) : p_(p), rng_(seed) {}
  void send(Instant now, Datagram d) {
    // A draw in [0, 1) below loss drops the datagram, so loss 0 never drops and loss 1.0 always
    // does, which TailLossIsRetransmitted relies on.
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < p_.loss) {
      ++dropped;
      return;
    }
    // Extra delay is uniform from 0 to jitter in Duration ticks: with 20 ms delay and 40 ms jitter
    // a datagram arrives 20 to 60 ms after sending, the span the lossy case is named for.
    auto extra = p_.jitter.count() > 0
                     ? Duration(std::uniform_int_distribution<int64_t>(0, p_.jitter.count())(rng_))
                     : Duration(0);
    q_.push_back({now + p_.delay + extra, seq_++, std::move(d)});
  }
  // Finds the earliest delivery time by a linear scan, or returns nullopt when nothing is in
  // flight.
  std::optional<Instant> next() const {
    std::optional<Instant> t;
    for (const auto& f : q_)
      if (!t || f.at < *t) t = f.at;
    return t;
  }
  // Picks the earliest due datagram and breaks equal times by send order, so same-time datagrams
  // stay first in, first out; returns nullopt when none is due yet.
  std::optional<Datagram> pop_due(Instant now) {
    auto best = q_.end();
    for (auto it = q_.begin(); it != q_.end(); ++it)
      if (it->at <= now && (best == q_.end() || it->at < best->at || (it->at == best->at && it->seq < best->seq)))
        best = it;
    if (best == q_.end()) return std::nullopt;
    auto d = std::move(best->d);
    q_.erase(best);
    return d;
  }
  void set_loss(double loss) { p_.loss = loss; }
  // Counts drops since construction; tests compare it before and after to show packets were really
  // lost.
  int dropped = 0;

 private:
  struct InFlight {
    Instant at;
    uint64_t seq;
    Datagram d;
  };
  NetworkParams p_;
  std::mt19937 rng_;
  std::vector<InFlight> q_;
  uint64_t seq_ = 0;
};

// Sessions start here, and DisconnectedWhenNothingEverConnects measures its intervals from this
// instant.
const Instant T0 = Instant{} + 1000s;

// Pairs our peer connection with a TestBrowser over one Network. The constructor completes offer
// and answer, and run_until then drives both sides and the network through simulated time, keeping
// our events with the time they appeared.
class Session {
 public:
  Session(NetworkParams net = {}, bool hidden = false, bool tamper = false, unsigned seed = 1, bool active = false,
          const char* browser_addr = "10.0.0.2:6000", const char* pc_addr = "10.0.0.1:5000")
      : net_(net, seed), browser_(SocketAddr::parse(browser_addr).value(), hidden, active) {
    pc_ = ConfigBuilder().build(now_).value();
    pc_addr_ = SocketAddr::parse(pc_addr).value();
    pc_->add_local_candidate(make_host_candidate(pc_addr_, "udp").value());
    // With tamper set, the browser produces an offer that TamperedFingerprintEndsWithAnError
    // expects to end in a DTLS error; value() throws if the offer does not parse.
    auto offer = parse_offer(browser_.offer(tamper)).value();
    auto answer = pc_->accept_offer(offer);
    EXPECT_TRUE(answer);
    // The browser gets our answer in its printed SDP form before our first timeout runs.
    browser_.set_answer(print_answer(*answer), now_);
    (void)pc_->handle_timeout(now_);
  }

  // Runs until `done` holds or `limit` of simulated time has passed.
  template <typename Pred>
  bool run_until(Pred done, Duration limit) {
    // Each round flushes outputs and tests done. It then jumps to the nearest of our deadline, the
    // next delivery and the browser's timeout, never past end, and finally delivers everything due
    // and fires the timers that are due.
    Instant end = now_ + limit;
    while (now_ < end) {
      drain();
      if (done()) return true;
      std::optional<Instant> next = pc_deadline_;
      auto take = [&next](std::optional<Instant> x) {
        if (x && (!next || *x < *next)) next = x;
      };
      take(net_.next());
      take(browser_.next_timeout());
      // With nothing pending the clock jumps straight to end, so an idle wait costs one round.
      if (!next || *next > end) next = end;
      // If a deadline has already been reached, time stays put, but the deliveries and timeouts
      // below still run.
      if (*next > now_) {
        // The simulated wall clock moves by the same step as now_.
        webrtc::testing::simulated_time_passes(*next - now_);
        now_ = *next;
      }
      while (auto d = net_.pop_due(now_)) {
        if (d->destination == browser_.address()) {
          browser_.handle(now_, *d);
        } else if (d->destination == pc_addr_ && !pc_error_) {
          // Once our connection has failed it is fed nothing more. Datagrams that
          // classify_datagram cannot place are dropped here, and accepts filters the rest.
          auto kind = classify_datagram(d->bytes);
          if (!kind) continue;
          Receive r{now_, Protocol::Udp, d->source, d->destination, *kind, d->bytes};
          if (pc_->accepts(r)) (void)pc_->handle_receive(r);
        }
      }
      // Our timer fires only once its deadline is reached, and never after an error.
      if (pc_deadline_ && now_ >= *pc_deadline_ && !pc_error_) (void)pc_->handle_timeout(now_);
      browser_.handle_timeout(now_);
    }
    drain();
    return done();
  }

  // Polls our connection until it reports a Timeout, which ends a round, or an error, which is
  // recorded and clears the deadline so the connection is never driven again. Transmits enter the
  // network stamped with now_, events are stored with now_, and last the browser's queued
  // datagrams are sent.
  void drain() {
    while (!pc_error_) {
      auto out = pc_->poll_output();
      if (!out) {
        pc_error_ = out.error().context();
        pc_deadline_.reset();
        break;
      }
      if (auto* t = std::get_if<Transmit>(&*out)) {
        EXPECT_EQ(t->source, pc_addr_);
        net_.send(now_, {t->source, t->destination, std::move(t->bytes)});
      } else if (auto* e = std::get_if<Event>(&*out)) {
        events_.push_back({now_, std::move(*e)});
      } else {
        auto at = std::get<Timeout>(*out).at;
        EXPECT_GT(at, now_);
        pc_deadline_ = at;
        break;
      }
    }
    while (auto d = browser_.poll()) net_.send(now_, std::move(*d));
  }

  // Filters the recorded events to one variant alternative, keeping each event's time.
  template <typename T>
  std::vector<std::pair<Instant, T>> events_of() const {
    std::vector<std::pair<Instant, T>> out;
    for (const auto& [at, e] : events_)
      if (auto* x = std::get_if<T>(&e)) out.emplace_back(at, *x);
    return out;
  }
  // Returns the time of the first Disconnected state change, if any.
  std::optional<Instant> disconnected_at() const {
    for (const auto& [at, s] : events_of<IceStateChange>())
      if (s.state == IceConnectionState::Disconnected) return at;
    return std::nullopt;
  }
  bool connected() const { return !events_of<Connected>().empty(); }

  Instant now_ = T0;
  Network net_;
  TestBrowser browser_;
  std::unique_ptr<PeerConnection> pc_;
  SocketAddr pc_addr_;
  std::optional<Instant> pc_deadline_;
  // Set once, from the first failed poll; after that, drain and run_until leave our connection
  // alone.
  std::optional<std::string> pc_error_;
  std::vector<std::pair<Instant, Event>> events_;
};

std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// Two network profiles, each with three seeds, must open a channel and carry twenty messages each
// way in order.
TEST(PeerConnection, ConnectsAndEchoesOverLossyReorderingNetwork) {
  struct Case {
    const char* name;
    NetworkParams net;
  } cases[] = {
      {"clean", {0.0, 5ms, 0ms}},
      {"10% loss, 20-60 ms, reordering", {0.10, 20ms, 40ms}},
  };
  constexpr int kMessages = 20;
  for (const auto& c : cases) {
    for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
    Session s(c.net, false, false, seed);
    // Waits for our Connected event and for the browser's SCTP association, which channels need
    // before they can open.
    ASSERT_TRUE(s.run_until([&] { return s.connected() && s.browser_.sctp()->established(); }, 20s)) << c.name;
    // Loss, delay and reordering stay for the channel's traffic.
    const int dropped_before = s.net_.dropped;
    // The browser opens the channel; we see it only as a ChannelOpen event that must carry the
    // same id and label.
    auto id = s.browser_.sctp()->open_channel("ctl");
    ASSERT_TRUE(id);
    ASSERT_TRUE(s.run_until([&] { return !s.events_of<ChannelOpen>().empty(); }, 10s));
    auto open = s.events_of<ChannelOpen>()[0].second;
    EXPECT_EQ(open.id, *id);
    EXPECT_EQ(open.label, "ctl");

    // Browser -> us as text, then us -> browser as binary, each in order.
    for (int i = 0; i < kMessages; ++i) {
      std::string msg = "hello " + std::to_string(i);
      // Passing false sends text, which arrives on our side as ChannelData with binary unset.
      ASSERT_EQ(s.browser_.sctp()->send(*id, false, {reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}),
                WriteResult::Accepted);
    }
    ASSERT_TRUE(s.run_until([&] { return s.events_of<ChannelData>().size() >= kMessages; }, 10s));
    auto texts = s.events_of<ChannelData>();
    // There must be exactly twenty messages in send order, even when jitter reordered packets and
    // loss dropped some underneath.
    ASSERT_EQ(texts.size(), size_t{kMessages});
    for (int i = 0; i < kMessages; ++i) {
      EXPECT_FALSE(texts[i].second.binary);
      EXPECT_EQ(text_of(texts[i].second.bytes), "hello " + std::to_string(i));
    }

    auto ch = s.pc_->channel(*id);
    ASSERT_TRUE(ch);
    EXPECT_TRUE(ch->is_open());
    for (int i = 0; i < kMessages; ++i)
      ASSERT_EQ(ch->write_binary(std::vector<uint8_t>{0, 1, 255, static_cast<uint8_t>(i)}).value(),
                ChannelWrite::Accepted);
    // Re-scans the browser's events on every call, so the wait below sees new binary data as it
    // arrives.
    auto binaries = [&] {
      std::vector<std::vector<uint8_t>> out;
      for (const auto& e : s.browser_.events)
        if (auto* d = std::get_if<SctpChannelData>(&e); d && d->binary) out.push_back(d->bytes);
      return out;
    };
    ASSERT_TRUE(s.run_until([&] { return binaries().size() >= kMessages; }, 10s));
    const auto got = binaries();
    ASSERT_EQ(got.size(), size_t{kMessages});
    for (int i = 0; i < kMessages; ++i)
      EXPECT_EQ(got[i], (std::vector<uint8_t>{0, 1, 255, static_cast<uint8_t>(i)})) << i;
    EXPECT_FALSE(s.pc_->channel(999));
    EXPECT_FALSE(s.disconnected_at());
    if (c.net.loss > 0) {
      EXPECT_GT(s.net_.dropped, dropped_before);  // the channel's own packets were lost too
    }
    }
  }
}

// A lost last packet has no later one to reveal its loss: only the
// retransmission timer repairs it.
TEST(PeerConnection, TailLossIsRetransmitted) {
  Session s;
  ASSERT_TRUE(s.run_until([&] { return s.connected() && s.browser_.sctp()->established(); }, 10s));
  // Every datagram is dropped from here on, since a draw below 1.0 always counts as loss.
  s.net_.set_loss(1.0);
  auto id = s.browser_.sctp()->open_channel("ctl");
  ASSERT_TRUE(id);
  s.run_until([] { return false; }, 100ms);  // the open is lost
  ASSERT_GT(s.net_.dropped, 0);
  EXPECT_TRUE(s.events_of<ChannelOpen>().empty());
  s.net_.set_loss(0);
  EXPECT_TRUE(s.run_until([&] { return !s.events_of<ChannelOpen>().empty(); }, 10s));
}

TEST(PeerConnection, ActiveOffererMakesUsTheDtlsServer) {
  // The browser's offer takes the active setup, so our answer must say passive and we act as the
  // DTLS server, here over a lossy, jittery link.
  Session s({0.05, 10ms, 20ms}, false, false, 5, /*active=*/true);
  EXPECT_EQ(s.browser_.answer_setup(), "passive");
  ASSERT_TRUE(s.run_until([&] { return s.connected() && s.browser_.sctp()->established(); }, 20s));
  auto id = s.browser_.sctp()->open_channel("input");
  ASSERT_TRUE(id);
  ASSERT_TRUE(s.run_until([&] { return !s.events_of<ChannelOpen>().empty(); }, 10s));
  EXPECT_EQ(s.events_of<ChannelOpen>()[0].second.label, "input");
}

TEST(PeerConnection, HiddenHostAddressIsLearnedFromChecks) {
  // Runs the hidden case over both IPv4 and IPv6 addresses, then once more with the defaults to
  // check the order of ICE states.
  for (auto [browser, ours] : {std::pair{"10.0.0.2:6000", "10.0.0.1:5000"}, std::pair{"[fd00::2]:6000", "[fd00::1]:5000"}}) {
    Session s({}, /*hidden=*/true, false, 1, false, browser, ours);
    ASSERT_TRUE(s.run_until([&] { return s.connected(); }, 10s)) << browser;
  }
  Session s({}, /*hidden=*/true);
  ASSERT_TRUE(s.run_until([&] { return s.connected(); }, 10s));
  auto states = s.events_of<IceStateChange>();
  ASSERT_GE(states.size(), 2u);
  // The first two state changes must be Checking and then Connected, with nothing in between.
  EXPECT_EQ(states[0].second.state, IceConnectionState::Checking);
  EXPECT_EQ(states[1].second.state, IceConnectionState::Connected);
}

TEST(PeerConnection, TamperedFingerprintEndsWithAnError) {
  Session s({}, false, /*tamper=*/true);
  // Waits for our connection to fail rather than connect; the error text must mention DTLS, and no
  // channel or connection may appear.
  s.run_until([&] { return s.pc_error_.has_value(); }, 10s);
  ASSERT_TRUE(s.pc_error_);
  EXPECT_NE(s.pc_error_->find("DTLS"), std::string::npos) << *s.pc_error_;
  EXPECT_TRUE(s.events_of<ChannelOpen>().empty());
  EXPECT_FALSE(s.connected());
}

TEST(PeerConnection, DisconnectedWhenConsentIsLost) {
  Session s;
  ASSERT_TRUE(s.run_until([&] { return s.connected(); }, 10s));
  Instant lost = s.now_;
  s.browser_.answer_requests = false;  // the viewer vanished
  s.browser_.send_checks = false;
  ASSERT_TRUE(s.run_until([&] { return s.disconnected_at().has_value(); }, 60s));
  // The interval is measured from the moment the browser went silent and must fall between 25 and
  // 36 seconds.
  auto after = *s.disconnected_at() - lost;
  EXPECT_GE(after, 25s);
  EXPECT_LE(after, 36s);
}

TEST(PeerConnection, DisconnectedWhenNothingEverConnects) {
  struct Case {
    const char* name;
    bool hidden;   // hidden: no pair at all, so only the 30 s rule can end it
    Duration min, max;
  } cases[] = {
      {"every pair failed", false, 5s, 15s},
      {"no pair about 30 s after the offer", true, 29s, 31s},
  };
  // Both cases silence the browser from the start, so the interval is measured from T0, when the
  // offer was accepted.
  for (const auto& c : cases) {
    Session s({}, c.hidden);
    s.browser_.answer_requests = false;
    s.browser_.send_checks = false;
    ASSERT_TRUE(s.run_until([&] { return s.disconnected_at().has_value(); }, 60s)) << c.name;
    auto after = *s.disconnected_at() - T0;
    EXPECT_GE(after, c.min) << c.name;
    EXPECT_LE(after, c.max) << c.name;
    // Terminal: nothing more happens, no second Disconnected.
    s.run_until([] { return false; }, 5s);
    size_t n = 0;
    for (const auto& [at, e] : s.events_of<IceStateChange>()) n += e.state == IceConnectionState::Disconnected;
    EXPECT_EQ(n, 1u) << c.name;
  }
}

// Feeds a datagram and a timeout stamped earlier than the last handled time. The next deadline
// must still lie after now_, and no Disconnected may have been reported.
TEST(PeerConnection, InputTimeGoingBackwardsIsClamped) {
  Session s;
  ASSERT_TRUE(s.run_until([&] { return s.connected(); }, 10s));
  // A datagram that was queued before the last time-out arrives with an older time.
  std::vector<uint8_t> junk = {22, 254, 253, 0, 0};
  Receive r{s.now_ - 5s, Protocol::Udp, s.browser_.address(), s.pc_addr_, DatagramKind::Dtls, junk};
  ASSERT_TRUE(s.pc_->accepts(r));
  (void)s.pc_->handle_receive(r);
  (void)s.pc_->handle_timeout(s.now_ - 10s);
  // Polls until a Timeout shows up; if an error comes first, ASSERT_TRUE ends the loop with a
  // failure.
  for (;;) {
    auto out = s.pc_->poll_output();
    ASSERT_TRUE(out);
    if (auto* t = std::get_if<Timeout>(&*out)) {
      EXPECT_GT(t->at, s.now_);
      break;
    }
  }
  EXPECT_FALSE(s.disconnected_at());
}

// A channel that the browser closes must end on our side within five seconds, leave no channel
// under its id, and not take the connection down.
TEST(PeerConnection, PeerCloseEndsPromptly) {
  Session s;
  ASSERT_TRUE(s.run_until([&] { return s.connected() && s.browser_.sctp()->established(); }, 10s));
  auto id = s.browser_.sctp()->open_channel("ctl");
  ASSERT_TRUE(s.run_until([&] { return !s.events_of<ChannelOpen>().empty(); }, 5s));
  // The browser resets its stream: the channel closes on our side.
  s.browser_.sctp()->close_channel(*id);
  ASSERT_TRUE(s.run_until([&] { return !s.events_of<ChannelClose>().empty(); }, 5s));
  EXPECT_EQ(s.events_of<ChannelClose>()[0].second.id, *id);
  EXPECT_FALSE(s.pc_->channel(*id));
  EXPECT_FALSE(s.disconnected_at());
}

TEST(PeerConnection, MediaIsProtectedAndPliBecomesKeyframeRequest) {
  Session s;
  ASSERT_TRUE(s.run_until([&] { return s.connected(); }, 10s));
  auto added = s.events_of<MediaAdded>();
  // Expects exactly one MediaAdded event, video on mid 0, whose writer has a single H.264 payload
  // type.
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].second.mid, "0");
  EXPECT_EQ(added[0].second.kind, MediaKind::Video);
  auto w = s.pc_->writer("0");
  ASSERT_TRUE(w);
  ASSERT_EQ(w->payload_params().size(), 1u);
  EXPECT_EQ(w->payload_params()[0].codec, MediaCodec::H264);
  uint8_t pt = w->payload_params()[0].payload_type;
  EXPECT_TRUE(w->accepts_payload_type(pt));
  // A payload type the writer did not negotiate is refused.
  EXPECT_FALSE(w->write(pt + 1, s.now_, 0, {0, 0, 0, 1, 0x65}, {}));

  // An IDR access unit of 5000 bytes: several FU-A packets.
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65};
  // Adds 5000 bytes to the unit so it must be split across packets; the wait below needs at least
  // five RTP packets.
  au.resize(au.size() + 5000, 0x11);
  // The timestamp 2^32 + 90000 = 4294967296 + 90000 checks that only its low 32 bits, 90000, reach
  // the wire.
  ASSERT_TRUE(w->write(pt, s.now_, (1ull << 32) + 90000, au, {}));
  ASSERT_TRUE(s.run_until([&] { return s.browser_.rtp_packets.size() >= 5; }, 5s));
  for (const auto& p : s.browser_.rtp_packets) {
    // Reads the RTP header directly: the payload type sits in the low seven bits of byte 1, and
    // the timestamp is big-endian in bytes 4 to 7.
    EXPECT_EQ(p[1] & 0x7f, pt);
    uint32_t ts = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
    EXPECT_EQ(ts, 90000u);  // the RTP time modulo 2^32
  }
  EXPECT_TRUE(s.browser_.rtp_packets.back()[1] & 0x80);  // marker on the last packet

  // PLI from the viewer for our SSRC.
  const auto& first = s.browser_.rtp_packets[0];
  // The SSRC sits big-endian in bytes 8 to 11 of the RTP header.
  uint32_t ssrc = (uint32_t(first[8]) << 24) | (uint32_t(first[9]) << 16) | (uint32_t(first[10]) << 8) | first[11];
  // A hand-built PLI: version 2 with format 1, packet type 206, a length of 2 words after the
  // header, sender SSRC 1 and our SSRC as the media source, twelve bytes in all.
  std::vector<uint8_t> pli = {0x81, 206, 0, 2, 0, 0, 0, 1, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16),
                              uint8_t(ssrc >> 8), uint8_t(ssrc)};
  s.browser_.send_rtcp(pli);
  ASSERT_TRUE(s.run_until([&] { return !s.events_of<KeyframeRequest>().empty(); }, 5s));
  auto k = s.events_of<KeyframeRequest>()[0].second;
  EXPECT_EQ(k.mid, "0");
  EXPECT_EQ(k.kind, KeyframeKind::Pli);

  // Egress statistics arrive about once a second for the sending mid.
  ASSERT_TRUE(s.run_until([&] { return !s.events_of<EgressStats>().empty(); }, 3s));
  EXPECT_EQ(s.events_of<EgressStats>()[0].second.mid, "0");
}
