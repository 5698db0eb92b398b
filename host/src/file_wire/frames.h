// The "file" channel's frames: [kind: 1 byte][id: unsigned 32-bit big-endian][payload], every
// integer big-endian. Builders for what the host sends and one parser for what the viewer sends.
#pragma once

#include "sha256/sha256.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace file_wire {

enum class FileKind : std::uint8_t {
  Offer = 1,
  Data = 2,
  End = 3,
  Ack = 4,
  Cancel = 5,
  Status = 6,
  Pull = 7,
  BatchReply = 8,
  BatchDone = 9,
};

// The outcome of one file; its word is also the "code" of the application's "file" event.
enum class FileStatus : std::uint8_t {
  Saved = 0,
  Cancelled = 1,
  Mismatch = 2,
  Write = 3,
  NotAllowed = 4,
  Name = 5,
  Busy = 6,
  Read = 7,
};

// The answer to a download request (BatchReply).
enum class BatchStatus : std::uint8_t {
  Ok = 0,
  Empty = 1,
  Folder = 2,
  NotAllowed = 3,
  Busy = 4,
  Unsupported = 5,
  Failed = 6,
};

std::string_view file_status_word(FileStatus status);
// The application's error word of "file-send" as a BatchStatus; unknown words are Failed.
BatchStatus pick_status_from_word(std::string_view word);

inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kMaxDataPayload = 16'384;
inline constexpr std::size_t kMaxOfferName = 1'024;
inline constexpr std::size_t kOfferFixedSize = kHeaderSize + 16;  // before the name
// Ids the host chooses for downloads have this bit set; upload ids must not.
inline constexpr std::uint32_t kHostIdBit = 0x8000'0000u;

using Frame = std::vector<std::uint8_t>;

// [kind][id] with room reserved for the payload.
Frame file_frame(FileKind kind, std::uint32_t id, std::size_t payload_capacity);
void put_u16(Frame& frame, std::uint16_t value);
void put_u64(Frame& frame, std::uint64_t value);
std::uint32_t get_u32(const std::uint8_t* p);
std::uint64_t get_u64(const std::uint8_t* p);

Frame offer_frame(std::uint32_t id, std::uint64_t size, std::uint64_t mtime_ms, std::string_view name);
Frame data_frame(std::uint32_t id, std::span<const std::uint8_t> bytes);
Frame end_frame(std::uint32_t id, const sha256::Digest& digest);
Frame ack_frame(std::uint32_t id, std::uint64_t bytes);
Frame cancel_frame(std::uint32_t id);
Frame status_frame(std::uint32_t id, FileStatus status);
Frame batch_reply_frame(std::uint32_t request_id, BatchStatus status, std::uint16_t count, std::uint64_t total);
Frame batch_done_frame(std::uint32_t request_id, std::uint16_t sent, std::uint16_t skipped);

FileKind frame_kind(const Frame& frame);
std::uint32_t frame_id(const Frame& frame);

// What the viewer may send. Data's bytes point into the parsed frame.
namespace in {
struct Offer {
  std::uint32_t id;
  std::uint64_t size;
  std::uint64_t mtime_ms;
  std::string name;  // valid UTF-8, at most 1,024 bytes, not yet sanitised; empty when
                     // the viewer sent none or bytes that are not UTF-8
};
struct Data {
  std::uint32_t id;
  std::span<const std::uint8_t> bytes;  // 1 to 16,384
};
struct End {
  std::uint32_t id;
  sha256::Digest digest;
};
struct Ack {
  std::uint32_t id;
  std::uint64_t bytes;
};
struct Cancel {
  std::uint32_t id;
};
struct Status {
  std::uint32_t id;
  FileStatus status;
};
struct Pull {
  std::uint32_t id;  // the viewer's request id
};
}  // namespace in

using IncomingFrame = std::variant<in::Offer, in::Data, in::End, in::Ack, in::Cancel, in::Status, in::Pull>;

// One received message; nullopt for anything that breaks the length rules, id 0, a status
// above 7, and the kinds only the host sends or nobody knows.
std::optional<IncomingFrame> parse_frame(std::span<const std::uint8_t> bytes);

}  // namespace file_wire
