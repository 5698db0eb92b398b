// Start-up of the fuzz targets that run the engine in process: every run
// starts a session, and its log lines would drown the fuzzer's, so logging is
// off unless SPDLOG_LEVEL asks for it.
#include <cstdlib>

#include "core/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("SPDLOG_LEVEL", "off", 0);
  core::log::init();
  return 0;
}
