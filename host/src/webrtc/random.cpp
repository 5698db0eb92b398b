/*
 * Wrappers over OpenSSL's RAND_bytes for filling bytes, drawing 64-bit values and building tokens
 * from an alphabet.
 */
#include "webrtc/random.h"

#include <openssl/rand.h>

#include <vector>

namespace webrtc {

void random_bytes(std::span<uint8_t> out) { RAND_bytes(out.data(), static_cast<int>(out.size())); }

uint64_t random_u64() {
  uint64_t v = 0;
  random_bytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v;
}

// Each character is one random byte taken modulo the alphabet size; e.g. byte 40 with 36
// characters picks alphabet[4].
std::string random_token(size_t n, std::string_view alphabet) {
  std::vector<uint8_t> r(n);
  random_bytes(r);
  std::string s(n, alphabet.front());
  for (size_t i = 0; i < n; ++i) s[i] = alphabet[r[i] % alphabet.size()];
  return s;
}

}  // namespace webrtc
