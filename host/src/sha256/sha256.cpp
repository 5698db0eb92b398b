/*
 * Implements SHA-256 with two compression kernels behind one entry point: portable C++, and on x86
 * builds a version using the CPU's SHA instructions, chosen by compress_blocks after a cached CPU
 * check. Sha256 collects input into 64-byte blocks and hands whole runs of blocks straight from
 * the caller's memory to the kernel. At finish it appends the padding and the bit length and runs
 * the last one or two compressions. The kernel is fixed at construction and falls back to portable
 * when the requested one cannot run, so every block of a stream goes through the same code.
 */
#include "sha256/sha256.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// The macro gates both the x86 kernel and the CPUID check; builds without it always run the
// portable kernel.
#define VEXLOR_SHA256_X86 1
#endif

namespace sha256 {
namespace {

// The standard's initial chaining value, which every new Sha256 starts from.
constexpr ChainingValue kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The 16-byte alignment matters because the x86 kernel reads these four at a time with the aligned
// _mm_load_si128.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Message words and digest words are big-endian in the standard, whatever the host byte order.
std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Each block first expands its 16 input words into 64 schedule words, each word past the sixteenth
// built from four earlier ones. It then runs 64 rounds over working copies of the state.
void compress_portable(ChainingValue& h, const std::uint8_t* data, std::size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The eighth working variable is named k because h already names the chaining value.
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
      std::uint32_t ch = (e & f) ^ (~e & g);
      std::uint32_t t1 = k + s1 + ch + kRound[i] + w[i];
      std::uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
      std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      std::uint32_t t2 = s0 + maj;
      k = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The block's result is added into the chaining value, not stored over it, so each block
    // builds on the last.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
  }
}

#ifdef VEXLOR_SHA256_X86
// Four rounds per step: the state is kept as the two halves ABEF and CDGH that the
// round instruction works on, and the message schedule in four vectors of four words.
__attribute__((target("sha,ssse3,sse4.1"))) void compress_x86_sha(ChainingValue& h, const std::uint8_t* data,
                                                                   std::size_t blocks) {
  // This shuffle mask reorders each loaded 16 bytes so every 32-bit lane holds the word that
  // load_be32 would read.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The round instruction wants the eight state words packed as ABEF and CDGH; these shuffles
  // repack them from the A..H order of h.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4]));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);             // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);       // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef = state0;
    const __m128i cdgh = state1;
    __m128i m[4];
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
    }
#pragma GCC unroll 16
    // Each step runs four rounds as two rnds2 calls of two rounds each, so 16 steps cover all 64
    // rounds. The 0x0E shuffle moves the upper two message words down for the second call.
    for (int g = 0; g < 16; ++g) {
      __m128i msg = _mm_add_epi32(m[g % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      // Words for steps 4 to 15 are finished here; steps 0 to 3 use the block's own words as
      // loaded.
      if (g >= 3 && g <= 14) {
        // The next step's words: m[(g + 1) % 4] already holds msg1 of the words four steps back.
        const __m128i t = _mm_alignr_epi8(m[g % 4], m[(g + 3) % 4], 4);
        m[(g + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(g + 1) % 4], t), m[g % 4]);
      }
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      // msg1 starts the words needed three steps later. Its last use at g = 12 feeds the words of
      // step 15.
      if (g >= 1 && g <= 12) m[(g + 3) % 4] = _mm_sha256msg1_epu32(m[(g + 3) % 4], m[g % 4]);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }

  // This undoes the packing, putting the state back in A..H order before it is stored into h.
  tmp = _mm_shuffle_epi32(state0, 0x1B);          // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);       // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);    // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);       // ABEF
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), state1);
}

// The kernel's target attribute also uses SSSE3 and SSE4.1, so all three must be present. A leaf
// that cannot be queried counts as absent.
bool cpu_has_x86_sha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}
#endif

}  // namespace

bool kernel_available(Kernel kernel) {
  switch (kernel) {
    case Kernel::portable:
      return true;
    case Kernel::x86_sha:
#ifdef VEXLOR_SHA256_X86
      // The function-local static runs detection once, on first use; C++ makes that initialisation
      // thread-safe.
      static const bool has = cpu_has_x86_sha();
      return has;
#else
      return false;
#endif
  }
  return false;
}

Kernel best_kernel() { return kernel_available(Kernel::x86_sha) ? Kernel::x86_sha : Kernel::portable; }

// Availability is re-checked, so an x86_sha request on a CPU without SHA instructions still hashes
// correctly through the portable kernel.
void compress_blocks(Kernel kernel, ChainingValue& h, const std::uint8_t* data, std::size_t blocks) {
#ifdef VEXLOR_SHA256_X86
  if (kernel == Kernel::x86_sha && kernel_available(Kernel::x86_sha)) {
    compress_x86_sha(h, data, blocks);
    return;
  }
#endif
  (void)kernel;
  compress_portable(h, data, blocks);
}

void compress(ChainingValue& h, std::span<const std::uint8_t, 64> block) {
  compress_blocks(best_kernel(), h, block.data(), 1);
}

// Falling back at construction keeps kernel_ runnable for every later update and finish.
Sha256::Sha256(Kernel kernel) : h_(kInitial), kernel_(kernel_available(kernel) ? kernel : Kernel::portable) {}

// A partial block is topped up first; when the input cannot fill it, the bytes stay buffered. For
// example, with 10 bytes buffered and 100 given, 54 complete one block, 46 remain and become the
// new buffer.
void Sha256::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  total_ += n;
  if (buffered_ > 0) {
    const std::size_t take = std::min(n, block_.size() - buffered_);
    std::memcpy(block_.data() + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    if (buffered_ < block_.size()) return;
    compress_blocks(kernel_, h_, block_.data(), 1);
    buffered_ = 0;
  }
  if (n >= 64) {
    compress_blocks(kernel_, h_, p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  if (n > 0) std::memcpy(block_.data(), p, n);
  buffered_ = n;
}

// The zeroed tail supplies the padding zeros. With 55 bytes buffered, 0x80 goes at 55 and the
// length at 56..63, making one block; with 56 bytes, the length no longer fits, so two blocks are
// compressed.
Digest Sha256::finish() {
  const std::uint64_t bits = total_ * 8;
  std::uint8_t tail[128] = {};
  std::memcpy(tail, block_.data(), buffered_);
  tail[buffered_] = 0x80;
  const std::size_t length = buffered_ <= 55 ? 64 : 128;
  // The message length in bits is written big-endian into the last eight bytes of the tail.
  for (int i = 0; i < 8; ++i) tail[length - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  compress_blocks(kernel_, h_, tail, length / 64);
  Digest out;
  for (int i = 0; i < 8; ++i) store_be32(out.data() + 4 * i, h_[i]);
  return out;
}

Digest digest(std::span<const std::uint8_t> bytes, Kernel kernel) {
  Sha256 s(kernel);
  s.update(bytes);
  return s.finish();
}

}  // namespace sha256
