/*
 * Reads the picked files on a reader thread and turns each into frames for the session's channel.
 * file_read_thread picks regular files from the job's paths, sends one BatchReply with their count
 * and total size, then send_picked_files passes each file to send_one_file with consecutive ids
 * and ends with BatchDone. The device and inode noted at pick time are checked again before and
 * after the open, and size and times are compared after reading, so a file swapped or changed
 * meanwhile is cancelled rather than sent. A false return from frames.send means the session no
 * longer takes frames, and it stops the whole batch.
 */
#include "file_wire/send.h"

#include "core/fd.h"
#include "file_wire/log.h"
#include "file_wire/names.h"
#include "file_wire/thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace file_wire {
namespace {

// A different file renamed onto the path fails here even when its size matches, since device and
// inode come from the pick.
bool is_picked(const struct stat& st, const PickedFile& file) {
  return S_ISREG(st.st_mode) && st.st_dev == file.device && st.st_ino == file.inode;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the content may have changed between the two looks at an open file.
bool changed(const struct stat& before, const struct stat& after) {
  return before.st_size != after.st_size || !same_time(before.st_mtim, after.st_mtim) ||
         !same_time(before.st_ctim, after.st_ctim);
}

// Cancel of a file that was offered: skipped, or stop when the session dropped the batch.
SendResult send_cancel(std::uint32_t id, const core::Sender<FileBatchFrame>& frames) {
  return frames.send(FileBatchFrame{BatchTag::Cancel, id, cancel_frame(id)}) ? SendResult::Skipped : SendResult::Stop;
}

}  // namespace

// Nanoseconds are cut to whole milliseconds: tv_sec 1 with tv_nsec 999'999'999 gives 1999.
std::uint64_t mtime_ms_of(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

// Relative paths are refused. stat follows links; lstat only records whether the path itself is a
// link, which send_one_file uses to decide whether to follow at open.
std::optional<PickedFile> regular_file_size(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  struct stat st, own;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const bool link = ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
  return PickedFile{path, static_cast<std::uint64_t>(st.st_size), st.st_dev, st.st_ino, link};
}

std::vector<PickedFile> pick_regular_files(const std::vector<std::string>& paths, std::atomic<std::uint64_t>* looked,
                                           const std::atomic<bool>* cancel) {
  std::vector<PickedFile> picked;
  for (const auto& path : paths) {
    // `looked` counts every path, rejected ones too; expire_file_batch treats its growth as the
    // reader's progress while picking.
    if (picked.size() == kMaxBatchFiles || (cancel && cancel->load())) break;
    if (auto f = regular_file_size(path)) picked.push_back(std::move(*f));
    if (looked) looked->fetch_add(1);
  }
  return picked;
}

SendResult send_one_file(std::uint32_t id, const PickedFile& file, const core::Sender<FileBatchFrame>& frames,
                         const std::atomic<bool>& cancel) {
  const std::filesystem::path& path = file.path;
  // Whatever stands at the path now is looked at before it is opened, so that a device or a
  // FIFO swapped in since the pick is not even opened; the open file is checked again.
  struct stat st;
  // A path picked through a link is looked at through it; any other path is not, so a link swapped
  // in is not regular and fails is_picked.
  const int looked = file.link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (looked != 0 || !is_picked(st, file)) return SendResult::Skipped;
  // Without O_NONBLOCK, opening a FIFO waits for a writer forever.
  const int follow = file.link ? 0 : O_NOFOLLOW;
  const core::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | follow));
  if (fd.get() < 0) return SendResult::Skipped;
  // The check on the open descriptor is the one that counts, since the path may have changed after
  // lstat.
  if (::fstat(fd.get(), &st) != 0 || !is_picked(st, file)) return SendResult::Skipped;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Blocking reads are restored once the descriptor is known to be the picked file; failing to
  // restore skips it.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return SendResult::Skipped;

  // The Offer carries the size at open, which may differ from the picked size counted in the
  // BatchReply total.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string name = sanitize_file_name(path.filename().native()).value_or("file");
  if (!frames.send(FileBatchFrame{BatchTag::Offer, id, offer_frame(id, size, mtime_ms_of(st.st_mtim), name)})) {
    return SendResult::Stop;
  }

  sha256::Sha256 hash;
  std::vector<std::uint8_t> buffer(kMaxDataPayload);
  std::uint64_t sent = 0;
  while (sent < size) {
    if (cancel.load()) return SendResult::Stop;
    // One piece at most: 40'000 bytes with a 16 KiB buffer go as 16'384, 16'384 and 7'232.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - sent, buffer.size()));
    ssize_t n;
    do n = ::read(fd.get(), buffer.data(), want);
    while (n < 0 && errno == EINTR);
    // End of file before `size` (the file shrank) and a read error both cancel the offered file.
    if (n <= 0) return send_cancel(id, frames);
    const std::span piece(buffer.data(), static_cast<std::size_t>(n));
    hash.update(piece);
    if (!frames.send(FileBatchFrame{BatchTag::Data, id, data_frame(id, piece)})) return SendResult::Stop;
    sent += static_cast<std::uint64_t>(n);
  }
  // A file written while it was read may have given a mix of old and new content, which its
  // digest would vouch for: it is not reported as sent.
  struct stat after;
  if (::fstat(fd.get(), &after) != 0 || changed(st, after)) return send_cancel(id, frames);
  if (!frames.send(FileBatchFrame{BatchTag::End, id, end_frame(id, hash.finish())})) return SendResult::Stop;
  return SendResult::Sent;
}

void send_picked_files(const std::vector<PickedFile>& files, std::uint32_t first_id, std::uint32_t request_id,
                       const core::Sender<FileBatchFrame>& frames, const std::atomic<bool>& cancel) {
  std::uint16_t sent = 0, skipped = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Consecutive ids from first_id; start_file_batch reserved one per possible file.
    const auto id = static_cast<std::uint32_t>(first_id + i);
    switch (send_one_file(id, files[i], frames, cancel)) {
      case SendResult::Skipped: ++skipped; break;
      case SendResult::Sent: ++sent; break;
      // No BatchDone after Stop: the session has given the batch up.
      case SendResult::Stop: return;
    }
  }
  logger()->info("복사한 파일 {}개를 보냈다(못 보냄 {}개)", sent, skipped);
  frames.send(FileBatchFrame{BatchTag::BatchDone, request_id, batch_done_frame(request_id, sent, skipped)});
}

void file_read_thread(ReaderJob job) {
  const auto files = pick_regular_files(job.paths, job.looked.get(), job.cancel.get());
  // A cancel set while picking sends no reply at all.
  if (job.cancel->load()) return;
  std::uint64_t total = 0;
  // The total saturates at UINT64_MAX instead of wrapping.
  for (const auto& f : files) total = f.size > UINT64_MAX - total ? UINT64_MAX : total + f.size;
  const auto count = static_cast<std::uint16_t>(files.size());
  const BatchStatus status = files.empty() ? BatchStatus::Empty : BatchStatus::Ok;
  if (!job.frames.send(FileBatchFrame{BatchTag::BatchReply, job.request_id,
                                      batch_reply_frame(job.request_id, status, count, total)})) {
    return;
  }
  if (!files.empty()) send_picked_files(files, job.first_id, job.request_id, job.frames, *job.cancel);
}

bool start_file_read_thread(ReaderJob&& job) {
  // One quota for every reader the process starts, made on the first call.
  static ThreadQuota readers(kMaxFileReaders);
  return readers.start("file-read", [job = std::move(job)]() mutable { file_read_thread(std::move(job)); });
}

}  // namespace file_wire
