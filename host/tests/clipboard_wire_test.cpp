// The "clipboard-image" framing and the session's transfer state, driven by
// a clock of the test's own and a channel that records what was written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clipboard/wire.h"

namespace {

using namespace clipboard_wire;
using Bytes = std::vector<uint8_t>;

// Builds a message from a kind byte followed by each word as four big-endian bytes, most
// significant first; be({1, 33}, kBegin) gives 9 bytes: kind, 00 00 00 01, 00 00 00 21.
Bytes be(std::initializer_list<uint32_t> words, uint8_t kind) {
  Bytes m{kind};
  for (uint32_t w : words) {
    for (int s = 24; s >= 0; s -= 8) m.push_back(static_cast<uint8_t>(w >> s));
  }
  return m;
}

// The message is n + 1 bytes long: the kind byte, then n copies of fill as the payload.
Bytes with_kind(uint8_t kind, size_t n, uint8_t fill = 'a') {
  Bytes m(n + 1, fill);
  m[0] = kind;
  return m;
}

// Result messages are 6 bytes: kind, the id as four big-endian bytes, then one status byte.
Bytes result(uint32_t id, uint8_t status) {
  Bytes m = be({id}, kResult);
  m.push_back(status);
  return m;
}

// Relies on the names being listed in the same order as ClipMessage's alternatives, since index()
// is the alternative's position.
const char* name_of(const ClipMessage& m) {
  static const char* names[] = {"Begin", "Chunk", "Text", "Abort", "Ready", "Result", "Invalid"};
  return names[m.index()];
}

TEST(ClipWire, ParseFollowsTheTable) {
  struct Case {
    const char* what;
    Bytes message;
    const char* kind;
  };
  Bytes result_2 = result(7, 2);
  Bytes short_begin = be({1, 100}, kBegin);
  // Dropping the last byte leaves 8 payload bytes instead of the 8 that two words need, so Begin
  // is one byte short.
  short_begin.pop_back();
  // The boundaries checked: a Begin total must be above 32 and at most 8,388,608, and its id
  // nonzero; a Chunk carries 1 to 16,384 bytes; a Text carries 1 to 32,768 bytes of UTF-8 without
  // NUL; Abort and Ready carry nothing; a Result status of 1 is accepted and 2 is not.
  const Case cases[] = {
      {"empty", {}, "Invalid"},
      {"unknown kind", {9}, "Invalid"},
      {"begin", be({1, 33}, kBegin), "Begin"},
      {"begin total 32", be({1, 32}, kBegin), "Invalid"},
      {"begin total 8 MiB", be({1, 8388608}, kBegin), "Begin"},
      {"begin total 8 MiB + 1", be({1, 8388609}, kBegin), "Invalid"},
      {"begin id 0", be({0, 100}, kBegin), "Invalid"},
      {"begin 8 bytes", short_begin, "Invalid"},
      {"chunk 1 byte", with_kind(kChunk, 1), "Chunk"},
      {"chunk 16,384 bytes", with_kind(kChunk, 16384), "Chunk"},
      {"chunk 16,385 bytes", with_kind(kChunk, 16385), "Invalid"},
      {"chunk empty", {kChunk}, "Invalid"},
      {"result written", result(7, 1), "Result"},
      {"result status 2", result_2, "Invalid"},
      {"text", with_kind(kText, 5), "Text"},
      {"text 32,768", with_kind(kText, 32768), "Text"},
      {"text 32,769", with_kind(kText, 32769), "Invalid"},
      {"text empty", {kText}, "Invalid"},
      {"text with NUL", {kText, 'a', 0, 'b'}, "Invalid"},
      {"text not UTF-8", {kText, 0xc3, 0x28}, "Invalid"},
      {"abort", {kAbort}, "Abort"},
      {"abort with a byte", {kAbort, 0}, "Invalid"},
      {"ready", {kReady}, "Ready"},
      {"ready with a byte", {kReady, 1}, "Invalid"},
  };
  for (const auto& c : cases) EXPECT_STREQ(name_of(parse_clip_message(c.message)), c.kind) << c.what;
  const auto chunk = parse_clip_message(with_kind(kChunk, 16384));
  EXPECT_EQ(std::get<Chunk>(chunk).bytes.size(), 16384u);
  // An id close to the top of the 32-bit range shows the id is read as unsigned big-endian.
  const auto begin = std::get<Begin>(parse_clip_message(be({0xfffffffe, 4096}, kBegin)));
  EXPECT_EQ(begin.id, 0xfffffffeu);
  EXPECT_EQ(begin.total, 4096u);
}

// Records every accepted message; buffered stands in for the channel's queued amount, accept set
// to false refuses a write without recording it, and grows set to false keeps buffered fixed so
// the buffer limit never stops the pump.
struct RecordingChannel : ClipChannel {
  std::vector<Bytes> sent;
  size_t buffered = 0;
  bool accept = true;
  bool grows = true;  // every written byte stays buffered
  size_t buffered_amount() const override { return buffered; }
  bool send_binary(std::span<const uint8_t> m) override {
    if (!accept) return false;
    sent.emplace_back(m.begin(), m.end());
    if (grows) buffered += m.size();
    return true;
  }
};

// A default time point used as the start; tests move time only by adding offsets to it.
const Clock::time_point t0{};

TEST(ClipWire, IncomingImageBecomesAwaitingAndGetsOneResult) {
  ClipImageState s;
  auto flag = begin_incoming_image(s, 5, 40, t0);
  // 39 of the 40 announced bytes gives no finished image yet.
  EXPECT_FALSE(append_incoming_chunk(s, Bytes(39, 1), t0 + std::chrono::seconds(1)));
  auto done = append_incoming_chunk(s, Bytes(1, 2), t0 + std::chrono::seconds(2));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->png.size(), 40u);
  EXPECT_EQ(done->id, 5u);
  // The finished image carries the very flag pointer returned by begin, so a worker can be stopped
  // through it.
  EXPECT_EQ(done->still_wanted, flag);
  ASSERT_TRUE(s.awaiting);
  EXPECT_FALSE(s.incoming);
  // A result for another flag or id changes nothing; the matching one is queued once.
  queue_clip_result(s, 5, std::make_shared<std::atomic<bool>>(true), true);
  queue_clip_result(s, 6, flag, true);
  EXPECT_TRUE(s.results.empty());
  queue_clip_result(s, 5, flag, true);
  // The repeated call adds nothing, so a result is sent at most once per image.
  queue_clip_result(s, 5, flag, true);
  ASSERT_EQ(s.results.size(), 1u);
  EXPECT_EQ(s.results.front(), result(5, 1));
  EXPECT_TRUE(flag->load());
}

TEST(ClipWire, AbortsAnswerWithStatusZeroAndClearTheFlags) {
  struct Case {
    const char* what;
    std::function<void(ClipImageState&)> act;
    Bytes results_expected;  // ids of the results, in order, each with status 0
  };
  const Case cases[] = {
      {"one byte more than total",
       [](ClipImageState& s) {
         // 41 bytes overshoot the announced 40, which aborts the image.
         begin_incoming_image(s, 1, 40, t0);
         append_incoming_chunk(s, Bytes(41, 0), t0);
       },
       {1}},
      {"chunk at the deadline",
       [](ClipImageState& s) {
         begin_incoming_image(s, 2, 40, t0);
         // The deadline counts from the Begin at t0, so a chunk arriving exactly kIncomingDeadline
         // later aborts even though the image is incomplete.
         append_incoming_chunk(s, Bytes(10, 0), t0 + kIncomingDeadline);
       },
       {2}},
      {"new begin while the previous awaits its result",
       [](ClipImageState& s) {
         begin_incoming_image(s, 3, 33, t0);
         append_incoming_chunk(s, Bytes(33, 0), t0);
         begin_incoming_image(s, 4, 33, t0);
       },
       {3}},
      {"deadline covers the worker's write",
       [](ClipImageState& s) {
         begin_incoming_image(s, 5, 33, t0);
         // The image completes at 14 s, but the awaiting deadline is still measured from the Begin
         // at t0, leaving the worker only the remaining time to write.
         append_incoming_chunk(s, Bytes(33, 0), t0 + std::chrono::seconds(14));
         EXPECT_FALSE(expire_clip_transfers(s, t0 + std::chrono::milliseconds(14999)));
         EXPECT_TRUE(expire_clip_transfers(s, t0 + kIncomingDeadline));
       },
       {5}},
      {"incoming and awaiting both end",
       [](ClipImageState& s) {
         // Both transfers are set directly; the expected order shows the incoming one (7) is
         // answered before the awaiting one (6).
         s.awaiting = Awaiting{t0, std::make_shared<std::atomic<bool>>(true), 6};
         s.incoming = Incoming{{}, t0, std::make_shared<std::atomic<bool>>(true), 40, 7};
         abort_clip_transfers(s);
       },
       {7, 6}},
      {"chunk without an incoming image is ignored", [](ClipImageState& s) { append_incoming_chunk(s, Bytes(3), t0); },
       {}},
  };
  for (const auto& c : cases) {
    ClipImageState s;
    c.act(s);
    std::vector<Bytes> want;
    // Each expected id becomes a status-0 result, compared in queue order.
    for (uint8_t id : c.results_expected) want.push_back(result(id, 0));
    EXPECT_EQ(std::vector<Bytes>(s.results.begin(), s.results.end()), want) << c.what;
  }
  // The flag of an aborted image is cleared, so the worker stops.
  ClipImageState s;
  auto flag = begin_incoming_image(s, 9, 40, t0);
  abort_clip_transfers(s);
  EXPECT_FALSE(flag->load());
}

TEST(ClipWire, AtMostEightResultsWaitTheOldestGoesFirst) {
  ClipImageState s;
  // Ten aborts queue ten status-0 results; with a cap of kResultsMax the two oldest, ids 1 and 2,
  // are dropped, leaving 3 through 10.
  for (uint32_t id = 1; id <= 10; ++id) {
    begin_incoming_image(s, id, 40, t0);
    abort_clip_transfers(s);
  }
  ASSERT_EQ(s.results.size(), kResultsMax);
  EXPECT_EQ(s.results.front(), result(3, 0));
  EXPECT_EQ(s.results.back(), result(10, 0));
}

TEST(ClipWire, OutgoingImageIsSplitIntoChunks) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  };
  // Chunks are at most 16,384 bytes; 40,000 splits as 16,384 + 16,384 + 7,232.
  const Case cases[] = {{33, {33}}, {16384, {16384}}, {16385, {16384, 1}}, {40000, {16384, 16384, 7232}}};
  for (const auto& c : cases) {
    ClipImageState s;
    Bytes png(c.size);
    // A varying byte pattern makes a chunk sent out of place or cut wrongly show up in the joined
    // comparison.
    for (size_t i = 0; i < png.size(); ++i) png[i] = static_cast<uint8_t>(i * 7);
    set_outgoing_image(s, std::make_shared<const Bytes>(png));
    RecordingChannel ch;
    ch.grows = false;
    pump_clip_channel(s, ch);
    ASSERT_EQ(ch.sent.size(), c.chunks.size() + 1) << c.size;
    // A fresh state numbers its first outgoing image 1.
    EXPECT_EQ(ch.sent[0], be({1, static_cast<uint32_t>(c.size)}, kBegin));
    Bytes joined;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(ch.sent[i + 1][0], kChunk);
      EXPECT_EQ(ch.sent[i + 1].size(), c.chunks[i] + 1);
      joined.insert(joined.end(), ch.sent[i + 1].begin() + 1, ch.sent[i + 1].end());
    }
    EXPECT_EQ(joined, png);
    EXPECT_FALSE(s.outgoing);
  }
}

TEST(ClipWire, PumpStopsAtTheBufferLimitAndResumesWithTheSameMessage) {
  ClipImageState s;
  for (uint32_t id = 1; id <= 2; ++id) {
    begin_incoming_image(s, id, 40, t0);
    abort_clip_transfers(s);
  }
  set_outgoing_image(s, std::make_shared<const Bytes>(Bytes(100000, 3)));
  RecordingChannel ch;
  // A refused write must leave the queued results and the image untouched for the next pump.
  ch.accept = false;
  pump_clip_channel(s, ch);
  EXPECT_EQ(s.results.size(), 2u) << "a refused write keeps everything";
  ch.accept = true;
  pump_clip_channel(s, ch);
  // Results first, then Begin and chunks until 65,536 bytes are buffered.
  ASSERT_EQ(ch.sent.size(), 2u + 1u + 4u);
  EXPECT_EQ(ch.sent[0], result(1, 0));
  EXPECT_EQ(ch.buffered, 12u + 9u + 4u * 16385u);
  pump_clip_channel(s, ch);
  EXPECT_EQ(ch.sent.size(), 7u) << "no room";
  ch.buffered = 0;
  pump_clip_channel(s, ch);
  // The remaining 34,464 bytes go as 16,384, 16,384 and 1,696, so three more messages.
  EXPECT_EQ(ch.sent.size(), 7u + 3u);
  EXPECT_EQ(ch.sent.back().size(), 100000u - 6u * 16384u + 1u);
  EXPECT_FALSE(s.outgoing);
}

TEST(ClipWire, NewerItemsReplaceTheOutgoingOneAndIdsSkipZero) {
  ClipImageState s;
  // Starting at the largest id shows the counter wraps past 0 and the image gets 1.
  s.next_id = 0xffffffff;
  set_outgoing_image(s, std::make_shared<const Bytes>(Bytes(50000, 1)));
  EXPECT_EQ(std::get<OutgoingImage>(*s.outgoing).id, 1u);
  RecordingChannel ch;
  ch.grows = false;
  // With 70,000 bytes already buffered, above the limit, nothing at all is written, not even
  // Begin.
  ch.buffered = 70000;
  pump_clip_channel(s, ch);
  EXPECT_TRUE(ch.sent.empty());
  // The text replaces the image whose Begin was never sent, so only the Text message goes out.
  set_outgoing_text(s, "새 텍스트");
  ch.buffered = 0;
  pump_clip_channel(s, ch);
  ASSERT_EQ(ch.sent.size(), 1u);
  // The leading byte 4 is the Text kind, followed by the UTF-8 bytes unchanged.
  const std::string text = "\x04새 텍스트";
  const Bytes want(text.begin(), text.end());
  EXPECT_EQ(ch.sent[0], want);
  set_outgoing_image(s, std::make_shared<const Bytes>(Bytes(40, 1)));
  // The next image continues numbering from 1 to 2.
  EXPECT_EQ(std::get<OutgoingImage>(*s.outgoing).id, 2u);
}

}  // namespace
