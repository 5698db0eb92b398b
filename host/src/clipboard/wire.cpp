/*
 * Implements the clipboard-image channel's framing and the per-session transfer state.
 * parse_clip_message checks each incoming message's kind and length and turns it into a typed
 * variant. begin_incoming_image and append_incoming_chunk collect a viewer image until it is
 * complete, then leave it awaiting a result. queue_clip_result or abort_clip_transfers turn that
 * awaiting or incoming item into a queued Result message. Outgoing text or images and those queued
 * results wait in ClipImageState until pump_clip_channel writes them while the channel's buffer
 * has room.
 */
#include "clipboard/wire.h"

#include "core/utf8.h"
namespace clipboard_wire {

namespace {

// Reads four bytes at p as a big-endian u32; the caller must guarantee four readable bytes.
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Appends v most significant byte first, the order be32 reads back.
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void push_result(ClipImageState& state, uint32_t id, bool ok) {
  // At most kResultsMax results wait; the oldest is dropped to make room, so a channel that never
  // drains cannot grow the queue.
  if (state.results.size() >= kResultsMax) state.results.pop_front();
  std::vector<uint8_t> m{kResult};
  put_be32(m, id);
  m.push_back(ok ? 1 : 0);
  state.results.push_back(std::move(m));
}

}  // namespace

bool clip_text_acceptable(std::string_view text) {
  // Rejects empty text, more than kTextMax bytes, any NUL and malformed UTF-8.
  return !text.empty() && text.size() <= kTextMax && text.find('\0') == std::string_view::npos && core::valid_utf8(text);
}

ClipMessage parse_clip_message(std::span<const uint8_t> m) {
  if (m.empty()) return Invalid{};
  switch (m[0]) {
    case kBegin: {
      if (m.size() != 9) return Invalid{};
      const uint32_t id = be32(&m[1]);
      const uint32_t total = be32(&m[5]);
      // Id 0 is refused, since set_outgoing_image never hands it out; total must lie within
      // kTotalMin..kTotalMax.
      if (id == 0 || total < kTotalMin || total > kTotalMax) return Invalid{};
      return Begin{id, total};
    }
    case kChunk:
      // One kind byte plus 1..kChunkMax payload bytes; the returned span still points into m, so m
      // must outlive the Chunk.
      if (m.size() < 2 || m.size() > kChunkMax + 1) return Invalid{};
      return Chunk{m.subspan(1)};
    case kResult:
      // The status byte must be 0 or 1, but the id and status are not passed on.
      if (m.size() != 6 || m[5] > 1) return Invalid{};
      return Result{};
    case kText: {
      const std::string_view text(reinterpret_cast<const char*>(m.data()) + 1, m.size() - 1);
      // A kind byte alone gives empty text, which clip_text_acceptable refuses.
      if (!clip_text_acceptable(text)) return Invalid{};
      return Text{std::string(text)};
    }
    case kAbort:
      return m.size() == 1 ? ClipMessage{Abort{}} : ClipMessage{Invalid{}};
    case kReady:
      return m.size() == 1 ? ClipMessage{Ready{}} : ClipMessage{Invalid{}};
    default:
      return Invalid{};
  }
}

// Clearing still_wanted tells the holder of the shared flag that the image is no longer wanted,
// and each dropped item queues a failed Result for its id.
void abort_clip_transfers(ClipImageState& state) {
  if (state.incoming) {
    state.incoming->still_wanted->store(false);
    push_result(state, state.incoming->id, false);
    state.incoming.reset();
  }
  if (state.awaiting) {
    state.awaiting->still_wanted->store(false);
    push_result(state, state.awaiting->id, false);
    state.awaiting.reset();
  }
}

Flag begin_incoming_image(ClipImageState& state, uint32_t id, uint32_t total, Clock::time_point now) {
  // Any earlier incoming or awaiting transfer is failed first, so at most one image is in flight.
  abort_clip_transfers(state);
  auto flag = std::make_shared<std::atomic<bool>>(true);
  state.incoming = Incoming{{}, now + kIncomingDeadline, flag, total, id};
  return flag;
}

std::optional<CompleteImage> append_incoming_chunk(ClipImageState& state, std::span<const uint8_t> bytes,
                                                   Clock::time_point now) {
  if (!state.incoming) return std::nullopt;
  Incoming& in = *state.incoming;
  // Comparing with the remaining room avoids overflow: with total 40,000 and 32,768 received, a
  // 16,384-byte chunk exceeds the 7,232 left and aborts the transfer; a chunk at or past the
  // deadline aborts it too.
  if (bytes.size() > in.total - in.data.size() || now >= in.deadline) {
    abort_clip_transfers(state);
    return std::nullopt;
  }
  in.data.insert(in.data.end(), bytes.begin(), bytes.end());
  if (in.data.size() < in.total) return std::nullopt;
  CompleteImage done{std::move(in.data), in.still_wanted, in.id};
  // The awaiting item keeps the Begin deadline, so the write result must arrive within the same 15
  // seconds.
  state.awaiting = Awaiting{in.deadline, in.still_wanted, in.id};
  state.incoming.reset();
  return done;
}

void queue_clip_result(ClipImageState& state, uint32_t id, const Flag& still_wanted, bool ok) {
  // Both the id and the flag's identity must match, so a result for an earlier transfer that
  // reused the id is dropped.
  if (!state.awaiting || state.awaiting->id != id || state.awaiting->still_wanted != still_wanted) return;
  state.awaiting.reset();
  push_result(state, id, ok);
}

// Replaces whatever outgoing item is pending, a partly sent image included.
void set_outgoing_text(ClipImageState& state, std::string_view text) {
  OutgoingText t;
  t.message.reserve(text.size() + 1);
  t.message.push_back(kText);
  t.message.insert(t.message.end(), text.begin(), text.end());
  state.outgoing = std::move(t);
}

void set_outgoing_image(ClipImageState& state, std::shared_ptr<const std::vector<uint8_t>> png) {
  // Ids run 1, 2, … and wrap from UINT32_MAX back to 1, skipping 0.
  state.next_id = state.next_id == UINT32_MAX ? 1 : state.next_id + 1;
  state.outgoing = OutgoingImage{std::nullopt, std::move(png), state.next_id};
}

void pump_clip_channel(ClipImageState& state, ClipChannel& channel) {
  auto room = [&] { return channel.buffered_amount() < kRoomBelow; };
  // Results go first; a refused send returns and the same item is retried on the next pump.
  while (!state.results.empty() && room()) {
    if (!channel.send_binary(state.results.front())) return;
    state.results.pop_front();
  }
  while (state.outgoing && room()) {
    if (auto* text = std::get_if<OutgoingText>(&*state.outgoing)) {
      if (!channel.send_binary(text->message)) return;
      state.outgoing.reset();
      return;
    }
    auto& image = std::get<OutgoingImage>(*state.outgoing);
    const auto& png = *image.png;
    // An empty `sent` means the Begin header is still due; setting it to 0 marks the header
    // written.
    if (!image.sent) {
      std::vector<uint8_t> begin{kBegin};
      put_be32(begin, image.id);
      put_be32(begin, static_cast<uint32_t>(png.size()));
      if (!channel.send_binary(begin)) return;
      image.sent = 0;
      continue;
    }
    const size_t from = *image.sent;
    // A 40,000-byte PNG goes out as Begin, then chunks 0..16,384, 16,384..32,768 and
    // 32,768..40,000, after which the item is cleared.
    const size_t to = std::min(from + kChunkMax, png.size());
    std::vector<uint8_t> chunk;
    chunk.reserve(to - from + 1);
    chunk.push_back(kChunk);
    chunk.insert(chunk.end(), png.begin() + static_cast<ptrdiff_t>(from), png.begin() + static_cast<ptrdiff_t>(to));
    if (!channel.send_binary(chunk)) return;
    if (to == png.size()) {
      state.outgoing.reset();
      return;
    }
    image.sent = to;
  }
}

std::optional<Clock::time_point> clip_deadline(const ClipImageState& state) {
  if (state.incoming) return state.incoming->deadline;
  if (state.awaiting) return state.awaiting->deadline;
  return std::nullopt;
}

bool expire_clip_transfers(ClipImageState& state, Clock::time_point now) {
  const auto deadline = clip_deadline(state);
  // Nothing expires while no transfer is held or now is still before its deadline.
  if (!deadline || now < *deadline) return false;
  abort_clip_transfers(state);
  return true;
}

}  // namespace clipboard_wire
