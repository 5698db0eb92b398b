// The "clipboard-image" channel's framing and the session's state for it.
// Every message is one binary data-channel message: a kind byte, then
// big-endian fields; its length always counts the kind byte.
//
//   1 Begin  (9 bytes)            id (u32, not 0), total (u32, 33..8,388,608)
//   2 Chunk  (2..16,385 bytes)    1..16,384 image bytes
//   3 Result (6 bytes)            id (u32), status (1 written, 0 not)
//   4 Text   (2..32,769 bytes)    UTF-8 without NUL
//   5 Abort  (1 byte)             viewer only
//   6 Ready  (1 byte)             viewer only
//
// Pure: no clock, no channel of its own. Time comes in as `now`; messages go
// out through the ClipChannel the caller hands in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace clipboard_wire {

using Clock = std::chrono::steady_clock;
using Flag = std::shared_ptr<std::atomic<bool>>;

inline constexpr uint32_t kTotalMin = 33;
inline constexpr uint32_t kTotalMax = 8388608;
inline constexpr size_t kChunkMax = 16384;
inline constexpr size_t kTextMax = 32768;
inline constexpr size_t kResultsMax = 8;
inline constexpr size_t kRoomBelow = 65536;  // buffered bytes under which the pump writes
inline constexpr size_t kLowThreshold = 32768;
inline constexpr auto kIncomingDeadline = std::chrono::seconds(15);

enum Kind : uint8_t { kBegin = 1, kChunk = 2, kResult = 3, kText = 4, kAbort = 5, kReady = 6 };

struct Begin {
  uint32_t id = 0;
  uint32_t total = 0;
};
struct Chunk {
  std::span<const uint8_t> bytes;  // points into the parsed message
};
struct Text {
  std::string text;
};
struct Abort {};
struct Ready {};
struct Result {};
struct Invalid {};

using ClipMessage = std::variant<Begin, Chunk, Text, Abort, Ready, Result, Invalid>;

ClipMessage parse_clip_message(std::span<const uint8_t> message);

// Text as both clipboard channels carry it: 1..32,768 bytes of UTF-8, no NUL.
bool clip_text_acceptable(std::string_view text);

struct OutgoingImage {
  std::optional<size_t> sent;  // none while the Begin header is not yet written
  std::shared_ptr<const std::vector<uint8_t>> png;
  uint32_t id = 0;
};
struct OutgoingText {
  std::vector<uint8_t> message;  // the complete kind-4 message
};

struct Incoming {
  std::vector<uint8_t> data;
  Clock::time_point deadline;
  Flag still_wanted;
  uint32_t total = 0;
  uint32_t id = 0;
};

struct Awaiting {
  Clock::time_point deadline;
  Flag still_wanted;
  uint32_t id = 0;
};

struct ClipImageState {
  std::optional<std::variant<OutgoingImage, OutgoingText>> outgoing;
  std::deque<std::vector<uint8_t>> results;
  std::optional<Incoming> incoming;
  std::optional<Awaiting> awaiting;
  uint16_t channel = 0;
  uint32_t next_id = 0;
  bool ready = false;
};

// A complete image from the viewer, for the worker.
struct CompleteImage {
  std::vector<uint8_t> png;
  Flag still_wanted;
  uint32_t id = 0;
};

// The data channel as the pump sees it.
class ClipChannel {
 public:
  virtual ~ClipChannel() = default;
  virtual size_t buffered_amount() const = 0;
  // true when the stack took the message.
  virtual bool send_binary(std::span<const uint8_t> message) = 0;
};

Flag begin_incoming_image(ClipImageState& state, uint32_t id, uint32_t total, Clock::time_point now);
std::optional<CompleteImage> append_incoming_chunk(ClipImageState& state, std::span<const uint8_t> bytes,
                                                   Clock::time_point now);
void abort_clip_transfers(ClipImageState& state);
void queue_clip_result(ClipImageState& state, uint32_t id, const Flag& still_wanted, bool ok);
void set_outgoing_text(ClipImageState& state, std::string_view text);
void set_outgoing_image(ClipImageState& state, std::shared_ptr<const std::vector<uint8_t>> png);
void pump_clip_channel(ClipImageState& state, ClipChannel& channel);
// The deadline of the incoming item, else of the awaiting one.
std::optional<Clock::time_point> clip_deadline(const ClipImageState& state);
// Aborts both items once now has reached the deadline; true when it did.
bool expire_clip_transfers(ClipImageState& state, Clock::time_point now);

}  // namespace clipboard_wire
