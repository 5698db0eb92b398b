// SHA-256 throughput of our kernels against OpenSSL's EVP_sha256 on the same 256 MiB, in one run.
// Prints MB/s (10^6 bytes per second) for each and the ratio to OpenSSL; the best of a few passes.
//
//   build/bench/sha256_bench [MiB]

#include "sha256/sha256.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

namespace {

// Each timing is the fastest of three passes, so one slow pass from a cold cache or the scheduler
// does not count.
constexpr int kPasses = 3;
constexpr std::size_t kPiece = 16'384;  // what one file-channel Data frame carries

// Runs `run` kPasses times on the steady clock and keeps the shortest time. The starting 1e9 s is
// only a ceiling that the first pass replaces. Setup and the final digest inside `run` are part of
// the time.
double best_seconds(const std::function<void()>& run) {
  double best = 1e9;
  for (int i = 0; i < kPasses; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number parses as 0, which gives an empty buffer; every loop below
  // then does nothing.
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  // The size is whole MiB, and one MiB is 64 pieces of kPiece, so every update below gets a full
  // piece.
  std::vector<std::uint8_t> data(mib << 20);
  // The seed is fixed, so every run hashes the same bytes. Each 64-bit draw fills eight bytes,
  // lowest byte first.
  std::mt19937_64 rng(1);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const auto v = rng();
    for (int b = 0; b < 8; ++b) data[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
  }

  // Each OpenSSL pass fills this; our kernels must match the digest from the last pass.
  unsigned char reference[32] = {};
  const double openssl = best_seconds([&] {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (std::size_t at = 0; at < data.size(); at += kPiece) EVP_DigestUpdate(ctx, data.data() + at, kPiece);
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, reference, &len);
    EVP_MD_CTX_free(ctx);
  });
  const double mb = static_cast<double>(data.size()) / 1e6;
  std::printf("sha256 over %zu MiB in %zu-byte pieces, best of %d\n", mib, kPiece, kPasses);
  std::printf("  %-22s %8.0f MB/s\n", "openssl EVP_sha256", mb / openssl);

  struct Row {
    const char* name;
    sha256::Kernel kernel;
  } rows[] = {{"ours, SHA instructions", sha256::Kernel::x86_sha}, {"ours, portable", sha256::Kernel::portable}};
  int status = 0;
  // A kernel this CPU lacks is reported and skipped. A digest that differs from OpenSSL's is
  // printed and makes the exit status 1.
  for (const auto& row : rows) {
    if (!sha256::kernel_available(row.kernel)) {
      std::printf("  %-22s (not on this CPU)\n", row.name);
      continue;
    }
    sha256::Digest digest{};
    const double s = best_seconds([&] {
      sha256::Sha256 h(row.kernel);
      for (std::size_t at = 0; at < data.size(); at += kPiece) h.update(std::span(data).subspan(at, kPiece));
      digest = h.finish();
    });
    const bool same = std::equal(digest.begin(), digest.end(), reference);
    if (!same) status = 1;
    std::printf("  %-22s %8.0f MB/s  %.2fx openssl%s\n", row.name, mb / s, openssl / s,
                same ? "" : "  DIGEST DIFFERS");
  }
  return status;
}
