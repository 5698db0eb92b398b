// STUN observations, the NAT kind, the public and router-mapped addresses,
// and the session's server-reflexive candidates.
#include "rtc/engine.h"
#include "rtc/log.h"

#include <algorithm>

namespace rtc {
namespace {

constexpr auto kObservationLife = std::chrono::seconds(75);

// The age is truncated to whole seconds first, so an observation 74.9 s old is still young and one
// 75.0 s old is not.
bool young(const StunObservation& o, Instant now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - o.seen) < kObservationLife;
}

}  // namespace

std::vector<SocketAddress> recent_mapped_addresses(const std::vector<StunObservation>& list, Instant now) {
  std::vector<SocketAddress> out;
  for (const auto& o : list)
    if (young(o, now)) out.push_back(o.mapped);
  return out;
}

// Removes every entry from `server` along with expired ones, so each observe call leaves exactly
// one entry for the answering server.
void prune_stun_observations(std::vector<StunObservation>& list, const SocketAddress& server, Instant now) {
  std::erase_if(list, [&](const StunObservation& o) { return o.server == server || !young(o, now); });
}

// No young entry gives "none" and one gives "unknown". With several, equal mapped addresses give
// "easy", and any difference, e.g. two servers seeing ports 4000 and 4001, gives "hard".
std::string nat_kind_of(const std::vector<StunObservation>& list, Instant now) {
  auto mapped = recent_mapped_addresses(list, now);
  if (mapped.empty()) return "none";
  if (mapped.size() == 1) return "unknown";
  bool same = std::all_of(mapped.begin(), mapped.end(), [&](const SocketAddress& a) { return a == mapped.front(); });
  return same ? "easy" : "hard";
}

// Example: the public address came from server A. An answer from B returns false and leaves it
// unchanged while A still has a young entry; once A's entry has expired, the next answer from B
// takes over.
bool Reach::observe(const SocketAddress& server, const SocketAddress& mapped, Instant now) {
  prune_stun_observations(stun_observations, server, now);
  stun_observations.push_back({server, mapped, now});
  // The public address stays tied to its server while that server is still seen.
  if (public_addr && stun_server && !(server == *stun_server) &&
      std::any_of(stun_observations.begin(), stun_observations.end(),
                  [&](const StunObservation& o) { return o.server == *stun_server; }))
    return false;
  if (!public_addr || !(*public_addr == mapped)) logger()->info("공인 주소 {}", mapped.to_string());
  public_addr = mapped;
  stun_server = server;
  return true;
}

// A change of presence, or two unequal addresses, counts as different; the new value is stored
// either way.
bool Reach::set_mapped(std::optional<SocketAddress> mapped) {
  bool differs = mapped_addr.has_value() != mapped.has_value() || (mapped_addr && mapped && !(*mapped_addr == *mapped));
  if (differs) logger()->info("공유기 연결 주소 {}", mapped ? mapped->to_string() : "해제");
  mapped_addr = mapped;
  return differs;
}

std::string Reach::nat_kind(Instant now) const { return nat_kind_of(stun_observations, now); }

std::vector<SocketAddress> Reach::public_addresses() const {
  std::vector<SocketAddress> out;
  for (const auto& a : {public_addr, mapped_addr}) {
    if (!a || *a == local_addr) continue;
    if (std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  return out;
}

// Stale addresses are invalidated and removed before new ones are added. An address joins
// `announced` only when the peer connection accepts its candidate, so a refused one is tried again
// on the next call.
void Engine::refresh_local_candidates() {
  if (!session_) return;
  auto& s = *session_;
  auto list = reach_.public_addresses();
  for (auto it = s.announced.begin(); it != s.announced.end();) {
    if (std::find(list.begin(), list.end(), *it) != list.end()) {
      ++it;
      continue;
    }
    if (auto c = webrtc::make_srflx_candidate(*it, reach_.local_addr, "udp")) s.rtc->invalidate_local_candidate(*c);
    it = s.announced.erase(it);
  }
  for (const auto& a : list) {
    if (std::find(s.announced.begin(), s.announced.end(), a) != s.announced.end()) continue;
    auto c = webrtc::make_srflx_candidate(a, reach_.local_addr, "udp");
    if (!c) continue;
    if (auto added = s.rtc->add_local_candidate(*c)) {
      s.announced.push_back(a);
      emit(core::Json{{"ev", "candidate"}, {"sid", s.sid}, {"candidate", added->to_sdp()}});
    }
  }
}

}  // namespace rtc
