#include "webrtc/sctp_association.h"

#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/log.h"
#include "webrtc/data_channel.h"

// usrsctp runs without threads here: it is initialised once per process with usrsctp_init_nothreads and its
// timer wheel is advanced from handle_timeout. usrsctp has one clock for every association in the process, so
// each association maps its injected time onto a shared process clock (anchored when it starts) and the
// process clock only moves forward. Associations are known to usrsctp by an integer id registered as its
// "address"; the output callback looks the id up in a process-wide map and only queues the packet, so a
// callback that fires after an association is gone does nothing. Every usrsctp call happens under one
// process-wide (recursive) lock, because the output callback runs inside those calls.
//
// Known limit of usrsctp: when its retransmission timer fires it only resends chunks that have been
// outstanding for the smoothed round-trip time measured by the wall clock, and it measures round trips by the
// wall clock too. With the steady clock as injected time (the engine) that is the same thing; a simulation
// running far ahead of real time sees a lost last packet repaired only once a few real milliseconds passed.
// Losses followed by more data are repaired by fast retransmission, which does not depend on the clock.

namespace webrtc {

namespace {

constexpr uint16_t kStreams = 1024;
constexpr uint32_t kSctpMtu = 1200;
constexpr int kSendBuffer = 1024 * 1024;
constexpr int kReceiveBuffer = 1024 * 1024;
constexpr size_t kMaxQueuedPackets = 4096;
constexpr size_t kMaxQueuedEvents = 65536;
constexpr Duration kTick = std::chrono::milliseconds(10);

std::shared_ptr<spdlog::logger> sctp_logger() { return core::log::get("webrtc::sctp_association"); }

struct Registry {
  std::recursive_mutex mu;
  std::unordered_map<uintptr_t, SctpAssociation::Impl*> by_id;
  uintptr_t next_id = 1;
  Duration clock{0};   // process SCTP clock
  Duration ticked{0};  // part of clock already handed to usrsctp_handle_timers
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: late callbacks may still look in it
  return *r;
}

int conn_output(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t set_df);

void init_usrsctp_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init_nothreads(0, conn_output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(10 * 1024);
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_max_default(10 * 1000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10 * 1000);
    // usrsctp aborts the association when one chunk has been sent 30 times, fast retransmissions included.
    // It fast-retransmits a missing chunk again every time three more acknowledgements of later data come,
    // so a receiver that keeps losing that chunk (a full socket buffer) while it acknowledges the small
    // messages sent after it uses the 30 up in well under a second and loses the session. The association
    // fails only as the standard has it: Association.Max.Retrans timeouts in a row without an acknowledgement.
    usrsctp_sysctl_set_sctp_max_retran_chunk(0);
    usrsctp_sysctl_set_sctp_sendspace(kSendBuffer);
    usrsctp_sysctl_set_sctp_recvspace(kReceiveBuffer);
  });
}

}  // namespace

struct SctpAssociation::Impl {
  uintptr_t id = 0;
  uint16_t local_port;
  uint16_t remote_port;
  size_t max_send_message;
  bool dtls_client;

  struct socket* sock = nullptr;
  bool started = false;
  bool is_established = false;
  bool lost = false;

  Duration clock_offset{0};  // process clock = injected time + offset
  Instant last_tick{};

  std::vector<std::vector<uint8_t>> outgoing;
  size_t dropped_packets = 0;
  std::vector<SctpEvent> events;

  std::map<uint16_t, DataChannelState> channels;
  std::deque<std::pair<uint16_t, std::vector<uint8_t>>> control;  // DCEP messages, sent first
  std::set<uint16_t> reset_wanted;                               // outgoing streams to reset
  uint16_t next_local_id;
  uint16_t pump_start = 0;

  struct Partial {
    uint32_t ppid = 0;
    std::vector<uint8_t> bytes;
    bool discarding = false;
  };
  std::map<uint16_t, Partial> partial;  // incoming messages delivered in pieces
  std::vector<uint8_t> notification;    // notification delivered in pieces
  std::vector<uint8_t> recv_buf = std::vector<uint8_t>(65536);
  size_t dropped_messages = 0;

  template <typename Event>
  void emit(Event&& ev) {
    if (events.size() >= kMaxQueuedEvents) {
      ++dropped_messages;
      return;
    }
    events.emplace_back(std::in_place_type<std::decay_t<Event>>, std::forward<Event>(ev));
  }

  bool peer_parity(uint16_t sid) const {
    // The DTLS client opens even stream ids, the DTLS server odd ones.
    bool peer_even = !dtls_client;
    return (sid % 2 == 0) == peer_even;
  }

  void tick(Instant now);
  void poll_socket();
  void on_notification(const uint8_t* data, size_t len);
  void on_message(uint16_t sid, uint32_t ppid, std::vector<uint8_t> bytes);
  void on_dcep(uint16_t sid, std::span<const uint8_t> bytes);
  void on_stream_reset(uint16_t flags, std::span<const uint16_t> streams);
  void association_lost(const std::string& reason);
  void pump();
  bool send_one(uint16_t sid, uint32_t ppid, std::span<const uint8_t> bytes, const DataChannelState* ch);
  void send_resets();
  void check_buffered_low();
  void after_input() {
    poll_socket();
    pump();
    poll_socket();
  }
};

namespace {

int conn_output(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t set_df) {
  (void)tos;
  (void)set_df;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.by_id.find(reinterpret_cast<uintptr_t>(addr));
  if (it == r.by_id.end() || buffer == nullptr) return 0;  // association gone: the packet goes nowhere
  SctpAssociation::Impl* impl = it->second;
  if (impl->outgoing.size() >= kMaxQueuedPackets) {
    ++impl->dropped_packets;
    return 0;
  }
  auto* p = static_cast<const uint8_t*>(buffer);
  impl->outgoing.emplace_back(p, p + length);
  return 0;
}

template <typename T>
bool set_option(struct socket* sock, int level, int name, const T& value) {
  return usrsctp_setsockopt(sock, level, name, &value, static_cast<socklen_t>(sizeof value)) == 0;
}

sockaddr_conn conn_address(uintptr_t id, uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = reinterpret_cast<void*>(id);
  return a;
}

}  // namespace

void SctpAssociation::Impl::tick(Instant now) {
  Registry& r = registry();
  Duration mapped = now.time_since_epoch() + clock_offset;
  if (mapped > r.clock) r.clock = mapped;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.clock - r.ticked);
  if (ms.count() > 0) {
    r.ticked += ms;
    usrsctp_handle_timers(static_cast<uint32_t>(std::min<int64_t>(ms.count(), 60 * 60 * 1000)));
  }
}

void SctpAssociation::Impl::poll_socket() {
  if (!sock) return;
  std::vector<uint8_t>& buf = recv_buf;
  for (int guard = 0; guard < 100000; ++guard) {
    sctp_rcvinfo rcv{};
    socklen_t infolen = sizeof rcv;
    unsigned int infotype = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t fromlen = sizeof from;
    ssize_t n = usrsctp_recvv(sock, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from), &fromlen, &rcv,
                              &infolen, &infotype, &flags);
    if (n < 0) {
      if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR && is_established) {
        association_lost(std::string("SCTP receive failed: ") + std::strerror(errno));
      }
      return;
    }
    if (n == 0) {
      if (is_established) association_lost("SCTP association shut down");
      return;
    }
    size_t len = static_cast<size_t>(n);
    if (flags & MSG_NOTIFICATION) {
      if (notification.size() + len <= 65536) notification.insert(notification.end(), buf.begin(), buf.begin() + n);
      if (flags & MSG_EOR) {
        std::vector<uint8_t> note = std::exchange(notification, {});
        on_notification(note.data(), note.size());
      }
      continue;
    }
    if (infotype != SCTP_RECVV_RCVINFO) continue;
    uint16_t sid = rcv.rcv_sid;
    uint32_t ppid = ntohl(rcv.rcv_ppid);
    Partial& part = partial[sid];
    if (part.bytes.empty() && !part.discarding) part.ppid = ppid;
    if (!part.discarding) {
      if (part.bytes.size() + len > kLocalMaxMessageSize) {
        part.discarding = true;
        part.bytes = {};
      } else {
        part.bytes.insert(part.bytes.end(), buf.begin(), buf.begin() + n);
      }
    }
    if (flags & MSG_EOR) {
      Partial done = std::move(part);
      partial.erase(sid);
      if (done.discarding) {
        ++dropped_messages;
        sctp_logger()->warn("SCTP message on stream {} larger than {} bytes discarded", sid, kLocalMaxMessageSize);
        continue;
      }
      on_message(sid, done.ppid, std::move(done.bytes));
    }
  }
}

void SctpAssociation::Impl::on_notification(const uint8_t* data, size_t len) {
  if (len < sizeof(sctp_notification::sn_header)) return;
  decltype(sctp_notification::sn_header) header;
  std::memcpy(&header, data, sizeof header);
  if (header.sn_length > len) return;
  switch (header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (len < sizeof(sctp_assoc_change)) return;
      sctp_assoc_change sac;
      std::memcpy(&sac, data, sizeof sac);
      switch (sac.sac_state) {
        case SCTP_COMM_UP:
          if (!lost) {
            is_established = true;
            sctp_logger()->info("SCTP association up ({} out, {} in streams)", sac.sac_outbound_streams,
                           sac.sac_inbound_streams);
          }
          break;
        case SCTP_COMM_LOST:
          association_lost("SCTP association lost (abort or retransmission limit)");
          break;
        case SCTP_SHUTDOWN_COMP:
          association_lost("SCTP association shut down");
          break;
        case SCTP_CANT_STR_ASSOC:
          association_lost("SCTP association could not be established");
          break;
        default:
          break;
      }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      association_lost("SCTP shutdown from peer");
      break;
    case SCTP_STREAM_RESET_EVENT: {
      if (len < sizeof(sctp_stream_reset_event)) return;
      sctp_stream_reset_event ev;
      std::memcpy(&ev, data, sizeof ev);
      size_t total = std::min<size_t>(ev.strreset_length, len);
      size_t count = (total - sizeof ev) / sizeof(uint16_t);
      std::vector<uint16_t> streams(count);
      std::memcpy(streams.data(), data + sizeof ev, count * sizeof(uint16_t));
      on_stream_reset(ev.strreset_flags, streams);
      break;
    }
    case SCTP_SENDER_DRY_EVENT:
      break;  // pump() runs after every input anyway
    case SCTP_REMOTE_ERROR:
      sctp_logger()->warn("SCTP remote error");
      break;
    default:
      break;
  }
}

void SctpAssociation::Impl::on_stream_reset(uint16_t flags, std::span<const uint16_t> streams) {
  if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
    sctp_logger()->warn("SCTP stream reset refused (flags {:#x})", flags);
  }
  for (uint16_t sid : streams) {
    partial.erase(sid);
    auto it = channels.find(sid);
    if (flags & SCTP_STREAM_RESET_INCOMING_SSN) {
      // The peer closed its side: close ours too (once our queued data is gone).
      if (it != channels.end()) {
        // Our own reset is already requested when we were the ones closing.
        if (it->second.state != DataChannelState::State::Closing) reset_wanted.insert(sid);
        channels.erase(it);
        emit(SctpChannelClosed{sid});
      }
    } else if (flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
      // Our reset went through; the channel is closed even if the peer never resets its side.
      if (it != channels.end() && it->second.state == DataChannelState::State::Closing) {
        channels.erase(it);
        emit(SctpChannelClosed{sid});
      }
    } else if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
      if (it != channels.end() && it->second.state == DataChannelState::State::Closing) {
        channels.erase(it);
        emit(SctpChannelClosed{sid});
      }
    }
  }
}

void SctpAssociation::Impl::association_lost(const std::string& reason) {
  if (lost) return;
  lost = true;
  is_established = false;
  sctp_logger()->info("{}", reason);
  for (auto& [sid, ch] : channels) emit(SctpChannelClosed{sid});
  channels.clear();
  control.clear();
  reset_wanted.clear();
  partial.clear();
  emit(SctpAssociationLost{reason});
}

void SctpAssociation::Impl::on_message(uint16_t sid, uint32_t ppid, std::vector<uint8_t> bytes) {
  if (ppid == dcep::kPpidControl) {
    on_dcep(sid, bytes);
    return;
  }
  auto it = channels.find(sid);
  if (it == channels.end() || it->second.state == DataChannelState::State::Closed) {
    ++dropped_messages;
    return;
  }
  DataChannelState& ch = it->second;
  if (ch.state == DataChannelState::State::Opening) {
    // A user message implies the peer's ACK.
    ch.state = DataChannelState::State::Open;
    emit(SctpChannelOpen{sid, ch.label, ch.protocol});
  }
  bool binary;
  switch (ppid) {
    case dcep::kPpidString:
    case dcep::kPpidStringPartial:
      binary = false;
      break;
    case dcep::kPpidBinary:
    case dcep::kPpidBinaryPartial:
      binary = true;
      break;
    case dcep::kPpidStringEmpty:
      binary = false;
      bytes.clear();
      break;
    case dcep::kPpidBinaryEmpty:
      binary = true;
      bytes.clear();
      break;
    default:
      ++dropped_messages;
      return;
  }
  emit(SctpChannelData{sid, binary, std::move(bytes)});
}

void SctpAssociation::Impl::on_dcep(uint16_t sid, std::span<const uint8_t> bytes) {
  if (dcep::is_ack(bytes)) {
    auto it = channels.find(sid);
    if (it != channels.end() && it->second.state == DataChannelState::State::Opening) {
      it->second.state = DataChannelState::State::Open;
      emit(SctpChannelOpen{sid, it->second.label, it->second.protocol});
    }
    return;
  }
  auto open = dcep::parse_open(bytes);
  if (!open) {
    ++dropped_messages;
    sctp_logger()->warn("malformed DCEP message on stream {} ({} bytes) ignored", sid, bytes.size());
    return;
  }
  if (!peer_parity(sid) || sid >= kStreams) {
    sctp_logger()->warn("DCEP OPEN on stream {} not usable by the peer ignored", sid);
    return;
  }
  if (channels.contains(sid) || reset_wanted.contains(sid)) {
    sctp_logger()->warn("DCEP OPEN on stream {} already in use ignored", sid);
    return;
  }
  DataChannelState ch;
  ch.id = sid;
  ch.state = DataChannelState::State::Open;
  ch.label = open->label;
  ch.protocol = open->protocol;
  ch.ordered = open->ordered();
  ch.reliability = open->reliability();
  ch.reliability_parameter = open->reliability_parameter;
  channels.emplace(sid, std::move(ch));
  control.emplace_back(sid, dcep::serialize_ack());
  emit(SctpChannelOpen{sid, open->label, open->protocol});
}

bool SctpAssociation::Impl::send_one(uint16_t sid, uint32_t ppid, std::span<const uint8_t> bytes,
                                     const DataChannelState* ch) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  // DCEP messages go ordered and reliably; so does everything before the peer's ACK.
  if (ch && ch->state == DataChannelState::State::Open) {
    if (!ch->ordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    if (ch->reliability == dcep::kPartialReliableRexmit) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
      spa.sendv_prinfo.pr_value = ch->reliability_parameter;
    } else if (ch->reliability == dcep::kPartialReliableTimed) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
      spa.sendv_prinfo.pr_value = ch->reliability_parameter;
    }
  }
  ssize_t n = usrsctp_sendv(sock, bytes.data(), bytes.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (n >= 0) return true;
  if (errno == EWOULDBLOCK || errno == EAGAIN) return false;
  // Anything else will not get better by retrying: drop the message.
  sctp_logger()->warn("SCTP send on stream {} failed: {}", sid, std::strerror(errno));
  ++dropped_messages;
  return true;
}

void SctpAssociation::Impl::pump() {
  if (!sock || !is_established || lost) return;
  while (!control.empty()) {
    auto& [sid, bytes] = control.front();
    if (!send_one(sid, dcep::kPpidControl, bytes, nullptr)) return;
    control.pop_front();
  }
  // Round robin over channels, one message each per round, until SCTP takes no more.
  bool blocked = false;
  bool progress = true;
  while (!blocked && progress) {
    progress = false;
    auto it = channels.lower_bound(pump_start);
    for (size_t visited = 0; visited < channels.size() && !blocked; ++visited) {
      if (it == channels.end()) it = channels.begin();
      DataChannelState& ch = it->second;
      if (!ch.queue.empty()) {
        auto& msg = ch.queue.front();
        size_t user_size = (msg.ppid == dcep::kPpidStringEmpty || msg.ppid == dcep::kPpidBinaryEmpty)
                               ? 0
                               : msg.bytes.size();
        if (send_one(ch.id, msg.ppid, msg.bytes, &ch)) {
          ch.buffered -= user_size;
          ch.queue.pop_front();
          progress = true;
        } else {
          blocked = true;
          pump_start = ch.id;
        }
      }
      ++it;
    }
  }
  check_buffered_low();
  send_resets();
}

void SctpAssociation::Impl::check_buffered_low() {
  for (auto& [sid, ch] : channels) {
    if (ch.above_threshold && ch.buffered <= ch.low_threshold) {
      ch.above_threshold = false;
      emit(SctpBufferedLow{sid});
    }
  }
}

void SctpAssociation::Impl::send_resets() {
  if (!sock || !is_established || lost) return;
  std::vector<uint16_t> ready;
  for (uint16_t sid : reset_wanted) {
    auto it = channels.find(sid);
    if (it == channels.end() || it->second.queue.empty()) ready.push_back(sid);
  }
  if (ready.empty()) return;
  size_t len = sizeof(sctp_reset_streams) + ready.size() * sizeof(uint16_t);
  std::vector<uint8_t> storage(len);
  auto* srs = reinterpret_cast<sctp_reset_streams*>(storage.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = static_cast<uint16_t>(ready.size());
  std::memcpy(storage.data() + sizeof(sctp_reset_streams), ready.data(), ready.size() * sizeof(uint16_t));
  if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, storage.data(), static_cast<socklen_t>(len)) ==
      0) {
    for (uint16_t sid : ready) reset_wanted.erase(sid);
  } else if (errno != EAGAIN && errno != EBUSY && errno != EALREADY) {
    sctp_logger()->warn("SCTP stream reset failed: {}", std::strerror(errno));
    for (uint16_t sid : ready) reset_wanted.erase(sid);
  }
  // Otherwise a reset is still in flight: try again on the next input.
}

SctpAssociation::SctpAssociation(uint16_t local_port, uint16_t remote_port, size_t remote_max_message_size,
                                 bool dtls_client)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.local_port = local_port;
  d.remote_port = remote_port;
  d.max_send_message =
      remote_max_message_size == 0 ? kSctpMaxSendMessage : std::min(remote_max_message_size, kSctpMaxSendMessage);
  d.dtls_client = dtls_client;
  d.next_local_id = dtls_client ? 0 : 1;
}

SctpAssociation::~SctpAssociation() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.by_id.erase(impl_->id);  // from here on, usrsctp output for this id goes nowhere
  if (impl_->sock) {
    usrsctp_close(impl_->sock);
    usrsctp_deregister_address(reinterpret_cast<void*>(impl_->id));
  }
}

void SctpAssociation::start(Instant now) {
  Impl& d = *impl_;
  if (d.started) return;
  d.started = true;
  d.last_tick = now;
  init_usrsctp_once();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  d.id = r.next_id++;
  d.clock_offset = r.clock - now.time_since_epoch();
  r.by_id[d.id] = &d;
  usrsctp_register_address(reinterpret_cast<void*>(d.id));

  auto fail = [&](const char* what) {
    sctp_logger()->error("SCTP setup failed at {}: {}", what, std::strerror(errno));
    d.association_lost(std::string("SCTP setup failed: ") + what);
  };
  d.sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!d.sock) return fail("socket");
  if (usrsctp_set_non_blocking(d.sock, 1) != 0) return fail("non-blocking");

  linger lin{1, 0};  // closing aborts silently; no data to drain on destruction
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  int on = 1;
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  sctp_paddrparams peer{};
  peer.spp_assoc_id = SCTP_FUTURE_ASSOC;
  peer.spp_flags = SPP_PMTUD_DISABLE;
  peer.spp_pathmtu = kSctpMtu;
  // The peer has one address, so only the association's own limit (time-outs in a row without an
  // acknowledgement) may decide that it is gone. usrsctp marks a path unreachable after its sixth time-out in
  // a row and then sends no new data on it until a heartbeat is answered (acknowledgements do not bring it
  // back): after a lossy stretch every channel stood still for one or more heartbeat periods (a heartbeat or
  // its answer lost) while the peer acknowledged the retransmissions.
  peer.spp_pathmaxrxt = std::numeric_limits<uint16_t>::max();
  int sndbuf = kSendBuffer;
  int rcvbuf = kReceiveBuffer;
  if (!set_option(d.sock, SOL_SOCKET, SO_LINGER, lin)) return fail("SO_LINGER");
  if (!set_option(d.sock, SOL_SOCKET, SO_SNDBUF, sndbuf)) return fail("SO_SNDBUF");
  if (!set_option(d.sock, SOL_SOCKET, SO_RCVBUF, rcvbuf)) return fail("SO_RCVBUF");
  if (!set_option(d.sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset)) return fail("SCTP_ENABLE_STREAM_RESET");
  if (!set_option(d.sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, on)) return fail("SCTP_RECVRCVINFO");
  if (!set_option(d.sock, IPPROTO_SCTP, SCTP_NODELAY, on)) return fail("SCTP_NODELAY");
  if (!set_option(d.sock, IPPROTO_SCTP, SCTP_INITMSG, init)) return fail("SCTP_INITMSG");
  if (!set_option(d.sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, peer)) return fail("SCTP_PEER_ADDR_PARAMS");
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT, SCTP_REMOTE_ERROR,
                        SCTP_SHUTDOWN_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_on = 1;
    ev.se_type = type;
    if (!set_option(d.sock, IPPROTO_SCTP, SCTP_EVENT, ev)) return fail("SCTP_EVENT");
  }
  sockaddr_conn local = conn_address(d.id, d.local_port);
  if (usrsctp_bind(d.sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail("bind");
  sockaddr_conn remote = conn_address(d.id, d.remote_port);
  if (usrsctp_connect(d.sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    return fail("connect");
  }
}

void SctpAssociation::handle_packet(Instant now, std::span<const uint8_t> packet) {
  Impl& d = *impl_;
  (void)now;
  // 12 bytes of common header and at least one 4-byte chunk header.
  if (!d.sock || d.lost || packet.size() < 16 || packet.size() > 65536) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  usrsctp_conninput(reinterpret_cast<void*>(d.id), packet.data(), packet.size(), 0);
  d.after_input();
}

void SctpAssociation::handle_timeout(Instant now) {
  Impl& d = *impl_;
  if (!d.sock) return;
  d.last_tick = std::max(d.last_tick, now);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  d.tick(now);
  if (!d.lost) d.after_input();
}

std::optional<Instant> SctpAssociation::next_timeout() const {
  const Impl& d = *impl_;
  if (!d.sock || d.lost) return std::nullopt;
  return d.last_tick + kTick;
}

std::vector<std::vector<uint8_t>> SctpAssociation::poll_outgoing() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return std::exchange(impl_->outgoing, {});
}

std::vector<SctpEvent> SctpAssociation::poll_events() { return std::exchange(impl_->events, {}); }

bool SctpAssociation::is_open(uint16_t id) const {
  auto it = impl_->channels.find(id);
  return it != impl_->channels.end() && it->second.state == DataChannelState::State::Open;
}

WriteResult SctpAssociation::send(uint16_t id, bool binary, std::span<const uint8_t> data) {
  Impl& d = *impl_;
  auto it = d.channels.find(id);
  if (d.lost || it == d.channels.end()) return WriteResult::Error;
  DataChannelState& ch = it->second;
  if (ch.state != DataChannelState::State::Open && ch.state != DataChannelState::State::Opening) {
    return WriteResult::Error;
  }
  if (data.size() > d.max_send_message) return WriteResult::Error;
  if (ch.buffered + data.size() > kSctpChannelBufferCap) return WriteResult::Full;
  DataChannelState::Pending msg;
  if (data.empty()) {
    msg.ppid = binary ? dcep::kPpidBinaryEmpty : dcep::kPpidStringEmpty;
    msg.bytes = {0};
  } else {
    msg.ppid = binary ? dcep::kPpidBinary : dcep::kPpidString;
    msg.bytes.assign(data.begin(), data.end());
  }
  ch.queue.push_back(std::move(msg));
  ch.buffered += data.size();
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    d.pump();
    d.poll_socket();
  }
  // The channel may be gone if polling saw the peer close it.
  auto again = d.channels.find(id);
  if (again != d.channels.end() && again->second.buffered > again->second.low_threshold) {
    again->second.above_threshold = true;
  }
  return WriteResult::Accepted;
}

size_t SctpAssociation::buffered_amount(uint16_t id) const {
  auto it = impl_->channels.find(id);
  return it == impl_->channels.end() ? 0 : it->second.buffered;
}

void SctpAssociation::set_buffered_low_threshold(uint16_t id, size_t bytes) {
  auto it = impl_->channels.find(id);
  if (it == impl_->channels.end()) return;
  it->second.low_threshold = bytes;
  it->second.above_threshold = it->second.buffered > bytes;
}

void SctpAssociation::close_channel(uint16_t id) {
  Impl& d = *impl_;
  auto it = d.channels.find(id);
  if (it == d.channels.end() || it->second.state == DataChannelState::State::Closing) return;
  it->second.state = DataChannelState::State::Closing;
  it->second.above_threshold = false;
  d.reset_wanted.insert(id);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  d.pump();
  d.poll_socket();
}

bool SctpAssociation::established() const { return impl_->is_established && !impl_->lost; }

std::optional<uint16_t> SctpAssociation::open_channel(const std::string& label, const SctpChannelOptions& options) {
  Impl& d = *impl_;
  if (!established()) return std::nullopt;
  uint16_t sid = d.next_local_id;
  while (sid < kStreams && (d.channels.contains(sid) || d.reset_wanted.contains(sid))) sid += 2;
  if (sid >= kStreams) return std::nullopt;
  d.next_local_id = static_cast<uint16_t>(sid + 2);

  dcep::OpenMessage open;
  open.label = label;
  open.protocol = options.protocol;
  open.channel_type = dcep::kReliable;
  if (options.max_retransmits) {
    open.channel_type = dcep::kPartialReliableRexmit;
    open.reliability_parameter = *options.max_retransmits;
  } else if (options.max_packet_life_time_ms) {
    open.channel_type = dcep::kPartialReliableTimed;
    open.reliability_parameter = *options.max_packet_life_time_ms;
  }
  if (!options.ordered) open.channel_type |= dcep::kUnorderedBit;

  DataChannelState ch;
  ch.id = sid;
  ch.state = DataChannelState::State::Opening;
  ch.label = label;
  ch.protocol = options.protocol;
  ch.ordered = options.ordered;
  ch.reliability = open.reliability();
  ch.reliability_parameter = open.reliability_parameter;
  d.channels.emplace(sid, std::move(ch));
  d.control.emplace_back(sid, dcep::serialize_open(open));
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  d.pump();
  return sid;
}

}  // namespace webrtc
