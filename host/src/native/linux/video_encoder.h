// The video encoder behind a capture: libavcodec with a hardware backend when
// the machine has one (VAAPI on a DRM render node, NVENC), else the software
// encoder. Each call encodes one I420 picture into one Annex B access unit;
// keyframes are IDR frames with the parameter sets in front.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVBufferRef;

namespace vxm_linux {

struct EncoderConfig {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t codec = 0;  // 0 H.264, 1 HEVC
  uint32_t fps = 60;
  uint32_t bitrate = 20'000'000;
  uint32_t vbv_frames = 1;
  uint32_t preset = 1;  // 1 fastest .. 7 slowest
};

class VideoEncoder {
 public:
  VideoEncoder() = default;
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Opens the first backend that works. The software encoder serves H.264
  // always and HEVC only when VEXLOR_SOFT_HEVC=1. False with error_text set
  // (tagged "[encoder:no-encoder]") when none opens.
  bool open(const EncoderConfig& config, std::string& error_text);
  bool software() const { return software_; }
  const char* backend() const { return backend_; }

  // New target bitrate; applied to the next frame. Backends that cannot change
  // it on the fly are reopened there, starting with a keyframe; the bitrate in
  // use changes nothing. Returns 0, or
  // a negative libavcodec status when the reopen failed.
  int set_bitrate(uint32_t bitrate);

  // Encodes one picture (I420, planes packed one after the other at the
  // configured size). On success out holds the access unit (may be empty when
  // the encoder produced nothing) and keyframe its kind.
  bool encode(const uint8_t* i420, bool force_keyframe, std::vector<uint8_t>& out, bool& keyframe,
              std::string& error_text);

 private:
  bool open_backend(const char* name, std::string& error_text, int& status);
  bool reopen(std::string& error_text);
  void close();
  void apply_rate(AVCodecContext* ctx) const;

  EncoderConfig config_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;      // system-memory picture
  AVFrame* hw_frame_ = nullptr;   // VAAPI surface
  AVPacket* packet_ = nullptr;
  AVBufferRef* hw_device_ = nullptr;
  const char* backend_ = "";
  std::vector<uint8_t> nv12_;     // VAAPI upload staging
  bool software_ = false;
  bool live_bitrate_ = false;     // the backend takes a new bitrate without a reopen
  bool reopen_pending_ = false;
  int64_t pts_ = 0;
};

// What a new target bitrate does to a running encoder: nothing when it is the
// one in use, else a change between frames where the backend takes one
// ("live"), else a reopen that starts with a keyframe.
enum class BitrateChange { Same, Live, Reopen };
BitrateChange bitrate_change(uint32_t current, uint32_t wanted, bool live);

// The adapter a monitor names for an encoder backend (VideoEncoder::backend()):
// "VAAPI", "NVENC", else the software encoder "libx264".
const char* adapter_name(std::string_view backend);

// True when this machine can encode the codec (the probe described at
// vxm_codec_supported).
bool encoder_available(uint32_t codec);

}  // namespace vxm_linux
