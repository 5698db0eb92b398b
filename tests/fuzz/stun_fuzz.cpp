// libFuzzer entry for the STUN codec: whatever parses is read through every
// accessor, and rebuilding it from its attributes must give the same message back,
// with MESSAGE-INTEGRITY and FINGERPRINT that verify.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string_view>

#include "webrtc/stun.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace stun = webrtc::stun;
  std::span<const uint8_t> input(data, size);
  bool looks = stun::looks_like_stun(input);
  auto msg = stun::parse(input);
  if (!msg) return 0;
  check(looks);
  check(msg->raw.size() >= stun::kHeaderSize && msg->raw.size() <= size);

  const auto key = stun::key_of("fuzz-password");
  (void)msg->username();
  (void)msg->priority();
  (void)msg->use_candidate();
  (void)msg->ice_controlling();
  (void)msg->ice_controlled();
  (void)msg->error_code();
  if (auto addr = msg->xor_mapped_address()) (void)addr->to_string();
  (void)msg->verify_integrity(key);

  stun::Builder builder(msg->cls, msg->method, msg->transaction_id);
  size_t body = 0;
  for (const auto& a : msg->attributes) {
    builder.add(a.type, a.value);
    body += 4 + ((a.value.size() + 3) & ~size_t(3));
  }
  // Room for MESSAGE-INTEGRITY (24) and FINGERPRINT (8) within the 16-bit length.
  const bool sign = body + 32 <= 0xFFFF;
  if (sign) builder.add_integrity(key).add_fingerprint();
  auto bytes = builder.finish();

  auto again = stun::parse(bytes);
  check(again.has_value());
  check(again->cls == msg->cls && again->method == msg->method && again->transaction_id == msg->transaction_id);
  check(again->attributes.size() == msg->attributes.size());
  for (size_t i = 0; i < msg->attributes.size(); ++i) {
    const auto& a = msg->attributes[i];
    const auto& b = again->attributes[i];
    check(a.type == b.type && a.value.size() == b.value.size());
    check(std::equal(a.value.begin(), a.value.end(), b.value.begin()));
  }
  if (sign) {
    check(again->fingerprint_ok == true);
    check(again->verify_integrity(key));
  }
  return 0;
}
