/*
 * Tests the ICE agent by feeding it candidates and hand-built STUN messages, then reading back
 * what it queues for sending; time is given as explicit instants from T0. The request helper plays
 * the remote peer and builds a binding request signed with a chosen password. Fixture sets up an
 * agent with one local host candidate and the peer's credentials but no remote candidates. The
 * tests check the limits on remote candidates and pairs, local candidate bookkeeping,
 * authentication of requests, learning of peer-reflexive addresses, role-conflict answers,
 * nomination and selection of a pair, and that deadlines stay ahead of clamped time.
 */
#include "webrtc/ice_agent.h"

#include <gtest/gtest.h>

using namespace webrtc;
using namespace std::chrono_literals;

namespace {

const Instant T0 = Instant{} + 100s;

// Parses a candidate line the test treats as well-formed; value() is called without a check.
Candidate remote(const char* line) { return parse_candidate(line).value(); }

// Plays the remote peer's binding request. USERNAME puts the receiving agent's ufrag first, and
// the request is signed with key, which matches only when it is that agent's local password.
// MESSAGE-INTEGRITY is added before FINGERPRINT, which must come last.
std::vector<uint8_t> request(const IceAgent& agent, const std::string& remote_ufrag, const std::string& key,
                             bool use_candidate = false, bool controlled = false, uint32_t priority = 1000) {
  // A fixed transaction id, so every request from this helper carries the same one.
  stun::TransactionId tid{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  stun::Builder b(stun::Class::Request, stun::kMethodBinding, tid);
  b.add_string(stun::attr::kUsername, agent.local_ufrag() + ":" + remote_ufrag);
  b.add_u32(stun::attr::kPriority, priority);
  // controlled = true makes the peer claim the controlled role, the role the fixture agent's own
  // checks also claim.
  if (controlled) {
    b.add_u64(stun::attr::kIceControlled, 1);
  } else {
    b.add_u64(stun::attr::kIceControlling, 1);
  }
  if (use_candidate) b.add_flag(stun::attr::kUseCandidate);
  return b.add_integrity(stun::key_of(key)).add_fingerprint().finish();
}

struct Fixture {
  IceAgent agent{T0};
  SocketAddr local = SocketAddr::parse("10.0.0.1:5000").value();
  SocketAddr peer = SocketAddr::parse("10.0.0.2:6000").value();
  // No remote candidates are added, so the peer's address can only become known through an
  // incoming request.
  Fixture() {
    agent.add_local_candidate(make_host_candidate(local, "udp").value());
    // The peer's password is the one that responses to the agent's own checks must be signed with.
    agent.set_remote_credentials("peer", "peerpassword0123456789");
  }
};

}  // namespace

TEST(IceAgent, RemoteCandidatesAreFilteredAndCapped) {
  IceLimits limits;
  limits.max_remote_candidates = 3;
  IceAgent agent(T0, limits);
  agent.add_local_candidate(make_host_candidate(SocketAddr::parse("10.0.0.1:5000").value(), "udp").value());
  // Each rejected line differs from the accepted form in one respect: a hostname instead of an
  // address, TCP, component 2, or the unspecified address.
  EXPECT_FALSE(agent.add_remote_candidate(remote("candidate:1 1 udp 1 abc.local 5000 typ host")));
  EXPECT_FALSE(agent.add_remote_candidate(remote("candidate:1 1 tcp 1 10.0.0.9 9 typ host tcptype active")));
  EXPECT_FALSE(agent.add_remote_candidate(remote("candidate:1 2 udp 1 10.0.0.9 5000 typ host")));
  EXPECT_FALSE(agent.add_remote_candidate(remote("candidate:1 1 udp 1 0.0.0.0 5000 typ host")));
  EXPECT_TRUE(agent.add_remote_candidate(remote("candidate:1 1 udp 1 10.0.0.2 5000 typ host")));
  EXPECT_FALSE(agent.add_remote_candidate(remote("candidate:2 1 udp 2 10.0.0.2 5000 typ host")));  // same address
  EXPECT_TRUE(agent.add_remote_candidate(remote("candidate:1 1 udp 1 10.0.0.3 5000 typ host")));
  // An IPv6 candidate is accepted even though no pair can be formed for it.
  EXPECT_TRUE(agent.add_remote_candidate(remote("candidate:1 1 udp 1 2001:db8::1 5000 typ host")));
  EXPECT_FALSE(agent.add_remote_candidate(remote("candidate:1 1 udp 1 10.0.0.4 5000 typ host")));  // cap
  EXPECT_EQ(agent.remote_candidate_count(), 3u);
  EXPECT_EQ(agent.pair_count(), 2u);  // the IPv6 one has no local of its family
}

TEST(IceAgent, PairsAreCapped) {
  IceLimits limits;
  limits.max_pairs = 4;
  IceAgent agent(T0, limits);
  // Three local and three remote host candidates could form 3 * 3 = 9 pairs; the limit keeps 4.
  for (int i = 1; i <= 3; ++i)
    agent.add_local_candidate(
        make_host_candidate(SocketAddr::parse("10.0.0." + std::to_string(i) + ":5000").value(), "udp").value());
  for (int i = 1; i <= 3; ++i)
    agent.add_remote_candidate(remote(("candidate:1 1 udp 1 10.1.0." + std::to_string(i) + " 5000 typ host").c_str()));
  EXPECT_EQ(agent.pair_count(), 4u);
}

TEST(IceAgent, LocalCandidatesAreNewOnceAndCanBeInvalidated) {
  IceAgent agent(T0);
  auto base = SocketAddr::parse("10.0.0.1:5000").value();
  auto host = make_host_candidate(base, "udp").value();
  auto srflx = make_srflx_candidate(SocketAddr::parse("203.0.113.1:7000").value(), base, "udp").value();
  EXPECT_TRUE(agent.add_local_candidate(host));
  // Adding a candidate that is already present reports false.
  EXPECT_FALSE(agent.add_local_candidate(host));
  EXPECT_TRUE(agent.add_local_candidate(srflx));
  EXPECT_FALSE(agent.add_local_candidate(srflx));
  agent.add_remote_candidate(remote("candidate:1 1 udp 1 10.0.0.2 5000 typ host"));
  EXPECT_EQ(agent.pair_count(), 1u);  // the server-reflexive candidate sends from its host base
  // Withdrawal succeeds once; a second call finds nothing to remove.
  EXPECT_TRUE(agent.invalidate_local_candidate(srflx));
  EXPECT_FALSE(agent.invalidate_local_candidate(srflx));
  // The pair survives because it belongs to the host candidate, not to the withdrawn
  // server-reflexive one.
  EXPECT_EQ(agent.pair_count(), 1u);
  EXPECT_TRUE(agent.add_local_candidate(srflx));  // new again after withdrawal
}

TEST(IceAgent, AnswersOnlyAuthenticRequestsAndLearnsPeerReflexive) {
  struct Case {
    const char* what;
    std::string ufrag;
    std::string key;
    bool answered;
  } cases[] = {
      {"good", "peer", "", true},
      {"wrong password", "peer", "wrong", false},
      {"wrong remote ufrag", "other", "", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // An empty key stands for the correct one, the agent's own local password.
    std::string key = c.key.empty() ? f.agent.local_pwd() : c.key;
    auto req = request(f.agent, c.ufrag, key, false, false, 4321);
    EXPECT_TRUE(f.agent.accepts_stun(req)) << c.what;  // our ufrag: ours to judge
    // Only the good case may produce a response; a wrong password, or a USERNAME naming another
    // remote ufrag, leaves nothing queued.
    f.agent.handle_stun(T0, f.peer, f.local, req);
    auto t = f.agent.poll_transmit();
    EXPECT_EQ(t.has_value(), c.answered) << c.what;
    if (!t) continue;
    // The response leaves from the local address the request came in on, goes back to the sender
    // and reports the sender's address.
    EXPECT_EQ(t->source, f.local);
    EXPECT_EQ(t->destination, f.peer);
    auto m = stun::parse(t->bytes).value();
    EXPECT_EQ(m.cls, stun::Class::Success);
    EXPECT_EQ(m.xor_mapped_address(), f.peer);
    // Responses are signed with the agent's local password, the same one the request had to use.
    EXPECT_TRUE(m.verify_integrity(stun::key_of(f.agent.local_pwd())));
    EXPECT_TRUE(f.agent.is_remote_address(f.peer));  // learned as peer-reflexive
    // A triggered check goes back on the new pair.
    f.agent.handle_timeout(T0);
    auto check = f.agent.poll_transmit();
    ASSERT_TRUE(check);
    EXPECT_EQ(check->destination, f.peer);
    auto cm = stun::parse(check->bytes).value();
    // The agent's own check reverses USERNAME, peer ufrag first, and claims the controlled role.
    EXPECT_EQ(cm.username(), "peer:" + f.agent.local_ufrag());
    EXPECT_TRUE(cm.ice_controlled());
    // A success response is recognised by the check's transaction id alone; this one carries
    // neither USERNAME nor integrity.
    EXPECT_TRUE(f.agent.accepts_stun(stun::Builder(stun::Class::Success, stun::kMethodBinding, cm.transaction_id)
                                         .add_fingerprint()
                                         .finish()));
  }
  Fixture f;
  std::vector<uint8_t> other = request(f.agent, "peer", f.agent.local_pwd());
  // Byte 24 follows the 20-byte STUN header and the 4-byte attribute header, so it is the first
  // byte of the USERNAME value, the first attribute request() adds. Flipping one bit there names
  // another ufrag, and the agent no longer claims the message.
  other[20 + 4] ^= 0x20;  // another ufrag
  EXPECT_FALSE(f.agent.accepts_stun(other));
}

TEST(IceAgent, RoleConflictIsAnsweredWith487) {
  Fixture f;
  // The peer claims the controlled role, which the fixture agent holds itself.
  f.agent.handle_stun(T0, f.peer, f.local, request(f.agent, "peer", f.agent.local_pwd(), false, /*controlled=*/true));
  auto t = f.agent.poll_transmit();
  ASSERT_TRUE(t);
  auto m = stun::parse(t->bytes).value();
  EXPECT_EQ(m.cls, stun::Class::Error);
  // 487 is the STUN role-conflict error.
  EXPECT_EQ(m.error_code(), 487);
}

TEST(IceAgent, NominationSelectsThePairOnceItSucceeded) {
  Fixture f;
  // The peer nominates with USE-CANDIDATE, but the pair cannot be selected until the agent's own
  // check on it succeeds.
  f.agent.handle_stun(T0, f.peer, f.local, request(f.agent, "peer", f.agent.local_pwd(), /*use_candidate=*/true));
  ASSERT_TRUE(f.agent.poll_transmit());  // the response
  EXPECT_FALSE(f.agent.has_selected_pair());
  // The timer then sends the triggered check on the pair learned from the request.
  f.agent.handle_timeout(T0 + 1ms);
  auto check = f.agent.poll_transmit();
  ASSERT_TRUE(check);
  auto cm = stun::parse(check->bytes).value();
  // Responses to the agent's checks are signed with the peer's password and report the agent's
  // local address.
  auto response = stun::Builder(stun::Class::Success, stun::kMethodBinding, cm.transaction_id)
                      .add_xor_address(stun::attr::kXorMappedAddress, f.local)
                      .add_integrity(stun::key_of("peerpassword0123456789"))
                      .add_fingerprint()
                      .finish();
  // A response from another address than the check went to does not count.
  f.agent.handle_stun(T0 + 2ms, SocketAddr::parse("10.0.0.3:6000").value(), f.local, response);
  EXPECT_FALSE(f.agent.has_selected_pair());
  // Retransmission, then the symmetric response.
  f.agent.handle_stun(T0 + 3ms, f.peer, f.local, request(f.agent, "peer", f.agent.local_pwd(), true));
  // Drains everything queued, so the next poll shows only what the timer sends.
  while (f.agent.poll_transmit()) {
  }
  // The next transmit from the timer is answered from the right address this time.
  f.agent.handle_timeout(T0 + 60ms);
  auto again = f.agent.poll_transmit();
  ASSERT_TRUE(again);
  auto am = stun::parse(again->bytes).value();
  f.agent.handle_stun(T0 + 70ms, f.peer, f.local,
                      stun::Builder(stun::Class::Success, stun::kMethodBinding, am.transaction_id)
                          .add_xor_address(stun::attr::kXorMappedAddress, f.local)
                          .add_integrity(stun::key_of("peerpassword0123456789"))
                          .add_fingerprint()
                          .finish());
  // A successful check on the nominated pair selects it, and the agent becomes connected.
  EXPECT_TRUE(f.agent.has_selected_pair());
  EXPECT_EQ(f.agent.state(), IceConnectionState::Connected);
  auto path = f.agent.data_path();
  ASSERT_TRUE(path);
  // data_path gives the local address first and the peer's second.
  EXPECT_EQ(path->first, f.local);
  EXPECT_EQ(path->second, f.peer);
  std::vector<IceConnectionState> states;
  while (auto s = f.agent.poll_state_change()) states.push_back(*s);
  // Each state change is reported once and in order: Checking, then Connected.
  EXPECT_EQ(states, (std::vector<IceConnectionState>{IceConnectionState::Checking, IceConnectionState::Connected}));
}

TEST(IceAgent, TimeoutsStayAheadOfClampedTime) {
  Fixture f;
  // With a remote candidate there is a pair to check, so the agent keeps a deadline.
  f.agent.add_remote_candidate(remote("candidate:1 1 udp 1 10.0.0.2 6000 typ host"));
  f.agent.handle_timeout(T0 + 10s);
  f.agent.handle_timeout(T0 + 1s);  // older input: clamped to T0 + 10 s
  auto next = f.agent.next_timeout();
  ASSERT_TRUE(next);
  // The deadline lies after the latest time seen, not after the older instant passed last.
  EXPECT_GT(*next, T0 + 10s);
}
