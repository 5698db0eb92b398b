// libFuzzer entry for the RTCP parser and the sender's handling of what it yields.
#include <cstddef>
#include <cstdint>
#include <span>

#include "webrtc/media_sender.h"
#include "webrtc/rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto items = webrtc::parse_rtcp(std::span<const uint8_t>(data, size));
  if (!items) return 0;
  static webrtc::MediaSender sender("0", 0x11223344, "fuzz", 90000, webrtc::ExtensionIds{1, 2, 3, false});
  static bool primed = false;
  webrtc::Instant now = webrtc::Instant{} + std::chrono::seconds(10);
  if (!primed) {
    std::vector<uint8_t> au(20000, 0x11);
    au[0] = 0;
    au[1] = 0;
    au[2] = 1;
    au[3] = 0x65;
    sender.write(now, 96, webrtc::MediaCodec::H264, 0, std::move(au), webrtc::ExtensionValues{});
    primed = true;
  }
  for (const auto& item : *items) {
    webrtc::RtcpItem routed = item;
    // Aim feedback at the sender so that its paths are exercised too.
    std::visit([](auto& v) {
      if constexpr (requires { v.media_ssrc; }) v.media_ssrc = 0x11223344;
    }, routed);
    (void)sender.handle_rtcp(now, routed);
    (void)webrtc::rtcp_media_ssrc(item);
  }
  while (sender.poll_keyframe_request()) {
  }
  return 0;
}
