#include "core/process_exit.h"

#include <cstdio>
#include <cstdlib>

namespace core {
namespace {

void flush_if_free(std::FILE* stream) {
  if (ftrylockfile(stream) != 0) return;
  fflush_unlocked(stream);
  funlockfile(stream);
}

}  // namespace

void exit_process(int status) {
  flush_if_free(stdout);
  flush_if_free(stderr);
  std::_Exit(status);
}

}  // namespace core
