// A test-only offerer that plays the browser against our answer-only peer
// connection: a controlling ICE agent with aggressive nomination, DTLS in
// the passive role and an SCTP association that opens channels.
#pragma once

#include <openssl/rand.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/certificate.h"
#include "webrtc/classify.h"
#include "webrtc/dtls_transport.h"
#include "webrtc/peer_connection.h"
#include "webrtc/sctp_association.h"
#include "webrtc/sdp.h"
#include "webrtc/srtp_session.h"
#include "webrtc/stun.h"

namespace webrtc::testing {

struct Datagram {
  SocketAddr source, destination;
  std::vector<uint8_t> bytes;
};

// Plays the offering browser in tests: call offer(), give the answerer's SDP to set_answer(), then
// drive it by feeding datagrams to handle(), calling handle_timeout() at next_timeout(), and
// draining poll() for what to send.
class TestBrowser {
 public:
  // `hidden`: offer a ".local" name instead of the address, so that the
  // answerer must learn us as a peer-reflexive candidate.
  // `active`: offer "setup:active", so that we are the DTLS client.
  TestBrowser(SocketAddr address, bool hidden = false, bool active = false)
      : address_(address), hidden_(hidden), active_(active) {
    // A fresh certificate per instance; its SHA-256 fingerprint goes into the offer and the DTLS
    // transport presents it.
    cert_ = Certificate::generate();
  }

  std::string offer(bool tamper_fingerprint = false) const {
    std::string fp = cert_->fingerprint_sha256();
    // Flips the first character between 'A' and 'B' (e.g. "3F:..." becomes "AF:...") so the
    // fingerprint no longer matches the certificate.
    if (tamper_fingerprint) fp[0] = fp[0] == 'A' ? 'B' : 'A';
    // Shared by both m-sections, so either section yields the same credentials, fingerprint and
    // setup.
    std::string common = "a=ice-ufrag:" + ufrag_ + "\r\na=ice-pwd:" + pwd_ + "\r\na=fingerprint:sha-256 " + fp +
                         "\r\na=setup:" + (active_ ? "active" : "actpass") + "\r\n";
    std::string cand = hidden_ ? "a=candidate:1 1 udp 2122260223 0c3b9c5e-1111-2222-3333-444455556666.local " +
                                     std::to_string(address_.port()) + " typ host\r\n"
                               : "a=candidate:1 1 udp 2122260223 " + address_.ip_string() + " " +
                                     std::to_string(address_.port()) + " typ host\r\n";
    // Two bundled sections: receive-only H264 video as mid 0 and the data channel as mid 1, each
    // carrying the same host candidate.
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n" +
           common + "a=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 H264/90000\r\n" +
           "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n" +
           "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n" + cand +
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n" + common +
           "a=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n" + cand;
  }

  void set_answer(const std::string& text, Instant now) {
    // Credentials, fingerprint and setup come from the first media section only, while candidates
    // from every section are merged without duplicates.
    auto a = parse_offer(text).value();  // an answer parses like an offer
    remote_ufrag_ = *a.ufrag_of(a.media[0]);
    remote_pwd_ = *a.pwd_of(a.media[0]);
    for (const auto& m : a.media)
      for (const auto& c : m.candidates)
        if (std::find(remotes_.begin(), remotes_.end(), c.address) == remotes_.end()) remotes_.push_back(c.address);
    // As DTLS server the transport starts at once; as client (active_) it waits for the first ICE
    // success in handle().
    dtls_ = std::make_unique<DtlsTransport>(cert_, active_ ? DtlsRole::Client : DtlsRole::Server,
                                            *a.fingerprint_of(a.media[0]));
    if (!active_) dtls_->start(now);
    sctp_ = std::make_unique<SctpAssociation>(5000, 5000, 262144, active_);
    answer_setup_ = *a.setup_of(a.media[0]);
    // The first handle_timeout() after the answer sends checks immediately.
    next_check_ = now;
  }

  void handle(Instant now, const Datagram& d) {
    auto kind = classify_datagram(d.bytes);
    if (!kind) return;
    if (*kind == DatagramKind::Stun) {
      auto m = stun::parse(d.bytes);
      if (!m) return;
      if (m->cls == stun::Class::Request) {
        // Requests must be signed with our own password; responses are checked against the remote
        // password below.
        if (!m->verify_integrity(stun::key_of(pwd_))) return;
        ++requests_seen;
        // requests_seen still counts when answering is off, so a test can see checks arrive while
        // refusing them.
        if (!answer_requests) return;
        out_.push_back({address_, d.source,
                        stun::Builder(stun::Class::Success, stun::kMethodBinding, m->transaction_id)
                            .add_xor_address(stun::attr::kXorMappedAddress, d.source)
                            .add_integrity(stun::key_of(pwd_))
                            .add_fingerprint()
                            .finish()});
      } else if (m->cls == stun::Class::Success && m->transaction_id == pending_ &&
                 m->verify_integrity(stun::key_of(remote_pwd_))) {
        // The address the success came from becomes the path; checks stop and DTLS and RTCP go
        // there from now on.
        nominated_ = d.source;
        if (active_ && !dtls_started_) {
          dtls_->start(now);  // the DTLS client begins once ICE works
          dtls_started_ = true;
          pump(now);
        }
      }
      return;
    }
    if (*kind == DatagramKind::Dtls && dtls_) {
      dtls_->handle_datagram(now, d.bytes);
      pump(now);
    }
    if (*kind == DatagramKind::Rtp && srtp_in_) {
      auto p = d.bytes;
      p.reserve(p.size() + 200);
      // unprotect works on p itself; only packets that authenticate are kept.
      if (srtp_in_->unprotect_rtp(p)) rtp_packets.push_back(std::move(p));
    }
  }

  void handle_timeout(Instant now) {
    // Checks run only after set_answer (remote_pwd_ non-empty) and until nomination, one round per
    // 100 ms with one transaction id sent to every remote candidate; USE-CANDIDATE on each makes
    // nomination aggressive.
    if (send_checks && remote_pwd_.size() && !nominated_ && next_check_ && now >= *next_check_) {
      RAND_bytes(pending_.data(), 12);
      for (const auto& r : remotes_)
        out_.push_back({address_, r,
                        stun::Builder(stun::Class::Request, stun::kMethodBinding, pending_)
                            .add_string(stun::attr::kUsername, remote_ufrag_ + ":" + ufrag_)
                            .add_u32(stun::attr::kPriority, 1845501695)
                            .add_u64(stun::attr::kIceControlling, 42)
                            .add_flag(stun::attr::kUseCandidate)
                            .add_integrity(stun::key_of(remote_pwd_))
                            .add_fingerprint()
                            .finish()});
      next_check_ = now + std::chrono::milliseconds(100);
    }
    if (dtls_) dtls_->handle_timeout(now);
    if (sctp_ && sctp_started_) sctp_->handle_timeout(now);
    pump(now);
  }

  std::optional<Instant> next_timeout() const {
    std::optional<Instant> t;
    auto take = [&t](std::optional<Instant> x) {
      // Keeps the earliest deadline; the result is nullopt when nothing waits.
      if (x && (!t || *x < *t)) t = x;
    };
    if (send_checks && !nominated_) take(next_check_);
    if (dtls_) take(dtls_->next_timeout());
    if (sctp_ && sctp_started_) take(sctp_->next_timeout());
    return t;
  }

  void pump(Instant now) {
    if (!dtls_) return;
    // On the first pump after DTLS connects, SCTP starts and SRTP sessions are built from the
    // exported keys, once only.
    if (dtls_->connected() && !sctp_started_) {
      sctp_->start(now);
      sctp_started_ = true;
      if (auto keys = dtls_->srtp_keys()) {
        // Inbound uses the peer's key and salt, outbound our own.
        srtp_in_ = SrtpSession::create(keys->profile, keys->remote_key_salt, SrtpDirection::Inbound);
        srtp_out_ = SrtpSession::create(keys->profile, keys->local_key_salt, SrtpDirection::Outbound);
      }
    }
    if (sctp_started_) {
      // Shuttles records between DTLS and SCTP until a round moves nothing, bounded at 8 rounds so
      // a pair that keeps producing cannot spin forever.
      for (int i = 0; i < 8; ++i) {
        bool any = false;
        for (auto& p : dtls_->poll_application_data()) {
          any = true;
          sctp_->handle_packet(now, p);
        }
        for (auto& p : sctp_->poll_outgoing()) {
          any = true;
          dtls_->send_application_data(p);
        }
        for (auto& e : sctp_->poll_events()) {
          any = true;
          events.push_back(std::move(e));
        }
        if (!any) break;
      }
    }
    // Before nomination DTLS goes to the first remote candidate, or to a default address when the
    // answer had none.
    auto dest = nominated_ ? *nominated_ : (remotes_.empty() ? SocketAddr() : remotes_[0]);
    for (auto& d : dtls_->poll_outgoing()) out_.push_back({address_, dest, std::move(d)});
  }

  // RTCP (already compound) protected and sent to the peer.
  void send_rtcp(std::vector<uint8_t> packet) {
    // Nothing is sent before SRTP keys exist and a path is nominated.
    if (!srtp_out_ || !nominated_) return;
    packet.reserve(packet.size() + 200);
    if (srtp_out_->protect_rtcp(packet)) out_.push_back({address_, *nominated_, std::move(packet)});
  }

  // Datagrams leave in the order they were queued.
  std::optional<Datagram> poll() {
    if (out_.empty()) return std::nullopt;
    auto d = std::move(out_.front());
    out_.pop_front();
    return d;
  }

  SctpAssociation* sctp() { return sctp_.get(); }
  bool dtls_connected() const { return dtls_ && dtls_->connected(); }
  const SocketAddr& address() const { return address_; }
  const std::string& answer_setup() const { return answer_setup_; }

  // Public switches and records for tests: clearing send_checks or answer_requests silences that
  // half of ICE.
  bool send_checks = true;
  bool answer_requests = true;
  int requests_seen = 0;
  std::vector<SctpEvent> events;
  std::vector<std::vector<uint8_t>> rtp_packets;

 private:
  SocketAddr address_;
  bool hidden_;
  bool active_;
  bool dtls_started_ = false;
  std::string answer_setup_;
  std::shared_ptr<const Certificate> cert_;
  std::string ufrag_ = "brws";
  std::string pwd_ = "browserpassword0123456789";
  std::string remote_ufrag_, remote_pwd_;
  std::vector<SocketAddr> remotes_;
  // Zero until the first round of checks writes a random id into it.
  stun::TransactionId pending_{};
  std::optional<SocketAddr> nominated_;
  std::optional<Instant> next_check_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::unique_ptr<SctpAssociation> sctp_;
  bool sctp_started_ = false;
  std::unique_ptr<SrtpSession> srtp_in_, srtp_out_;
  std::deque<Datagram> out_;
};

}  // namespace webrtc::testing
