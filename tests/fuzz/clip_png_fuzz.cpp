// libFuzzer entry for the PNG check of clipboard image writes: any input
// either passes or fails, within the decoder's limits.
#include <cstddef>
#include <cstdint>
#include <span>

#include "clipboard/png_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)clipboard::check_clipboard_png(std::span<const uint8_t>(data, size));
  return 0;
}
