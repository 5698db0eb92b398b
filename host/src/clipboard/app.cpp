#include "clipboard/app.h"

#include <array>
#include <atomic>

#include "clipboard/png_check.h"

namespace clipboard {

namespace {

constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

ClipboardLock& clipboard_lock() {
  static ClipboardLock lock;
  return lock;
}

std::optional<std::vector<uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (k >= 4 - static_cast<size_t>(pad)) {
        group <<= 6;
        continue;
      }
      const int8_t v = kBase64Values[static_cast<uint8_t>(text[i + k])];
      if (v < 0) return std::nullopt;
      group = group << 6 | static_cast<uint32_t>(v);
    }
    // Canonical: the bits that padding leaves over must be zero.
    if ((pad == 1 && (group & 0xff) != 0) || (pad == 2 && (group & 0xffff) != 0)) return std::nullopt;
    out.push_back(static_cast<uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(group));
  }
  return out;
}

std::optional<WriteImageRequest> parse_write_image_request(const core::Json& command) {
  const auto expected = core::json_text(command, "expected");
  const core::Json* png = core::json_field(command, "png");
  if (!expected || expected->size() > kExpectedMax || png == nullptr || !png->is_string()) return std::nullopt;
  const auto& text = png->get_ref<const std::string&>();
  if (text.size() > kBase64Max) return std::nullopt;
  auto bytes = decode_base64(text);
  if (!bytes) return std::nullopt;
  return WriteImageRequest{*expected, std::move(*bytes)};
}

std::optional<std::string> write_app_clipboard_image(std::string_view expected, std::span<const uint8_t> png,
                                                     Pasteboard& board) {
  ClipboardLock& lock = clipboard_lock();
  std::lock_guard guard(lock.mutex);
  if (lock.poisoned) return std::nullopt;
  PoisonOnUnwind poison{lock};
  const int64_t c = board.change();
  if (expected != std::to_string(c)) return std::nullopt;
  if (c < 0 || !check_clipboard_png(png)) return std::nullopt;
  static const std::atomic<bool> always{true};
  const int64_t r = board.write_image(png, c, always);
  if (r < 0) return std::nullopt;
  lock.app = AppClipboardWrite{true, r};
  return std::to_string(r);
}

core::Json clipboard_version_event(const core::Json& id, Pasteboard& board) {
  return core::Json{{"ev", "clipboard-version"}, {"id", id}, {"version", std::to_string(board.change())}};
}

core::Json clipboard_write_image_event(const core::Json& command, Pasteboard& board) {
  std::optional<std::string> version;
  if (auto request = parse_write_image_request(command)) {
    version = write_app_clipboard_image(request->expected, request->png, board);
  }
  const core::Json* id = core::json_field(command, "id");
  core::Json event{{"ev", "clipboard-write-image"}, {"id", id != nullptr ? *id : core::Json()}};
  event["version"] = version ? core::Json(*version) : core::Json();
  return event;
}

}  // namespace clipboard
