/*
 * Exercises the DTLS transport by running a client and a server back to back in one process.
 * Datagrams are passed by hand, and time is injected rather than read from a clock. DtlsPair owns
 * both transports: connect() starts them and shuttle() moves datagrams until both fall silent. Its
 * drop hook can lose or observe each datagram, and fire_next_timeout() jumps time to the earliest
 * pending deadline. The tests cover certificate fingerprints, SRTP key export, handshake size,
 * retransmission and back-off, close_notify, rejection of malformed input, reassembly of a
 * fragmented ClientHello and the standalone record filter.
 */
#include "webrtc/dtls_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace webrtc;
using namespace std::chrono_literals;

namespace {

// Generates one certificate on the first call and returns that same certificate on every later
// call in the process.
std::shared_ptr<const Certificate> cert() {
  static auto c = Certificate::generate();
  return c;
}

// Client and server wired back to back; `drop` decides per datagram (from the client?) whether it is lost.
struct DtlsPair {
  // Each pair gets two certificates of its own, and the constructor pins each side to the other's
  // fingerprint unless told otherwise.
  std::shared_ptr<const Certificate> client_cert = Certificate::generate();
  std::shared_ptr<const Certificate> server_cert = Certificate::generate();
  std::unique_ptr<DtlsTransport> client;
  std::unique_ptr<DtlsTransport> server;
  // Injected clock: it only moves forward in fire_next_timeout() or when a test sets it.
  Instant now = Instant{} + 1000s;
  std::function<bool(bool from_client, const std::vector<uint8_t>&)> drop = [](bool, const auto&) { return false; };

  // An empty expectation means the peer's real fingerprint. A non-empty one, such as a third
  // certificate's fingerprint, is what that side checks the peer against, and that is how the
  // mismatch test makes a handshake fail.
  explicit DtlsPair(std::string client_expects = {}, std::string server_expects = {}) {
    client = std::make_unique<DtlsTransport>(
        client_cert, DtlsRole::Client,
        client_expects.empty() ? server_cert->fingerprint_sha256() : client_expects);
    server = std::make_unique<DtlsTransport>(
        server_cert, DtlsRole::Server,
        server_expects.empty() ? client_cert->fingerprint_sha256() : server_expects);
  }

  // Moves datagrams until neither side has anything to say.
  void shuttle() {
    // Capped at 50 rounds so two sides that keep answering each other cannot loop forever; hitting
    // the cap returns silently and leaves judging the state to the test. Both sides are polled
    // before either receives, so each round delivers only what was queued when it began.
    for (int round = 0; round < 50; ++round) {
      auto from_client = client->poll_outgoing();
      auto from_server = server->poll_outgoing();
      if (from_client.empty() && from_server.empty()) return;
      for (auto& d : from_client) {
        if (!drop(true, d)) server->handle_datagram(now, d);
      }
      for (auto& d : from_server) {
        if (!drop(false, d)) client->handle_datagram(now, d);
      }
    }
  }

  // Advances injected time to the earliest deadline and fires it.
  bool fire_next_timeout() {
    std::optional<Instant> next;
    for (auto* t : {client.get(), server.get()}) {
      // Keeps the earlier of the two deadlines; a side without a deadline does not count.
      if (auto n = t->next_timeout(); n && (!next || *n < *next)) next = n;
    }
    // Neither side waits for anything, so time stays put and the caller learns that nothing fired.
    if (!next) return false;
    // max keeps the clock from moving back when the earliest deadline already lies in the past.
    now = std::max(now, *next);
    // Both sides are handed the same instant, whichever of them owned the deadline.
    client->handle_timeout(now);
    server->handle_timeout(now);
    return true;
  }

  // Starts the server before the client, then lets the handshake run until quiet; the client's
  // start() is what queues the ClientHello.
  void connect() {
    server->start(now);
    client->start(now);
    shuttle();
  }
};

}  // namespace

// SHA-256 gives 32 bytes, each written as two upper-case hex digits and joined by 31 colons: 32 *
// 3 - 1 = 95 characters, with a colon at every index i where i % 3 == 2.
TEST(Certificate, FingerprintIsUpperCaseSha256Pairs) {
  auto c = cert();
  ASSERT_NE(c, nullptr);
  std::string fp = c->fingerprint_sha256();
  ASSERT_EQ(fp.size(), 32u * 3 - 1);
  for (size_t i = 0; i < fp.size(); ++i) {
    if (i % 3 == 2) {
      EXPECT_EQ(fp[i], ':');
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(fp[i])) || (fp[i] >= 'A' && fp[i] <= 'F')) << fp;
    }
  }
  // Each generate() call yields a new key, so its fingerprint must differ from the cached one.
  EXPECT_NE(Certificate::generate()->fingerprint_sha256(), fp);
  // The comparison must tolerate a leading space on the second argument.
  EXPECT_TRUE(fingerprints_equal(fp, " " + fp));
}

TEST(DtlsTransport, HandshakeConnectsWithMatchingSrtpKeys) {
  DtlsPair p;
  p.connect();
  ASSERT_TRUE(p.client->connected()) << p.client->error().value_or("");
  ASSERT_TRUE(p.server->connected()) << p.server->error().value_or("");
  auto ck = p.client->srtp_keys();
  auto sk = p.server->srtp_keys();
  ASSERT_TRUE(ck && sk);
  EXPECT_EQ(ck->profile, "SRTP_AEAD_AES_128_GCM");
  EXPECT_EQ(ck->profile, sk->profile);
  // 16 bytes of AES-128 key plus 12 bytes of salt, the sizes for the AEAD GCM profile.
  EXPECT_EQ(ck->local_key_salt.size(), 16u + 12u);
  // The keys are crossed: what the client protects with, the server unprotects with, and the two
  // directions use different material.
  EXPECT_EQ(ck->local_key_salt, sk->remote_key_salt);
  EXPECT_EQ(ck->remote_key_salt, sk->local_key_salt);
  EXPECT_NE(ck->local_key_salt, ck->remote_key_salt);
  // With the handshake done and nothing lost, neither side keeps a retransmission timer.
  EXPECT_FALSE(p.client->next_timeout().has_value());
  EXPECT_FALSE(p.server->next_timeout().has_value());

  // Application data goes through the established session and must arrive as exactly one message.
  std::vector<uint8_t> msg = {1, 2, 3, 4, 5};
  ASSERT_TRUE(p.client->send_application_data(msg));
  p.shuttle();
  auto got = p.server->poll_application_data();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], msg);
}

TEST(DtlsTransport, HandshakeDatagramsFitTheMtu) {
  DtlsPair p;
  size_t largest = 0;
  // The drop hook only observes here: it records the largest datagram in either direction and
  // never drops one.
  p.drop = [&](bool, const std::vector<uint8_t>& d) {
    largest = std::max(largest, d.size());
    return false;
  };
  p.connect();
  ASSERT_TRUE(p.client->connected());
  // 1200 bytes is the ceiling every handshake datagram must respect.
  EXPECT_LE(largest, 1200u);
}

TEST(DtlsTransport, FingerprintMismatchFailsWithError) {
  struct Case {
    const char* name;
    bool client_wrong;
  };
  for (Case c : {Case{"client sees a wrong server fingerprint", true},
                 Case{"server sees a wrong client fingerprint", false}}) {
    SCOPED_TRACE(c.name);
    std::string wrong = Certificate::generate()->fingerprint_sha256();
    // Only the side under test gets the wrong fingerprint; the other keeps the real one, so
    // exactly one side detects the mismatch.
    DtlsPair p(c.client_wrong ? wrong : "", c.client_wrong ? "" : wrong);
    p.connect();
    DtlsTransport& checker = c.client_wrong ? *p.client : *p.server;
    EXPECT_FALSE(checker.connected());
    EXPECT_TRUE(checker.closed());
    ASSERT_TRUE(checker.error().has_value());
    // The error text must name the fingerprint, so the cause of the failure is recognisable.
    EXPECT_NE(checker.error()->find("fingerprint"), std::string::npos) << *checker.error();
    // A failed handshake must not export keys.
    EXPECT_FALSE(checker.srtp_keys().has_value());
    // The other side learns of it through the alert and does not end up connected either.
    DtlsTransport& other = c.client_wrong ? *p.server : *p.client;
    EXPECT_FALSE(other.connected());
  }
}

TEST(DtlsTransport, LostFlightIsRetransmittedOnTimeout) {
  struct Case {
    const char* name;
    bool from_client;
  };
  for (Case c : {Case{"ClientHello lost", true}, Case{"server flight lost", false}}) {
    SCOPED_TRACE(c.name);
    DtlsPair p;
    bool dropped = false;
    // Loses exactly one datagram, the first one sent by the chosen side; everything else passes.
    p.drop = [&](bool from_client, const std::vector<uint8_t>&) {
      if (from_client != c.from_client || dropped) return false;
      dropped = true;  // only the very first datagram of that side
      return true;
    };
    p.connect();
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(p.client->connected());
    std::vector<int64_t> waits_ms;
    // At most ten timer firings; the loop ends as soon as both sides report connected.
    for (int i = 0; i < 10 && !(p.client->connected() && p.server->connected()); ++i) {
      Instant before = p.now;
      ASSERT_TRUE(p.fire_next_timeout());
      for (auto* t : {p.client.get(), p.server.get()}) {
        if (auto n = t->next_timeout()) {
          // After firing, any remaining deadline must lie strictly after now, or the loop would
          // fire the same deadline again with no time passing.
          EXPECT_GT(*n, p.now);
        }
      }
      // Records how far each firing moved the clock: with the flight lost at 1000 s, the resend is
      // due at 1001 s, a wait of 1000 ms.
      waits_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(p.now - before).count());
      p.shuttle();
    }
    // One retransmission, one second after the lost flight, repairs it.
    EXPECT_EQ(waits_ms, std::vector<int64_t>{1000});
    EXPECT_TRUE(p.client->connected());
    EXPECT_TRUE(p.server->connected());
    // The repaired handshake must still yield crossed keys.
    EXPECT_EQ(p.client->srtp_keys()->local_key_salt, p.server->srtp_keys()->remote_key_salt);
  }
}

TEST(DtlsTransport, RetransmissionIntervalBacksOff) {
  DtlsPair p;
  p.drop = [](bool, const auto&) { return true; };  // the server never answers
  // Only the client is started and polled directly; its datagrams go nowhere.
  p.client->start(p.now);
  EXPECT_EQ(p.client->poll_outgoing().size(), 1u);
  std::vector<Duration> gaps;
  // Each iteration jumps straight to the client's deadline, fires it and expects the ClientHello
  // to be sent again.
  for (int i = 0; i < 4; ++i) {
    auto n = p.client->next_timeout();
    ASSERT_TRUE(n.has_value());
    gaps.push_back(*n - p.now);
    p.now = *n;
    p.client->handle_timeout(p.now);
    EXPECT_EQ(p.client->poll_outgoing().size(), 1u);  // the ClientHello again
  }
  // The interval doubles: from a start at 1000 s, the resends come at 1001 s, 1003 s and 1007 s.
  EXPECT_EQ(gaps[0], 1s);
  EXPECT_EQ(gaps[1], 2s);
  EXPECT_EQ(gaps[2], 4s);
}

TEST(DtlsTransport, CloseNotifyClosesThePeerWithoutError) {
  DtlsPair p;
  p.connect();
  ASSERT_TRUE(p.server->connected());
  // close() queues a close_notify, which shuttle() then delivers to the server.
  p.client->close();
  p.shuttle();
  EXPECT_TRUE(p.client->closed());
  EXPECT_TRUE(p.server->closed());
  EXPECT_FALSE(p.server->connected());
  // An orderly close from the peer leaves no error, unlike the fingerprint failure.
  EXPECT_FALSE(p.server->error().has_value());
  // Once the transport is closed, sending refuses the data.
  EXPECT_FALSE(p.client->send_application_data(std::vector<uint8_t>{1}));
}

TEST(DtlsTransport, MalformedDatagramsAreRejectedWithoutHarm) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"one byte", {0x16}},
      {"record header only", {0x16, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"length beyond the datagram", {0x16, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 1, 2, 3}},
      {"application data in epoch 0", {0x17, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 9, 0, 3, 1, 2, 3}},
      {"application data in epoch 1 with junk", {0x17, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 77, 0, 24, 1, 2, 3, 4, 5, 6,
                                                  7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
      {"unknown content type", {0x63, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0}},
      {"zero length record", {0x16, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}},
      {"all 0xff", std::vector<uint8_t>(300, 0xff)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the handshake: the garbage is dropped and the handshake still completes.
    DtlsPair p;
    // Only the server is started, so the garbage reaches one started side and one unstarted side
    // before the handshake.
    p.server->start(p.now);
    p.server->handle_datagram(p.now, c.bytes);
    p.client->handle_datagram(p.now, c.bytes);
    p.connect();
    EXPECT_TRUE(p.client->connected());
    EXPECT_TRUE(p.server->connected());
    // After it: dropped as well, the session keeps working.
    p.server->handle_datagram(p.now, c.bytes);
    p.client->handle_datagram(p.now, c.bytes);
    // The garbage must not surface as application data, even the case shaped like an encrypted
    // record in epoch 1.
    EXPECT_TRUE(p.server->poll_application_data().empty());
    // A real message sent after the garbage must still arrive, showing the session state was not
    // disturbed.
    ASSERT_TRUE(p.client->send_application_data(std::vector<uint8_t>{7}));
    p.shuttle();
    EXPECT_EQ(p.server->poll_application_data().size(), 1u);
    EXPECT_TRUE(p.server->connected());
  }
}

// Splits a datagram holding one handshake record into `parts` datagrams carrying fragments of the message, as
// browsers do with a ClientHello that has many extensions.
std::vector<std::vector<uint8_t>> fragment_handshake(const std::vector<uint8_t>& dgram, size_t parts) {
  // 13 bytes of DTLS record header followed by the 12-byte handshake header; the message body
  // starts after both. The input must hold one handshake record carrying the whole message,
  // because the body length is taken from the datagram size.
  const size_t body_at = 13 + 12;
  size_t body_len = dgram.size() - body_at;
  std::vector<std::vector<uint8_t>> out;
  size_t offset = 0;
  for (size_t i = 0; i < parts; ++i) {
    // Every piece but the last takes body_len / parts bytes, and the last takes the rest: a
    // 301-byte body in 3 parts gives 100, 100 and 101.
    size_t len = (i + 1 == parts) ? body_len - offset : body_len / parts;
    // Each piece reuses the original record and handshake headers, so the message type and full
    // message length stay as they were.
    std::vector<uint8_t> d(dgram.begin(), dgram.begin() + body_at);
    // Record sequence numbers the client will not use itself for its next flight (replay protection).
    d[10] = static_cast<uint8_t>(i == 0 ? 0 : 40 + i);
    // The record now holds the 12-byte handshake header plus this fragment.
    size_t rec_len = 12 + len;
    d[11] = static_cast<uint8_t>(rec_len >> 8);
    d[12] = static_cast<uint8_t>(rec_len);
    // Offset and length are 24-bit big-endian fields at bytes 6 to 8 and 9 to 11 of the handshake
    // header.
    for (int k = 0; k < 3; ++k) {
      d[13 + 6 + k] = static_cast<uint8_t>(offset >> (8 * (2 - k)));  // fragment_offset
      d[13 + 9 + k] = static_cast<uint8_t>(len >> (8 * (2 - k)));      // fragment_length
    }
    // Appends this fragment's slice of the original body.
    d.insert(d.end(), dgram.begin() + static_cast<std::ptrdiff_t>(body_at + offset),
             dgram.begin() + static_cast<std::ptrdiff_t>(body_at + offset + len));
    out.push_back(std::move(d));
    offset += len;
  }
  return out;
}

TEST(DtlsTransport, FragmentedClientHelloInAnyOrderIsReassembled) {
  // Reversed delivery makes the final fragment arrive first, so the server must hold pieces until
  // the message is whole.
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in order");
    DtlsPair p;
    p.server->start(p.now);
    p.client->start(p.now);
    // The ClientHello is taken from the client and never delivered whole; only its fragments reach
    // the server.
    auto hello = p.client->poll_outgoing();
    ASSERT_EQ(hello.size(), 1u);
    // Content type 22 marks a handshake record.
    ASSERT_EQ(hello[0][0], 22);
    ASSERT_EQ(hello[0][13], 1);  // ClientHello
    auto pieces = fragment_handshake(hello[0], 3);
    if (reversed) std::reverse(pieces.begin(), pieces.end());
    for (auto& piece : pieces) p.server->handle_datagram(p.now, piece);
    // The server's reply and the rest of the handshake then run normally.
    p.shuttle();
    EXPECT_TRUE(p.client->connected());
    EXPECT_TRUE(p.server->connected());
  }
}

TEST(DtlsRecords, FilterKeepsOnlyPossiblyValidRecords) {
  // Builds one record: a 13-byte header with the given type, version major byte, epoch, sequence
  // number 1 and body length, followed by the body.
  auto rec = [](uint8_t type, uint16_t epoch, std::vector<uint8_t> body, uint8_t major = 0xfe) {
    std::vector<uint8_t> r = {type, major, 0xfd, static_cast<uint8_t>(epoch >> 8), static_cast<uint8_t>(epoch), 0, 0,
                              0, 0, 0, 1, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    for (uint8_t b : body) r.push_back(b);
    return r;
  };
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    for (uint8_t x : b) a.push_back(x);
    return a;
  };
  auto hs = rec(22, 0, {1, 2, 3});
  auto app = rec(23, 1, {9, 9});
  struct Case {
    const char* name;
    std::vector<uint8_t> in, out;
  };
  // Each case gives the filter's input and what must remain. Bad records are cut out while the
  // good ones around them keep their order, and a record that runs past the end of the datagram is
  // dropped.
  std::vector<Case> cases = {
      {"empty", {}, {}},
      {"handshake kept", hs, hs},
      {"two records kept", cat(hs, app), cat(hs, app)},
      {"plaintext application data dropped", cat(rec(23, 0, {1}), hs), hs},
      {"unknown type dropped", cat(rec(99, 0, {1}), app), app},
      {"TLS version dropped", cat(rec(22, 0, {1}, 0x03), app), app},
      {"truncated tail dropped", cat(hs, {22, 0xfe, 0xfd, 0}), hs},
      {"length beyond the datagram", {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter_dtls_records(c.in), c.out);
  }
}

TEST(DtlsTransport, ServerStartsOnItsFirstDatagram) {
  DtlsPair p;
  p.client->start(p.now);  // server's start() comes late, as when ICE finishes on the other side first
  // This shuttle hands the ClientHello to a server that has not been started yet.
  p.shuttle();
  // The late start must still end in a connected pair.
  p.server->start(p.now);
  p.shuttle();
  EXPECT_TRUE(p.client->connected());
  EXPECT_TRUE(p.server->connected());
}
