#pragma once
// SRTP/SRTCP with libsrtp2, keyed from the DTLS-SRTP export (key||salt).
// Outbound sessions allow re-protecting a packet index, so NACK retransmissions
// of the same RTP packet (same sequence number, no RTX) can be protected again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct srtp_ctx_t_;

namespace webrtc {

enum class SrtpDirection { Outbound, Inbound };

class SrtpSession {
 public:
  // profile: "SRTP_AES128_CM_SHA1_80" or "SRTP_AEAD_AES_128_GCM". key_salt is the
  // master key followed by the master salt (30 resp. 28 bytes). nullptr on failure.
  static std::unique_ptr<SrtpSession> create(const std::string& profile, std::span<const uint8_t> key_salt,
                                             SrtpDirection direction);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // In place; protect grows the packet by the authentication tag (and SRTCP index).
  bool protect_rtp(std::vector<uint8_t>& packet);
  bool protect_rtcp(std::vector<uint8_t>& packet);
  bool unprotect_rtp(std::vector<uint8_t>& packet);
  bool unprotect_rtcp(std::vector<uint8_t>& packet);

  // Largest number of bytes protect_rtp adds for any supported profile.
  static constexpr size_t kMaxRtpOverhead = 16;
  static constexpr size_t kMaxRtcpOverhead = 16 + 4;
  // Spare capacity to reserve behind a packet so that protecting it does not
  // reallocate (libsrtp may touch the whole possible trailer).
  static constexpr size_t kProtectTailroom = 16 + 128 + 4;
  // Replay window of both directions: inbound it absorbs reordering on lossy
  // paths; outbound it bounds how far behind the newest packet a retransmission
  // can still be protected, so it must cover the whole send history.
  static constexpr size_t kReplayWindow = 8192;

 private:
  explicit SrtpSession(srtp_ctx_t_* ctx) : ctx_(ctx) {}
  srtp_ctx_t_* ctx_;
};

}  // namespace webrtc
