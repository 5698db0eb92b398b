// Stage times of the image that vxm_capture_next took last, for the capture
// benchmark: the shared-memory grab (with the pointer drawn in) and the
// conversion to I420 at the encode size.
#pragma once

#include <cstdint>

namespace vxm_linux {

struct CaptureStages {
  int64_t grab_ns = 0;
  int64_t convert_ns = 0;
};

// False for a null handle.
bool capture_stages(void* handle, CaptureStages& out);

}  // namespace vxm_linux
