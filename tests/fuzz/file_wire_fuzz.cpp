// libFuzzer entry for the "file" channel: the frame parser (whatever parses must build back
// into the same bytes) and the session state driven by a run of viewer frames, whose limits
// (received never above the announced size, bounded answer queue) must hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "file_wire/frames.h"
#include "file_wire/wire.h"

namespace {

struct Sink : file_wire::Outlet {
  std::size_t buffered = 0;
  std::size_t buffered_amount() const override { return buffered; }
  bool write(std::span<const std::uint8_t> frame) override {
    buffered += frame.size();
    return true;
  }
};

void check_round_trip(std::span<const std::uint8_t> bytes) {
  namespace fw = file_wire;
  auto frame = fw::parse_frame(bytes);
  if (!frame) return;
  fw::Frame again;
  if (auto* o = std::get_if<fw::in::Offer>(&*frame)) {
    // A name that is not UTF-8 comes out empty: only the fields before it are the same then.
    if (o->name.empty()) bytes = bytes.first(fw::kOfferFixedSize);
    again = fw::offer_frame(o->id, o->size, o->mtime_ms, o->name);
  }
  if (auto* d = std::get_if<fw::in::Data>(&*frame)) again = fw::data_frame(d->id, d->bytes);
  if (auto* e = std::get_if<fw::in::End>(&*frame)) again = fw::end_frame(e->id, e->digest);
  if (auto* a = std::get_if<fw::in::Ack>(&*frame)) again = fw::ack_frame(a->id, a->bytes);
  if (auto* c = std::get_if<fw::in::Cancel>(&*frame)) again = fw::cancel_frame(c->id);
  if (auto* s = std::get_if<fw::in::Status>(&*frame)) again = fw::status_frame(s->id, s->status);
  if (auto* p = std::get_if<fw::in::Pull>(&*frame)) again = fw::file_frame(fw::FileKind::Pull, p->id, 0);
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fw = file_wire;
  const std::span<const std::uint8_t> input(data, size);
  check_round_trip(input);

  // The same bytes as a run of frames, each preceded by a one-byte length.
  std::vector<fw::WriterJob> writers;
  auto [events_tx, events_rx] = core::unbounded<fw::FileWriterEvent>();
  const auto now = core::Clock::now();
  fw::FileWireState state(events_tx, "/nonexistent", 1, now,
                          fw::Workers{[&](fw::WriterJob&& job) {
                                        writers.push_back(std::move(job));
                                        return true;
                                      },
                                      [](fw::ReaderJob&&) { return false; }});
  Sink sink;
  for (std::size_t at = 0; at < size;) {
    const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
    auto frame = input.subspan(at + 1, n);
    at += 1 + n;
    check_round_trip(frame);
    (void)fw::handle_file_message(state, frame, now);
    if (state.receive && state.receive->received > state.receive->size) std::abort();
    if (state.control.size() > fw::kControlLimit) std::abort();
    if (!writers.empty() && (data[at - 1] & 1)) {
      (void)fw::handle_writer_event(state, fw::WriterProgress{writers.back().transfer, data[at - 1]}, now);
    }
    if (state.pull_pending && (data[at - 1] & 2)) fw::start_file_batch(state, state.pull_id, std::string("folder"), now);
    if (data[at - 1] & 4) (void)fw::pump_file_channel(state, sink, 8'000'000, now);
  }
  return 0;
}
