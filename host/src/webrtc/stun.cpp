/*
 * Reads and writes STUN messages in wire form. parse() checks the header and walks the attributes
 * into a Message whose spans point into the caller's datagram, noting where MESSAGE-INTEGRITY sits
 * and whether FINGERPRINT matched; the accessors decode single attributes from those spans.
 * Builder appends attributes to a growing buffer and rewrites the header length after each one.
 * Integrity and fingerprint are both computed with the length field already counting the attribute
 * being added, so add_integrity must come before add_fingerprint, and both after every other
 * attribute, matching what parse() accepts.
 */
#include "webrtc/stun.h"

#include "core/big_endian.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace webrtc::stun {
namespace {

using core::be::rd16;
using core::be::rd32;
using core::be::wr16;
using core::be::wr32;

constexpr uint32_t kFingerprintXor = 0x5354554e;

std::array<uint8_t, 20> hmac_sha1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 20> out{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

}  // namespace

// This is standard reflected CRC-32, with the table built once on first use and the start value
// and final inversion both all ones.
uint32_t crc32(std::span<const uint8_t> data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

bool looks_like_stun(std::span<const uint8_t> d) {
  // The top two bits of the first byte must be zero, the cookie must match, and the declared
  // length must be a multiple of four that fits in the datagram; extra trailing bytes are allowed.
  if (d.size() < kHeaderSize || (d[0] & 0xC0) != 0) return false;
  if (rd32(d.data() + 4) != kMagicCookie) return false;
  size_t len = rd16(d.data() + 2);
  return (len & 3) == 0 && kHeaderSize + len <= d.size();
}

std::optional<Message> parse(std::span<const uint8_t> d) {
  if (!looks_like_stun(d)) return std::nullopt;
  size_t len = rd16(d.data() + 2);
  Message m;
  uint16_t type = rd16(d.data());
  // The method bits are gathered from around the two class bits: type 0x0101 gives method 1 and
  // class bits (0 | 2), so Binding Success.
  m.method = static_cast<uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.cls = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(m.transaction_id.data(), d.data() + 8, 12);
  // raw stops at the declared length, so bytes after it in the datagram are neither parsed nor
  // covered by integrity or fingerprint.
  m.raw = d.subspan(0, kHeaderSize + len);
  size_t pos = kHeaderSize;
  size_t end = kHeaderSize + len;
  bool after_integrity = false;
  while (pos < end) {
    if (end - pos < 4) return std::nullopt;
    uint16_t at = rd16(d.data() + pos);
    size_t alen = rd16(d.data() + pos + 2);
    size_t padded = (alen + 3) & ~size_t(3);
    // Each attribute needs its 4-byte header and its value padded to four bytes inside the
    // declared length; a 5-byte value takes 8, so 12 bytes must remain.
    if (end - pos - 4 < padded) return std::nullopt;
    std::span<const uint8_t> value = d.subspan(pos + 4, alen);
    if (at == attr::kFingerprint) {
      // FINGERPRINT must be 4 bytes and end exactly at the declared length. The CRC covers
      // everything before its header, including a length field that already counts it.
      if (alen != 4 || pos + 8 != end) return std::nullopt;  // must be last
      uint32_t want = crc32(d.subspan(0, pos)) ^ kFingerprintXor;
      m.fingerprint_ok = rd32(value.data()) == want;
      break;
    }
    // Attributes after MESSAGE-INTEGRITY are still bounds-checked by the loop but not stored, so
    // no accessor sees them.
    if (!after_integrity) {
      if (at == attr::kMessageIntegrity) {
        if (alen != 20) return std::nullopt;
        m.integrity_offset = pos;
        after_integrity = true;
      } else {
        // A 65th stored attribute rejects the whole message.
        if (m.attributes.size() >= 64) return std::nullopt;
        m.attributes.push_back({at, value});
      }
    }
    pos += 4 + padded;
  }
  return m;
}

const Attribute* Message::find(uint16_t type) const {
  for (const auto& a : attributes)
    if (a.type == type) return &a;
  return nullptr;
}

std::optional<std::string_view> Message::username() const {
  const auto* a = find(attr::kUsername);
  if (!a) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(a->value.data()), a->value.size());
}

std::optional<uint32_t> Message::priority() const {
  const auto* a = find(attr::kPriority);
  if (!a || a->value.size() != 4) return std::nullopt;
  return rd32(a->value.data());
}

bool Message::use_candidate() const { return find(attr::kUseCandidate) != nullptr; }

static std::optional<uint64_t> u64_of(const Attribute* a) {
  if (!a || a->value.size() != 8) return std::nullopt;
  return (uint64_t(rd32(a->value.data())) << 32) | rd32(a->value.data() + 4);
}

std::optional<uint64_t> Message::ice_controlling() const { return u64_of(find(attr::kIceControlling)); }
std::optional<uint64_t> Message::ice_controlled() const { return u64_of(find(attr::kIceControlled)); }

std::optional<SocketAddr> Message::xor_mapped_address() const {
  const auto* a = find(attr::kXorMappedAddress);
  if (!a || a->value.size() < 8) return std::nullopt;
  const uint8_t* v = a->value.data();
  // The port is XOR-ed with the cookie's high 16 bits, and the address with the cookie followed by
  // the transaction ID; IPv4 uses only the first four mask bytes, the cookie alone.
  uint16_t port = rd16(v + 2) ^ uint16_t(kMagicCookie >> 16);
  uint8_t mask[16];
  wr32(mask, kMagicCookie);
  std::memcpy(mask + 4, transaction_id.data(), 12);
  uint8_t ip[16];
  // Byte 1 is the family: 1 needs exactly 8 bytes and 2 exactly 20, and any other pairing gives
  // nullopt.
  if (v[1] == 1 && a->value.size() == 8) {
    for (int i = 0; i < 4; ++i) ip[i] = v[4 + i] ^ mask[i];
    return SocketAddr::from_bytes(ip, 4, port);
  }
  if (v[1] == 2 && a->value.size() == 20) {
    for (int i = 0; i < 16; ++i) ip[i] = v[4 + i] ^ mask[i];
    return SocketAddr::from_bytes(ip, 16, port);
  }
  return std::nullopt;
}

std::optional<uint16_t> Message::error_code() const {
  const auto* a = find(attr::kErrorCode);
  if (!a || a->value.size() < 4) return std::nullopt;
  // Only the low 3 bits of byte 2 hold the hundreds, and byte 3 is added as is, so bytes 4 and 1
  // give 401.
  return static_cast<uint16_t>((a->value[2] & 7) * 100 + a->value[3]);
}

bool Message::verify_integrity(std::span<const uint8_t> key) const {
  if (!integrity_offset) return false;
  size_t off = *integrity_offset;
  // The copy ends at the MESSAGE-INTEGRITY header, and its length is rewritten to end just after
  // that 24-byte attribute: at offset 60 it becomes 60 + 24 - 20 = 64, whatever FINGERPRINT
  // follows.
  std::vector<uint8_t> copy(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(off));
  wr16(copy.data() + 2, static_cast<uint16_t>(off + 24 - kHeaderSize));
  auto mac = hmac_sha1(key, copy);
  // CRYPTO_memcmp takes the same time however many leading bytes match.
  return CRYPTO_memcmp(mac.data(), raw.data() + off + 4, 20) == 0;
}

// The length field stays zero until the first add. Method bits are spread around the class bits,
// the inverse of parse(), so Binding as a Request is 0x0001 and as a Success is 0x0101.
Builder::Builder(Class cls, uint16_t method, const TransactionId& id) : buf_(kHeaderSize) {
  uint16_t c = static_cast<uint16_t>(cls);
  uint16_t type = static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                                        ((c & 1) << 4) | ((c & 2) << 7));
  wr16(buf_.data(), type);
  wr32(buf_.data() + 4, kMagicCookie);
  std::memcpy(buf_.data() + 8, id.data(), 12);
}

void Builder::set_length() { wr16(buf_.data() + 2, static_cast<uint16_t>(buf_.size() - kHeaderSize)); }

Builder& Builder::add(uint16_t type, std::span<const uint8_t> value, uint8_t padding) {
  size_t pos = buf_.size();
  size_t padded = (value.size() + 3) & ~size_t(3);
  // resize fills the value area and the padding with `padding`, and the value is then copied over
  // its part; a 5-byte value takes 4 + 8 bytes, with 3 fill bytes.
  buf_.resize(pos + 4 + padded, padding);
  wr16(buf_.data() + pos, type);
  wr16(buf_.data() + pos + 2, static_cast<uint16_t>(value.size()));
  if (!value.empty()) std::memcpy(buf_.data() + pos + 4, value.data(), value.size());
  set_length();
  return *this;
}

Builder& Builder::add_string(uint16_t type, std::string_view value, uint8_t padding) {
  return add(type, {reinterpret_cast<const uint8_t*>(value.data()), value.size()}, padding);
}

Builder& Builder::add_u32(uint16_t type, uint32_t value) {
  uint8_t v[4];
  wr32(v, value);
  return add(type, v);
}

Builder& Builder::add_u64(uint16_t type, uint64_t value) {
  uint8_t v[8];
  wr32(v, uint32_t(value >> 32));
  wr32(v + 4, uint32_t(value));
  return add(type, v);
}

Builder& Builder::add_flag(uint16_t type) { return add(type, {}); }

Builder& Builder::add_xor_address(uint16_t type, const SocketAddr& addr) {
  uint8_t ip[16];
  size_t n = addr.ip_bytes(ip);
  uint8_t v[20] = {};
  v[1] = n == 4 ? 1 : 2;
  wr16(v + 2, addr.port() ^ uint16_t(kMagicCookie >> 16));
  uint8_t mask[16];
  wr32(mask, kMagicCookie);
  // The mask reads the transaction ID that the constructor wrote at bytes 8 to 19, the same bytes
  // xor_mapped_address() uses when decoding.
  std::memcpy(mask + 4, buf_.data() + 8, 12);
  for (size_t i = 0; i < n; ++i) v[4 + i] = ip[i] ^ mask[i];
  return add(type, std::span<const uint8_t>(v, 4 + n));
}

Builder& Builder::add_error_code(uint16_t code, std::string_view reason) {
  std::vector<uint8_t> v(4);
  // Hundreds go in byte 2 and the rest in byte 3, so 487 is written as 4 and 87, which
  // error_code() turns back into 487.
  v[2] = uint8_t(code / 100);
  v[3] = uint8_t(code % 100);
  v.insert(v.end(), reason.begin(), reason.end());
  return add(attr::kErrorCode, v);
}

Builder& Builder::add_integrity(std::span<const uint8_t> key) {
  size_t pos = buf_.size();
  // The length already counts the 24-byte attribute about to be appended when the HMAC is taken,
  // which is the form verify_integrity() rebuilds; add() then sets the same value.
  wr16(buf_.data() + 2, static_cast<uint16_t>(pos + 24 - kHeaderSize));
  auto mac = hmac_sha1(key, buf_);
  return add(attr::kMessageIntegrity, mac);
}

Builder& Builder::add_fingerprint() {
  size_t pos = buf_.size();
  // The length likewise counts the 8-byte FINGERPRINT before the CRC is taken. It must be the last
  // attribute added, since parse() refuses anything after it.
  wr16(buf_.data() + 2, static_cast<uint16_t>(pos + 8 - kHeaderSize));
  uint32_t fp = crc32(buf_) ^ kFingerprintXor;
  return add_u32(attr::kFingerprint, fp);
}

}  // namespace webrtc::stun
