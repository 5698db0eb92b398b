// The one way the engine's process ends once it runs threads.
#pragma once

namespace core {

// Ends the process at once with `status`, without static destructors (detached
// threads are still running). What stdout and stderr still buffer is written
// only when no other thread holds the stream: the events thread may sit in a
// write to a pipe the application no longer reads, holding stdout's lock, and
// an exit never waits on the application. Events it has not read are lost.
[[noreturn]] void exit_process(int status);

}  // namespace core
