/*
 * Runs the controlled side of ICE connectivity checks for a single component, driven entirely by
 * calls that pass in time and STUN datagrams and leave results in queues. Candidates go into
 * locals_ and remotes_, and each distinct local base is paired with each remote address in pairs_.
 * handle_timeout paces new checks, retransmits checks in flight and refreshes consent on the
 * selected pair. handle_stun answers peer checks, learns peer-reflexive addresses, nominates, and
 * matches responses by transaction id. Pairs are referred to by index in selected_ and triggered_,
 * so any erase from pairs_ must re-resolve those indices. Outgoing datagrams and state changes are
 * queued until poll_transmit and poll_state_change drain them.
 */
#include "webrtc/ice_agent.h"


#include <algorithm>

#include "core/log.h"
#include "webrtc/random.h"

namespace webrtc {
namespace {

// The timers for sends 1 to 7 are 250, 500, 1000 and then 1600 ms four times, so an unanswered
// pair fails 8150 ms after its first send.
constexpr int kMaxSends = 7;
constexpr size_t kMaxConsentChecks = 8;
// When the transmit queue is full, new datagrams are dropped without notice; checks recover by
// retransmission.
constexpr size_t kMaxTransmitQueue = 1024;
// When every pair has failed, failure is still held back while the peer has sent an authentic
// check within this window.
constexpr Duration kFailureGrace = std::chrono::seconds(5);

std::shared_ptr<spdlog::logger> ice_logger() {
  static auto l = core::log::get("webrtc::ice_agent");
  return l;
}

Duration rto_after(int sends) {
  using std::chrono::milliseconds;
  switch (sends) {
    case 1: return milliseconds(250);
    case 2: return milliseconds(500);
    case 3: return milliseconds(1000);
    default: return milliseconds(1600);
  }
}

std::string random_ice_chars(size_t n) { return random_token(n, kIceChars); }

// The controlling side is the remote peer here, so callers pass the remote priority first. For
// example, g=100 and d=50 give (50<<32)+200+1, and the lower of the two priorities dominates the
// order.
uint64_t pair_priority(uint32_t controlling, uint32_t controlled) {
  uint64_t g = controlling, d = controlled;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

}  // namespace

const char* to_string(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::New: return "New";
    case IceConnectionState::Checking: return "Checking";
    case IceConnectionState::Connected: return "Connected";
    case IceConnectionState::Completed: return "Completed";
    case IceConnectionState::Disconnected: return "Disconnected";
  }
  // Reached only for a value outside the enumerators.
  return "New";
}

// Makes a random ufrag of 8 characters and a password of 24 characters.
IceAgent::IceAgent(Instant start, IceLimits limits)
    : IceAgent(start, random_ice_chars(8), random_ice_chars(24), limits) {}

IceAgent::IceAgent(Instant start, std::string local_ufrag, std::string local_pwd, IceLimits limits)
    : limits_(limits), local_ufrag_(std::move(local_ufrag)), local_pwd_(std::move(local_pwd)) {
  init_common(start);
}

void IceAgent::init_common(Instant start) {
  start_ = start;
  last_now_ = start;
  // The tie-breaker is random even when the credentials are given by the caller.
  tie_breaker_ = random_u64();
}

// handle_stun and handle_timeout pass their time through here; other paths reuse last_now_ as the
// current time.
Instant IceAgent::clamp(Instant now) {
  return advance_monotonic(last_now_, now);
}

void IceAgent::set_state(IceConnectionState s) {
  // Disconnected is terminal: once it is reached, no further change is recorded.
  if (state_ == s || state_ == IceConnectionState::Disconnected) return;
  ice_logger()->debug("ICE {} -> {}", to_string(state_), to_string(s));
  state_ = s;
  state_changes_.push_back(s);
}

void IceAgent::set_remote_credentials(std::string ufrag, std::string pwd) {
  remote_ufrag_ = std::move(ufrag);
  remote_pwd_ = std::move(pwd);
  // Pairs may already be Waiting, but no checks could be scheduled until the remote password was
  // known.
  schedule_checks(last_now_);
}

uint32_t IceAgent::local_priority_for(const SocketAddr& base) const {
  // Returns the highest priority among local candidates on that base, or 0 when none uses it.
  uint32_t best = 0;
  for (const auto& c : locals_)
    if (c.base == base) best = std::max(best, c.priority);
  return best;
}

bool IceAgent::add_local_candidate(const Candidate& candidate) {
  if (!candidate.base.valid() || !candidate.address.valid()) return false;
  for (const auto& c : locals_)
    if (c.same_as(candidate)) return false;
  // At most 16 local candidates are kept.
  if (locals_.size() >= 16) return false;
  // Pairs are keyed by base, so a second candidate on a known base adds no pairs.
  bool new_base = std::none_of(locals_.begin(), locals_.end(), [&](const Candidate& c) { return c.base == candidate.base; });
  locals_.push_back(candidate);
  if (new_base) add_pairs_for_local(candidate.base);
  return true;
}

bool IceAgent::invalidate_local_candidate(const Candidate& candidate) {
  auto it = std::find_if(locals_.begin(), locals_.end(), [&](const Candidate& c) { return c.same_as(candidate); });
  if (it == locals_.end()) return false;
  SocketAddr base = it->base;
  locals_.erase(it);
  bool base_used = std::any_of(locals_.begin(), locals_.end(), [&](const Candidate& c) { return c.base == base; });
  // Another candidate still uses this base, so its pairs stay.
  if (base_used) return true;
  // erase_if shifts pair indices, so the selected pair and the triggered pairs are saved by
  // address and looked up again afterwards.
  std::optional<std::pair<SocketAddr, SocketAddr>> sel;
  if (selected_) sel = std::make_pair(pairs_[*selected_].local, pairs_[*selected_].remote);
  std::vector<std::pair<SocketAddr, SocketAddr>> trig;
  for (size_t i : triggered_) trig.emplace_back(pairs_[i].local, pairs_[i].remote);
  std::erase_if(pairs_, [&](const Pair& p) { return p.local == base; });
  selected_.reset();
  triggered_.clear();
  if (sel) selected_ = find_pair(sel->first, sel->second);
  for (const auto& [l, r] : trig)
    if (auto i = find_pair(l, r)) triggered_.push_back(*i);
  // The selected path is gone; this may end in Disconnected when every remaining pair has failed.
  if (sel && !selected_) {
    ice_logger()->info("선택된 ICE 경로의 로컬 후보가 사라짐");
    check_failure(last_now_);
  }
  return true;
}

bool IceAgent::add_remote_candidate(const Candidate& candidate) {
  if (candidate.protocol != "udp" || candidate.component != 1) return false;
  if (!candidate.address.valid() || candidate.address.is_unspecified() || candidate.address.port() == 0) return false;
  for (auto& r : remotes_) {
    // Addresses are unique in remotes_, so a duplicate returns false even when it upgrades a
    // learned entry.
    if (r.address == candidate.address) {
      // A signalled candidate replaces what a check taught us about it.
      if (r.type == CandidateType::PeerReflexive && candidate.type != CandidateType::PeerReflexive) r = candidate;
      return false;
    }
  }
  if (remotes_.size() >= limits_.max_remote_candidates) {
    ice_logger()->debug("원격 후보 상한 도달, {} 버림", candidate.address.to_string());
    return false;
  }
  remotes_.push_back(candidate);
  // The new remote pairs with every distinct local base.
  add_pairs_for_remote(remotes_.size() - 1);
  schedule_checks(last_now_);
  return true;
}

void IceAgent::add_pairs_for_remote(size_t remote_index) {
  const auto& r = remotes_[remote_index];
  std::vector<SocketAddr> bases;
  for (const auto& c : locals_)
    if (std::find(bases.begin(), bases.end(), c.base) == bases.end()) bases.push_back(c.base);
  // Pairs that add_pair refuses (a family or loopback mismatch, or the cap) are skipped silently.
  for (const auto& b : bases) add_pair(b, r.address, r.priority);
}

void IceAgent::add_pairs_for_local(const SocketAddr& base) {
  for (const auto& r : remotes_) add_pair(base, r.address, r.priority);
  schedule_checks(last_now_);
}

std::optional<size_t> IceAgent::find_pair(const SocketAddr& local, const SocketAddr& remote) const {
  for (size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].local == local && pairs_[i].remote == remote) return i;
  return std::nullopt;
}

std::optional<size_t> IceAgent::add_pair(const SocketAddr& local, const SocketAddr& remote, uint32_t remote_priority) {
  // IPv4 is never paired with IPv6, nor loopback with non-loopback.
  if (local.family() != remote.family()) return std::nullopt;
  if (local.is_loopback() != remote.is_loopback()) return std::nullopt;
  // An existing pair is returned even when the cap is reached.
  if (auto i = find_pair(local, remote)) return i;
  if (pairs_.size() >= limits_.max_pairs) return std::nullopt;
  Pair p;
  p.local = local;
  p.remote = remote;
  p.local_priority = local_priority_for(local);
  p.remote_priority = remote_priority;
  // Pairs are only ever appended, so priority order is found by scanning, not by position.
  p.priority = pair_priority(remote_priority, p.local_priority);
  pairs_.push_back(p);
  return pairs_.size() - 1;
}

bool IceAgent::accepts_stun(std::span<const uint8_t> datagram) const {
  auto m = stun::parse(datagram);
  if (!m || m->method != stun::kMethodBinding) return false;
  if (m->cls == stun::Class::Request || m->cls == stun::Class::Indication) {
    // A request or indication needs a username of the form "<local ufrag>:…"; integrity is not
    // checked here.
    auto user = m->username();
    return user && user->size() > local_ufrag_.size() && user->starts_with(local_ufrag_) &&
           (*user)[local_ufrag_.size()] == ':';
  }
  // Responses are accepted only by transaction id: either a check in flight or an outstanding
  // consent check.
  for (const auto& p : pairs_)
    if (p.state == PairState::InProgress && p.tid == m->transaction_id) return true;
  for (const auto& c : consent_checks_)
    if (c.tid == m->transaction_id) return true;
  return false;
}

bool IceAgent::is_remote_address(const SocketAddr& address) const {
  for (const auto& r : remotes_)
    if (r.address == address) return true;
  return false;
}

void IceAgent::handle_stun(Instant now, const SocketAddr& source, const SocketAddr& destination,
                           std::span<const uint8_t> datagram) {
  now = clamp(now);
  if (state_ == IceConnectionState::Disconnected) return;
  auto m = stun::parse(datagram);
  if (!m || m->method != stun::kMethodBinding) return;
  // A message without FINGERPRINT passes; only one that has it and fails the check is dropped.
  if (m->fingerprint_ok && !*m->fingerprint_ok) return;
  switch (m->cls) {
    case stun::Class::Request: handle_request(now, *m, source, destination); break;
    case stun::Class::Success:
    case stun::Class::Error: handle_response(now, *m, source, destination); break;
    case stun::Class::Indication: break;  // keep-alives need nothing
  }
}

void IceAgent::handle_request(Instant now, const stun::Message& m, const SocketAddr& source,
                              const SocketAddr& destination) {
  auto user = m.username();
  if (!user || user->size() <= local_ufrag_.size() || !user->starts_with(local_ufrag_) ||
      (*user)[local_ufrag_.size()] != ':')
    return;
  // The remote ufrag is compared only once it is known, so checks that arrive before signalling
  // are still answered.
  if (remote_ufrag_ && user->substr(local_ufrag_.size() + 1) != *remote_ufrag_) return;
  // Requests are authenticated with our own password; responses use the peer's password.
  if (!m.verify_integrity(stun::key_of(local_pwd_))) return;
  auto respond_error = [&](uint16_t code, std::string_view reason) {
    auto bytes = stun::Builder(stun::Class::Error, stun::kMethodBinding, m.transaction_id)
                     .add_error_code(code, reason)
                     .add_integrity(stun::key_of(local_pwd_))
                     .add_fingerprint()
                     .finish();
    if (transmits_.size() < kMaxTransmitQueue) transmits_.push_back({destination, source, std::move(bytes)});
  };
  // The peer also claims to be controlled. This agent answers with 487 and learns nothing from the
  // request.
  if (m.ice_controlled()) {
    // Both sides think they are controlled; we cannot take the other role.
    respond_error(487, "Role Conflict");
    return;
  }
  auto bytes = stun::Builder(stun::Class::Success, stun::kMethodBinding, m.transaction_id)
                   .add_xor_address(stun::attr::kXorMappedAddress, source)
                   .add_integrity(stun::key_of(local_pwd_))
                   .add_fingerprint()
                   .finish();
  if (transmits_.size() < kMaxTransmitQueue) transmits_.push_back({destination, source, std::move(bytes)});
  if (state_ == IceConnectionState::New) set_state(IceConnectionState::Checking);
  // Only authenticated, answered requests reset the failure grace in check_failure.
  last_request_ = now;

  // The local side is the base the request arrived on; it must be ours.
  bool local_known = std::any_of(locals_.begin(), locals_.end(), [&](const Candidate& c) { return c.base == destination; });
  // A request that arrives on an unknown base is answered but makes no pair.
  if (!local_known) return;
  if (!is_remote_address(source)) {
    if (remotes_.size() >= limits_.max_remote_candidates) return;
    Candidate prflx;
    prflx.type = CandidateType::PeerReflexive;
    prflx.address = source;
    prflx.base = source;
    // The PRIORITY attribute from the request is used when present; otherwise a peer-reflexive
    // priority is computed for the address.
    prflx.priority = m.priority().value_or(candidate_priority(CandidateType::PeerReflexive, source));
    prflx.foundation = "prflx";
    remotes_.push_back(prflx);
    ice_logger()->debug("피어 반사 후보 학습 {}", source.to_string());
  }
  uint32_t remote_priority = 0;
  for (const auto& r : remotes_)
    if (r.address == source) remote_priority = r.priority;
  auto index = add_pair(destination, source, remote_priority);
  if (!index) return;
  Pair& p = pairs_[*index];
  // Nomination is sticky: a later request without USE-CANDIDATE does not clear it.
  if (m.use_candidate()) p.nominated = true;
  switch (p.state) {
    case PairState::Succeeded:
      // The pair has already been proven, so nomination selects it at once; otherwise
      // on_pair_succeeded selects it when its check succeeds.
      if (p.nominated && (!selected_ || *selected_ != *index)) select_pair(now, *index);
      break;
    case PairState::InProgress:
      break;  // its own check will answer soon
    case PairState::Waiting:
    case PairState::Failed:
      // A failed pair gets a fresh retry budget, which also takes it out of the all-failed
      // condition.
      p.state = PairState::Waiting;
      p.sends = 0;
      if (std::find(triggered_.begin(), triggered_.end(), *index) == triggered_.end()) triggered_.push_back(*index);
      schedule_checks(now);
      break;
  }
}

void IceAgent::handle_response(Instant now, const stun::Message& m, const SocketAddr& source,
                               const SocketAddr& destination) {
  // Without the remote password no response can be verified, so all responses are ignored.
  if (!remote_pwd_ || !m.verify_integrity(stun::key_of(*remote_pwd_))) return;
  for (auto it = consent_checks_.begin(); it != consent_checks_.end(); ++it) {
    if (it->tid != m.transaction_id) continue;
    // The consent entry is removed whatever the outcome; only a success on the current selected
    // path refreshes consent.
    consent_checks_.erase(it);
    if (m.cls == stun::Class::Success && selected_ && pairs_[*selected_].remote == source &&
        pairs_[*selected_].local == destination)
      last_consent_ = now;
    return;
  }
  for (size_t i = 0; i < pairs_.size(); ++i) {
    Pair& p = pairs_[i];
    if (p.state != PairState::InProgress || p.tid != m.transaction_id) continue;
    // The response must come back on the exact pair the check was sent on.
    if (m.cls == stun::Class::Error || p.remote != source || p.local != destination) {
      // Error answers (487 included) and asymmetric answers fail the pair.
      p.state = PairState::Failed;
      check_failure(now);
      return;
    }
    on_pair_succeeded(now, i);
    return;
  }
}

void IceAgent::on_pair_succeeded(Instant now, size_t index) {
  Pair& p = pairs_[index];
  p.state = PairState::Succeeded;
  ice_logger()->debug("ICE 경로 성공 {} -> {}", p.local.to_string(), p.remote.to_string());
  // A check success on the selected pair also counts as consent.
  if (selected_ && *selected_ == index) last_consent_ = now;
  if (p.nominated && (!selected_ || *selected_ != index)) select_pair(now, index);
}

void IceAgent::select_pair(Instant now, size_t index) {
  selected_ = index;
  last_consent_ = now;
  consent_next_ = now + limits_.consent_interval;
  ice_logger()->info("ICE 경로 선택 {} -> {}", pairs_[index].local.to_string(), pairs_[index].remote.to_string());
  // Passing through Checking first records both steps in the state queue when selection happens
  // while still New.
  if (state_ == IceConnectionState::New) set_state(IceConnectionState::Checking);
  set_state(IceConnectionState::Connected);
}

bool IceAgent::all_pairs_failed() const {
  // This is false when a pair is selected or no pairs exist yet, so an agent with no pairs never
  // fails this way.
  return !selected_ && !pairs_.empty() &&
         std::all_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.state == PairState::Failed; });
}

// Every pair failed and the peer has not checked us for a while (its checks
// would give the pairs another chance).
void IceAgent::check_failure(Instant now) {
  if (!all_pairs_failed()) return;
  // next_timeout arms a wake-up at the end of this window, so the check runs again later.
  if (last_request_ && now < *last_request_ + kFailureGrace) return;
  {
    ice_logger()->info("모든 ICE 경로 실패");
    set_state(IceConnectionState::Disconnected);
  }
}

void IceAgent::schedule_checks(Instant now) {
  // Only one pacing deadline is kept. Setting it to now makes the next handle_timeout send at
  // once.
  if (!remote_pwd_ || next_check_) return;
  bool any_waiting = std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.state == PairState::Waiting; });
  if (any_waiting) next_check_ = now;
}

stun::TransactionId IceAgent::new_tid() {
  stun::TransactionId t;
  random_bytes(t);
  return t;
}

std::vector<uint8_t> IceAgent::build_request(const stun::TransactionId& tid, const Pair& pair) {
  // The peer's ufrag comes first, as the peer expects to see its own ufrag leading.
  std::string user = *remote_ufrag_ + ":" + local_ufrag_;
  return stun::Builder(stun::Class::Request, stun::kMethodBinding, tid)
      .add_string(stun::attr::kUsername, user)
      .add_u32(stun::attr::kPriority, candidate_priority(CandidateType::PeerReflexive, pair.local))
      .add_u64(stun::attr::kIceControlled, tie_breaker_)
      .add_integrity(stun::key_of(*remote_pwd_))
      .add_fingerprint()
      .finish();
}

void IceAgent::send_check(Instant now, size_t index, bool retransmit) {
  Pair& p = pairs_[index];
  if (!retransmit) {
    // A new check gets a fresh transaction id; retransmissions keep it so that a late answer to
    // any copy still matches.
    p.tid = new_tid();
    p.sends = 0;
    p.state = PairState::InProgress;
  }
  ++p.sends;
  p.next_retransmit = now + rto_after(p.sends);
  if (transmits_.size() < kMaxTransmitQueue) transmits_.push_back({p.local, p.remote, build_request(p.tid, p)});
  if (state_ == IceConnectionState::New) set_state(IceConnectionState::Checking);
}

void IceAgent::send_consent(Instant now) {
  if (!selected_ || !remote_pwd_) return;
  const Pair& p = pairs_[*selected_];
  ConsentCheck c{new_tid(), now};
  // At most 8 consent checks are outstanding. Dropping the oldest means its late answer no longer
  // refreshes consent.
  if (consent_checks_.size() >= kMaxConsentChecks) consent_checks_.pop_front();
  consent_checks_.push_back(c);
  if (transmits_.size() < kMaxTransmitQueue) transmits_.push_back({p.local, p.remote, build_request(c.tid, p)});
}

void IceAgent::handle_timeout(Instant now) {
  now = clamp(now);
  if (state_ == IceConnectionState::Disconnected) return;

  // The connect timeout is measured from construction, whatever progress has been made.
  if (!selected_ && now >= start_ + limits_.connect_timeout) {
    ice_logger()->info("ICE 연결 시간 초과");
    set_state(IceConnectionState::Disconnected);
    return;
  }
  // Consent is refreshed by answered consent checks, by check successes on the selected pair and
  // by reselection.
  if (selected_ && now >= last_consent_ + limits_.consent_timeout) {
    ice_logger()->info("ICE 동의 만료");
    set_state(IceConnectionState::Disconnected);
    return;
  }

  // Retransmissions and failures of checks in flight.
  for (size_t i = 0; i < pairs_.size(); ++i) {
    Pair& p = pairs_[i];
    if (p.state != PairState::InProgress || now < p.next_retransmit) continue;
    // A pair that has used up its retries fails at the deadline of its last send.
    if (p.sends >= kMaxSends) {
      p.state = PairState::Failed;
    } else {
      send_check(now, i, true);
    }
  }
  check_failure(now);
  // The failure check may just have ended the agent.
  if (state_ == IceConnectionState::Disconnected) return;

  // One new check per pacing interval: triggered ones first.
  if (next_check_ && now >= *next_check_ && remote_pwd_) {
    std::optional<size_t> pick;
    // Triggered entries may be stale or no longer Waiting; such entries are discarded until a
    // usable one is found.
    while (!triggered_.empty() && !pick) {
      size_t i = triggered_.front();
      triggered_.pop_front();
      if (i < pairs_.size() && pairs_[i].state == PairState::Waiting) pick = i;
    }
    if (!pick) {
      // Without a triggered pair, the Waiting pair of highest priority is chosen; on equal
      // priority the lower index wins.
      for (size_t i = 0; i < pairs_.size(); ++i)
        if (pairs_[i].state == PairState::Waiting && (!pick || pairs_[i].priority > pairs_[*pick].priority)) pick = i;
    }
    // Pacing is re-armed only when a check was sent; otherwise schedule_checks must start it
    // again.
    next_check_.reset();
    if (pick) {
      send_check(now, *pick, false);
      next_check_ = now + limits_.check_pacing;
    }
  }

  if (selected_ && consent_next_ && now >= *consent_next_) {
    send_consent(now);
    uint8_t r = 0;
    random_bytes({&r, 1});
    // 0.8 .. 1.2 of the interval
    auto jitter = limits_.consent_interval * (80 + (r % 41)) / 100;
    consent_next_ = now + std::chrono::duration_cast<Duration>(jitter);
  }
}

std::optional<Instant> IceAgent::next_timeout() const {
  // A disconnected agent needs no further wake-ups.
  if (state_ == IceConnectionState::Disconnected) return std::nullopt;
  std::optional<Instant> t;
  auto take = [&t](Instant x) {
    if (!t || x < *t) t = x;
  };
  if (!selected_) take(start_ + limits_.connect_timeout);
  if (selected_) take(last_consent_ + limits_.consent_timeout);
  // This wakes the agent when the failure grace ends, so that check_failure can run again.
  if (all_pairs_failed() && last_request_) take(*last_request_ + kFailureGrace);
  if (next_check_) take(*next_check_);
  if (consent_next_ && selected_) take(*consent_next_);
  for (const auto& p : pairs_)
    if (p.state == PairState::InProgress) take(p.next_retransmit);
  return t;
}

std::optional<Transmit> IceAgent::poll_transmit() {
  // Datagrams come out first in, first out, in the order they were queued.
  if (transmits_.empty()) return std::nullopt;
  auto t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<IceConnectionState> IceAgent::poll_state_change() {
  if (state_changes_.empty()) return std::nullopt;
  auto s = state_changes_.front();
  state_changes_.pop_front();
  return s;
}

std::optional<std::pair<SocketAddr, SocketAddr>> IceAgent::data_path() const {
  if (selected_) return std::make_pair(pairs_[*selected_].local, pairs_[*selected_].remote);
  std::optional<size_t> best;
  for (size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].state == PairState::Succeeded && (!best || pairs_[i].priority > pairs_[*best].priority)) best = i;
  if (best) return std::make_pair(pairs_[*best].local, pairs_[*best].remote);
  return std::nullopt;
}

}  // namespace webrtc
