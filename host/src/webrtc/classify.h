// Demultiplexing of datagrams that share one UDP port, by their first byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace webrtc {

enum class DatagramKind { Stun, Dtls, Rtp, Rtcp };

// STUN 0..3, DTLS 20..63, RTP/RTCP 128..191 (RTCP when the second byte is a
// packet type 192..223). Anything else, and empty datagrams, is nullopt.
std::optional<DatagramKind> classify_datagram(std::span<const uint8_t> datagram);

const char* to_string(DatagramKind kind);

}  // namespace webrtc
