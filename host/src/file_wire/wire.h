// The session's "file" channel: at most one file being received and one batch being sent,
// dispatch of the viewer's frames, the queue of answers, and pacing of outgoing data against
// the channel's buffered amount, the unacknowledged bytes and a token bucket.
//
// Everything here belongs to the rtc thread and takes time as an argument; the file-write and
// file-read threads (receive.h, send.h) are started through `Workers`, which tests replace.
#pragma once

#include "core/channel.h"
#include "core/json.h"
#include "file_wire/frames.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace file_wire {

using Instant = core::Clock::time_point;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The session's word to the file-write thread that the application heard of the file it
// placed: sent once the session handled the writer's Saved. A session that gives the receive up
// before that closes the channel instead, and the writer removes the file again. So a file
// stays on disk only when the application hears of it, and only the writer touches the disk:
// the rtc thread never waits on a slow or hung file system.
struct Kept {};

// ---- Between the session and the file-write thread --------------------------------------

struct WriteData {
  std::vector<std::uint8_t> bytes;
};
struct WriteEnd {
  sha256::Digest digest;
};
using WriterMessage = std::variant<WriteData, WriteEnd>;

struct WriterProgress {
  std::uint64_t transfer;
  std::uint64_t bytes;  // accepted so far
};
struct WriterFailed {
  std::uint64_t transfer;
  FileStatus status;
};
struct WriterSaved {
  std::string name;  // the final file name
  std::uint64_t transfer;
  std::uint64_t size;
};
using FileWriterEvent = std::variant<WriterProgress, WriterFailed, WriterSaved>;

struct WriterJob {
  core::Receiver<WriterMessage> queue;
  CancelFlag cancel;
  std::uint64_t transfer = 0;
  std::string name;  // already safe
  std::filesystem::path folder;
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;  // 0: unknown
  core::Sender<FileWriterEvent> events;
  core::Receiver<Kept> kept;
};

// ---- Between the session and the file-read thread ---------------------------------------

// A file as it was when the application picked it. When its turn comes it is sent only if
// the path still leads to that same file (device and inode), so a path swapped since (a link
// to another file put in its place, another file renamed over it) sends nothing.
struct PickedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;  // when it was picked
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool link = false;  // the path itself was a symbolic link when picked, and is followed
};

enum class BatchTag : std::uint8_t { Offer, Data, End, Cancel, BatchDone, BatchReply };

struct FileBatchFrame {
  BatchTag tag;
  std::uint32_t id;  // the file's id; for BatchDone the request id
  Frame bytes;       // the complete frame
};

inline constexpr std::size_t kBatchFrameCapacity = 64;

// The reader picks the files itself (the paths are looked at on its thread, never on the
// session's) and sends the BatchReply as the batch's first frame.
struct ReaderJob {
  std::vector<std::string> paths;  // as the application gave them
  std::uint32_t first_id = 0;
  std::uint32_t request_id = 0;
  CancelFlag cancel;
  std::shared_ptr<std::atomic<std::uint64_t>> looked;  // paths looked at so far
  core::Sender<FileBatchFrame> frames;
};

// How the session starts its threads; false when a thread could not start.
struct Workers {
  std::function<bool(WriterJob&&)> start_writer;
  std::function<bool(ReaderJob&&)> start_reader;
};
Workers thread_workers();

// ---- Session state ----------------------------------------------------------------------

// A receive in which nothing moves for this long ends as a write failure. While the writer
// owes a report (it is a report or more behind what came, or End came and its result has not)
// the time counts from its last report: a disk that stops answering (a hung network share)
// holds its writer in a system call that nothing can interrupt, and the receive is given up
// instead of waiting with it. Otherwise the host waits for the viewer, and the time counts from
// the viewer's last frame or the writer's last report, whichever came last: a viewer held at
// its unacknowledged-data cap by a slow writer is not idle.
inline constexpr auto kReceiveIdleLimit = std::chrono::seconds(30);

// The one file being received. Dropping it stops its writer (cancel flag set, queue closed,
// what waits in the queue dropped), which removes the part file; a file the writer has already
// placed goes too unless the writer's report was handled (`kept` sent).
struct FileReceive {
  FileReceive(core::Sender<WriterMessage> writer, CancelFlag cancel, core::Sender<Kept> kept, std::uint64_t transfer,
              std::uint64_t size, std::uint32_t id, Instant now);
  FileReceive(FileReceive&&) = default;
  FileReceive& operator=(FileReceive&&) = default;
  ~FileReceive();

  core::Sender<WriterMessage> writer;
  CancelFlag cancel;
  core::Sender<Kept> kept;
  std::uint64_t transfer;
  std::uint64_t size;
  std::uint64_t received = 0;
  std::uint64_t written = 0;
  std::uint32_t id;
  bool end_received = false;
  // Since when the host waits for the viewer: the Offer's or the last Data's arrival, or the
  // writer's last report, whichever came last.
  Instant quiet_since;
  // Since when the host waits for the writer: its last report, or the moment it came to owe
  // one (Data that put it a report behind, or End).
  Instant writer_since;
};

struct PendingFile {
  std::uint64_t sent = 0;
  std::uint32_t id = 0;
  std::uint64_t acked = 0;
};

// A batch whose reader gives the session nothing for this long while the session waits for it
// (a file system that stops answering) ends: the viewer gets Cancel for the file under way and
// BatchDone, or BatchReply "failed" while the files were still being picked. Paths looked at
// count as progress. The session never waits on the reader while it holds a frame (pacing, a
// viewer that does not acknowledge): that time does not count.
inline constexpr auto kReaderIdleLimit = kReceiveIdleLimit;

// The one batch being sent. Dropping it stops its reader (cancel flag set, receiver gone).
struct FileBatch {
  FileBatch(core::Receiver<FileBatchFrame> frames, CancelFlag cancel, std::uint32_t first_id, std::uint16_t count);
  FileBatch(FileBatch&&) = default;
  FileBatch& operator=(FileBatch&&) = default;
  ~FileBatch();

  core::Receiver<FileBatchFrame> frames;
  std::vector<PendingFile> pending;
  std::optional<FileBatchFrame> held;
  CancelFlag cancel;
  std::uint32_t first_id;
  std::uint16_t count;  // the ids the batch may use; the files offered once BatchReply went out
  std::uint32_t request_id = 0;
  bool replied = false;                  // BatchReply went out
  std::uint16_t ended = 0;               // files whose End went out
  std::optional<std::uint32_t> current;  // the file offered and not yet ended or cancelled
  std::shared_ptr<std::atomic<std::uint64_t>> looked;
  std::uint64_t looked_seen = 0;
  // Since when the session waits for the reader: the batch's start, the last frame written, or
  // the last time paths looked at were seen to grow.
  Instant waiting_since{};
};

// Answers waiting for the channel. A viewer that stops reading but keeps sending must not
// grow it: Acks are cumulative and replace a waiting Ack of the same id; once
// kControlRefusalLimit frames wait, answers to refused Offers and busy Pulls are dropped; once
// kControlLimit wait, every further answer is dropped. Drops are counted.
class ControlQueue {
 public:
  enum class Kind { Needed, Refusal };

  void push(Frame frame, Kind kind);
  void push_ack(std::uint32_t id, std::uint64_t bytes);
  bool empty() const { return frames_.empty(); }
  std::size_t size() const { return frames_.size(); }
  const Frame& front() const { return frames_.front(); }
  void pop() { frames_.pop_front(); }
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::deque<Frame> frames_;
  std::uint64_t dropped_ = 0;
};

inline constexpr std::size_t kControlRefusalLimit = 256;
inline constexpr std::size_t kControlLimit = 1'024;

inline constexpr double kBucketBytes = 262'144;
inline constexpr std::size_t kBufferedLimit = 1'048'575;  // write only while buffered is at most this
inline constexpr std::size_t kBufferedLowThreshold = 262'144;
inline constexpr std::uint64_t kUnackedLimit = 16'777'216;
inline constexpr std::uint64_t kReceiveBacklogLimit = 33'554'432;
inline constexpr std::uint32_t kFirstHostId = kHostIdBit + 1;
inline constexpr std::uint32_t kHostIdWrap = 2'147'418'112;
inline constexpr std::size_t kMaxBatchFiles = 100;

struct FileWireState {
  FileWireState(core::Sender<FileWriterEvent> events, std::filesystem::path folder, std::uint16_t channel,
                Instant now, Workers workers = thread_workers());

  core::Sender<FileWriterEvent> events;
  std::optional<FileReceive> receive;
  std::optional<FileBatch> batch;
  std::filesystem::path folder;
  ControlQueue control;
  bool pull_pending = false;
  std::uint32_t pull_id = 0;
  double tokens = kBucketBytes;
  Instant refilled;
  std::optional<Instant> wake;
  std::uint16_t channel;
  std::uint32_t next_id = kFirstHostId;
  Workers workers;
};

// Where the paced frames go: the "file" data channel, or a fake in tests.
class Outlet {
 public:
  virtual ~Outlet() = default;
  virtual std::size_t buffered_amount() const = 0;
  // True when the channel took the message.
  virtual bool write(std::span<const std::uint8_t> frame) = 0;
};

// The application's answer to a download request: the paths picked, or an error word.
using FileSendAnswer = std::variant<std::vector<std::string>, std::string>;

// One frame from the viewer; a returned event ("file-pull", "file") goes to the application
// with the session's "sid" added.
std::optional<core::Json> handle_file_message(FileWireState& state, std::span<const std::uint8_t> bytes, Instant now);
// A report of a file-write thread; reports of an abandoned writer are discarded.
std::optional<core::Json> handle_writer_event(FileWireState& state, const FileWriterEvent& event, Instant now);
// Ends the active receive on the host's side: Status to the viewer, "file" with ok false.
std::optional<core::Json> finish_receive(FileWireState& state, FileStatus status);
// When the active receive runs out of time: kReceiveIdleLimit after the host began to wait for
// the writer while it owes a report, else after the host began to wait for the viewer.
std::optional<Instant> receive_deadline(const FileWireState& state);
// Ends a receive whose deadline has passed ("write", as for any upload the host could not
// finish saving); a writer that is still held in the disk is left behind, its queue emptied.
std::optional<core::Json> expire_receive(FileWireState& state, Instant now);
// Writes what may be written now; returns when pacing allows the next data frame, if it waits
// for time (otherwise the buffered-amount-low notification or an Ack resumes it).
std::optional<Instant> pump_file_channel(FileWireState& state, Outlet& channel, std::uint64_t bitrate, Instant now);
// The batch's frame receiver while a batch holds no frame (for the loop's select), else null.
const core::Receiver<FileBatchFrame>* batch_chunk_receiver(const FileWireState& state);
// Takes one frame from the batch's receiver into its held slot; drops the batch when the
// reader has finished.
void take_batch_frame(FileWireState& state);
void remove_batch_entry(FileBatch& batch, std::uint32_t id);
void drop_file_batch(FileWireState& state);
// The answer to the pending download request. The paths are handed to a file-read thread,
// which picks the files and answers the viewer.
void start_file_batch(FileWireState& state, std::uint32_t request_id, FileSendAnswer answer, Instant now);
// When the batch's reader runs out of time (kReaderIdleLimit), while the session waits for it.
std::optional<Instant> batch_deadline(const FileWireState& state);
// Ends a batch whose reader has given nothing since its deadline.
void expire_file_batch(FileWireState& state, Instant now);
// Bytes per second of file data: 1.5 times the video bitrate, within 2 and 40 MiB/s.
double file_send_rate(std::uint64_t bitrate);
// The process-wide counter that tells writer threads apart.
std::uint64_t next_transfer();

}  // namespace file_wire
