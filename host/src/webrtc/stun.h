// STUN messages (RFC 8489) as ICE uses them: Binding requests, responses and
// indications with USERNAME, PRIORITY, ICE-CONTROLLED/CONTROLLING,
// USE-CANDIDATE, XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY and FINGERPRINT.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/socket_addr.h"

namespace webrtc::stun {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kHeaderSize = 20;
constexpr uint16_t kMethodBinding = 0x001;

enum class Class : uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace attr {
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kUsername = 0x0006;
constexpr uint16_t kMessageIntegrity = 0x0008;
constexpr uint16_t kErrorCode = 0x0009;
constexpr uint16_t kUnknownAttributes = 0x000A;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kPriority = 0x0024;
constexpr uint16_t kUseCandidate = 0x0025;
constexpr uint16_t kSoftware = 0x8022;
constexpr uint16_t kFingerprint = 0x8028;
constexpr uint16_t kIceControlled = 0x8029;
constexpr uint16_t kIceControlling = 0x802A;
}  // namespace attr

using TransactionId = std::array<uint8_t, 12>;

struct Attribute {
  uint16_t type;
  std::span<const uint8_t> value;  // into the parsed datagram
};

// A parsed message; its spans point into the datagram it was parsed from.
struct Message {
  Class cls = Class::Request;
  uint16_t method = 0;
  TransactionId transaction_id{};
  std::vector<Attribute> attributes;       // up to MESSAGE-INTEGRITY/FINGERPRINT, in order
  std::span<const uint8_t> raw;            // the whole message
  std::optional<size_t> integrity_offset;  // offset of the MESSAGE-INTEGRITY attribute header
  std::optional<bool> fingerprint_ok;      // absent when there is no FINGERPRINT

  const Attribute* find(uint16_t type) const;
  std::optional<std::string_view> username() const;
  std::optional<uint32_t> priority() const;
  bool use_candidate() const;
  std::optional<uint64_t> ice_controlling() const;
  std::optional<uint64_t> ice_controlled() const;
  std::optional<SocketAddr> xor_mapped_address() const;
  std::optional<uint16_t> error_code() const;
  // HMAC-SHA1 over the message up to MESSAGE-INTEGRITY with the length field
  // adjusted (RFC 8489 14.5). False when there is no MESSAGE-INTEGRITY.
  bool verify_integrity(std::span<const uint8_t> key) const;
};

// Parses one datagram; nullopt when it is not a well-formed STUN message
// (header, cookie, length, attribute bounds). Attributes after
// MESSAGE-INTEGRITY other than FINGERPRINT are ignored, as RFC 8489 says.
std::optional<Message> parse(std::span<const uint8_t> datagram);

// Quick check used by demultiplexing: header shape and magic cookie.
bool looks_like_stun(std::span<const uint8_t> datagram);

uint32_t crc32(std::span<const uint8_t> data);

class Builder {
 public:
  Builder(Class cls, uint16_t method, const TransactionId& id);
  // `padding` fills the bytes up to the next multiple of four (any value is valid).
  Builder& add(uint16_t type, std::span<const uint8_t> value, uint8_t padding = 0);
  Builder& add_string(uint16_t type, std::string_view value, uint8_t padding = 0);
  Builder& add_u32(uint16_t type, uint32_t value);
  Builder& add_u64(uint16_t type, uint64_t value);
  Builder& add_flag(uint16_t type);
  Builder& add_xor_address(uint16_t type, const SocketAddr& addr);
  Builder& add_error_code(uint16_t code, std::string_view reason);
  Builder& add_integrity(std::span<const uint8_t> key);
  Builder& add_fingerprint();
  std::vector<uint8_t> finish() { return std::move(buf_); }

 private:
  void set_length();
  std::vector<uint8_t> buf_;
};

inline std::span<const uint8_t> key_of(std::string_view password) {
  return {reinterpret_cast<const uint8_t*>(password.data()), password.size()};
}

}  // namespace webrtc::stun
