/*
 * Sorts a datagram from the shared UDP port into STUN, DTLS, RTP or RTCP by its first byte, and
 * checks the length only where that kind needs it.
 */
#include "webrtc/classify.h"

namespace webrtc {

std::optional<DatagramKind> classify_datagram(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return std::nullopt;
  uint8_t b = datagram[0];
  if (b <= 3) {
    // A STUN header is 20 bytes, so anything shorter is rejected.
    if (datagram.size() < 20) return std::nullopt;
    return DatagramKind::Stun;
  }
  if (b >= 20 && b <= 63) return DatagramKind::Dtls;
  if (b >= 128 && b <= 191) {
    if (datagram.size() < 2) return std::nullopt;
    uint8_t pt = datagram[1];
    // Example: a second byte of 200 yields RTCP, and 96 yields RTP.
    if (pt >= 192 && pt <= 223) return DatagramKind::Rtcp;
    return DatagramKind::Rtp;
  }
  return std::nullopt;
}

const char* to_string(DatagramKind kind) {
  switch (kind) {
    case DatagramKind::Stun: return "STUN";
    case DatagramKind::Dtls: return "DTLS";
    case DatagramKind::Rtp: return "RTP";
    case DatagramKind::Rtcp: return "RTCP";
  }
  return "?";
}

}  // namespace webrtc
