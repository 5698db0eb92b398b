// The pasteboard as the clipboard worker and the application's image write
// use it: the vxm_clipboard_* functions behind a small interface, so that the
// worker's rules can be driven by a fake in tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace clipboard {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual int64_t change() = 0;
  // *count: the count the text belongs to, -1 when the pasteboard changed during the read.
  virtual std::optional<std::string> read_text(int64_t& count) = 0;
  // The change count of the write, -2 refused (conflict), -1 failed.
  virtual int64_t write_text(const std::string& text, int64_t expected, bool force) = 0;
  virtual std::optional<std::vector<uint8_t>> read_image(int64_t& count, bool& has_image) = 0;
  virtual int64_t write_image(std::span<const uint8_t> png, int64_t expected,
                              const std::atomic<bool>& still_wanted) = 0;
};

// The desktop's pasteboard through the native layer.
Pasteboard& native_pasteboard();

// The callback handed to the native image write: true while the flag is set.
int image_still_wanted(const void* flag);

}  // namespace clipboard
