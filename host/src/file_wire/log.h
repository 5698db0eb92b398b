// The file transfer's log target, shared by the module's files.
#pragma once

#include "core/log.h"

namespace file_wire {

inline auto logger() { return core::log::get("vexlor_host::file_wire"); }

}  // namespace file_wire
