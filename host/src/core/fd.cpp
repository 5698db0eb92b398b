/*
 * Resetting to the descriptor already held keeps it open instead of closing it.
 */
#include "core/fd.h"

#include <unistd.h>

namespace core {

void Fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace core
