// SIGTERM, SIGINT and SIGHUP end the engine as "quit" does, first giving back
// what remote input holds, what text lent of the keymap and the pointer's
// confinement; a stop signal always ends the process within a bound.
#pragma once

#include "control/stop_release.h"

namespace main_ {

// How long the release may take after a stop signal: the bound of every way
// out.
using control::kStopReleaseBound;

// Installs the handlers and starts the thread "signals". The first stop
// signal puts the default action back for all three, so that a second one
// ends the process at once; the process ends by the first signal, with its
// default action, as it would without the handlers.
void watch_stop_signals();

}  // namespace main_
