#include "webrtc/media_sender.h"

#include <algorithm>
#include <random>

#include "core/log.h"
#include "webrtc/rtp_header.h"
#include "webrtc/rtp_packetizer.h"
#include "webrtc/srtp_session.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;

// Whole RTP packet after protection, header extensions and SRTP tag included.
constexpr size_t kMaxPacketSize = 1200;
constexpr Duration kHistoryAge = 2s;          // NACKs for older packets are not answered
constexpr size_t kHistoryMaxPackets = 8192;   // about 10 MB at most per sender
constexpr size_t kHistoryMaxBytes = 16u << 20;
// A resend older than the SRTP replay window would fail to protect.
static_assert(kHistoryMaxPackets <= SrtpSession::kReplayWindow);
constexpr Duration kReportInterval = 1s;
constexpr Duration kStatsInterval = 1s;
// A packet is resent at most once per this interval (or per smoothed RTT when
// larger).
constexpr Duration kMinResendInterval = 20ms;
// Each RTT sample moves the smoothed RTT by this share of the difference
// (RFC 6298's alpha): one report that was held up somewhere (a starved peer
// answered a second late) does not stop resends for as long as it says.
constexpr double kRttGain = 1.0 / 8;
constexpr size_t kMaxPendingKeyframeRequests = 4;

// Seconds from the NTP epoch (1900) to the Unix epoch (1970).
constexpr uint64_t kUnixEpochNtpSeconds = 2208988800ull;
// NTP time of the steady clock's origin when no wall-clock anchor was given; any
// consistent origin serves for LSR/DLSR.
constexpr uint64_t kDefaultNtpOrigin = kUnixEpochNtpSeconds;

uint64_t ntp_from_ns(int64_t ns) {
  // 32.32 fixed point; ns may be negative relative to an anchor
  uint64_t secs = static_cast<uint64_t>(ns / 1'000'000'000);
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    secs -= 1;
  }
  uint64_t frac = (static_cast<uint64_t>(rem) << 32) / 1'000'000'000u;
  return (secs << 32) + frac;
}

void put_be(std::vector<uint8_t>& v, auto bytes) { v.assign(bytes.begin(), bytes.end()); }

}  // namespace

MediaSender::MediaSender(std::string mid, uint32_t ssrc, std::string cname, uint32_t clock_rate, ExtensionIds ids)
    : mid_(std::move(mid)), ssrc_(ssrc), cname_(std::move(cname)), clock_rate_(clock_rate), ids_(ids) {
  // Id 0 is not a valid extension id; treat it as not negotiated.
  for (auto* id : {&ids_.mid, &ids_.playout_delay, &ids_.abs_capture_time}) {
    if (*id == uint8_t{0}) id->reset();
  }
  if (mid_.size() > 255) ids_.mid.reset();  // cannot travel in a header extension
  std::random_device rd;
  next_sequence_ = static_cast<uint16_t>(rd() & 0x7FFF);  // room before the first wrap (RFC 3550)
  first_sequence_ = next_sequence_;
  stats_.mid = mid_;
}

void MediaSender::set_clock_anchor(Instant at, uint64_t ntp) { anchor_ = std::make_pair(at, ntp); }

uint64_t MediaSender::ntp_at(Instant t) const {
  if (anchor_) {
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - anchor_->first).count();
    return anchor_->second + ntp_from_ns(ns);
  }
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return (kDefaultNtpOrigin << 32) + ntp_from_ns(ns);
}

std::vector<std::vector<uint8_t>> MediaSender::write(Instant now, uint8_t payload_type, MediaCodec codec,
                                                     uint64_t rtp_time, std::vector<uint8_t> data,
                                                     const ExtensionValues& ext) {
  if (data.empty()) return {};
  RtpHeader header;
  header.payload_type = payload_type;
  header.timestamp = static_cast<uint32_t>(rtp_time);
  header.ssrc = ssrc_;
  header.force_two_byte = ids_.two_byte;
  if (ids_.mid && !mid_.empty()) {
    header.extensions.push_back({*ids_.mid, std::vector<uint8_t>(mid_.begin(), mid_.end())});
  }
  if (ids_.playout_delay && ext.playout_delay_10ms) {
    auto& e = header.extensions.emplace_back(RtpExtension{*ids_.playout_delay, {}});
    put_be(e.value, encode_playout_delay(ext.playout_delay_10ms->first, ext.playout_delay_10ms->second));
  }
  if (ids_.abs_capture_time && ext.abs_capture_time) {
    auto& e = header.extensions.emplace_back(RtpExtension{*ids_.abs_capture_time, {}});
    auto unix_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ext.abs_capture_time->time_since_epoch());
    put_be(e.value, encode_abs_capture_time((kUnixEpochNtpSeconds << 32) + ntp_from_ns(unix_ns.count())));
  } else if (ids_.abs_capture_time && ext.capture_instant && anchor_) {
    auto& e = header.extensions.emplace_back(RtpExtension{*ids_.abs_capture_time, {}});
    put_be(e.value, encode_abs_capture_time(ntp_at(*ext.capture_instant)));
  }
  const size_t header_size = rtp_header_size(header);
  const size_t budget = kMaxPacketSize - std::min(kMaxPacketSize - 64, header_size + SrtpSession::kMaxRtpOverhead);

  std::vector<std::vector<uint8_t>> packets;
  switch (codec) {
    case MediaCodec::H264:
      packets = packetize_h264(data, budget, header_size, SrtpSession::kProtectTailroom);
      break;
    case MediaCodec::H265:
      packets = packetize_h265(data, budget, header_size, SrtpSession::kProtectTailroom);
      break;
    case MediaCodec::Opus:
      packets = packetize_opus(data, header_size, SrtpSession::kProtectTailroom);
      break;
  }

  for (size_t i = 0; i < packets.size(); ++i) {
    auto& p = packets[i];
    header.sequence = next_sequence_++;
    header.marker = codec != MediaCodec::Opus && i + 1 == packets.size();
    if (!write_rtp_header(header, p)) {
      core::log::get("webrtc::media_sender")->warn("mid {}: RTP header could not be written", mid_);
      return {};
    }
    report_packets_ += 1;
    report_octets_ += static_cast<uint32_t>(p.size() - header_size);
    stats_.packets += 1;
    stats_.bytes += p.size();
    remember(now, header.sequence, p);
  }
  last_rtp_ = std::make_pair(ext.capture_instant.value_or(now), rtp_time);
  if (!next_report_) next_report_ = now;
  if (!next_stats_) next_stats_ = now + kStatsInterval;
  prune_history(now);
  return packets;
}

void MediaSender::remember(Instant now, uint16_t sequence, const std::vector<uint8_t>& packet) {
  if (!history_.empty() && static_cast<uint16_t>(history_.back().sequence + 1) != sequence) {
    history_.clear();  // cannot happen: sequence numbers are only assigned here
    history_bytes_ = 0;
  }
  SentPacket sent;
  sent.sequence = sequence;
  sent.sent_at = now;
  sent.bytes = packet;
  history_bytes_ += sent.bytes.size();
  history_.push_back(std::move(sent));
}

void MediaSender::prune_history(Instant now) {
  while (!history_.empty() &&
         (history_.size() > kHistoryMaxPackets || history_bytes_ > kHistoryMaxBytes ||
          now - history_.front().sent_at > kHistoryAge)) {
    history_bytes_ -= history_.front().bytes.size();
    history_.pop_front();
  }
}

MediaSender::SentPacket* MediaSender::find_sent(uint16_t sequence) {
  if (history_.empty()) return nullptr;
  size_t index = static_cast<uint16_t>(sequence - history_.front().sequence);
  if (index >= history_.size()) return nullptr;
  SentPacket& p = history_[index];
  return p.sequence == sequence ? &p : nullptr;
}

void MediaSender::request_keyframe(KeyframeKind kind) {
  // A request that is still pending already covers this one.
  if (std::find(keyframe_requests_.begin(), keyframe_requests_.end(), kind) != keyframe_requests_.end()) return;
  if (keyframe_requests_.size() >= kMaxPendingKeyframeRequests) return;
  keyframe_requests_.push_back(kind);
}

std::vector<std::vector<uint8_t>> MediaSender::handle_rtcp(Instant now, const RtcpItem& item) {
  std::vector<std::vector<uint8_t>> resend;
  if (rtcp_media_ssrc(item) != ssrc_) return resend;
  if (const auto* nack = std::get_if<RtcpNack>(&item)) {
    stats_.nacks += 1;
    prune_history(now);
    Duration interval = kMinResendInterval;
    if (smoothed_rtt_ms_) {
      interval = std::max(interval, std::chrono::duration_cast<Duration>(
                                        std::chrono::duration<double, std::milli>(*smoothed_rtt_ms_)));
    }
    for (uint16_t seq : nack->sequence_numbers) {
      SentPacket* p = find_sent(seq);
      if (!p) continue;
      if (p->last_resent && now - *p->last_resent < interval) continue;
      p->last_resent = now;
      stats_.packets += 1;
      stats_.bytes += p->bytes.size();
      auto& out = resend.emplace_back();
      out.reserve(p->bytes.size() + SrtpSession::kProtectTailroom);
      out.assign(p->bytes.begin(), p->bytes.end());
    }
  } else if (std::holds_alternative<RtcpPli>(item)) {
    stats_.plis += 1;
    request_keyframe(KeyframeKind::Pli);
  } else if (const auto* fir = std::get_if<RtcpFir>(&item)) {
    auto key = std::make_pair(fir->sender_ssrc, fir->sequence_number);
    if (last_fir_ == key) return resend;  // repetition of a request already seen
    last_fir_ = key;
    stats_.firs += 1;
    request_keyframe(KeyframeKind::Fir);
  } else if (const auto* block = std::get_if<RtcpReportBlock>(&item)) {
    stats_.loss = block->fraction_lost / 256.0;
    stats_.reported_lost = block->cumulative_lost;
    // The receiver counts its cycles from the first packet it saw: ours, unless
    // the first ones were lost, which it cannot know of either.
    if (block->highest_sequence >= first_sequence_) {
      stats_.reported_expected = uint64_t{block->highest_sequence} - first_sequence_ + 1;
    } else {
      stats_.reported_expected.reset();
    }
    if (block->last_sr != 0) {
      uint32_t rtt = ntp_compact(ntp_at(now)) - block->last_sr - block->delay_since_last_sr;
      if (rtt < 0x80000000u) {  // a "negative" value is bogus
        stats_.rtt_ms = rtt * 1000.0 / 65536.0;
        smoothed_rtt_ms_ = smoothed_rtt_ms_ ? *smoothed_rtt_ms_ + kRttGain * (*stats_.rtt_ms - *smoothed_rtt_ms_)
                                            : *stats_.rtt_ms;
      }
    }
  }
  return resend;
}

std::optional<KeyframeKind> MediaSender::poll_keyframe_request() {
  if (keyframe_requests_.empty()) return std::nullopt;
  KeyframeKind k = keyframe_requests_.front();
  keyframe_requests_.pop_front();
  return k;
}

std::optional<std::vector<uint8_t>> MediaSender::poll_sender_report(Instant now) {
  if (!next_report_ || now < *next_report_ || !last_rtp_) return std::nullopt;
  next_report_ = *next_report_ + kReportInterval;
  if (*next_report_ <= now) next_report_ = now + kReportInterval;
  RtcpSenderInfo info;
  info.sender_ssrc = ssrc_;
  info.ntp = ntp_at(now);
  // RTP time of `now`, extrapolated from the last media written.
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_rtp_->first).count();
  __int128 ticks = static_cast<__int128>(elapsed) * clock_rate_ / 1'000'000'000;
  info.rtp_time = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<__int128>(last_rtp_->second) + ticks));
  info.packet_count = report_packets_;
  info.octet_count = report_octets_;
  return build_sender_report(info, cname_);
}

std::optional<EgressStats> MediaSender::poll_stats(Instant now) {
  if (!next_stats_ || now < *next_stats_) return std::nullopt;
  next_stats_ = *next_stats_ + kStatsInterval;
  if (*next_stats_ <= now) next_stats_ = now + kStatsInterval;
  return stats_;
}

std::optional<Instant> MediaSender::next_timeout() const {
  if (next_report_ && next_stats_) return std::min(*next_report_, *next_stats_);
  return next_report_ ? next_report_ : next_stats_;
}

}  // namespace webrtc
