// SIGTERM, SIGINT and SIGHUP end the engine as "quit" does, first giving back
// what remote input holds, what text lent of the keymap and the pointer's
// confinement; a stop signal always ends the process within a bound.
#pragma once

namespace main_ {

// Installs the handlers and starts the thread "signals". The first stop
// signal puts the default action back for all three, so that a second one
// ends the process at once; the process ends by the first signal, with its
// default action, as it would without the handlers.
void watch_stop_signals();

}  // namespace main_
