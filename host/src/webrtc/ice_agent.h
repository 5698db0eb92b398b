// A full ICE agent (RFC 8445) in the controlled role for one component over
// UDP, with consent freshness (RFC 7675). Sans-IO: STUN datagrams and time go
// in, datagrams to send and state changes come out.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "webrtc/candidate.h"
#include "webrtc/socket_addr.h"
#include "webrtc/stun.h"
#include "webrtc/time.h"

namespace webrtc {

enum class IceConnectionState { New, Checking, Connected, Completed, Disconnected };
const char* to_string(IceConnectionState state);  // "New", "Checking", ...

// One datagram to send: from which local socket address, to where.
struct Transmit {
  SocketAddr source;  // the local base to send from
  SocketAddr destination;
  std::vector<uint8_t> bytes;
};

struct IceLimits {
  size_t max_remote_candidates = 64;
  size_t max_pairs = 256;
  Duration check_pacing = std::chrono::milliseconds(50);
  Duration connect_timeout = std::chrono::seconds(30);   // no selected pair by then: Disconnected
  Duration consent_interval = std::chrono::seconds(5);   // RFC 7675, randomised +-20 %
  Duration consent_timeout = std::chrono::seconds(30);   // no consent response for that long: Disconnected
};

class IceAgent {
 public:
  // Credentials and tie-breaker are made at random.
  explicit IceAgent(Instant start, IceLimits limits = {});
  IceAgent(Instant start, std::string local_ufrag, std::string local_pwd, IceLimits limits = {});

  const std::string& local_ufrag() const { return local_ufrag_; }
  const std::string& local_pwd() const { return local_pwd_; }
  void set_remote_credentials(std::string ufrag, std::string pwd);

  // Returns true when the candidate is new (not already known at the same
  // address, type and base).
  bool add_local_candidate(const Candidate& candidate);
  // Removes a local candidate; pairs sending from a base that no candidate
  // uses any longer are dropped. Returns true when it was known.
  bool invalidate_local_candidate(const Candidate& candidate);
  const std::vector<Candidate>& local_candidates() const { return locals_; }

  // Ignores names (".local"), other protocols than UDP, other components and
  // anything beyond the cap. Returns true when it was added.
  bool add_remote_candidate(const Candidate& candidate);
  size_t remote_candidate_count() const { return remotes_.size(); }
  size_t pair_count() const { return pairs_.size(); }

  // Whether a STUN datagram is for this agent: a request or indication
  // carrying our ufrag, or a response to one of our transactions.
  bool accepts_stun(std::span<const uint8_t> datagram) const;
  // Whether an address is a known remote candidate (learned ones included).
  bool is_remote_address(const SocketAddr& address) const;

  void handle_stun(Instant now, const SocketAddr& source, const SocketAddr& destination,
                   std::span<const uint8_t> datagram);
  void handle_timeout(Instant now);
  std::optional<Instant> next_timeout() const;

  std::optional<Transmit> poll_transmit();
  std::optional<IceConnectionState> poll_state_change();
  IceConnectionState state() const { return state_; }

  // The pair application data takes: the selected (nominated and succeeded)
  // pair, before that the best succeeded pair. (local base, remote address).
  std::optional<std::pair<SocketAddr, SocketAddr>> data_path() const;
  bool has_selected_pair() const { return selected_.has_value(); }

 private:
  enum class PairState { Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    SocketAddr local;  // base
    SocketAddr remote;
    uint32_t local_priority = 0;
    uint32_t remote_priority = 0;
    uint64_t priority = 0;
    PairState state = PairState::Waiting;
    bool nominated = false;
    bool triggered = false;
    stun::TransactionId tid{};
    int sends = 0;
    Instant next_retransmit{};
  };
  struct ConsentCheck {
    stun::TransactionId tid;
    Instant sent;
  };

  void init_common(Instant start);
  Instant clamp(Instant now);
  void set_state(IceConnectionState s);
  void add_pairs_for_remote(size_t remote_index);
  void add_pairs_for_local(const SocketAddr& base);
  std::optional<size_t> find_pair(const SocketAddr& local, const SocketAddr& remote) const;
  std::optional<size_t> add_pair(const SocketAddr& local, const SocketAddr& remote, uint32_t remote_priority);
  uint32_t local_priority_for(const SocketAddr& base) const;
  void send_check(Instant now, size_t pair_index, bool retransmit);
  void send_consent(Instant now);
  void handle_request(Instant now, const stun::Message& m, const SocketAddr& source, const SocketAddr& destination);
  void handle_response(Instant now, const stun::Message& m, const SocketAddr& source, const SocketAddr& destination);
  void on_pair_succeeded(Instant now, size_t index);
  void select_pair(Instant now, size_t index);
  bool all_pairs_failed() const;
  void check_failure(Instant now);
  void schedule_checks(Instant now);
  stun::TransactionId new_tid();
  std::vector<uint8_t> build_request(const stun::TransactionId& tid, const Pair& pair);

  IceLimits limits_;
  Instant start_{};
  Instant last_now_{};
  std::string local_ufrag_, local_pwd_;
  std::optional<std::string> remote_ufrag_, remote_pwd_;
  uint64_t tie_breaker_ = 0;

  std::vector<Candidate> locals_;
  std::vector<Candidate> remotes_;
  std::vector<Pair> pairs_;
  std::deque<size_t> triggered_;
  std::optional<Instant> next_check_;
  std::optional<size_t> selected_;

  std::optional<Instant> last_request_;  // last authentic check from the peer
  std::optional<Instant> consent_next_;
  Instant last_consent_{};
  std::deque<ConsentCheck> consent_checks_;

  IceConnectionState state_ = IceConnectionState::New;
  std::deque<IceConnectionState> state_changes_;
  std::deque<Transmit> transmits_;
};

}  // namespace webrtc
