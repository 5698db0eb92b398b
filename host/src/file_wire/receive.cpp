#include "file_wire/receive.h"

#include "core/fd.h"
#include "file_wire/log.h"
#include "file_wire/names.h"
#include "file_wire/part_files.h"
#include "file_wire/thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace file_wire {
namespace {

constexpr int kCreateAttempts = 5;
constexpr int kPlaceAttempts = 16;

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The part file while it is ours: noted for the way out of the process, closed, and removed
// from its folder unless it was moved into place.
class PartFile {
 public:
  PartFile(int folder, core::Fd fd, std::string name)
      : folder_(folder), fd_(std::move(fd)), name_(std::move(name)), note_(note_part_file(folder_, name_)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    fd_.reset();
    if (!placed_) remove();
    forget_part_file(note_);
  }
  // False when the process has begun to end: the file was not noted and must go at once.
  bool noted() const { return note_ != 0; }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  // Closes the file; false when the close reports an error (a late write error of a network
  // file system).
  bool close() {
    const int fd = fd_.release();
    return fd < 0 || ::close(fd) == 0;
  }
  void placed() { placed_ = true; }

 private:
  void remove() const {
    if (::unlinkat(folder_, name_.c_str(), 0) == 0 || errno == ENOENT) return;
    // A folder that forbids it (made read-only) keeps it until a later purge.
    const int error = errno;
    logger()->warn("받다 만 파일을 지우지 못했다: {}", std::strerror(error));
  }

  int folder_;
  core::Fd fd_;
  std::string name_;
  std::uint64_t note_;
  bool placed_ = false;
};

bool retry_on_interrupt(const auto& call) {
  int r;
  do r = call();
  while (r != 0 && errno == EINTR);
  return r == 0;
}

// The error of a call that the file system does not have (rather than one that failed);
// ENOTSUP is EOPNOTSUPP on Linux.
bool not_supported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// Reserves the blocks of the announced size, so that a full disk says so before the data
// comes, without lengthening the file: a file system without sparse files (FAT, exFAT) would
// write all the zeros of a longer file first, in one call that reports nothing for minutes on
// a slow disk. Where the file system cannot reserve, nothing is reserved.
bool reserve(int fd, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return false;
  const auto length = static_cast<off_t>(size);
  if (retry_on_interrupt([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length); })) return true;
  return errno == EOPNOTSUPP || errno == ENOSYS;
}

// Flushes to the disk; a file system without such a flush (some virtual machines' shared
// folders answer EINVAL) has nothing more to write, and that is no failure.
bool sync_to_disk(int fd, int (*sync)(int)) {
  return retry_on_interrupt([&] { return sync(fd); }) || not_supported(errno);
}

// Whether nothing is at `name` in `folder` (symbolic links not followed). A name that cannot
// be checked counts as taken.
bool name_is_free(int folder, const std::string& name) {
  struct stat st;
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// What a file system offers to give the part file its name without replacing a file.
struct PlaceWays {
  bool no_replace_rename = true;
  bool link = true;
};

// One try at `candidate`: 0 when placed, else the errno (EEXIST when the name is taken).
int place_once(int folder, const std::string& part, const std::string& candidate, PlaceWays& ways) {
  if (ways.no_replace_rename) {
    if (::renameat2(folder, part.c_str(), folder, candidate.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (!not_supported(errno)) return errno;
    ways.no_replace_rename = false;
  }
  if (ways.link) {
    // A hard link cannot replace either.
    if (::linkat(folder, part.c_str(), folder, candidate.c_str(), 0) == 0) {
      ::unlinkat(folder, part.c_str(), 0);
      return 0;
    }
    // FAT, exFAT and many network and FUSE file systems have no hard links (EPERM, ENOTSUP).
    if (errno != EPERM && !not_supported(errno)) return errno;
    ways.link = false;
  }
  // A plain rename to a name that was free a moment before: another writer taking the name in
  // between is the one race left, but a file that is there is never replaced.
  if (!name_is_free(folder, candidate)) return EEXIST;
  return ::renameat(folder, part.c_str(), folder, candidate.c_str()) == 0 ? 0 : errno;
}

}  // namespace

bool leaves_free_space_floor(std::uint64_t size, std::uint64_t available, std::uint64_t filesystem) {
  const std::uint64_t floor = std::min(filesystem / kFreeSpaceFloorShare, kFreeSpaceFloorCap);
  return available >= floor && size <= available - floor;
}

bool fits_free_space(const std::filesystem::path& folder, std::uint64_t size) {
  struct statvfs st;
  if (::statvfs(folder.c_str(), &st) != 0 || st.f_frsize == 0) return true;
  const auto bytes = [&](std::uint64_t blocks) {
    return blocks > UINT64_MAX / st.f_frsize ? UINT64_MAX : blocks * st.f_frsize;
  };
  // The reservation takes whole blocks.
  const std::uint64_t blocks = size / st.f_frsize + (size % st.f_frsize != 0);
  return leaves_free_space_floor(bytes(blocks), bytes(st.f_bavail), bytes(st.f_blocks));
}

void purge_stale_part_files(const std::filesystem::path& folder, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = lossy_utf8(it->path().filename().native());
    if (name.size() < kPartSuffix.size() || !name.ends_with(kPartSuffix)) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified < now && now - modified > kStalePartAge) ::unlink(it->path().c_str());
  }
}

std::string quarantine_value(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  char text[40];
  std::snprintf(text, sizeof text, "0081;%08llx;Vexlor;",
                static_cast<unsigned long long>(seconds < 0 ? 0 : seconds));
  return text;
}

struct timespec file_time_of(std::uint64_t mtime_ms) {
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(mtime_ms / 1000);
  t.tv_nsec = static_cast<long>(mtime_ms % 1000) * 1'000'000;
  return t;
}

std::optional<std::string> place_part_file(int folder, const std::string& part, std::string_view name,
                                           std::string candidate) {
  PlaceWays ways;
  for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
    const int error = place_once(folder, part, candidate, ways);
    if (error == 0) return candidate;
    if (error != EEXIST) return std::nullopt;
    auto next = unique_file_name_at(folder, name);
    if (!next) return std::nullopt;
    candidate = std::move(*next);
  }
  return std::nullopt;
}

ReceiveOutcome receive_file(WriterJob& job) {
  std::error_code ec;
  std::filesystem::create_directories(job.folder, ec);
  if (ec || !std::filesystem::is_directory(job.folder, ec)) return FileStatus::Write;
  purge_stale_part_files(job.folder, std::chrono::system_clock::now());
  if (!fits_free_space(job.folder, job.size)) return FileStatus::Write;
  core::Fd folder(::open(job.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return FileStatus::Write;

  std::optional<PartFile> part;
  std::string candidate;
  for (int attempt = 0; attempt < kCreateAttempts && !part; ++attempt) {
    auto free_name = unique_file_name_at(folder.get(), job.name);
    if (!free_name) return FileStatus::Write;
    candidate = std::move(*free_name);
    auto part_name = part_file_name(candidate).native();
    core::Fd fd(
        ::openat(folder.get(), part_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
    if (fd.valid()) {
      part.emplace(folder.get(), std::move(fd), std::move(part_name));
      if (!part->noted()) return FileStatus::Write;  // the process is ending
    } else if (errno != EEXIST) {
      return FileStatus::Write;
    }
  }
  if (!part) return FileStatus::Write;
  if (job.size != 0 && !reserve(part->fd(), job.size)) return FileStatus::Write;

  std::vector<std::uint8_t> buffer;
  buffer.reserve(kWriteBuffer);
  off_t flushed = 0;
  const auto flush = [&] {
    const bool ok = write_all(part->fd(), buffer.data(), buffer.size());
    // Writeback of what was just written starts now, so that the flush before the rename has
    // little left to wait for. Only a hint: an error it would see, the final flush sees too.
    if (ok && !buffer.empty()) {
      ::sync_file_range(part->fd(), flushed, static_cast<off_t>(buffer.size()), SYNC_FILE_RANGE_WRITE);
      flushed += static_cast<off_t>(buffer.size());
    }
    buffer.clear();
    return ok;
  };
  sha256::Sha256 hash;
  std::uint64_t total = 0, last_report = 0;
  for (;;) {
    auto message = job.queue.recv();
    if (!message || job.cancel->load()) return ReceiveCancelled{};
    if (auto* data = std::get_if<WriteData>(&*message)) {
      const std::size_t n = data->bytes.size();
      if (n > job.size - total) return FileStatus::Mismatch;
      total += n;
      if (buffer.size() + n > kWriteBuffer && !flush()) return FileStatus::Write;
      buffer.insert(buffer.end(), data->bytes.begin(), data->bytes.end());
      hash.update(data->bytes);
      if (total - last_report >= kProgressEvery || total == job.size) {
        job.events.send(WriterProgress{job.transfer, total});
        last_report = total;
      }
      continue;
    }
    const auto& end = std::get<WriteEnd>(*message);
    if (total != job.size || hash.finish() != end.digest) return FileStatus::Mismatch;
    break;
  }
  if (!flush()) return FileStatus::Write;

  const std::string mark = quarantine_value(std::chrono::system_clock::now());
  ::fsetxattr(part->fd(), kQuarantineAttribute, mark.data(), mark.size(), 0);
  if (job.mtime_ms != 0) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, file_time_of(job.mtime_ms)};
    ::futimens(part->fd(), times);
  }
  // Saved means on the disk: the data before the name, and the name after it.
  if (!sync_to_disk(part->fd(), ::fdatasync)) return FileStatus::Write;
  if (!part->close()) return FileStatus::Write;

  // A session that gave the receive up by now gets no file; one that gives it up later
  // leaves `kept` unanswered (keep_or_remove).
  if (job.cancel->load()) return ReceiveCancelled{};
  auto placed = place_part_file(folder.get(), part->name(), job.name, candidate);
  if (!placed) return FileStatus::Write;
  part->placed();
  part.reset();
  if (!sync_to_disk(folder.get(), ::fsync)) {
    ::unlinkat(folder.get(), placed->c_str(), 0);
    return FileStatus::Write;
  }
  std::string name = lossy_file_name(*placed);
  return Placed{std::move(folder), std::move(*placed), std::move(name)};
}

bool keep_or_remove(WriterJob& job, const Placed& placed) {
  if (job.kept.recv()) return true;
  ::unlinkat(placed.folder.get(), placed.file.c_str(), 0);
  logger()->info("알리지 못한 받은 파일을 지웠다(받기를 끝내기 전에 취소됨)");
  return false;
}

void file_write_thread(WriterJob job) {
  auto outcome = receive_file(job);
  if (auto* placed = std::get_if<Placed>(&outcome)) {
    logger()->info("파일을 받았다: {} ({}바이트)", placed->name, job.size);
    job.events.send(WriterSaved{placed->name, job.transfer, job.size});
    keep_or_remove(job, *placed);
  } else if (auto* status = std::get_if<FileStatus>(&outcome)) {
    logger()->warn("파일을 받지 못했다({})", file_status_word(*status));
    job.events.send(WriterFailed{job.transfer, *status});
  }
}

bool start_file_write_thread(WriterJob&& job) {
  static ThreadQuota writers(static_cast<int>(kMaxFileWriters));
  if (writers.start("file-write", [job = std::move(job)]() mutable { file_write_thread(std::move(job)); })) {
    return true;
  }
  if (writers.live() >= static_cast<int>(kMaxFileWriters)) {
    logger()->warn("파일 쓰기 스레드 {}개가 디스크를 기다리고 있어 새 파일을 받지 않는다", kMaxFileWriters);
  }
  return false;
}

}  // namespace file_wire
