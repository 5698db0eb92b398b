/*
 * Keeps a process-wide list of the part files being written, so that the way out can remove them.
 * Every call locks one mutex: note_part_file adds an entry with its own descriptor of the folder
 * and returns its key, forget_part_file drops that entry, and remove_part_files_before_exit sets
 * `ending` and takes the whole list. After that, notes are refused with 0 and the caller removes
 * its file itself.
 */
#include "file_wire/part_files.h"

#include "core/fd.h"
#include "file_wire/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace file_wire {
namespace {

struct Note {
  std::uint64_t key;
  core::Fd folder;
  std::string name;
};

struct Notes {
  std::mutex mutex;
  std::vector<Note> notes;
  std::uint64_t next = 1;
  bool ending = false;
};

Notes& notes() {
  // Never deleted, so no destructor runs while other threads may still lock the mutex.
  static auto* n = new Notes;  // outlives every thread that may still note at exit
  return *n;
}

}  // namespace

std::uint64_t note_part_file(int folder, const std::string& name) {
  // The duplicate keeps the folder usable after the caller closes its own descriptor; if
  // duplicating fails, 0 is returned, just as when the process is ending.
  core::Fd own(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) return 0;
  auto& n = notes();
  std::lock_guard lock(n.mutex);
  if (n.ending) return 0;
  // Keys start at 1, so 0 always means "not noted".
  const std::uint64_t key = n.next++;
  n.notes.push_back(Note{key, std::move(own), name});
  return key;
}

void forget_part_file(std::uint64_t note) {
  if (note == 0) return;
  // The removed note is moved here, so it is destroyed after the lock has been released.
  std::vector<Note> gone;
  auto& n = notes();
  {
    std::lock_guard lock(n.mutex);
    for (auto it = n.notes.begin(); it != n.notes.end(); ++it) {
      if (it->key != note) continue;
      gone.push_back(std::move(*it));
      n.notes.erase(it);
      break;
    }
  }
}

void remove_part_files_before_exit() {
  std::vector<Note> taken;
  auto& n = notes();
  {
    std::lock_guard lock(n.mutex);
    n.ending = true;
    // Swapping takes the list under the lock; the unlinks run outside it, so an unlink the disk
    // never answers leaves the mutex free.
    taken.swap(n.notes);
  }
  for (const auto& note : taken) {
    // ENOENT means the file is already gone, which counts as done.
    if (::unlinkat(note.folder.get(), note.name.c_str(), 0) == 0 || errno == ENOENT) continue;
    const int error = errno;
    logger()->warn("끝내며 받다 만 파일을 지우지 못했다: {}", std::strerror(error));
  }
}

}  // namespace file_wire
