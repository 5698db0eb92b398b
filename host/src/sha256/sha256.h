#pragma once

// Streaming SHA-256 (FIPS 180-4). Data arrives in pieces of any size; the digest is produced
// once at the end. The compression runs on the CPU's SHA instructions when it has them
// (detected once at run time) and on portable code otherwise; both give the same digests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sha256 {

using Digest = std::array<std::uint8_t, 32>;
using ChainingValue = std::array<std::uint32_t, 8>;

// Which compression code runs.
enum class Kernel {
  portable,  // plain C++
  x86_sha,   // x86 SHA extensions (with SSSE3 and SSE4.1)
};

// Whether this CPU can run the kernel.
bool kernel_available(Kernel kernel);
// The fastest kernel this CPU can run.
Kernel best_kernel();

// The compression function over `blocks` consecutive 64-byte blocks, added into `h`.
void compress_blocks(Kernel kernel, ChainingValue& h, const std::uint8_t* data, std::size_t blocks);
// One 64-byte block with the best kernel.
void compress(ChainingValue& h, std::span<const std::uint8_t, 64> block);

class Sha256 {
 public:
  explicit Sha256(Kernel kernel = best_kernel());

  void update(std::span<const std::uint8_t> bytes);
  // Pads, compresses the final block or two and returns the digest. The state is spent afterwards.
  Digest finish();

 private:
  std::array<std::uint8_t, 64> block_{};
  ChainingValue h_;
  std::size_t buffered_ = 0;
  std::uint64_t total_ = 0;
  Kernel kernel_;
};

// The digest of a finished stream.
inline Digest finish(Sha256& state) { return state.finish(); }
// The digest of one piece of data.
Digest digest(std::span<const std::uint8_t> bytes, Kernel kernel = best_kernel());

}  // namespace sha256
