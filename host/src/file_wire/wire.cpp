/*
 * Holds the session side of the file channel: it parses the viewer's frames and drives at most one
 * upload, through a writer thread, and at most one outgoing batch, from a reader thread. on_offer
 * starts a writer and records a FileReceive that compares bytes received with bytes the writer
 * reports written; handle_writer_event turns those reports into acks and final statuses, and
 * expire_receive ends a receive whose viewer or disk stops answering. For sending,
 * start_file_batch starts a reader, and pump_file_channel writes queued control frames first, then
 * batch frames, held back by the channel's buffered amount, an unacknowledged-bytes window and a
 * token bucket. expire_file_batch gives up a reader that makes no progress.
 */
#include "file_wire/wire.h"

#include "core/overloaded.h"
#include "file_wire/log.h"
#include "file_wire/names.h"
#include "file_wire/receive.h"
#include "file_wire/send.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>

namespace file_wire {
namespace {

// Discarding at least this many queued pieces on teardown triggers malloc_trim.
constexpr std::size_t kReceiveTrimPieces = 64;  // 1 MiB of full Data pieces

core::Json file_failed_event(FileStatus status) {
  return core::Json{{"ev", "file"}, {"ok", false}, {"code", std::string(file_status_word(status))}};
}

// A refusal counts against kControlRefusalLimit rather than kControlLimit (ControlQueue::push).
void refuse_offer(FileWireState& s, std::uint32_t id, FileStatus status) {
  s.control.push(status_frame(id, status), ControlQueue::Kind::Refusal);
}

std::optional<core::Json> on_offer(FileWireState& s, in::Offer& offer, Instant now) {
  // Ids with kHostIdBit are the host's own outgoing ids (start_file_batch); an offer using one is
  // refused.
  if (offer.id & kHostIdBit) {
    refuse_offer(s, offer.id, FileStatus::NotAllowed);
    return std::nullopt;
  }
  // One receive at a time; a second offer is refused as Busy.
  if (s.receive) {
    refuse_offer(s, offer.id, FileStatus::Busy);
    return std::nullopt;
  }
  auto name = sanitize_file_name(offer.name);
  if (!name) {
    refuse_offer(s, offer.id, FileStatus::Name);
    return std::nullopt;
  }
  // The writer's queue is unbounded; on_data bounds it instead with kReceiveBacklogLimit against
  // what the writer reported written.
  auto [writer, queue] = core::unbounded<WriterMessage>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t transfer = next_transfer();
  // The writer waits on kept_rx in keep_or_remove: Kept sent on WriterSaved keeps the file, while
  // a sender dropped unanswered makes the writer remove it.
  auto [kept, kept_rx] = core::unbounded<Kept>();
  WriterJob job{std::move(queue), cancel, transfer, std::move(*name), s.folder, offer.size, offer.mtime_ms,
                s.events, std::move(kept_rx)};
  if (!s.workers.start_writer(std::move(job))) {
    refuse_offer(s, offer.id, FileStatus::Write);
    return std::nullopt;
  }
  // The receive is recorded only once its writer is running, with both clocks starting now.
  s.receive.emplace(std::move(writer), std::move(cancel), std::move(kept), transfer, offer.size, offer.id, now);
  return std::nullopt;
}

// Whether the host waits for the writer: it is a report or more behind what came, or it has
// End and its result is due.
bool writer_owes(const FileReceive& r) {
  // The received > written test keeps the subtraction from wrapping. With kProgressEvery at
  // 262'144, received 300'000 over written 0 owes a report; received 200'000 does not.
  return r.end_received || (r.received > r.written && r.received - r.written >= kProgressEvery);
}

std::optional<core::Json> on_data(FileWireState& s, const in::Data& data, Instant now) {
  // Data with no receive, for another id, or after End is ignored.
  if (!s.receive || s.receive->id != data.id || s.receive->end_received) return std::nullopt;
  FileReceive& r = *s.receive;
  r.quiet_since = now;
  const std::uint64_t n = data.bytes.size();
  // More bytes than offered is a mismatch; this check keeps received at most size, so size -
  // received never wraps.
  if (n > r.size - r.received) return finish_receive(s, FileStatus::Mismatch);
  const bool owed = writer_owes(r);
  r.received += n;
  // writer_since starts only when the writer begins to owe, not on every piece, so a stalled disk
  // is timed from the first overdue report.
  if (!owed && writer_owes(r)) r.writer_since = now;
  if (r.received > r.written && r.received - r.written > kReceiveBacklogLimit) {
    return finish_receive(s, FileStatus::Busy);
  }
  // The send fails once the writer thread has ended and dropped its queue.
  if (!r.writer.send(WriteData{{data.bytes.begin(), data.bytes.end()}})) return finish_receive(s, FileStatus::Write);
  return std::nullopt;
}

std::optional<core::Json> on_end(FileWireState& s, const in::End& end, Instant now) {
  if (!s.receive || s.receive->id != end.id || s.receive->end_received) return std::nullopt;
  FileReceive& r = *s.receive;
  // As in on_data: End starts the writer's clock unless the writer already owed a report.
  if (!writer_owes(r)) r.writer_since = now;
  r.end_received = true;
  if (r.received != r.size) return finish_receive(s, FileStatus::Mismatch);
  if (!r.writer.send(WriteEnd{end.digest})) return finish_receive(s, FileStatus::Write);
  return std::nullopt;
}

PendingFile* pending_entry(FileBatch& batch, std::uint32_t id) {
  auto it = std::find_if(batch.pending.begin(), batch.pending.end(), [&](const auto& p) { return p.id == id; });
  return it == batch.pending.end() ? nullptr : &*it;
}

std::uint64_t unacknowledged(const FileBatch& batch) {
  std::uint64_t sum = 0;
  // Per pending file, bytes sent minus bytes acked, counted as zero when acked is not below sent.
  for (const auto& p : batch.pending) sum += p.sent > p.acked ? p.sent - p.acked : 0;
  return sum;
}

// Counts a frame that the channel took.
void account_written(FileBatch& batch, const FileBatchFrame& frame) {
  switch (frame.tag) {
    case BatchTag::Offer:
      batch.pending.push_back(PendingFile{0, frame.id, 0});
      // `current` is the file in flight; expire_file_batch sends a Cancel for it.
      batch.current = frame.id;
      break;
    case BatchTag::Data:
      // Only the payload counts, not the frame header.
      if (auto* p = pending_entry(batch, frame.id)) p->sent += frame.bytes.size() - kHeaderSize;
      break;
    case BatchTag::Cancel:
      // A cancelled file leaves the window, so its unacked bytes stop holding Data back.
      remove_batch_entry(batch, frame.id);
      batch.current.reset();
      break;
    // An ended file stays pending until the viewer's Status removes it; `ended` feeds the
    // BatchDone of expire_file_batch.
    case BatchTag::End:
      ++batch.ended;
      batch.current.reset();
      break;
    case BatchTag::BatchReply:
      // [8][id][status][count: u16][total: u64]
      batch.replied = true;
      // The count is the two bytes after the status, high byte first: 0x00 0x2A gives 42. It
      // replaces the path count from start_file_batch with the number actually picked.
      batch.count = static_cast<std::uint16_t>(frame.bytes.at(kHeaderSize + 1) << 8 | frame.bytes.at(kHeaderSize + 2));
      break;
    case BatchTag::BatchDone:
      break;
  }
}

}  // namespace

std::uint64_t next_transfer() {
  static std::atomic<std::uint64_t> counter{0};
  // Starts at 1, so no transfer is 0; relaxed order suffices since only distinct values matter.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

Workers thread_workers() { return Workers{start_file_write_thread, start_file_read_thread}; }

FileReceive::FileReceive(core::Sender<WriterMessage> writer_, CancelFlag cancel_, core::Sender<Kept> kept_,
                         std::uint64_t transfer_, std::uint64_t size_, std::uint32_t id_, Instant now)
    : writer(std::move(writer_)),
      cancel(std::move(cancel_)),
      kept(std::move(kept_)),
      transfer(transfer_),
      size(size_),
      id(id_),
      quiet_since(now),
      writer_since(now) {}

// Only signals: the writer sees the flag before it places the file, or sees `kept` close
// unanswered after it and removes the file itself. What waits in its queue goes now: a writer
// held by a disk that does not answer would keep it until the disk does.
FileReceive::~FileReceive() {
  if (cancel) cancel->store(true);
  // Up to the backlog limit in pieces of 16 KiB: given back to the system, not only to the heap.
  if (writer.discard_queued() >= kReceiveTrimPieces) ::malloc_trim(0);
}

FileBatch::FileBatch(core::Receiver<FileBatchFrame> frames_, CancelFlag cancel_, std::uint32_t first_id_,
                     std::uint16_t count_)
    : frames(std::move(frames_)), cancel(std::move(cancel_)), first_id(first_id_), count(count_) {}

FileBatch::~FileBatch() {
  // The reader checks this flag while picking and before each piece, and stops.
  if (cancel) cancel->store(true);
}

void ControlQueue::push(Frame frame, Kind kind) {
  const std::size_t limit = kind == Kind::Refusal ? kControlRefusalLimit : kControlLimit;
  // Frames past the limit are dropped, not queued; the warning is logged only on the first drop.
  if (frames_.size() >= limit) {
    if (dropped_++ == 0) logger()->warn("파일 채널의 답이 밀려 버렸다(뷰어가 읽지 않는다)");
    return;
  }
  frames_.push_back(std::move(frame));
}

void ControlQueue::push_ack(std::uint32_t id, std::uint64_t bytes) {
  // A queued Ack for the same id is overwritten with the newer count, so a channel that is not
  // read holds one ack per file, not one per report.
  for (auto& f : frames_) {
    if (frame_kind(f) == FileKind::Ack && frame_id(f) == id) {
      f = ack_frame(id, bytes);
      return;
    }
  }
  push(ack_frame(id, bytes), Kind::Needed);
}

FileWireState::FileWireState(core::Sender<FileWriterEvent> events_, std::filesystem::path folder_,
                             std::uint16_t channel_, Instant now, Workers workers_)
    : events(std::move(events_)),
      folder(std::move(folder_)),
      refilled(now),
      channel(channel_),
      workers(std::move(workers_)) {}

std::optional<core::Json> handle_file_message(FileWireState& s, std::span<const std::uint8_t> bytes, Instant now) {
  auto frame = parse_frame(bytes);
  if (!frame) return std::nullopt;
  return std::visit(
      core::Overloaded{
          [&](in::Offer& offer) { return on_offer(s, offer, now); },
          [&](in::Data& data) { return on_data(s, data, now); },
          [&](in::End& end) { return on_end(s, end, now); },
          [&](in::Ack& ack) -> std::optional<core::Json> {
            if (s.batch) {
              // An ack is clamped to what was sent; acks for unknown ids are ignored.
              if (auto* p = pending_entry(*s.batch, ack.id)) p->acked = std::min(p->sent, ack.bytes);
            }
            return std::nullopt;
          },
          [&](in::Cancel& cancel) -> std::optional<core::Json> {
            if (s.receive && s.receive->id == cancel.id) {
              // Resetting runs FileReceive's destructor, which sets the writer's cancel flag and
              // discards its queued data.
              s.receive.reset();
            } else if (s.batch && cancel.id >= s.batch->first_id &&
                       std::uint64_t{cancel.id} < std::uint64_t{s.batch->first_id} + s.batch->count) {
              // Any id in the batch's range drops the whole batch; the 64-bit sum keeps first_id +
              // count from wrapping.
              drop_file_batch(s);
            }
            return std::nullopt;
          },
          [&](in::Status& status) -> std::optional<core::Json> {
            // A Status counts only for a pending file; it takes the file out of the unacked
            // window.
            if (s.batch && pending_entry(*s.batch, status.id)) {
              remove_batch_entry(*s.batch, status.id);
              if (status.status != FileStatus::Saved)
                logger()->info("뷰어가 파일을 받지 못했다({})", file_status_word(status.status));
            }
            return std::nullopt;
          },
          [&](in::Pull& pull) -> std::optional<core::Json> {
            // Only one pull at a time and none while a batch runs; pull_id is kept for
            // start_file_batch to match the answer.
            if (!s.batch && !s.pull_pending) {
              s.pull_pending = true;
              s.pull_id = pull.id;
              return core::Json{{"ev", "file-pull"}, {"req", pull.id}};
            }
            s.control.push(batch_reply_frame(pull.id, BatchStatus::Busy, 0, 0), ControlQueue::Kind::Refusal);
            return std::nullopt;
          },
      },
      *frame);
}

std::optional<core::Json> handle_writer_event(FileWireState& s, const FileWriterEvent& event, Instant now) {
  // Every event carries its transfer; events of an earlier or finished receive are dropped.
  const std::uint64_t transfer = std::visit([](const auto& e) { return e.transfer; }, event);
  if (!s.receive || s.receive->transfer != transfer) return std::nullopt;
  const std::uint32_t id = s.receive->id;
  return std::visit(core::Overloaded{
                        [&](const WriterProgress& p) -> std::optional<core::Json> {
                          s.receive->written = p.bytes;
                          s.receive->quiet_since = now;  // the host was busy until now
                          s.receive->writer_since = now;
                          s.control.push_ack(id, p.bytes);
                          return std::nullopt;
                        },
                        [&](const WriterFailed& f) -> std::optional<core::Json> {
                          s.receive.reset();
                          s.control.push(status_frame(id, f.status), ControlQueue::Kind::Needed);
                          return file_failed_event(f.status);
                        },
                        [&](const WriterSaved& saved) -> std::optional<core::Json> {
                          // Kept goes before the reset, since the reset drops the sender and an
                          // unanswered `kept` makes the writer remove the file.
                          s.receive->kept.send(Kept{});  // reported: the file stays
                          s.receive.reset();
                          s.control.push(status_frame(id, FileStatus::Saved), ControlQueue::Kind::Needed);
                          return core::Json{{"ev", "file"}, {"ok", true}, {"name", saved.name}, {"size", saved.size}};
                        },
                    },
                    event);
}

std::optional<core::Json> finish_receive(FileWireState& s, FileStatus status) {
  if (!s.receive) return std::nullopt;
  // The status goes out before the reset, which discards the id.
  s.control.push(status_frame(s.receive->id, status), ControlQueue::Kind::Needed);
  s.receive.reset();
  return file_failed_event(status);
}

std::optional<Instant> receive_deadline(const FileWireState& s) {
  if (!s.receive) return std::nullopt;
  const FileReceive& r = *s.receive;
  // Waiting on the writer is timed from writer_since, waiting on the viewer from its last Data.
  return (writer_owes(r) ? r.writer_since : r.quiet_since) + kReceiveIdleLimit;
}

std::optional<core::Json> expire_receive(FileWireState& s, Instant now) {
  const auto deadline = receive_deadline(s);
  if (!deadline || now < *deadline) return std::nullopt;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kReceiveIdleLimit).count();
  if (writer_owes(*s.receive)) {
    logger()->warn("파일 쓰기가 {}초 동안 나아가지 않아 받기를 그만둔다(디스크가 답하지 않는다)", seconds);
  } else {
    logger()->warn("뷰어가 {}초 동안 파일 데이터를 보내지 않아 받기를 그만둔다", seconds);
  }
  // Either stall is reported to the viewer as Write.
  return finish_receive(s, FileStatus::Write);
}

double file_send_rate(std::uint64_t bitrate) {
  // bitrate × 0.125 × 1.5, kept between 2 MiB and 40 MiB per second: 8'000'000 gives 1'500'000,
  // raised to 2'097'152.
  return std::clamp(static_cast<double>(bitrate) * 0.125 * 1.5, 2'097'152.0, 41'943'040.0);
}

std::optional<Instant> pump_file_channel(FileWireState& s, Outlet& channel, std::uint64_t bitrate, Instant now) {
  while (!s.control.empty()) {
    // Control frames go first; while any wait, no batch frame is written.
    if (channel.buffered_amount() > kBufferedLimit) return std::nullopt;
    if (!channel.write(s.control.front())) return std::nullopt;
    s.control.pop();
  }
  // A wake time is set again only if the token bucket makes the batch wait.
  s.wake.reset();
  const double rate = file_send_rate(bitrate);
  while (s.batch) {
    if (!s.batch->held) {
      // A frame stays held across calls until it is written.
      take_batch_frame(s);
      if (!s.batch || !s.batch->held) return std::nullopt;
    }
    if (channel.buffered_amount() > kBufferedLimit) return std::nullopt;
    FileBatch& b = *s.batch;
    const FileBatchFrame& frame = *b.held;
    // Only Data payload counts against the window and the bucket; other frames pass freely.
    const std::size_t n = frame.tag == BatchTag::Data ? frame.bytes.size() - kHeaderSize : 0;
    if (n > 0) {
      const std::uint64_t unacked = unacknowledged(b);
      // Written as two tests so unacked + n cannot overflow.
      if (unacked >= kUnackedLimit || n > kUnackedLimit - unacked) return std::nullopt;
      const double elapsed = now > s.refilled ? std::chrono::duration<double>(now - s.refilled).count() : 0.0;
      // At 2'097'152 per second, half a second adds 1'048'576 tokens, up to kBucketBytes.
      s.tokens = std::min(s.tokens + elapsed * rate, kBucketBytes);
      s.refilled = now;
      if (s.tokens < static_cast<double>(n)) {
        const auto wait = std::chrono::duration<double>((static_cast<double>(n) - s.tokens) / rate);
        // 16'384 bytes short with no tokens at 2'097'152 per second waits 0.0078125 s, rounded up
        // to a clock tick so the wake is not early.
        s.wake = now + std::chrono::ceil<core::Clock::duration>(wait);
        return s.wake;
      }
    }
    // A failed write leaves the frame held, to be tried again on the next pump.
    if (!channel.write(frame.bytes)) return std::nullopt;
    s.tokens -= static_cast<double>(n);
    account_written(b, frame);
    b.held.reset();
    // The batch deadline measures time since the last frame taken, so each write restarts it.
    b.waiting_since = now;
  }
  return std::nullopt;
}

const core::Receiver<FileBatchFrame>* batch_chunk_receiver(const FileWireState& s) {
  // The reader's channel needs watching only while no frame is held.
  return s.batch && !s.batch->held ? &s.batch->frames : nullptr;
}

void take_batch_frame(FileWireState& s) {
  if (!s.batch || s.batch->held) return;
  auto frame = s.batch->frames.try_recv();
  if (frame) {
    s.batch->held = std::move(*frame);
  } else if (frame.error() == core::RecvError::Disconnected) {
    drop_file_batch(s);
  }
}

void remove_batch_entry(FileBatch& batch, std::uint32_t id) {
  std::erase_if(batch.pending, [&](const PendingFile& p) { return p.id == id; });
}

// Resetting runs FileBatch's destructor, which sets the reader's cancel flag.
void drop_file_batch(FileWireState& s) { s.batch.reset(); }

void start_file_batch(FileWireState& s, std::uint32_t request_id, FileSendAnswer answer, Instant now) {
  // An answer for no pending pull, or for another id, is ignored.
  if (!s.pull_pending || s.pull_id != request_id) return;
  s.pull_pending = false;
  const auto reply = [&](BatchStatus status) {
    s.control.push(batch_reply_frame(request_id, status, 0, 0), ControlQueue::Kind::Needed);
  };
  if (auto* word = std::get_if<std::string>(&answer)) return reply(pick_status_from_word(*word));
  auto& paths = std::get<std::vector<std::string>>(answer);
  if (paths.empty()) return reply(BatchStatus::Empty);

  // The files are picked on the reader's thread: the batch may use an id for each path.
  const auto count = static_cast<std::uint16_t>(std::min(paths.size(), kMaxBatchFiles));
  const std::uint32_t first = s.next_id;
  // Ids are reserved for the most files the batch can hold; when the next range would reach
  // kHostIdWrap, numbering restarts at kFirstHostId.
  s.next_id = (first & ~kHostIdBit) + count < kHostIdWrap ? first + count : kFirstHostId;

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto looked = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [frames_tx, frames_rx] = core::channel<FileBatchFrame>(kBatchFrameCapacity);
  if (!s.workers.start_reader(ReaderJob{std::move(paths), first, request_id, cancel, looked, std::move(frames_tx)})) {
    return reply(BatchStatus::Failed);
  }
  // An earlier batch is dropped only once the new reader has started.
  drop_file_batch(s);
  FileBatch& b = s.batch.emplace(std::move(frames_rx), std::move(cancel), first, count);
  b.request_id = request_id;
  b.looked = std::move(looked);
  b.waiting_since = now;
}

std::optional<Instant> batch_deadline(const FileWireState& s) {
  // No deadline while a frame is held: then the channel, not the reader, is what the batch waits
  // on.
  if (!s.batch || s.batch->held) return std::nullopt;
  return s.batch->waiting_since + kReaderIdleLimit;
}

void expire_file_batch(FileWireState& s, Instant now) {
  const auto deadline = batch_deadline(s);
  if (!deadline || now < *deadline) return;
  FileBatch& b = *s.batch;
  // Paths looked at are the picking's progress; once the reply went out, only frames are.
  const std::uint64_t looked = b.looked && !b.replied ? b.looked->load() : b.looked_seen;
  if (looked != b.looked_seen || b.frames.size() > 0) {  // the reader moved on
    b.looked_seen = looked;
    b.waiting_since = now;
    return;
  }
  logger()->warn("파일을 {}초 동안 읽지 못해 보내기를 그만둔다",
                 std::chrono::duration_cast<std::chrono::seconds>(kReaderIdleLimit).count());
  // Before its BatchReply the batch just fails; after it, the file in flight is cancelled and
  // BatchDone reports ended files as sent and the rest as not, e.g. count 10 with 3 ended gives 3
  // and 7.
  if (!b.replied) {
    s.control.push(batch_reply_frame(b.request_id, BatchStatus::Failed, 0, 0), ControlQueue::Kind::Needed);
  } else {
    if (b.current) s.control.push(cancel_frame(*b.current), ControlQueue::Kind::Needed);
    s.control.push(batch_done_frame(b.request_id, b.ended, static_cast<std::uint16_t>(b.count - b.ended)),
                   ControlQueue::Kind::Needed);
  }
  drop_file_batch(s);
}

}  // namespace file_wire
