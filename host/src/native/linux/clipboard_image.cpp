#include "native/linux/clipboard_image.h"

#include <spng.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>

namespace vxm_linux {

namespace {

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngCtx = std::unique_ptr<spng_ctx, SpngFree>;

// The most scans a progressive JPEG may have: the limit that libjpeg-turbo's
// TJFLAG_LIMITSCANS applies. Each scan walks the whole picture again, so a
// small file of thousands of empty scans would hold the decoder for minutes.
constexpr int kJpegScansMax = 500;

// One JPEG decode and what stops it: libjpeg's errors, and the progress
// monitor (called for every row of every pass) at the scan limit and at the
// deadline. Every stop leaves through `escape`.
struct JpegDecode {
  jpeg_decompress_struct d{};
  jpeg_error_mgr errors{};
  jpeg_progress_mgr progress{};
  std::jmp_buf escape{};
  std::chrono::steady_clock::time_point deadline;
};

[[noreturn]] void jpeg_stop(j_common_ptr common) {
  std::longjmp(static_cast<JpegDecode*>(common->client_data)->escape, 1);
}

void jpeg_quiet(j_common_ptr) {}

// libjpeg reports data that ends before the picture only as a warning and
// fills the rest grey: a truncated JPEG is refused like a broken one.
void jpeg_warn(j_common_ptr common, int level) {
  if (level < 0 && common->err->msg_code == JWRN_JPEG_EOF) jpeg_stop(common);
}

void jpeg_watch(j_common_ptr common) {
  auto* j = static_cast<JpegDecode*>(common->client_data);
  if (j->d.input_scan_number > kJpegScansMax || std::chrono::steady_clock::now() >= j->deadline) jpeg_stop(common);
}

// Decodes into `out`; false on any error or stop. All state lives in `j` and
// `out`, outside this frame, as a stop returns here by longjmp.
bool decode_jpeg(std::span<const uint8_t> data, JpegDecode& j, ClipBitmap& out) {
  j.d.err = jpeg_std_error(&j.errors);
  j.errors.error_exit = jpeg_stop;
  j.errors.output_message = jpeg_quiet;
  j.errors.emit_message = jpeg_warn;
  j.d.client_data = &j;
  if (setjmp(j.escape) != 0) {
    jpeg_destroy_decompress(&j.d);
    return false;
  }
  jpeg_create_decompress(&j.d);
  j.progress.progress_monitor = jpeg_watch;
  j.d.progress = &j.progress;
  jpeg_mem_src(&j.d, data.data(), static_cast<unsigned long>(data.size()));
  if (jpeg_read_header(&j.d, TRUE) != JPEG_HEADER_OK || !clip_size_allowed(j.d.image_width, j.d.image_height)) {
    jpeg_destroy_decompress(&j.d);
    return false;
  }
  j.d.out_color_space = JCS_EXT_RGBA;
  out.width = j.d.image_width;
  out.height = j.d.image_height;
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  // A progressive picture's scans are all read here.
  jpeg_start_decompress(&j.d);
  if (j.d.output_width != out.width || j.d.output_height != out.height || j.d.output_components != 4) {
    jpeg_destroy_decompress(&j.d);
    return false;
  }
  while (j.d.output_scanline < j.d.output_height) {
    JSAMPROW row = out.rgba.data() + static_cast<size_t>(j.d.output_scanline) * out.width * 4;
    jpeg_read_scanlines(&j.d, &row, 1);
  }
  // What follows the picture is not read.
  jpeg_destroy_decompress(&j.d);
  return true;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool input_allowed(std::span<const uint8_t> data) { return !data.empty() && data.size() <= kClipImageInputMax; }

}  // namespace

bool clip_size_allowed(uint64_t width, uint64_t height) {
  return width >= 1 && height >= 1 && width <= kClipImageSideMax && height <= kClipImageSideMax &&
         width * height <= kClipImagePixelsMax;
}

std::optional<ClipBitmap> clip_decode_png(std::span<const uint8_t> data) {
  if (!input_allowed(data)) return std::nullopt;
  SpngCtx ctx(spng_ctx_new(0));
  if (!ctx) return std::nullopt;
  spng_set_image_limits(ctx.get(), kClipImageSideMax, kClipImageSideMax);
  spng_set_chunk_limits(ctx.get(), kClipImageInputMax, kClipImageInputMax);
  if (spng_set_png_buffer(ctx.get(), data.data(), data.size()) != 0) return std::nullopt;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0 || !clip_size_allowed(ihdr.width, ihdr.height)) return std::nullopt;
  size_t size = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) return std::nullopt;
  ClipBitmap out{ihdr.width, ihdr.height, std::vector<uint8_t>(size)};
  if (spng_decode_image(ctx.get(), out.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) return std::nullopt;
  return out;
}

std::optional<ClipBitmap> clip_decode_jpeg(std::span<const uint8_t> data) {
  return clip_decode_jpeg(data, std::chrono::steady_clock::now() + kClipJpegTime);
}

std::optional<ClipBitmap> clip_decode_jpeg(std::span<const uint8_t> data,
                                           std::chrono::steady_clock::time_point deadline) {
  if (!input_allowed(data)) return std::nullopt;
  auto j = std::make_unique<JpegDecode>();
  j->deadline = deadline;
  ClipBitmap out;
  if (!decode_jpeg(data, *j, out)) return std::nullopt;
  return out;
}

std::optional<ClipBitmap> clip_decode_bmp(std::span<const uint8_t> data) {
  if (!input_allowed(data)) return std::nullopt;
  size_t info = 0;       // where the info header starts
  size_t pixels_at = 0;  // where the rows start, 0: right behind the header and masks
  if (data.size() >= 14 && data[0] == 'B' && data[1] == 'M') {
    info = 14;
    pixels_at = le32(&data[10]);
  }
  if (data.size() < info + 40) return std::nullopt;
  const uint8_t* h = &data[info];
  const uint32_t header_size = le32(h);
  const auto width = static_cast<int32_t>(le32(h + 4));
  const auto raw_height = static_cast<int32_t>(le32(h + 8));
  const uint16_t bits = le16(h + 14);
  const uint32_t compression = le32(h + 16);
  if (header_size < 40 || header_size > data.size() - info) return std::nullopt;
  // 0: plain rows; 3: bit fields, read here as the usual BGRA order.
  if ((bits != 24 && bits != 32) || (compression != 0 && !(compression == 3 && bits == 32))) return std::nullopt;
  if (width <= 0 || raw_height == 0 || raw_height == INT32_MIN) return std::nullopt;
  const bool top_down = raw_height < 0;
  const uint32_t height = static_cast<uint32_t>(top_down ? -raw_height : raw_height);
  if (!clip_size_allowed(static_cast<uint32_t>(width), height)) return std::nullopt;
  if (pixels_at == 0) pixels_at = info + header_size + (compression == 3 && header_size == 40 ? 12 : 0);
  const size_t bytes_per_pixel = bits / 8;
  const size_t stride = (static_cast<size_t>(width) * bytes_per_pixel + 3) / 4 * 4;
  if (pixels_at > data.size() || (data.size() - pixels_at) / stride < height) return std::nullopt;
  ClipBitmap out{static_cast<uint32_t>(width), height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = &data[pixels_at + stride * (top_down ? y : height - 1 - y)];
    uint8_t* dst = &out.rgba[static_cast<size_t>(y) * static_cast<size_t>(width) * 4];
    for (int32_t x = 0; x < width; ++x, row += bytes_per_pixel, dst += 4) {
      dst[0] = row[2];
      dst[1] = row[1];
      dst[2] = row[0];
      dst[3] = bits == 32 && compression == 3 ? row[3] : 255;
    }
  }
  return out;
}

std::optional<std::vector<uint8_t>> clip_encode_png(const ClipBitmap& bitmap) {
  if (!clip_size_allowed(bitmap.width, bitmap.height) ||
      bitmap.rgba.size() != static_cast<size_t>(bitmap.width) * bitmap.height * 4) {
    return std::nullopt;
  }
  SpngCtx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return std::nullopt;
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = bitmap.width;
  ihdr.height = bitmap.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (spng_set_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
  if (spng_encode_image(ctx.get(), bitmap.rgba.data(), bitmap.rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) {
    return std::nullopt;
  }
  size_t length = 0;
  int error = 0;
  void* png = spng_get_png_buffer(ctx.get(), &length, &error);
  if (png == nullptr || error != 0) {
    std::free(png);
    return std::nullopt;
  }
  std::vector<uint8_t> out(static_cast<const uint8_t*>(png), static_cast<const uint8_t*>(png) + length);
  std::free(png);
  return out;
}

}  // namespace vxm_linux
