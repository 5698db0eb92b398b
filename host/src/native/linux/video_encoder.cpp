/*
 * Opens a libavcodec encoder for H.264 or HEVC and feeds it one packed I420 picture per call. It
 * tries VAAPI first, then NVENC, then the x264/x265 software encoder. open picks the backend, and
 * open_backend builds the codec context, the reusable system-memory frame and, for VAAPI, a device
 * and a surface pool; close frees all of them and runs before every open. encode copies or
 * converts the picture into frame_, uploads it to a surface on VAAPI, sends it and gathers every
 * ready packet into one buffer. A bitrate change either goes straight into the running context
 * through apply_rate or sets reopen_pending_, which the next encode turns into a full reopen.
 */
#include "native/linux/video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace vxm_linux {
namespace {

// Speed presets from the fastest (1) to the slowest (7).
const char* software_preset(uint32_t preset) {
  static const char* const names[] = {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow"};
  // Out-of-range presets are clamped before indexing, so 0 gives "ultrafast" and 9 gives "slow".
  return names[std::clamp<uint32_t>(preset, 1, 7) - 1];
}

// Turns a libav status code into its message text through av_strerror.
std::string av_error_text(int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return text;
}

// Software HEVC is enabled only when the variable is exactly "1"; unset, empty or any other value
// keeps it off.
bool soft_hevc_allowed() {
  const char* value = std::getenv("VEXLOR_SOFT_HEVC");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The first DRM render node, empty when the machine has none.
std::string render_node() {
  // Tries renderD128 through renderD135 in order and returns the first one the process can both
  // read and write.
  for (int i = 128; i < 136; ++i) {
    std::string path = "/dev/dri/renderD" + std::to_string(i);
    if (access(path.c_str(), R_OK | W_OK) == 0) return path;
  }
  return {};
}

// NVENC needs the NVIDIA driver's CUDA library; without it the encoder would
// only print its loader failure.
bool cuda_present() {
  // The probe runs once per process; the library is loaded only to see that it exists and is
  // unloaded again at once.
  static const bool present = [] {
    void* lib = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (lib == nullptr) return false;
    dlclose(lib);
    return true;
  }();
  return present;
}

// Lowers libav's process-wide log level to errors once, however many encoders are opened.
void quiet_libav() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// The backend kind is read from the encoder name's suffix; a name with neither suffix is treated
// as software.
bool is_vaapi(const char* name) { return std::strstr(name, "_vaapi") != nullptr; }
bool is_nvenc(const char* name) { return std::strstr(name, "_nvenc") != nullptr; }

}  // namespace

VideoEncoder::~VideoEncoder() { close(); }

void VideoEncoder::close() {
  avcodec_free_context(&ctx_);
  av_frame_free(&frame_);
  av_frame_free(&hw_frame_);
  av_packet_free(&packet_);
  av_buffer_unref(&hw_device_);
}

void VideoEncoder::apply_rate(AVCodecContext* ctx) const {
  // fps is kept at least 1 and vbv_frames within 1..30, so the division below always has a nonzero
  // divisor.
  const uint32_t fps = std::max<uint32_t>(config_.fps, 1);
  const uint32_t vbv = std::clamp<uint32_t>(config_.vbv_frames, 1, 30);
  ctx->bit_rate = config_.bitrate;
  ctx->rc_max_rate = config_.bitrate;
  // The buffer holds vbv_frames frames' share of the bitrate.
  const uint64_t buffer = static_cast<uint64_t>(config_.bitrate) * vbv / fps;
  // Example: 20,000,000 bit/s at 60 fps with vbv_frames 1 gives 333,333 bits; 20,000 bit/s at 60
  // fps would give 333 and is raised to 1000.
  ctx->rc_buffer_size = static_cast<int>(std::clamp<uint64_t>(buffer, 1000, INT32_MAX));
}

bool VideoEncoder::open(const EncoderConfig& config, std::string& error_text) {
  quiet_libav();
  // Clears any earlier backend so a second open starts from nothing; fps is stored as at least 1
  // because the time base is built from it.
  close();
  config_ = config;
  config_.fps = std::max<uint32_t>(config_.fps, 1);
  const bool hevc = config_.codec != 0;
  const bool have_node = !render_node().empty();

  struct Candidate {
    const char* name;
    bool usable;
  };
  // The order is the preference order: VAAPI needs a render node, NVENC needs the CUDA library,
  // and the software encoder is skipped only for HEVC without the opt-in.
  const Candidate candidates[] = {
      {hevc ? "hevc_vaapi" : "h264_vaapi", have_node},
      {hevc ? "hevc_nvenc" : "h264_nvenc", cuda_present()},
      {hevc ? "libx265" : "libx264", !hevc || soft_hevc_allowed()},
  };
  // status keeps the code of the last candidate that failed; if no candidate was usable it stays
  // AVERROR_ENCODER_NOT_FOUND, and the error text reports that value.
  int status = AVERROR_ENCODER_NOT_FOUND;
  for (const auto& candidate : candidates) {
    if (!candidate.usable) continue;
    std::string ignored;
    if (open_backend(candidate.name, ignored, status)) return true;
  }
  error_text = "[encoder:no-encoder] " + std::string(hevc ? "H.265" : "H.264") + " 인코더를 열 수 없습니다 (" +
               std::to_string(status) + ")";
  return false;
}

// Builds one named backend from config_. On any failure it closes what it made and leaves ctx_
// null, so a caller can simply try the next name.
bool VideoEncoder::open_backend(const char* name, std::string& error_text, int& status) {
  close();
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) {
    status = AVERROR_ENCODER_NOT_FOUND;
    return false;
  }
  const bool vaapi = is_vaapi(name);
  const bool nvenc = is_nvenc(name);
  const bool software = !vaapi && !nvenc;
  ctx_ = avcodec_alloc_context3(codec);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (ctx_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
    status = AVERROR(ENOMEM);
    close();
    return false;
  }
  const int fps = static_cast<int>(config_.fps);
  ctx_->width = static_cast<int>(config_.width);
  ctx_->height = static_cast<int>(config_.height);
  ctx_->time_base = AVRational{1, fps};
  ctx_->framerate = AVRational{fps, 1};
  // pts counts up by one per frame against a 1/fps time base, so each pts is a frame index; GOPs
  // are at most 2*fps frames (120 at 60 fps), and without B-frames output keeps input order.
  ctx_->gop_size = 2 * fps;
  ctx_->max_b_frames = 0;
  ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // libyuv converts with the BT.601 matrix, limited range; the stream says so.
  ctx_->color_range = AVCOL_RANGE_MPEG;
  ctx_->colorspace = AVCOL_SPC_SMPTE170M;
  ctx_->color_primaries = AVCOL_PRI_BT709;
  ctx_->color_trc = AVCOL_TRC_BT709;
  apply_rate(ctx_);

  AVDictionary* options = nullptr;
  const bool hevc = config_.codec != 0;
  if (software) {
    av_dict_set(&options, "preset", software_preset(config_.preset), 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    if (hevc) {
      av_dict_set(&options, "x265-params",
                  "frame-threads=1:rc-lookahead=0:bframes=0:open-gop=0:repeat-headers=1:info=0:log-level=error", 0);
    } else {
      // Constrained Baseline fits every H.264 payload type a viewer offers
      // (42e0xx, 4200xx, 4d00xx, f400xx), whichever the session picked.
      av_dict_set(&options, "profile", "baseline", 0);
      av_dict_set(&options, "x264-params", "repeat-headers=1:rc-lookahead=0:sync-lookahead=0", 0);
      // zerolatency cuts each frame into one slice per thread and a frame is
      // done when its slowest slice is: on a busy machine every extra thread
      // is one more that may wait for a core. Four keep the median and cut
      // the tail (capture_bench on 8 busy cores: p99 halved, mean down a fifth).
      ctx_->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
    }
  } else if (nvenc) {
    // Presets 1..7 map onto NVENC's p1..p7, e.g. 3 becomes "p3".
    std::string preset = "p";
    preset += std::to_string(std::clamp<uint32_t>(config_.preset, 1, 7));
    av_dict_set(&options, "preset", preset.c_str(), 0);
    av_dict_set(&options, "tune", "ull", 0);
    av_dict_set(&options, "rc", "cbr", 0);
    av_dict_set(&options, "zerolatency", "1", 0);
    av_dict_set(&options, "delay", "0", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    av_dict_set(&options, "profile", "main", 0);
  } else {
    av_dict_set(&options, "rc_mode", "CBR", 0);
    av_dict_set(&options, "async_depth", "1", 0);
    ctx_->profile = hevc ? FF_PROFILE_HEVC_MAIN : FF_PROFILE_H264_MAIN;
    status = av_hwdevice_ctx_create(&hw_device_, AV_HWDEVICE_TYPE_VAAPI, render_node().c_str(), nullptr, 0);
    // On failure status keeps the libav code, which open puts into its error text.
    if (status < 0) {
      av_dict_free(&options);
      close();
      return false;
    }
    AVBufferRef* frames = av_hwframe_ctx_alloc(hw_device_);
    if (frames == nullptr) {
      status = AVERROR(ENOMEM);
      av_dict_free(&options);
      close();
      return false;
    }
    auto* frames_ctx = reinterpret_cast<AVHWFramesContext*>(frames->data);
    frames_ctx->format = AV_PIX_FMT_VAAPI;
    frames_ctx->sw_format = AV_PIX_FMT_NV12;
    frames_ctx->width = ctx_->width;
    frames_ctx->height = ctx_->height;
    // Surfaces come from a pool of VAAPI frames backed by NV12 at the picture size; encode takes
    // one per frame.
    frames_ctx->initial_pool_size = 4;
    status = av_hwframe_ctx_init(frames);
    if (status < 0) {
      av_buffer_unref(&frames);
      av_dict_free(&options);
      close();
      return false;
    }
    ctx_->hw_frames_ctx = frames;  // the context takes the reference
    ctx_->pix_fmt = AV_PIX_FMT_VAAPI;
    // A non-null hw_frame_ is what tells encode to take the upload path.
    hw_frame_ = av_frame_alloc();
  }

  // avcodec_open2 consumes the options it recognizes and leaves the rest in the dictionary, which
  // is freed either way.
  status = avcodec_open2(ctx_, codec, &options);
  av_dict_free(&options);
  if (status < 0) {
    error_text = av_error_text(status);
    close();
    return false;
  }
  // frame_ is in system memory: on VAAPI it holds the NV12 picture before upload, otherwise the
  // I420 picture the encoder reads directly.
  frame_->format = vaapi ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
  frame_->width = ctx_->width;
  frame_->height = ctx_->height;
  status = av_frame_get_buffer(frame_, 0);
  if (status < 0) {
    error_text = av_error_text(status);
    close();
    return false;
  }
  backend_ = software ? (hevc ? "libx265" : "libx264") : (vaapi ? "VAAPI" : "NVENC");
  software_ = software;
  // libx264 reconfigures its rate control between frames; the others reopen.
  live_bitrate_ = software && !hevc;
  // Success clears any pending reopen and restarts pts at 0, also when reached through reopen.
  reopen_pending_ = false;
  pts_ = 0;
  return true;
}

// Any label other than "VAAPI" or "NVENC" yields "libx264".
const char* adapter_name(std::string_view backend) {
  if (backend == "VAAPI") return "VAAPI";
  if (backend == "NVENC") return "NVENC";
  return "libx264";
}

// Rebuilds the same backend with the current config_, including any bitrate set since the last
// open. On failure backend_ and reopen_pending_ stay as they were, so the next encode tries again.
bool VideoEncoder::reopen(std::string& error_text) {
  const char* name = nullptr;
  const bool hevc = config_.codec != 0;
  if (std::strcmp(backend_, "VAAPI") == 0) name = hevc ? "hevc_vaapi" : "h264_vaapi";
  else if (std::strcmp(backend_, "NVENC") == 0) name = hevc ? "hevc_nvenc" : "h264_nvenc";
  else name = hevc ? "libx265" : "libx264";
  int status = 0;
  std::string detail;
  if (open_backend(name, detail, status)) return true;
  error_text = std::string(backend_) + " 인코더를 다시 열 수 없습니다 (" + std::to_string(status) + ")";
  return false;
}

BitrateChange bitrate_change(uint32_t current, uint32_t wanted, bool live) {
  if (wanted == current) return BitrateChange::Same;
  return live ? BitrateChange::Live : BitrateChange::Reopen;
}

int VideoEncoder::set_bitrate(uint32_t bitrate) {
  // Before a successful open the call does nothing and the bitrate is not stored; otherwise
  // config_ takes the new value even for Reopen, so the reopen uses it.
  if (ctx_ == nullptr) return 0;
  const BitrateChange change = bitrate_change(config_.bitrate, bitrate, live_bitrate_);
  config_.bitrate = bitrate;
  if (change == BitrateChange::Live) apply_rate(ctx_);
  if (change == BitrateChange::Reopen) reopen_pending_ = true;
  return 0;
}

bool VideoEncoder::encode(const uint8_t* i420, bool force_keyframe, std::vector<uint8_t>& out, bool& keyframe,
                          std::string& error_text) {
  out.clear();
  keyframe = false;
  // A reopen restarts the stream, so the first frame after it must be a keyframe.
  if (reopen_pending_) {
    if (!reopen(error_text)) return false;
    force_keyframe = true;
  }
  if (ctx_ == nullptr) {
    error_text = "인코더가 열려 있지 않습니다";
    return false;
  }
  int status = av_frame_make_writable(frame_);
  if (status < 0) {
    error_text = std::string(backend_) + " 처리 실패 (" + std::to_string(status) + ")";
    return false;
  }
  const int w = ctx_->width;
  const int h = ctx_->height;
  // Chroma planes are half size rounded up: 641x481 gives 321x241. At 640x480 the U plane starts
  // at byte 307,200 and the V plane at 384,000.
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  const uint8_t* y = i420;
  const uint8_t* u = y + static_cast<size_t>(w) * h;
  const uint8_t* v = u + static_cast<size_t>(cw) * ch;
  AVFrame* input = frame_;
  if (hw_frame_ != nullptr) {
    libyuv::I420ToNV12(y, w, u, cw, v, cw, frame_->data[0], frame_->linesize[0], frame_->data[1],
                       frame_->linesize[1], w, h);
    // Dropping the previous surface returns it to the pool before a new one is taken.
    av_frame_unref(hw_frame_);
    status = av_hwframe_get_buffer(ctx_->hw_frames_ctx, hw_frame_, 0);
    if (status >= 0) status = av_hwframe_transfer_data(hw_frame_, frame_, 0);
    if (status < 0) {
      error_text = std::string(backend_) + " 처리 실패 (" + std::to_string(status) + ")";
      return false;
    }
    input = hw_frame_;
  } else {
    libyuv::I420Copy(y, w, u, cw, v, cw, frame_->data[0], frame_->linesize[0], frame_->data[1],
                     frame_->linesize[1], frame_->data[2], frame_->linesize[2], w, h);
  }
  input->pts = pts_++;
  input->pict_type = force_keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  status = avcodec_send_frame(ctx_, input);
  if (status < 0) {
    error_text = std::string(backend_) + " 처리 실패 (" + std::to_string(status) + ")";
    return false;
  }
  // Gathers every packet ready now; EAGAIN means the encoder wants more input, so out can stay
  // empty. keyframe is set if any packet carries the key flag.
  while (true) {
    status = avcodec_receive_packet(ctx_, packet_);
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
    if (status < 0) {
      error_text = std::string(backend_) + " 압축 실패 (" + std::to_string(status) + ")";
      return false;
    }
    out.insert(out.end(), packet_->data, packet_->data + packet_->size);
    if (packet_->flags & AV_PKT_FLAG_KEY) keyframe = true;
    av_packet_unref(packet_);
  }
  return true;
}

bool encoder_available(uint32_t codec) {
  // Probes a codec by opening a 640x480, 60 fps, 2 Mbit/s encoder with the same backend order as
  // open; the destructor closes it again at once.
  VideoEncoder encoder;
  EncoderConfig config;
  config.width = 640;
  config.height = 480;
  config.codec = codec;
  config.fps = 60;
  config.bitrate = 2'000'000;
  std::string ignored;
  return encoder.open(config, ignored);
}

}  // namespace vxm_linux
