// SIGTERM, SIGINT and SIGHUP end the engine as "quit" does, first giving back
// what remote input holds, what text lent of the keymap, the pointer's
// confinement and the router's port mapping; a stop signal always ends the
// process within a bound.
#pragma once

#include "port_mapping/worker.h"

#include <functional>
#include <memory>

namespace main_ {

// The port-mapping worker whose router mapping the ways out that the
// application link does not see (a stop signal, a network change) remove.
void remove_mapping_on_exit(std::shared_ptr<port_mapping::PortMappingControl> control);

// What those ways out give back before the process ends, within
// control::kStopReleaseBound for all of it: control::release_within (without
// the link's keyboard grabs, which the X server ends with the process's
// connections) and, beside it on the worker's own thread, the router
// mapping. `after` as for release_within.
void give_back_before_exit(std::function<void()> after);

// Installs the handlers and starts the thread "signals". The first stop
// signal puts the default action back for all three, so that a second one
// ends the process at once; the process ends by the first signal, with its
// default action, as it would without the handlers.
void watch_stop_signals();

}  // namespace main_
