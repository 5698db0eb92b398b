// The process entry's logic: the main thread serves the native run loop while
// the body runs on "vexlor-runtime"; the result becomes the exit status.
#pragma once

#include "core/error.h"

#include <functional>
#include <string>
#include <vector>

namespace main_ {

using Body = std::function<core::Result<void>(const std::vector<std::string>&)>;

// Runs the body and ends the process: 0 on success, 1 after printing
// "Error: ..." for an error, 101 when the body faulted (threw).
[[noreturn]] void run_process(const std::vector<std::string>& args, const Body& body);

}  // namespace main_
