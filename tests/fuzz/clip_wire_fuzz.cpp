// libFuzzer entry for the "clipboard-image" framing: the input is a series of
// messages (two length bytes before each) fed to the session's transfer state
// as the receive path does; the state must keep its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "clipboard/wire.h"

namespace {

// Fake channel for pump_clip_channel: each send adds the message size to the buffered amount
// modulo 100000 and reports failure when the size is a multiple of 7. A 14-byte send fails, and so
// does an empty one.
struct NullChannel : clipboard_wire::ClipChannel {
  size_t buffered = 0;
  size_t buffered_amount() const override { return buffered; }
  bool send_binary(std::span<const uint8_t> m) override {
    buffered = (buffered + m.size()) % 100000;
    return m.size() % 7 != 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace clipboard_wire;
  ClipImageState state;
  NullChannel channel;
  auto now = Clock::time_point{};
  size_t at = 0;
  while (size - at >= 2) {
    // The two length bytes are read big-endian and clamped to what remains. 0x01 0x02 asks for 258
    // bytes, but with only 100 left the message is those 100.
    const size_t n = std::min<size_t>(static_cast<size_t>(data[at]) << 8 | data[at + 1], size - at - 2);
    const std::span<const uint8_t> message(data + at + 2, n);
    at += 2 + n;
    // The clock moves 0 to 4 seconds per message, taken from its length, so a run of messages can
    // reach expiry.
    now += std::chrono::seconds(n % 5);
    const ClipMessage m = parse_clip_message(message);
    if (const auto* b = std::get_if<Begin>(&m)) {
      if (b->id == 0 || b->total < kTotalMin || b->total > kTotalMax) std::abort();
      begin_incoming_image(state, b->id, b->total, now);
    } else if (const auto* c = std::get_if<Chunk>(&m)) {
      if (c->bytes.empty() || c->bytes.size() > kChunkMax) std::abort();
      // A finished image is queued as a result, with its last flag chosen by the length's low bit,
      // and then set as the outgoing image.
      if (auto done = append_incoming_chunk(state, c->bytes, now)) {
        queue_clip_result(state, done->id, done->still_wanted, n % 2 == 0);
        set_outgoing_image(state, std::make_shared<const std::vector<uint8_t>>(std::move(done->png)));
      }
    } else if (const auto* t = std::get_if<Text>(&m)) {
      if (!clip_text_acceptable(t->text)) std::abort();
      abort_clip_transfers(state);
      set_outgoing_text(state, t->text);
    } else if (std::holds_alternative<Abort>(m) || std::holds_alternative<Invalid>(m)) {
      abort_clip_transfers(state);
    }
    // After every message the code expires transfers, pumps the channel, then checks the bounds on
    // the result queue and on incoming data.
    expire_clip_transfers(state, now);
    pump_clip_channel(state, channel);
    if (state.results.size() > kResultsMax) std::abort();
    if (state.incoming && state.incoming->data.size() > state.incoming->total) std::abort();
  }
  return 0;
}
