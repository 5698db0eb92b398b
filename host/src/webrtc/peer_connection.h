// The peer connection the engine drives: one viewer, answer-only, one BUNDLE
// transport (ICE controlled, DTLS 1.2, SCTP data channels, SRTP media out).
// Sans-IO: every input carries its time; outputs are drained with
// poll_output() until it yields a Timeout, which is always the last item:
//
//   auto pc = ConfigBuilder().clear_codecs().enable_h264().enable_opus().build(now).value();
//   pc->add_local_candidate(make_host_candidate(local_addr, "udp").value());
//   auto answer = pc->accept_offer(parse_offer(sdp).value());     // print_answer(*answer)
//   pc->handle_timeout(now);
//   ... for each datagram: classify_datagram(); Receive r{...}; if (pc->accepts(r)) pc->handle_receive(r);
//   ... then drain: Transmit -> sendto(source socket), Event -> handle, Timeout -> next wake-up.
//
// The layers below drain the same way: poll_<what>() hands over what is ready.
// Answering the offer is the pure negotiate() (webrtc/negotiate.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "webrtc/candidate.h"
#include "webrtc/classify.h"
#include "webrtc/ice_agent.h"
#include "webrtc/media_sender.h"
#include "webrtc/negotiate.h"
#include "webrtc/sctp_association.h"
#include "webrtc/sdp.h"
#include "webrtc/socket_addr.h"
#include "webrtc/time.h"

namespace webrtc {

struct Certificate;
class DtlsTransport;
class SctpAssociation;
class SrtpSession;
class PeerConnection;

// ---- Configuration -------------------------------------------------------

struct PeerConfig {
  MediaOptions media;  // what we send and the header extensions we write
  Duration stats_interval = std::chrono::seconds(1);  // the senders report once a second; other values are not used
  std::optional<std::pair<Instant, uint64_t>> ntp_anchor;  // steady instant and its NTP time
  IceLimits ice;
};

class ConfigBuilder {
 public:
  ConfigBuilder() = default;  // H.264 and Opus, no header extensions, statistics every second
  ConfigBuilder& clear_codecs();
  ConfigBuilder& enable_h264();
  ConfigBuilder& enable_h265();
  ConfigBuilder& enable_opus();
  ConfigBuilder& set_extension(uint8_t id, HeaderExtension ext);
  ConfigBuilder& stats_interval(Duration interval);
  // Ties the steady clock to NTP wall-clock time (for absolute-capture-time
  // and sender reports); without it sender reports use an arbitrary origin.
  ConfigBuilder& ntp_anchor(Instant at, uint64_t ntp);
  ConfigBuilder& ice_limits(const IceLimits& limits);
  const PeerConfig& config() const { return config_; }
  // Makes the DTLS certificate; fails only when that fails.
  core::Result<std::unique_ptr<PeerConnection>> build(Instant start) const;

 private:
  PeerConfig config_;
};

// ---- Inputs and outputs --------------------------------------------------

enum class Protocol { Udp };

// One received datagram. `contents` is only read during the call.
struct Receive {
  Instant at;
  Protocol protocol = Protocol::Udp;
  SocketAddr source;
  SocketAddr destination;  // the local socket address it arrived on
  DatagramKind kind;
  std::span<const uint8_t> contents;
};


struct Connected {};
struct IceStateChange {
  IceConnectionState state;
};
struct MediaAdded {
  std::string mid;
  MediaKind kind;
};
struct ChannelOpen {
  uint16_t id;
  std::string label;
};
struct ChannelData {
  uint16_t id;
  bool binary;
  std::vector<uint8_t> bytes;
};
struct ChannelClose {
  uint16_t id;
};
struct ChannelBufferedAmountLow {
  uint16_t id;
};
struct KeyframeRequest {
  std::string mid;
  KeyframeKind kind;
};
using Event = std::variant<Connected, IceStateChange, MediaAdded, ChannelOpen, ChannelData, ChannelClose,
                           ChannelBufferedAmountLow, EgressStats, KeyframeRequest>;

struct Timeout {
  Instant at;
};

using Output = std::variant<Transmit, Event, Timeout>;

// ---- Channels and media writers --------------------------------------------

enum class ChannelWrite { Accepted, Full };

// A handle to one data channel; use it right away, do not keep it.
class Channel {
 public:
  uint16_t id() const { return id_; }
  bool is_open() const;
  // Full: the channel holds too much already, retry later. Error: the
  // channel is not open or the message is larger than the peer takes.
  core::Result<ChannelWrite> write_text(std::string_view text);
  core::Result<ChannelWrite> write_binary(std::span<const uint8_t> bytes);
  size_t buffered_amount() const;
  void set_buffered_amount_low_threshold(size_t bytes);

 private:
  friend class PeerConnection;
  Channel(PeerConnection* pc, uint16_t id) : pc_(pc), id_(id) {}
  core::Result<ChannelWrite> write(bool binary, std::span<const uint8_t> bytes);
  PeerConnection* pc_;
  uint16_t id_;
};

// A handle to the sending track of one media section; use it right away.
class MediaWriter {
 public:
  const std::string& mid() const;
  MediaKind kind() const;
  // Negotiated payloads in the offer's order.
  const std::vector<PayloadParams>& payload_params() const;
  bool accepts_payload_type(uint8_t payload_type) const;
  // One access unit (Annex B) or one Opus packet. `rtp_time` is taken modulo
  // 2^32 on the wire; `wallclock` is the capture instant. Header extensions
  // are written only from `ext` (absolute-capture-time only when
  // ext.capture_instant is given and an NTP anchor was configured).
  core::Result<void> write(uint8_t payload_type, Instant wallclock, uint64_t rtp_time, std::vector<uint8_t> data,
                           const ExtensionValues& ext);

 private:
  friend class PeerConnection;
  MediaWriter(PeerConnection* pc, size_t index) : pc_(pc), index_(index) {}
  PeerConnection* pc_;
  size_t index_;
};

// ---- The peer connection ---------------------------------------------------

class PeerConnection {
 public:
  PeerConnection(const PeerConfig& config, std::shared_ptr<const Certificate> cert, Instant start);
  ~PeerConnection();  // sends nothing to the peer
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // The candidate when it is new to this connection, otherwise nullopt.
  std::optional<Candidate> add_local_candidate(const Candidate& candidate);
  void invalidate_local_candidate(const Candidate& candidate);
  void add_remote_candidate(const Candidate& candidate);

  // Accepts the (first and only) offer and gives the answer.
  core::Result<SdpAnswer> accept_offer(const SdpOffer& offer);

  // Whether a datagram belongs to this connection: for STUN our ufrag or a
  // pending transaction, for the rest a known remote address.
  bool accepts(const Receive& input) const;
  core::Result<void> handle_receive(const Receive& input);
  core::Result<void> handle_timeout(Instant now);

  // Owned outputs one at a time; a Timeout ends each drain. An error ends the
  // session (fatal DTLS failure such as a fingerprint mismatch).
  core::Result<Output> poll_output();

  std::optional<Channel> channel(uint16_t id);
  std::optional<MediaWriter> writer(std::string_view mid);

  IceConnectionState ice_state() const { return ice_.state(); }
  // The largest data-channel message the peer takes (from its offer).
  uint64_t max_message_size() const { return std::min<uint64_t>(remote_max_message_size_, kSctpMaxSendMessage); }
  const std::string& local_fingerprint() const { return local_fingerprint_; }

 private:
  friend class Channel;
  friend class MediaWriter;

  struct Track {
    std::string mid;
    MediaKind kind;
    std::vector<PayloadParams> params;
    std::unique_ptr<MediaSender> sender;  // absent when we do not send on it
  };

  Instant clamp(Instant now);
  void drive();
  void flush_dtls();
  void pump_sctp();
  void on_dtls_connected();
  void send_path(std::vector<uint8_t> bytes);
  void send_rtp(std::vector<std::vector<uint8_t>> packets);
  void send_rtcp(std::vector<uint8_t> packet);
  void handle_rtcp(std::span<const uint8_t> packet);
  void pump_media();
  void push_event(Event e);
  void disconnect(const std::string& why);

  PeerConfig config_;
  std::shared_ptr<const Certificate> cert_;
  std::string local_fingerprint_;
  Instant last_now_;
  IceAgent ice_;
  bool offer_accepted_ = false;
  bool disconnected_ = false;
  std::optional<std::string> fatal_;

  std::unique_ptr<DtlsTransport> dtls_;
  bool dtls_client_ = true;
  bool dtls_started_ = false;
  bool dtls_connected_ = false;
  std::optional<std::pair<SocketAddr, SocketAddr>> dtls_path_;  // where DTLS last came from (local, remote)

  std::unique_ptr<SctpAssociation> sctp_;
  bool sctp_started_ = false;
  uint64_t remote_max_message_size_ = 65536;
  std::set<uint16_t> channels_;

  std::vector<Track> tracks_;
  std::unique_ptr<SrtpSession> srtp_out_;
  std::unique_ptr<SrtpSession> srtp_in_;
  std::string cname_;

  std::deque<Output> outputs_;
};

// Helpers the engine uses as free functions.
inline core::Result<SdpOffer> parse_sdp_offer(std::string_view text) { return parse_offer(text); }

}  // namespace webrtc
