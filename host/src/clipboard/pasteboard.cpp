/*
 * Implements Pasteboard over the native vxm_clipboard_* calls. Text and image buffers from the
 * native layer are copied into std::string or std::vector, then handed back with vxm_free; a null
 * buffer becomes nullopt. The image write passes the native layer the address of still_wanted
 * together with image_still_wanted, which reads the atomic flag back through that address.
 */
#include "clipboard/pasteboard.h"

#include "native/vxm.h"

namespace clipboard {

namespace {

class NativePasteboard final : public Pasteboard {
 public:
  int64_t change() override { return vxm_clipboard_change(); }

  std::optional<std::string> read_text(int64_t& count) override {
    char* text = vxm_clipboard_read(&count);
    if (text == nullptr) return std::nullopt;
    std::string out(text);
    vxm_free(text);
    return out;
  }

  int64_t write_text(const std::string& text, int64_t expected, bool force) override {
    return vxm_clipboard_write(text.c_str(), expected, force ? 1 : 0);
  }

  std::optional<std::vector<uint8_t>> read_image(int64_t& count, bool& has_image) override {
    size_t len = 0;
    int has = 0;
    uint8_t* png = vxm_clipboard_image_read(&count, &len, &has);
    // has_image is set even when no buffer comes back.
    has_image = has != 0;
    if (png == nullptr) return std::nullopt;
    std::vector<uint8_t> out(png, png + len);
    vxm_free(png);
    return out;
  }

  int64_t write_image(std::span<const uint8_t> png, int64_t expected, const std::atomic<bool>& still_wanted) override {
    return vxm_clipboard_image_write(png.data(), png.size(), expected, &still_wanted, image_still_wanted);
  }
};

}  // namespace

Pasteboard& native_pasteboard() {
  // One instance for the process, built on first use.
  static NativePasteboard board;
  return board;
}

int image_still_wanted(const void* flag) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace clipboard
