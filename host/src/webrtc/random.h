// Random values from the system's cryptographic generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace webrtc {

void random_bytes(std::span<uint8_t> out);
uint64_t random_u64();
// `n` characters drawn from `alphabet` (at most 256 characters long).
std::string random_token(size_t n, std::string_view alphabet);

inline constexpr std::string_view kLowerAlnum = "abcdefghijklmnopqrstuvwxyz0123456789";
// The characters ICE allows in user fragments and passwords.
inline constexpr std::string_view kIceChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace webrtc
