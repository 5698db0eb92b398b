// Packetize + protect throughput of the media sending path for 1080p-sized
// H.264 access units: MediaSender::write (Annex B split, FU-A/STAP-A, RTP
// header with mid, playout-delay and absolute-capture-time, send history) and
// SrtpSession::protect_rtp for every packet, on one core.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "webrtc/media_sender.h"
#include "webrtc/srtp_session.h"

namespace {

using namespace std::chrono_literals;

// Builds an Annex B access unit padded with filler up to size bytes: a keyframe first carries the
// kParameterSets NAL units, then comes one start code, a header byte chosen by keyframe, and
// pseudo-random filler.
std::vector<uint8_t> access_unit(size_t size, bool keyframe) {
  static constexpr uint8_t kParameterSets[] = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02,
                                               0x27, 0xE5, 0xC0, 0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
  std::vector<uint8_t> au;
  au.reserve(size);
  if (keyframe) {
    for (uint8_t b : kParameterSets) au.push_back(b);
  }
  for (uint8_t b : {0, 0, 0, 1}) au.push_back(b);
  au.push_back(keyframe ? 0x65 : 0x41);
  // A fixed seed gives the same bytes on every call with the same size, so runs compare.
  uint32_t x = 12345;
  while (au.size() < size) {
    x = x * 1103515245 + 12345;
    // Bytes fall in 1..255 and are never 0, so the filler cannot hold a start code that would
    // split the unit further. For example, (x >> 16) % 255 == 0 gives 1.
    au.push_back(static_cast<uint8_t>(1 + (x >> 16) % 255));  // no start codes inside
  }
  return au;
}

void run(benchmark::State& state, const char* profile, size_t size, bool keyframe) {
  // The GCM profile takes a 28-byte key and any other profile takes 30.
  std::vector<uint8_t> key(std::string(profile) == "SRTP_AEAD_AES_128_GCM" ? 28 : 30, 0x5A);
  auto srtp = webrtc::SrtpSession::create(profile, key, webrtc::SrtpDirection::Outbound);
  if (!srtp) {
    state.SkipWithError("SRTP session");
    return;
  }
  webrtc::MediaSender sender("0", 0x1234, "bench", 90000, webrtc::ExtensionIds{9, 5, 13, false});
  webrtc::Instant now{};
  sender.set_clock_anchor(now, uint64_t{3974400000} << 32);
  // The unit is built once, outside the timed loop, so the timing covers only write and protect.
  const auto au = access_unit(size, keyframe);
  uint64_t rtp_time = 0;
  int64_t packets = 0, bytes = 0;
  for (auto _ : state) {
    webrtc::ExtensionValues ext{std::make_pair(uint16_t{0}, uint16_t{0}), now};
    auto out = sender.write(now, 102, webrtc::MediaCodec::H264, rtp_time, au, ext);
    // Bytes are counted after protect_rtp has handled each packet.
    for (auto& p : out) {
      if (!srtp->protect_rtp(p)) state.SkipWithError("protect");
      bytes += static_cast<int64_t>(p.size());
    }
    packets += static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
    // Each iteration stands for one frame at 60 fps: 16,667 us of clock, and 90000 / 60 = 1500
    // ticks of the 90 kHz RTP clock.
    now += 16667us;
    rtp_time += 1500;
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  // Without a rate flag, this counter is the plain average of packets per access unit over all
  // iterations.
  state.counters["pkts/AU"] =
      benchmark::Counter(static_cast<double>(packets) / static_cast<double>(state.iterations()));
}

// A P-frame of about 40 KB (20 Mbit/s at 60 fps) and a 250 KB keyframe.
BENCHMARK_CAPTURE(run, h264_p40k_gcm, "SRTP_AEAD_AES_128_GCM", 40000, false);
BENCHMARK_CAPTURE(run, h264_p40k_cm_sha1, "SRTP_AES128_CM_SHA1_80", 40000, false);
BENCHMARK_CAPTURE(run, h264_key250k_gcm, "SRTP_AEAD_AES_128_GCM", 250000, true);
BENCHMARK_CAPTURE(run, h264_key250k_cm_sha1, "SRTP_AES128_CM_SHA1_80", 250000, true);

}  // namespace

BENCHMARK_MAIN();
