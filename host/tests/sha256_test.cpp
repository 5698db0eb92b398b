/*
 * Checks the SHA-256 implementation against known digests, against itself when input arrives in
 * pieces of different sizes, between its two kernels, and against the sha256sum tool on random
 * files. Most tests run once per kernel and skip where the CPU cannot run that kernel.
 */
#include "sha256/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// Writes each byte as two lower-case hex digits, high nibble first, so 0xab becomes "ab".
std::string hex(const sha256::Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Views the string's chars as bytes without copying. The span is valid only while s lives.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The fixed seed makes the data the same on every run, and each 32-bit generator output is cut to
// its low byte.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Both kernels run every case; the SHA-instruction one only where the CPU has them.
class Sha256Kernel : public testing::TestWithParam<sha256::Kernel> {
 protected:
  // Skipping here keeps an unsupported kernel from being called at all.
  void SetUp() override {
    if (!sha256::kernel_available(GetParam())) GTEST_SKIP() << "this CPU lacks the SHA instructions";
  }
};

// The name generator gives readable test names instead of the parameter index.
INSTANTIATE_TEST_SUITE_P(Kernels, Sha256Kernel, testing::Values(sha256::Kernel::portable, sha256::Kernel::x86_sha),
                         [](const auto& info) {
                           return std::string(info.param == sha256::Kernel::portable ? "portable" : "x86_sha");
                         });

// Known digests for the empty message, short messages, messages longer than one block, and one
// million 'a' bytes.
TEST_P(Sha256Kernel, PublishedVectors) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(sha256::digest(bytes_of(c.message), GetParam())), c.digest) << c.message.size() << " bytes";
  }
}

// 100003 is not a multiple of 64. The piece sizes 1, 63, 64, 65 and 16384 split the input on and
// off block boundaries, and each split must give the whole-buffer digest.
TEST_P(Sha256Kernel, PieceSizesDoNotChangeTheDigest) {
  const auto data = random_bytes(100'003, 7);
  const auto whole = sha256::digest(data, GetParam());
  for (std::size_t piece : {1u, 63u, 64u, 65u, 16'384u}) {
    sha256::Sha256 s(GetParam());
    // The last piece is cut to what remains of the data.
    for (std::size_t at = 0; at < data.size(); at += piece) {
      s.update(std::span(data).subspan(at, std::min(piece, data.size() - at)));
    }
    EXPECT_EQ(sha256::finish(s), whole) << "pieces of " << piece;
  }
}

TEST(Sha256, KernelsAgreeAroundTheFinalBlockBoundary) {
  // Without the SHA instructions there is only the portable kernel to compare
  // with itself; the comparison with sha256sum below still checks it.
  if (!sha256::kernel_available(sha256::Kernel::x86_sha)) GTEST_SKIP() << "this CPU lacks the SHA instructions";
  // 55 buffered bytes finish in one block, 56 need two; every length up to three blocks.
  const auto data = random_bytes(200, 3);
  for (std::size_t n = 0; n <= data.size(); ++n) {
    const auto portable = sha256::digest(std::span(data).first(n), sha256::Kernel::portable);
    EXPECT_EQ(sha256::digest(std::span(data).first(n), sha256::Kernel::x86_sha), portable) << n;
  }
}

TEST(Sha256, EqualsSha256sumOnRandomFiles) {
  // The directory name carries the process id, so concurrent runs do not share files.
  const auto dir = std::filesystem::temp_directory_path() / std::string("vexlor-sha256-").append(std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The sizes sit on both sides of the 55/56-byte padding boundary and the 64-byte block size, and
  // one is just over a mebibyte. Each size doubles as its own seed.
  for (std::size_t size : {0u, 55u, 56u, 63u, 64u, 65u, (1u << 20) + 1}) {
    const auto data = random_bytes(size, static_cast<unsigned>(size));
    const auto path = dir / std::string("f").append(std::to_string(size));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                 static_cast<std::streamsize>(data.size()));
    std::string expected;
    // sha256sum prints the hex digest first, so the first 64 characters are kept. If the command
    // cannot run, expected stays empty and the comparison fails.
    if (FILE* p = ::popen(std::string("sha256sum ").append(path.string()).c_str(), "r")) {
      char line[128] = {};
      if (std::fgets(line, sizeof line, p)) expected.assign(line, 64);
      ::pclose(p);
    }
    EXPECT_EQ(hex(sha256::digest(data)), expected) << size << " bytes";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
