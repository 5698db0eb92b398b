/*
 * Builds the frames the host sends on the "file" channel and parses the frames the viewer sends.
 * Each builder starts from file_frame, which writes the kind byte and the big-endian id and
 * reserves the payload's room, then appends fixed-width big-endian integers through put_u16 and
 * put_u64, or raw bytes. parse_frame checks the length each kind allows, refuses id 0 and returns
 * one alternative of IncomingFrame. A parsed Data only views the caller's buffer, so that buffer
 * must outlive it.
 */
#include "file_wire/frames.h"

#include "core/utf8.h"
#include "file_wire/names.h"

#include <algorithm>

namespace file_wire {

// The final return is reached only for a byte outside the listed values, which then reads as
// "write".
std::string_view file_status_word(FileStatus status) {
  switch (status) {
    case FileStatus::Saved: return "saved";
    case FileStatus::Cancelled: return "cancelled";
    case FileStatus::Mismatch: return "mismatch";
    case FileStatus::Write: return "write";
    case FileStatus::NotAllowed: return "not_allowed";
    case FileStatus::Name: return "name";
    case FileStatus::Busy: return "busy";
    case FileStatus::Read: return "read";
  }
  return "write";
}

// Ok and Busy have no word here, so they come back as Failed, like any unknown word.
BatchStatus pick_status_from_word(std::string_view word) {
  if (word == "empty") return BatchStatus::Empty;
  if (word == "folder") return BatchStatus::Folder;
  if (word == "not_allowed") return BatchStatus::NotAllowed;
  if (word == "unsupported") return BatchStatus::Unsupported;
  return BatchStatus::Failed;
}

// Reserving header plus payload up front lets the builders append without reallocating.
Frame file_frame(FileKind kind, std::uint32_t id, std::size_t payload_capacity) {
  Frame f;
  f.reserve(kHeaderSize + payload_capacity);
  f.push_back(static_cast<std::uint8_t>(kind));
  // Shifts 24, 16, 8 and 0 put the id high byte first: 0x01020304 becomes 01 02 03 04 after the
  // kind byte.
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<std::uint8_t>(id >> shift));
  return f;
}

void put_u16(Frame& frame, std::uint16_t value) {
  frame.push_back(static_cast<std::uint8_t>(value >> 8));
  frame.push_back(static_cast<std::uint8_t>(value));
}

void put_u64(Frame& frame, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Reads four bytes without a bounds check; each caller has already checked the frame's length.
std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t get_u64(const std::uint8_t* p) { return (std::uint64_t{get_u32(p)} << 32) | get_u32(p + 4); }

Frame offer_frame(std::uint32_t id, std::uint64_t size, std::uint64_t mtime_ms, std::string_view name) {
  // 16 is the size and the time, 8 bytes each; the name follows raw with no length field, so its
  // length is whatever remains of the frame, as parse_frame reads it.
  Frame f = file_frame(FileKind::Offer, id, 16 + name.size());
  put_u64(f, size);
  put_u64(f, mtime_ms);
  f.insert(f.end(), name.begin(), name.end());
  return f;
}

Frame data_frame(std::uint32_t id, std::span<const std::uint8_t> bytes) {
  Frame f = file_frame(FileKind::Data, id, bytes.size());
  f.insert(f.end(), bytes.begin(), bytes.end());
  return f;
}

Frame end_frame(std::uint32_t id, const sha256::Digest& digest) {
  Frame f = file_frame(FileKind::End, id, digest.size());
  f.insert(f.end(), digest.begin(), digest.end());
  return f;
}

Frame ack_frame(std::uint32_t id, std::uint64_t bytes) {
  Frame f = file_frame(FileKind::Ack, id, 8);
  put_u64(f, bytes);
  return f;
}

Frame cancel_frame(std::uint32_t id) { return file_frame(FileKind::Cancel, id, 0); }

Frame status_frame(std::uint32_t id, FileStatus status) {
  Frame f = file_frame(FileKind::Status, id, 1);
  f.push_back(static_cast<std::uint8_t>(status));
  return f;
}

Frame batch_reply_frame(std::uint32_t request_id, BatchStatus status, std::uint16_t count, std::uint64_t total) {
  // 11 is the status byte, 2 bytes of count and 8 bytes of total.
  Frame f = file_frame(FileKind::BatchReply, request_id, 11);
  f.push_back(static_cast<std::uint8_t>(status));
  put_u16(f, count);
  put_u64(f, total);
  return f;
}

Frame batch_done_frame(std::uint32_t request_id, std::uint16_t sent, std::uint16_t skipped) {
  Frame f = file_frame(FileKind::BatchDone, request_id, 4);
  put_u16(f, sent);
  put_u16(f, skipped);
  return f;
}

// frame_kind throws std::out_of_range on an empty frame, but frame_id reads bytes 1 to 4
// unchecked, so the frame must hold a full header.
FileKind frame_kind(const Frame& frame) { return static_cast<FileKind>(frame.at(0)); }
std::uint32_t frame_id(const Frame& frame) { return get_u32(frame.data() + 1); }

std::optional<IncomingFrame> parse_frame(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < kHeaderSize) return std::nullopt;
  const std::uint32_t id = get_u32(bytes.data() + 1);
  // Id 0 is refused for every kind, before the kind is even looked at.
  if (id == 0) return std::nullopt;
  const std::uint8_t* payload = bytes.data() + kHeaderSize;
  switch (static_cast<FileKind>(bytes[0])) {
    case FileKind::Offer: {
      // With a 21-byte fixed part and names up to 1,024 bytes, 21 to 1,045 bytes are accepted;
      // exactly 21 gives an empty name.
      if (n < kOfferFixedSize || n > kOfferFixedSize + kMaxOfferName) return std::nullopt;
      std::string name(reinterpret_cast<const char*>(bytes.data() + kOfferFixedSize), n - kOfferFixedSize);
      // A name that cannot be read is passed on empty: the Offer is refused
      // with the status "name", so that the viewer hears why.
      if (!core::valid_utf8(name)) name.clear();
      return in::Offer{id, get_u64(payload), get_u64(payload + 8), std::move(name)};
    }
    case FileKind::Data:
      // Data carries 1 to 16,384 bytes; the span points into `bytes` and copies nothing.
      if (n <= kHeaderSize || n > kHeaderSize + kMaxDataPayload) return std::nullopt;
      return in::Data{id, bytes.subspan(kHeaderSize)};
    case FileKind::End: {
      // Exactly 5 + 32 = 37 bytes: the header and a SHA-256 digest.
      if (n != kHeaderSize + 32) return std::nullopt;
      in::End end{id, {}};
      std::copy_n(payload, 32, end.digest.begin());
      return end;
    }
    case FileKind::Ack:
      if (n != kHeaderSize + 8) return std::nullopt;
      return in::Ack{id, get_u64(payload)};
    case FileKind::Cancel:
      if (n != kHeaderSize) return std::nullopt;
      return in::Cancel{id};
    case FileKind::Status:
      // A byte above Read (7) is refused, so the cast below always yields a listed status.
      if (n != kHeaderSize + 1 || payload[0] > static_cast<std::uint8_t>(FileStatus::Read)) return std::nullopt;
      return in::Status{id, static_cast<FileStatus>(payload[0])};
    case FileKind::Pull:
      if (n != kHeaderSize) return std::nullopt;
      return in::Pull{id};
    // Only the host sends these two kinds; they fall through to nullopt, like bytes that name no
    // kind.
    case FileKind::BatchReply:
    case FileKind::BatchDone:
      break;
  }
  return std::nullopt;
}

}  // namespace file_wire
