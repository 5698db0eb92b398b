// Sending a batch of picked files on the thread "file-read": each file is read once in
// 16 KiB pieces, hashed on the way, and handed to the session as Offer, Data, End or Cancel
// frames through the batch's channel; BatchDone ends the batch.
#pragma once

#include "file_wire/wire.h"

#include <optional>
#include <string>
#include <vector>

namespace file_wire {

enum class SendResult { Skipped = 0, Sent = 1, Stop = 2 };

// The metadata test of one path (links followed): an absolute path to a regular file, with
// the identity of that file.
std::optional<PickedFile> regular_file_size(const std::string& path);
// The first 100 paths that pass regular_file_size, in order. `looked` (when given) counts the
// paths looked at; picking stops early, with what it has, once `cancel` (when given) is set.
std::vector<PickedFile> pick_regular_files(const std::vector<std::string>& paths,
                                           std::atomic<std::uint64_t>* looked = nullptr,
                                           const std::atomic<bool>* cancel = nullptr);
// One file: opened without blocking and only when the path still leads to the picked file (a
// link that appeared since is not followed; anything else there now is skipped), then Offer,
// Data..., End. Cancel when it ends early or changes while it is read. Stop when the session
// dropped the batch.
SendResult send_one_file(std::uint32_t id, const PickedFile& file, const core::Sender<FileBatchFrame>& frames,
                         const std::atomic<bool>& cancel);
// The picked files one after another with ids from `first_id`, then BatchDone.
void send_picked_files(const std::vector<PickedFile>& files, std::uint32_t first_id, std::uint32_t request_id,
                       const core::Sender<FileBatchFrame>& frames, const std::atomic<bool>& cancel);
// Picks the job's files, sends the BatchReply ("empty" when none), then the files.
void file_read_thread(ReaderJob job);
// At most this many file-read threads at once: those a stuck disk holds included.
inline constexpr int kMaxFileReaders = 4;
// False when the thread cannot start (kMaxFileReaders reached, or the system refuses).
bool start_file_read_thread(ReaderJob&& job);
// Milliseconds since the epoch of a file time; 0 before the epoch.
std::uint64_t mtime_ms_of(const struct timespec& t);

}  // namespace file_wire
