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
// The first 100 paths that pass regular_file_size, in order.
std::vector<PickedFile> pick_regular_files(const std::vector<std::string>& paths);
// One file: opened without blocking and only when the path still leads to the picked file (a
// link that appeared since is not followed; anything else there now is skipped), then Offer,
// Data..., End. Cancel when it ends early or changes while it is read. Stop when the session
// dropped the batch.
SendResult send_one_file(std::uint32_t id, const PickedFile& file, const core::Sender<FileBatchFrame>& frames,
                         const std::atomic<bool>& cancel);
void file_read_thread(ReaderJob job);
bool start_file_read_thread(ReaderJob&& job);
// Milliseconds since the epoch of a file time; 0 before the epoch.
std::uint64_t mtime_ms_of(const struct timespec& t);

}  // namespace file_wire
