/*
 * Builds libsrtp2 contexts for one direction and protects or unprotects RTP and RTCP packets in
 * place inside vectors. create() initialises the library once, maps the profile name to the same
 * crypto policy for RTP and RTCP, checks the key material length and builds the context, which the
 * session owns and frees on destruction. The four packet methods share run(), which gives libsrtp
 * spare room behind the packet and then trims the vector to the length libsrtp reports.
 */
#include "webrtc/srtp_session.h"

#include <srtp2/srtp.h>

#include <mutex>

#include "core/log.h"

namespace webrtc {
namespace {

// libsrtp may write up to this many bytes past the packet while protecting.
constexpr size_t kRtpSlack = SRTP_MAX_TRAILER_LEN;
// SRTCP adds a 4-byte index besides the tag, so RTCP gets the extra room. The static_assert keeps
// the public tailroom at least as large as the largest slack used here.
constexpr size_t kRtcpSlack = SRTP_MAX_TRAILER_LEN + 4;
static_assert(SrtpSession::kProtectTailroom >= kRtcpSlack);

// srtp_init runs once per process under call_once and its result is cached. After a failure, every
// create() returns nullptr and the error is logged only once.
bool ensure_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    srtp_err_status_t st = srtp_init();
    ok = st == srtp_err_status_ok;
    if (!ok) core::log::get("webrtc::srtp_session")->error("srtp_init failed: {}", static_cast<int>(st));
  });
  return ok;
}

}  // namespace

std::unique_ptr<SrtpSession> SrtpSession::create(const std::string& profile, std::span<const uint8_t> key_salt,
                                                  SrtpDirection direction) {
  if (!ensure_init()) return nullptr;
  srtp_policy_t policy{};
  size_t expected = 0;
  if (profile == "SRTP_AES128_CM_SHA1_80") {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    expected = SRTP_AES_ICM_128_KEY_LEN_WSALT;
  } else if (profile == "SRTP_AEAD_AES_128_GCM") {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    expected = SRTP_AES_GCM_128_KEY_LEN_WSALT;
  } else {
    core::log::get("webrtc::srtp_session")->warn("unsupported SRTP profile {}", profile);
    return nullptr;
  }
  if (key_salt.size() != expected) {
    core::log::get("webrtc::srtp_session")->warn("SRTP key material of {} bytes for {} (need {})", key_salt.size(), profile,
                                        expected);
    return nullptr;
  }
  std::vector<uint8_t> key(key_salt.begin(), key_salt.end());
  // Each session serves any SSRC in its direction. Only outbound sessions accept a packet index
  // that was already protected.
  policy.ssrc.type = direction == SrtpDirection::Outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.key = key.data();
  policy.window_size = kReplayWindow;
  policy.allow_repeat_tx = direction == SrtpDirection::Outbound ? 1 : 0;
  policy.next = nullptr;
  srtp_t ctx = nullptr;
  srtp_err_status_t st = srtp_create(&ctx, &policy);
  if (st != srtp_err_status_ok) {
    core::log::get("webrtc::srtp_session")->warn("srtp_create failed: {}", static_cast<int>(st));
    return nullptr;
  }
  return std::unique_ptr<SrtpSession>(new SrtpSession(ctx));
}

SrtpSession::~SrtpSession() {
  if (ctx_) srtp_dealloc(ctx_);
}

namespace {

template <typename F>
bool run(std::vector<uint8_t>& packet, size_t slack, F&& f) {
  // libsrtp takes the length as an int, so a packet that would pass INT32_MAX once the slack is
  // added is refused before any resize.
  if (packet.size() > static_cast<size_t>(INT32_MAX) - slack) return false;
  int len = static_cast<int>(packet.size());
  packet.resize(packet.size() + slack);
  srtp_err_status_t st = f(packet.data(), &len);
  if (st != srtp_err_status_ok || len < 0 || static_cast<size_t>(len) > packet.size()) {
    packet.resize(packet.size() - slack);
    return false;
  }
  // On success the vector is cut to the length libsrtp wrote back; for example, a 100-byte RTP
  // packet under the SHA1-80 profile ends at 110 bytes with its 10-byte tag.
  packet.resize(static_cast<size_t>(len));
  return true;
}

}  // namespace

bool SrtpSession::protect_rtp(std::vector<uint8_t>& packet) {
  // 12 bytes is the fixed RTP header, and 8 below is the RTCP header plus sender SSRC; shorter
  // input never reaches libsrtp.
  if (packet.size() < 12) return false;
  return run(packet, kRtpSlack, [&](uint8_t* d, int* len) { return srtp_protect(ctx_, d, len); });
}

bool SrtpSession::protect_rtcp(std::vector<uint8_t>& packet) {
  if (packet.size() < 8) return false;
  return run(packet, kRtcpSlack, [&](uint8_t* d, int* len) { return srtp_protect_rtcp(ctx_, d, len); });
}

bool SrtpSession::unprotect_rtp(std::vector<uint8_t>& packet) {
  if (packet.size() < 12) return false;
  // Unprotecting only shrinks the packet, so no slack is added.
  return run(packet, 0, [&](uint8_t* d, int* len) { return srtp_unprotect(ctx_, d, len); });
}

bool SrtpSession::unprotect_rtcp(std::vector<uint8_t>& packet) {
  if (packet.size() < 8) return false;
  return run(packet, 0, [&](uint8_t* d, int* len) { return srtp_unprotect_rtcp(ctx_, d, len); });
}

}  // namespace webrtc
