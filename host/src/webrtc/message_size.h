#pragma once
#include <cstddef>
namespace webrtc {
// The largest data-channel message this side takes: advertised in the SDP
// answer and enforced when SCTP reassembles a message.
inline constexpr size_t kLocalMaxMessageSize = 262144;
}  // namespace webrtc
