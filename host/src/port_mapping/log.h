// The port mapping's log target, shared by the module's files (UPnP logs under its own).
#pragma once

#include "core/log.h"

namespace port_mapping {

inline auto logger() { return core::log::get("vexlor_host::port_mapping"); }

}  // namespace port_mapping
