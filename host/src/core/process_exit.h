// The one way the engine's process ends once it runs threads.
#pragma once

namespace core {

// Ends the process at once with `status`, without static destructors (detached
// threads are still running). What stdout and stderr still buffer is written
// only when no other thread holds the stream: the events thread may sit in a
// write to a pipe the application no longer reads, holding stdout's lock, and
// an exit never waits on the application. Events it has not read are lost.
// The shared descriptors are closed first (close_shared_descriptors).
[[noreturn]] void exit_process(int status);

// Closes the descriptors whose end others wait for: pipes (the standard output
// and error the application reads) and sockets (the UDP ports, the HTTP
// endpoint, the X connection). A thread inside a file-system call that its
// disk does not answer cannot be ended, and the kernel keeps the whole process
// and every descriptor it holds open until that call returns; a descriptor
// closed before the end is given back at once. Each is replaced by /dev/null,
// so its number is not handed to a file opened meanwhile. Files and folders
// stay open: closing one on a disk that does not answer could wait as well.
void close_shared_descriptors();

}  // namespace core
