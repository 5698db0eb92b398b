// The rtc thread's log target, shared by the module's files.
#pragma once

#include "core/log.h"

namespace rtc {

inline auto logger() { return core::log::get("vexlor_host::rtc"); }

}  // namespace rtc
