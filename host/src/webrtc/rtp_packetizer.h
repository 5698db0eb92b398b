#pragma once
// RTP payload formats: H.264 (RFC 6184, packetization-mode 1), H.265 (RFC 7798)
// and Opus (RFC 7587). Each produced payload buffer starts with `headroom`
// reserved bytes so that the RTP header can be written in place.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace webrtc {

// Splits an Annex B byte stream at 3- and 4-byte start codes. Empty NAL units are
// dropped; bytes before the first start code are treated as one NAL unit.
std::vector<std::span<const uint8_t>> split_annex_b(std::span<const uint8_t> stream);

// Payloads for one access unit, in sending order; the last one carries the marker.
// max_payload is the payload budget (at least 16 bytes; smaller values are raised).
std::vector<std::vector<uint8_t>> packetize_h264(std::span<const uint8_t> access_unit, size_t max_payload,
                                                 size_t headroom, size_t tailroom = 0);
std::vector<std::vector<uint8_t>> packetize_h265(std::span<const uint8_t> access_unit, size_t max_payload,
                                                 size_t headroom, size_t tailroom = 0);
// One Opus packet as one payload (regardless of size).
std::vector<std::vector<uint8_t>> packetize_opus(std::span<const uint8_t> packet, size_t headroom,
                                                 size_t tailroom = 0);

}  // namespace webrtc
