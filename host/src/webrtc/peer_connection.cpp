/*
 * An answer-only WebRTC peer connection that owns an ICE agent, a DTLS transport, an optional SCTP
 * association and SRTP sessions, and moves data between them without doing any I/O itself. The
 * caller feeds datagrams to handle_receive and timer ticks to handle_timeout. Each of these ends
 * in drive(), which drains ICE, starts DTLS, reacts to the handshake, shuttles SCTP through DTLS
 * and flushes DTLS records into the shared outputs_ queue. poll_output hands that queue out one
 * item at a time and closes each drain with a Timeout. accept_offer must succeed before DTLS, SCTP
 * or media exist; Channel and MediaWriter are handles that read back into this object.
 */
#include "webrtc/peer_connection.h"


#include <algorithm>
#include <charconv>

#include "core/log.h"
#include "webrtc/certificate.h"
#include "webrtc/dtls_transport.h"
#include "webrtc/random.h"
#include "webrtc/rtcp.h"
#include "webrtc/sctp_association.h"
#include "webrtc/srtp_session.h"

namespace webrtc {
namespace {

// A cap on queued outputs, shared by events and transmits; once it is reached, new items are
// dropped instead of queued, so a caller that stops draining keeps the queue at most this long.
constexpr size_t kMaxOutputs = 4096;

// The logger is fetched on first use and then shared by every connection through the
// function-local static.
std::shared_ptr<spdlog::logger> peer_logger() {
  static auto l = core::log::get("webrtc::peer_connection");
  return l;
}

// Lowercase alphanumeric tokens, used for the CNAME, the stream id and the track ids.
std::string random_token(size_t n) { return webrtc::random_token(n, kLowerAlnum); }

}  // namespace

// ---- ConfigBuilder ---------------------------------------------------------

ConfigBuilder& ConfigBuilder::clear_codecs() {
  // Turns every codec off, so that the enable_* calls that follow pick the exact set.
  config_.media.h264 = config_.media.h265 = config_.media.opus = false;
  return *this;
}
ConfigBuilder& ConfigBuilder::enable_h264() {
  config_.media.h264 = true;
  return *this;
}
ConfigBuilder& ConfigBuilder::enable_h265() {
  config_.media.h265 = true;
  return *this;
}
ConfigBuilder& ConfigBuilder::enable_opus() {
  config_.media.opus = true;
  return *this;
}
ConfigBuilder& ConfigBuilder::set_extension(uint8_t id, HeaderExtension ext) {
  // Removes any entry that already uses this id or this extension before adding, so each id and
  // each extension appears at most once; e.g. moving an extension from id 5 to id 3 drops the id-5
  // entry and whatever held id 3.
  std::erase_if(config_.media.extensions, [&](const auto& e) { return e.first == id || e.second == ext; });
  config_.media.extensions.emplace_back(id, ext);
  return *this;
}
ConfigBuilder& ConfigBuilder::stats_interval(Duration interval) {
  config_.stats_interval = interval;
  return *this;
}
// Kept as an (instant, NTP) pair; accept_offer hands it to every MediaSender it creates.
ConfigBuilder& ConfigBuilder::ntp_anchor(Instant at, uint64_t ntp) {
  config_.ntp_anchor = std::make_pair(at, ntp);
  return *this;
}
ConfigBuilder& ConfigBuilder::ice_limits(const IceLimits& limits) {
  config_.ice = limits;
  return *this;
}

// Each connection gets a freshly generated certificate; if generation fails, no connection is
// built.
core::Result<std::unique_ptr<PeerConnection>> ConfigBuilder::build(Instant start) const {
  auto cert = Certificate::generate();
  if (!cert) return core::fail("DTLS 인증서를 만들지 못함");
  return std::make_unique<PeerConnection>(config_, std::move(cert), start);
}

// ---- PeerConnection ----------------------------------------------------------

PeerConnection::PeerConnection(const PeerConfig& config, std::shared_ptr<const Certificate> cert, Instant start)
    : config_(config), cert_(std::move(cert)), last_now_(start), ice_(start, config.ice) {
  // The fingerprint is computed once and reused for the answer's local identity and for
  // local_fingerprint().
  local_fingerprint_ = cert_->fingerprint_sha256();
  // One CNAME serves all tracks of this connection; it goes into the local identity and into every
  // MediaSender.
  cname_ = random_token(16);
}

PeerConnection::~PeerConnection() = default;

// Every input instant passes through advance_monotonic together with last_now_, and the result is
// the time used for that input.
Instant PeerConnection::clamp(Instant now) {
  return advance_monotonic(last_now_, now);
}

std::optional<Candidate> PeerConnection::add_local_candidate(const Candidate& candidate) {
  // The ICE agent decides whether the candidate is new; a duplicate yields nullopt, so the caller
  // need not signal it again.
  if (!ice_.add_local_candidate(candidate)) return std::nullopt;
  return candidate;
}

void PeerConnection::invalidate_local_candidate(const Candidate& candidate) { ice_.invalidate_local_candidate(candidate); }

void PeerConnection::add_remote_candidate(const Candidate& candidate) {
  // A candidate that carries a hostname is logged and never handed to ICE.
  if (!candidate.hostname.empty()) {
    peer_logger()->debug("이름 후보는 쓰지 않음: {}", candidate.hostname);
    return;
  }
  ice_.add_remote_candidate(candidate);
}

core::Result<SdpAnswer> PeerConnection::accept_offer(const SdpOffer& offer) {
  // Only one offer is accepted; a second call fails before any state changes.
  if (offer_accepted_) return core::fail("offer를 이미 받았음");
  // Shifting right by two leaves a value below 2^62.
  const LocalIdentity local{random_u64() >> 2, ice_.local_ufrag(), ice_.local_pwd(), local_fingerprint_, cname_};
  auto negotiated = negotiate(offer, config_.media, local);
  // On a negotiation failure nothing has been committed yet, so offer_accepted_ stays false and a
  // later offer can still be tried.
  if (!negotiated) return std::unexpected(negotiated.error());
  Negotiation& n = *negotiated;

  // Our sending tracks: an SSRC and a stream id each.
  const std::string stream_id = random_token(12);
  std::vector<Track> tracks;
  // Each negotiated section becomes a Track, in section order; only the sections we send on get a
  // MediaSender, and the rest keep a null sender.
  for (auto& t : n.tracks) {
    Track track{t.mid, t.kind, std::move(t.params), nullptr};
    if (t.send) {
      // Draws again until the value is nonzero, so an SSRC of 0 is never used.
      uint32_t ssrc = 0;
      while (ssrc == 0) ssrc = static_cast<uint32_t>(random_u64());
      // t.section indexes the answer's media list, so the SSRC and msid land in the section this
      // track came from.
      AnswerMediaSection& a = n.answer.media[t.section];
      a.ssrc = ssrc;
      a.msid_stream = stream_id;
      a.msid_track = random_token(12);
      const bool video = t.kind == MediaKind::Video;
      // The RTP clock is 90000 Hz for video and 48000 Hz for audio; the sender also gets the
      // negotiated extension ids.
      track.sender = std::make_unique<MediaSender>(t.mid, ssrc, cname_, video ? 90000u : 48000u, t.extension_ids);
      if (config_.ntp_anchor) track.sender->set_clock_anchor(config_.ntp_anchor->first, config_.ntp_anchor->second);
    }
    tracks.push_back(std::move(track));
  }

  // State is committed only after every track is built; from here on, further offers are rejected.
  offer_accepted_ = true;
  // The DTLS role comes from negotiation. As server the transport starts right here; as client it
  // waits until drive() sees an ICE data path or handle_receive sees the first DTLS datagram.
  dtls_client_ = n.dtls_client;
  ice_.set_remote_credentials(n.remote_ufrag, n.remote_pwd);
  // Remote candidates from the offer go through add_remote_candidate, so hostname candidates are
  // dropped the same way as trickled ones.
  for (const auto& c : n.remote_candidates) add_remote_candidate(c);
  dtls_ = std::make_unique<DtlsTransport>(cert_, dtls_client_ ? DtlsRole::Client : DtlsRole::Server,
                                          n.remote_fingerprint);
  if (!dtls_client_) {
    dtls_->start(last_now_);
    dtls_started_ = true;
  }
  // An SCTP port in the offer enables data channels. A max message size of 0 means unlimited: it
  // becomes UINT64_MAX here and is then capped to SIZE_MAX for the association.
  if (n.remote_sctp_port) {
    remote_max_message_size_ = n.remote_max_message_size == 0 ? UINT64_MAX : n.remote_max_message_size;
    sctp_ = std::make_unique<SctpAssociation>(kLocalSctpPort, *n.remote_sctp_port,
                                              static_cast<size_t>(std::min<uint64_t>(remote_max_message_size_, SIZE_MAX)),
                                              dtls_client_);
  }
  // tracks_ is replaced whole, and a MediaAdded event is queued for every track, including those
  // without a sender.
  tracks_ = std::move(tracks);
  for (const auto& t : tracks_) push_event(MediaAdded{t.mid, t.kind});
  // The answer lists the local candidates known at this moment; later ones come back from
  // add_local_candidate.
  n.answer.candidates = ice_.local_candidates();
  return std::move(n.answer);
}

bool PeerConnection::accepts(const Receive& input) const {
  // STUN is judged by its content; every other kind is judged only by whether its source is a
  // known remote address.
  if (input.kind == DatagramKind::Stun) return ice_.accepts_stun(input.contents);
  return ice_.is_remote_address(input.source);
}

core::Result<void> PeerConnection::handle_receive(const Receive& input) {
  // Time is clamped before the disconnected check, so last_now_ keeps advancing even after a
  // disconnect.
  Instant now = clamp(input.at);
  if (disconnected_) return {};
  switch (input.kind) {
    case DatagramKind::Stun:
      ice_.handle_stun(now, input.source, input.destination, input.contents);
      break;
    case DatagramKind::Dtls:
      // DTLS that arrives before accept_offer, or from an address ICE does not know, is returned
      // as an error and changes no state.
      if (!dtls_) return core::fail("offer 전에 DTLS가 도착함");
      if (!ice_.is_remote_address(input.source)) return core::fail("모르는 주소의 DTLS: " + input.source.to_string());
      // Remembers the local/remote pair of the latest DTLS datagram; send_path uses it as a route
      // while ICE has no data path.
      dtls_path_ = std::make_pair(input.destination, input.source);
      // As DTLS client, the peer's first DTLS datagram can start the handshake even before ICE
      // picks a path.
      if (dtls_client_ && !dtls_started_) {
        dtls_->start(now);
        dtls_started_ = true;
      }
      dtls_->handle_datagram(now, input.contents);
      break;
    case DatagramKind::Rtcp:
      if (!ice_.is_remote_address(input.source)) return core::fail("모르는 주소의 RTCP");
      handle_rtcp(input.contents);
      break;
    case DatagramKind::Rtp:
      // Incoming RTP is ignored; only RTCP feedback matters to the senders.
      break;  // we receive no media
  }
  // drive() runs after every input, so its results are queued before the caller drains.
  drive();
  return {};
}

core::Result<void> PeerConnection::handle_timeout(Instant now) {
  now = clamp(now);
  if (disconnected_) return {};
  // Each layer gets its timer only once it exists and has been started; media is pumped
  // afterwards, so reports and stats see the advanced clock.
  ice_.handle_timeout(now);
  if (dtls_ && dtls_started_) dtls_->handle_timeout(now);
  if (sctp_ && sctp_started_) sctp_->handle_timeout(now);
  pump_media();
  drive();
  return {};
}

void PeerConnection::push_event(Event e) {
  // At the cap the event is dropped and a warning is logged.
  if (outputs_.size() >= kMaxOutputs) {
    peer_logger()->warn("출력 큐가 가득 차 이벤트를 버림");
    return;
  }
  outputs_.emplace_back(std::move(e));
}

void PeerConnection::send_path(std::vector<uint8_t> bytes) {
  // Prefers the ICE-selected pair and falls back to where DTLS last arrived from; with neither
  // route, the bytes are dropped.
  auto path = ice_.data_path();
  if (!path) path = dtls_path_;
  if (!path) return;  // no route yet; DTLS retransmits
  // At the cap, transmits are dropped without a log line, unlike events.
  if (outputs_.size() >= kMaxOutputs) return;
  outputs_.emplace_back(Transmit{path->first, path->second, std::move(bytes)});
}

void PeerConnection::disconnect(const std::string& why) {
  // Only the first call logs and marks the connection disconnected; the Disconnected event is
  // queued only if ICE itself is not already in that state.
  if (disconnected_) return;
  peer_logger()->info("연결 끊김: {}", why);
  disconnected_ = true;
  if (ice_.state() != IceConnectionState::Disconnected) push_event(IceStateChange{IceConnectionState::Disconnected});
}

void PeerConnection::flush_dtls() {
  if (!dtls_) return;
  // Every DTLS record ready to send is routed through send_path.
  for (auto& d : dtls_->poll_outgoing()) send_path(std::move(d));
}

void PeerConnection::pump_sctp() {
  // Runs only after the DTLS handshake; before that, SCTP packets would have no transport.
  if (!sctp_ || !dtls_ || !dtls_connected_) return;
  // Up to eight rounds, each moving decrypted records into SCTP, SCTP packets into DTLS and SCTP
  // events out. A round that moves nothing stops the loop early, and the bound keeps one drive()
  // from looping without end.
  for (int round = 0; round < 8; ++round) {
    bool any = false;
    for (auto& packet : dtls_->poll_application_data()) {
      any = true;
      sctp_->handle_packet(last_now_, packet);
    }
    for (auto& packet : sctp_->poll_outgoing()) {
      any = true;
      dtls_->send_application_data(packet);
    }
    for (auto& ev : sctp_->poll_events()) {
      any = true;
      std::visit(
          [this](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, SctpChannelOpen>) {
              // channels_ holds the open ids, so that channel() can refuse unknown ids and each
              // close is reported only once.
              channels_.insert(e.id);
              push_event(ChannelOpen{e.id, std::move(e.label)});
            } else if constexpr (std::is_same_v<T, SctpChannelData>) {
              push_event(ChannelData{e.id, e.binary, std::move(e.bytes)});
            } else if constexpr (std::is_same_v<T, SctpChannelClosed>) {
              // A close is reported only for an id that was open, so a repeated close yields a
              // single event.
              if (channels_.erase(e.id)) push_event(ChannelClose{e.id});
            } else if constexpr (std::is_same_v<T, SctpBufferedLow>) {
              push_event(ChannelBufferedAmountLow{e.id});
            } else if constexpr (std::is_same_v<T, SctpAssociationLost>) {
              // Losing the association emits a close for every open channel, then disconnects the
              // whole connection.
              for (uint16_t id : channels_) push_event(ChannelClose{id});
              channels_.clear();
              disconnect("SCTP 연결 끊김: " + e.reason);
            }
          },
          ev);
    }
    if (!any) break;
  }
}

// Called from drive() the first time DTLS reports connected; dtls_connected_ keeps it from running
// twice.
void PeerConnection::on_dtls_connected() {
  dtls_connected_ = true;
  peer_logger()->info("DTLS 연결됨");
  // SCTP starts only now that DTLS can carry its packets.
  if (sctp_ && !sctp_started_) {
    sctp_->start(last_now_);
    sctp_started_ = true;
  }
  // SRTP sessions are created only when some track sends; without them send_rtp, pump_media and
  // handle_rtcp do nothing.
  bool sends_media = std::any_of(tracks_.begin(), tracks_.end(), [](const Track& t) { return t.sender != nullptr; });
  if (sends_media) {
    if (auto keys = dtls_->srtp_keys()) {
      srtp_out_ = SrtpSession::create(keys->profile, keys->local_key_salt, SrtpDirection::Outbound);
      srtp_in_ = SrtpSession::create(keys->profile, keys->remote_key_salt, SrtpDirection::Inbound);
      peer_logger()->info("SRTP 프로파일 {}", keys->profile);
      // A failure sets fatal_, which poll_output returns as an error once the queue is empty.
      if (!srtp_out_ || !srtp_in_) fatal_ = "SRTP 세션을 만들지 못함";
    } else {
      fatal_ = "DTLS에서 SRTP 키를 얻지 못함";
    }
  }
  // Connected is queued even when SRTP setup failed; the error follows after the queued outputs.
  push_event(Connected{});
}

void PeerConnection::drive() {
  // ICE first: its datagrams and state changes, then the DTLS start.
  while (auto t = ice_.poll_transmit())
    if (outputs_.size() < kMaxOutputs) outputs_.emplace_back(Transmit{t->source, t->destination, std::move(t->bytes)});
  while (auto s = ice_.poll_state_change()) {
    // After a disconnect, ICE state changes are still drained but no longer reported; a
    // Disconnected state from ICE marks the connection disconnected.
    if (disconnected_) continue;
    push_event(IceStateChange{*s});
    if (*s == IceConnectionState::Disconnected) disconnected_ = true;
  }
  if (disconnected_) return;
  // A DTLS client starts as soon as ICE has a data path.
  if (dtls_ && dtls_client_ && !dtls_started_ && ice_.data_path()) {
    dtls_->start(last_now_);
    dtls_started_ = true;
  }
  if (!dtls_) return;
  if (!dtls_connected_ && dtls_->connected()) on_dtls_connected();
  // SCTP is pumped before the flush, so records it just passed to DTLS leave in this same pass.
  pump_sctp();
  flush_dtls();
  // A DTLS close with an error becomes fatal, and only the first fatal reason is kept; a clean
  // close from the peer closes every channel and disconnects.
  if (dtls_->closed()) {
    if (dtls_->error()) {
      if (!fatal_) fatal_ = "DTLS 실패: " + *dtls_->error();
    } else {
      for (uint16_t id : channels_) push_event(ChannelClose{id});
      channels_.clear();
      disconnect("상대가 DTLS를 닫음");
    }
  }
}

core::Result<Output> PeerConnection::poll_output() {
  // drive() runs only when the queue is empty, so outputs already queued come out before any new
  // work.
  if (outputs_.empty()) drive();
  if (!outputs_.empty()) {
    Output o = std::move(outputs_.front());
    outputs_.pop_front();
    return o;
  }
  // fatal_ is returned only after every queued output, and then again on every later call.
  if (fatal_) return core::fail(*fatal_);
  std::optional<Instant> t;
  // Keeps the earliest of the optional deadlines.
  auto take = [&t](std::optional<Instant> x) {
    if (x && (!t || *x < *t)) t = *x;
  };
  // After a disconnect no layer timer counts, and the Timeout falls back to one second.
  if (!disconnected_) {
    take(ice_.next_timeout());
    if (dtls_ && dtls_started_ && !dtls_->closed()) take(dtls_->next_timeout());
    if (sctp_ && sctp_started_) take(sctp_->next_timeout());
    // Sender deadlines count only once SRTP exists, matching pump_media, which does nothing
    // without it.
    if (srtp_out_)
      for (const auto& tr : tracks_)
        if (tr.sender) take(tr.sender->next_timeout());
  }
  // With no deadline, the wake-up is one second after last_now_. A deadline at or before last_now_
  // moves to 1 ms later: with last_now_ at 10 s and an ICE deadline at 9.5 s, the Timeout is at
  // 10.001 s.
  Instant at = t.value_or(last_now_ + std::chrono::seconds(1));
  if (at <= last_now_) at = last_now_ + std::chrono::milliseconds(1);
  return Timeout{at};
}

// ---- media ---------------------------------------------------------------

void PeerConnection::send_rtp(std::vector<std::vector<uint8_t>> packets) {
  // Nothing is sent before SRTP exists; a packet that fails to protect is dropped alone.
  if (!srtp_out_) return;
  for (auto& p : packets) {
    // The tailroom SrtpSession asks for is reserved, so protect can grow the packet in place.
    p.reserve(p.size() + SrtpSession::kProtectTailroom);
    if (srtp_out_->protect_rtp(p)) send_path(std::move(p));
  }
}

void PeerConnection::send_rtcp(std::vector<uint8_t> packet) {
  if (!srtp_out_) return;
  packet.reserve(packet.size() + SrtpSession::kProtectTailroom);
  if (srtp_out_->protect_rtcp(packet)) send_path(std::move(packet));
}

void PeerConnection::handle_rtcp(std::span<const uint8_t> packet) {
  // RTCP is handled only once SRTP is up; packets over 4096 bytes are ignored.
  if (!srtp_in_ || packet.size() > 4096) return;
  std::vector<uint8_t> buf(packet.begin(), packet.end());
  // The copy gets the same tailroom reservation before unprotect works on it in place.
  buf.reserve(buf.size() + SrtpSession::kProtectTailroom);
  if (!srtp_in_->unprotect_rtcp(buf)) return;
  auto items = parse_rtcp(buf);
  if (!items) return;
  for (const auto& item : *items) {
    // Each item goes to the sender whose SSRC it concerns; items for unknown SSRCs match no track
    // and are dropped.
    uint32_t ssrc = rtcp_media_ssrc(item);
    for (auto& tr : tracks_) {
      if (!tr.sender || tr.sender->ssrc() != ssrc) continue;
      // Packets the sender returns go out at once, and the keyframe requests it has collected
      // become events for the track's mid.
      send_rtp(tr.sender->handle_rtcp(last_now_, item));
      while (auto k = tr.sender->poll_keyframe_request()) push_event(KeyframeRequest{tr.mid, *k});
    }
  }
}

// Called from handle_timeout: each sending track may emit a sender report, sent as SRTCP, and a
// stats event.
void PeerConnection::pump_media() {
  if (!srtp_out_) return;
  for (auto& tr : tracks_) {
    if (!tr.sender) continue;
    if (auto sr = tr.sender->poll_sender_report(last_now_)) send_rtcp(std::move(*sr));
    if (auto stats = tr.sender->poll_stats(last_now_)) push_event(std::move(*stats));
  }
}

// A handle is given only for a track that sends; it refers to the track by index into tracks_.
std::optional<MediaWriter> PeerConnection::writer(std::string_view mid) {
  for (size_t i = 0; i < tracks_.size(); ++i)
    if (tracks_[i].mid == mid && tracks_[i].sender) return MediaWriter(this, i);
  return std::nullopt;
}

// The handle reads through pc_ and index_, so it must not outlive the connection.
const std::string& MediaWriter::mid() const { return pc_->tracks_[index_].mid; }
MediaKind MediaWriter::kind() const { return pc_->tracks_[index_].kind; }
const std::vector<PayloadParams>& MediaWriter::payload_params() const { return pc_->tracks_[index_].params; }

bool MediaWriter::accepts_payload_type(uint8_t payload_type) const {
  const auto& p = pc_->tracks_[index_].params;
  return std::any_of(p.begin(), p.end(), [&](const PayloadParams& x) { return x.payload_type == payload_type; });
}

core::Result<void> MediaWriter::write(uint8_t payload_type, Instant wallclock, uint64_t rtp_time,
                                      std::vector<uint8_t> data, const ExtensionValues& ext) {
  auto& track = pc_->tracks_[index_];
  const PayloadParams* params = nullptr;
  // If a payload type appears more than once, the last match wins.
  for (const auto& p : track.params)
    if (p.payload_type == payload_type) params = &p;
  if (!params) return core::fail("협상되지 않은 payload type " + std::to_string(payload_type));
  // Writing before SRTP exists or after a disconnect fails without touching the sender.
  if (!pc_->srtp_out_ || pc_->disconnected_) return core::fail("미디어를 보낼 연결이 없음");
  // The capture instant is never later than now: it moves the connection's
  // clock forward (clamped) between time-out inputs.
  Instant now = pc_->clamp(wallclock);
  // The sender packetizes at the clamped instant; the RTP packets it returns are protected and
  // sent in order.
  auto packets = track.sender->write(now, payload_type, params->codec, rtp_time, std::move(data), ext);
  pc_->send_rtp(std::move(packets));
  return {};
}

// ---- channels ------------------------------------------------------------

std::optional<Channel> PeerConnection::channel(uint16_t id) {
  // A handle is given only for an id that SCTP reported open.
  if (!sctp_ || !channels_.contains(id)) return std::nullopt;
  return Channel(this, id);
}

// Open means known to this connection and still open in the association.
bool Channel::is_open() const { return pc_->sctp_ && pc_->channels_.contains(id_) && pc_->sctp_->is_open(id_); }

core::Result<ChannelWrite> Channel::write_text(std::string_view text) {
  // Text is sent as its raw bytes, flagged as non-binary.
  return write(false, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

core::Result<ChannelWrite> Channel::write_binary(std::span<const uint8_t> bytes) { return write(true, bytes); }

core::Result<ChannelWrite> Channel::write(bool binary, std::span<const uint8_t> bytes) {
  if (!is_open()) return core::fail("데이터 채널이 열려 있지 않음: " + std::to_string(id_));
  // The size is checked against the peer's limit before SCTP sees the message.
  if (bytes.size() > pc_->remote_max_message_size_)
    return core::fail("메시지가 상대의 최대 크기보다 큼: " + std::to_string(bytes.size()));
  // Full is a soft result the caller can retry; only Error becomes a failure.
  switch (pc_->sctp_->send(id_, binary, bytes)) {
    case WriteResult::Accepted: return ChannelWrite::Accepted;
    case WriteResult::Full: return ChannelWrite::Full;
    case WriteResult::Error: break;
  }
  return core::fail("데이터 채널 쓰기 실패: " + std::to_string(id_));
}

// Zero when there is no association.
size_t Channel::buffered_amount() const { return pc_->sctp_ ? pc_->sctp_->buffered_amount(id_) : 0; }

void Channel::set_buffered_amount_low_threshold(size_t bytes) {
  if (pc_->sctp_) pc_->sctp_->set_buffered_low_threshold(id_, bytes);
}

}  // namespace webrtc
