/*
 * Answers the application's two clipboard commands. Commands go through a four-slot channel to the
 * detached "clipboard-app" thread, which answers each one on `events`. hand_app_clipboard answers
 * at once when there is no thread or no room. An image write is parsed and base64-decoded, then
 * checked as a PNG outside the lock. Under clipboard_lock it is compared with the expected version
 * and written, and its new count is recorded in the lock.
 */
#include "clipboard/app.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <system_error>
#include <thread>

#include "clipboard/png_check.h"

namespace clipboard {

namespace {

// Maps each of the 64 alphabet bytes to its six-bit value; every other byte maps to -1.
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
  // Empty text passes and decodes to an empty vector.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only in the last group; an '=' anywhere else looks up -1 and fails.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Padded positions shift in zero bits. Example "TQ==": T=19 and Q=16 give 0x4D0000, the low
      // 16 bits are zero, and one byte, 0x4D, comes out.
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
  // The lengths are checked before decoding, so an oversized payload is never decoded.
  if (!expected || expected->size() > kExpectedMax || png == nullptr || !png->is_string()) return std::nullopt;
  const auto& text = png->get_ref<const std::string&>();
  if (text.size() > kBase64Max) return std::nullopt;
  auto bytes = decode_base64(text);
  if (!bytes) return std::nullopt;
  return WriteImageRequest{*expected, std::move(*bytes)};
}

std::optional<std::string> write_app_clipboard_image(std::string_view expected, std::span<const uint8_t> png,
                                                     Pasteboard& board) {
  // The PNG check needs no lock: the worker's change check is not held up by it.
  if (!check_clipboard_png(png)) return std::nullopt;
  ClipboardLock& lock = clipboard_lock();
  std::lock_guard guard(lock.mutex);
  // Once an earlier holder's exception has poisoned the lock, every write is refused.
  if (lock.poisoned) return std::nullopt;
  PoisonOnUnwind poison{lock};
  const int64_t c = board.change();
  // The expected text must equal the current count in decimal. A negative count, meaning it could
  // not be read, always fails.
  if (c < 0 || expected != std::to_string(c)) return std::nullopt;
  // Nothing cancels this write, so the flag stays true.
  static const std::atomic<bool> always{true};
  const int64_t r = board.write_image(png, c, always);
  if (r < 0) return std::nullopt;
  lock.app = AppClipboardWrite{true, r};
  return std::to_string(r);
}

core::Json clipboard_version_event(const core::Json& id, Pasteboard& board) {
  const int64_t c = board.change();
  return core::Json{{"ev", "clipboard-version"}, {"id", id}, {"version", c < 0 ? core::Json() : core::Json(std::to_string(c))}};
}

core::Json clipboard_write_image_event(const core::Json& command, Pasteboard& board) {
  std::optional<std::string> version;
  if (auto request = parse_write_image_request(command)) {
    version = write_app_clipboard_image(request->expected, request->png, board);
  }
  const core::Json* id = core::json_field(command, "id");
  core::Json event{{"ev", "clipboard-write-image"}, {"id", id != nullptr ? *id : core::Json()}};
  // "version" is null when parsing or writing failed.
  event["version"] = version ? core::Json(*version) : core::Json();
  return event;
}

namespace {

// Any cmd other than "clipboard-version" is handled as an image write.
core::Json app_clipboard_answer(const core::Json& command, Pasteboard& board) {
  if (core::json_text(command, "cmd") == "clipboard-version") {
    return clipboard_version_event(*core::json_field(command, "id"), board);
  }
  return clipboard_write_image_event(command, board);
}

}  // namespace

std::optional<AppClipboard> spawn_app_clipboard(core::Sender<core::Json> events, Pasteboard& board) {
  auto [tx, rx] = core::channel<core::Json>(kAppCommandsCapacity);
  try {
    // The board is captured by reference, so it must outlive the detached thread; the default
    // native_pasteboard is a static.
    std::thread([rx = std::move(rx), events = std::move(events), &board]() mutable {
      pthread_setname_np(pthread_self(), "clipboard-app");
      while (auto command = rx.recv()) events.send(app_clipboard_answer(*command, board));
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return AppClipboard{std::move(tx)};
}

void hand_app_clipboard(const std::optional<AppClipboard>& app, core::Json command,
                        const core::Sender<core::Json>& events) {
  // try_send fails when four commands are already waiting. The answer then echoes the cmd and the
  // id with "version" null.
  if (app && app->commands.try_send(command)) return;
  events.send(core::Json{{"ev", core::json_text(command, "cmd").value_or("")},
                         {"id", *core::json_field(command, "id")},
                         {"version", core::Json()}});
}

}  // namespace clipboard
