// Receiving one uploaded file on its own thread "file-write": a part file next to a free
// name, written through a buffer while hashed, checked, marked and moved into place without
// ever replacing another file. Every step after the folder is opened works relative to that
// open folder, so a path that leads elsewhere by then neither strands the part file nor
// touches another folder's files.
#pragma once

#include "core/fd.h"
#include "file_wire/wire.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

namespace file_wire {

inline constexpr std::size_t kWriteBuffer = 1'048'576;
inline constexpr std::uint64_t kProgressEvery = 262'144;
inline constexpr auto kStalePartAge = std::chrono::hours(24);
inline constexpr const char* kQuarantineAttribute = "user.com.apple.quarantine";

struct ReceiveCancelled {};
struct Placed {
  core::Fd folder;   // the folder it was received into, open
  std::string file;  // its file name there
  std::string name;  // its file name as lossy UTF-8
};
// The saved file, a failure status, or cancelled.
using ReceiveOutcome = std::variant<Placed, FileStatus, ReceiveCancelled>;

ReceiveOutcome receive_file(WriterJob& job);
// After the Saved report: waits for the session's `kept`, and removes the placed file when the
// session gave the receive up without it. True when the file stays.
bool keep_or_remove(WriterJob& job, const Placed& placed);
// Thread body: runs receive_file and reports Saved or Failed (nothing when cancelled).
void file_write_thread(WriterJob job);
// At most this many file-write threads live at once: a disk that stops answering holds each
// writer it has in a system call until it answers, and the session gives such a receive up
// (kReceiveIdleLimit) and takes the next upload with a new writer, up to this cap.
inline constexpr std::size_t kMaxFileWriters = 4;
// False when kMaxFileWriters run already or the thread could not start.
bool start_file_write_thread(WriterJob&& job);

// Removes regular files ending in the part suffix that were last modified more than 24 hours
// before `now`; everything else stays.
void purge_stale_part_files(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);
// An upload must leave this much of its filesystem free: a twentieth of it, at most 1 GiB.
// A small folder still takes a small upload (8 MiB keeps 409.6 KiB, so 1 MiB fits), and
// neither a tmpfs (memory) nor a disk is filled to the last byte.
inline constexpr std::uint64_t kFreeSpaceFloorShare = 20;
inline constexpr std::uint64_t kFreeSpaceFloorCap = 1ull << 30;
// Whether `size` bytes leave the floor of a filesystem of `filesystem` bytes with
// `available` bytes free.
bool leaves_free_space_floor(std::uint64_t size, std::uint64_t available, std::uint64_t filesystem);
// Whether `size` bytes fit the folder's filesystem and leave its floor (true when unknown).
bool fits_free_space(const std::filesystem::path& folder, std::uint64_t size);
// "0081;" + seconds since the epoch as 8 hex digits + ";Vexlor;"
std::string quarantine_value(std::chrono::system_clock::time_point now);
// Moves the part file to `candidate`, or to the next free name when something is there
// already, all in the open `folder`; never replaces a file. By a rename that refuses to
// replace, else by a hard link, else (a file system with neither) by a plain rename to a name
// checked free just before. The final name, or nullopt on failure.
std::optional<std::string> place_part_file(int folder, const std::string& part, std::string_view name,
                                           std::string candidate);
// Milliseconds since the epoch as the timespec of a file time (seconds never overflow).
struct timespec file_time_of(std::uint64_t mtime_ms);

}  // namespace file_wire
