/*
 * Decides whether bytes are a still PNG within the size limits. check_clipboard_png first checks
 * the size, the fixed 16 leading bytes, and the width and height read big-endian at offsets 16 and
 * 20. Next libspng parses the header under the same side limit and must report the same
 * dimensions. Then animated walks the chunk list, and finally the image is decoded one row at a
 * time; only reaching the end counts as valid.
 */
#include "clipboard/png_check.h"

#include <spng.h>

#include <cstring>
#include <memory>
#include <vector>

namespace clipboard {

namespace {

constexpr uint8_t kHead[16] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a,
                               0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52};
// 128 MiB, given to libspng as both the chunk size limit and the chunk cache limit.
constexpr size_t kDecoderMemory = 134217728;

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// An animation-control chunk before the first image data marks an animated PNG.
bool animated(std::span<const uint8_t> png) {
  // Chunks start after the 8-byte signature. Each one is a length, a type, its data and a 4-byte
  // CRC, so 12 bytes plus its length: a 13-byte chunk at 8 puts the next one at 33.
  size_t at = 8;
  while (png.size() - at >= 8) {
    const uint32_t length = be32(&png[at]);
    const uint8_t* type = &png[at + 4];
    if (std::memcmp(type, "acTL", 4) == 0) return true;
    if (std::memcmp(type, "IDAT", 4) == 0) return false;
    // A chunk that would run past the end stops the walk and is reported as not animated.
    if (length > png.size() - at - 8 || png.size() - at - 8 - length < 4) return false;
    at += 12 + static_cast<size_t>(length);
  }
  return false;
}

}  // namespace

bool check_clipboard_png(std::span<const uint8_t> png) {
  if (png.size() < 24 || png.size() > kPngMax) return false;
  if (std::memcmp(png.data(), kHead, sizeof kHead) != 0) return false;
  const uint32_t width = be32(&png[16]);
  const uint32_t height = be32(&png[20]);
  // The pixel count is multiplied in 64 bits, so large sides cannot overflow before the limit
  // check.
  if (width < 1 || height < 1 || width > kPngSideMax || height > kPngSideMax ||
      static_cast<uint64_t>(width) * height > kPngPixelsMax) {
    return false;
  }
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx) return false;
  spng_set_image_limits(ctx.get(), kPngSideMax, kPngSideMax);
  spng_set_chunk_limits(ctx.get(), kDecoderMemory, kDecoderMemory);
  if (spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0) return false;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0 || ihdr.width != width || ihdr.height != height) return false;
  if (animated(png)) return false;
  // Row by row: one row of memory whatever the picture's size.
  size_t image_size = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &image_size) != 0) return false;
  if (spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_PROGRESSIVE) != 0) return false;
  // image_size / height is one RGBA8 row, four bytes per pixel.
  std::vector<uint8_t> row(image_size / height);
  int rc = 0;
  // Each call decodes the next row. SPNG_EOI after the last row means the whole image decoded; any
  // other nonzero code is a failure.
  do {
    rc = spng_decode_row(ctx.get(), row.data(), row.size());
  } while (rc == 0);
  return rc == SPNG_EOI;
}

}  // namespace clipboard
