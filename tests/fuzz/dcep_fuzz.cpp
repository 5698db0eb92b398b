// libFuzzer entry for the DCEP parser: whatever parses must survive a round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "webrtc/data_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto open = webrtc::dcep::parse_open(std::span<const uint8_t>(data, size));
  (void)webrtc::dcep::is_ack(std::span<const uint8_t>(data, size));
  if (!open) return 0;
  auto again = webrtc::dcep::parse_open(webrtc::dcep::serialize_open(*open));
  if (!again || again->label != open->label || again->protocol != open->protocol ||
      again->channel_type != open->channel_type || again->reliability_parameter != open->reliability_parameter) {
    std::abort();
  }
  return 0;
}
