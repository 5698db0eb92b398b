// The part files of uploads under way, known process-wide, so that every way out of the
// process ("quit", the end of standard input, a stop signal) removes them: a killed writer
// thread cannot.
#pragma once

#include <cstdint>
#include <string>

namespace file_wire {

// Notes the part file `name` in the folder open as `folder` (the note keeps a descriptor of its
// own). 0 once the process has begun to end: the caller removes the file itself.
std::uint64_t note_part_file(int folder, const std::string& name);
// The part file went (placed or removed) or is the writer's again to remove.
void forget_part_file(std::uint64_t note);
// Removes every noted part file, each relative to its folder, and refuses later notes. Best
// effort, in the order they were noted; a call the disk does not answer holds the calling
// thread, so the way out runs this on a thread of its own and waits a bounded time.
void remove_part_files_before_exit();

}  // namespace file_wire
