#include "core/process_exit.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace core {
namespace {

void flush_if_free(std::FILE* stream) {
  if (ftrylockfile(stream) != 0) return;
  fflush_unlocked(stream);
  funlockfile(stream);
}

// What a descriptor is, from its link in /proc: that never asks the file system it lies on.
bool is_pipe_or_socket(int folder, const char* name) {
  char target[64];
  const ssize_t n = ::readlinkat(folder, name, target, sizeof target);
  if (n <= 0) return false;
  const std::string_view kind(target, static_cast<size_t>(n));
  return kind.starts_with("pipe:") || kind.starts_with("socket:");
}

}  // namespace

void close_shared_descriptors() {
  // Each one is replaced by /dev/null rather than closed: the number stays
  // taken, so a thread still writing to it (the X library, a log line) cannot
  // land in a file that another thread opens meanwhile and gets that number.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto give_back = [null](int fd) {
    if (null < 0 || ::dup2(null, fd) < 0) ::close(fd);
  };
  DIR* list = ::opendir("/proc/self/fd");
  if (list == nullptr) {
    // Without /proc at least the application sees the end of what it reads.
    give_back(STDOUT_FILENO);
    give_back(STDERR_FILENO);
  } else {
    const int own = ::dirfd(list);
    while (const dirent* entry = ::readdir(list)) {
      int fd = -1;
      const char* name = entry->d_name;
      const char* end = name + std::strlen(name);
      if (std::from_chars(name, end, fd).ptr != end || fd == own || fd == null) continue;
      if (is_pipe_or_socket(own, name)) give_back(fd);
    }
    ::closedir(list);
  }
  if (null >= 0) ::close(null);
}

void exit_process(int status) {
  flush_if_free(stdout);
  flush_if_free(stderr);
  close_shared_descriptors();
  std::_Exit(status);
}

}  // namespace core
