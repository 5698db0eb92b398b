// Mutated real inputs through the STUN, SDP and candidate parsers and the
// ICE agent: nothing may crash or read out of bounds (the sanitizer build
// runs this too). Seeds are fixed, so failures reproduce.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "webrtc/ice_agent.h"
#include "webrtc/sdp.h"
#include "webrtc/stun.h"

using namespace webrtc;

namespace {

// Reads the named recording whole; the offer test asserts that the text is not empty before
// mutating it.
std::string fixture(const char* name) {
  std::ifstream in(std::filesystem::path(VEXLOR_TEST_FIXTURES) / name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Applies one to eight random edits, each an overwrite, erase, insert, truncation or swap of
// single elements, and works on strings and byte vectors alike. With rng() % 8 == 2 there are
// three edits. Truncation keeps 0 to n-1 elements, so it always shortens, and an insert goes at
// index 0 when the input is empty.
template <typename Bytes>
Bytes mutate(const Bytes& in, std::mt19937& rng) {
  Bytes out = in;
  int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; ++i) {
    size_t n = out.size();
    switch (rng() % 5) {
      case 0:
        if (n) out[rng() % n] = static_cast<typename Bytes::value_type>(rng());
        break;
      case 1:
        if (n) out.erase(out.begin() + static_cast<std::ptrdiff_t>(rng() % n));
        break;
      case 2:
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(n ? rng() % n : 0),
                   static_cast<typename Bytes::value_type>(rng()));
        break;
      case 3:
        if (n) out.resize(rng() % n);
        break;
      case 4:
        // Swaps only when more than four elements remain; a and b may be equal, which leaves the
        // input unchanged.
        if (n > 4) {
          size_t a = rng() % n, b = rng() % n;
          std::swap(out[a], out[b]);
        }
        break;
    }
  }
  return out;
}

}  // namespace

TEST(ParserRobustness, MutatedStunThroughParserAndAgent) {
  const Instant t0 = Instant{} + std::chrono::seconds(100);
  IceAgent agent(t0, "ufrag", "password0123456789abcd");
  auto local = SocketAddr::parse("10.0.0.1:5000").value();
  agent.add_local_candidate(make_host_candidate(local, "udp").value());
  agent.set_remote_credentials("peer", "peerpassword0123456789");
  stun::TransactionId tid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The seed uses the agent's own ufrag and is signed with the agent's password, so each mutation
  // starts from a request shaped like one the peer would send.
  auto seed = stun::Builder(stun::Class::Request, stun::kMethodBinding, tid)
                  .add_string(stun::attr::kUsername, "ufrag:peer")
                  .add_u32(stun::attr::kPriority, 1)
                  .add_u64(stun::attr::kIceControlling, 1)
                  .add_flag(stun::attr::kUseCandidate)
                  .add_xor_address(stun::attr::kXorMappedAddress, local)
                  .add_integrity(stun::key_of("password0123456789abcd"))
                  .add_fingerprint()
                  .finish();
  std::mt19937 rng(12345);
  auto src = SocketAddr::parse("10.0.0.2:6000").value();
  for (int i = 0; i < 20000; ++i) {
    auto m = mutate(seed, rng);
    if (auto p = stun::parse(m)) {
      (void)p->xor_mapped_address();
      (void)p->verify_integrity(stun::key_of("x"));
    }
    (void)agent.accepts_stun(m);
    agent.handle_stun(t0, src, local, m);
    // Draining transmits each round keeps responses from piling up across the 20000 inputs.
    while (agent.poll_transmit()) {
    }
  }
  // Mutated requests must not grow the agent's remote candidate list past 64.
  EXPECT_LE(agent.remote_candidate_count(), 64u);
}

TEST(ParserRobustness, MutatedOffersAndCandidates) {
  std::string offer = fixture("aiortc-1.4.0-offer.sdp");
  ASSERT_FALSE(offer.empty());
  std::mt19937 rng(777);
  int parsed = 0;
  for (int i = 0; i < 3000; ++i) {
    auto m = mutate(offer, rng);
    if (auto o = parse_offer(m)) {
      ++parsed;
      for (const auto& s : o->media)
        for (const auto& c : s.candidates) {
          // Each candidate of a parsed offer must print to a line that parses again.
          EXPECT_TRUE(parse_candidate(c.to_sdp())) << c.to_sdp();
        }
    }
  }
  EXPECT_GT(parsed, 0);  // most single edits still leave a valid offer
  std::string line = "candidate:842163049 1 udp 1677729535 203.0.113.7 61235 typ srflx raddr 192.168.1.20 rport 61235";
  // This loop continues the same generator, so its inputs also depend on the offer loop before it;
  // both stay reproducible from seed 777.
  for (int i = 0; i < 20000; ++i) {
    auto m = mutate(line, rng);
    if (auto c = parse_candidate(m)) {
      EXPECT_TRUE(parse_candidate(c->to_sdp())) << m;
    }
  }
}
