// The application's two clipboard commands: the pasteboard's version and an
// image write that goes ahead only while the version is the one the
// application saw. Both run on the application-link thread, with or without a
// session or a worker; the image write shares the worker's lock.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/pasteboard.h"
#include "core/json.h"

namespace clipboard {

inline constexpr size_t kExpectedMax = 80;
inline constexpr size_t kBase64Max = 11184812;  // the standard base64 length of 8 MiB

// The change count after the application's last successful image write.
struct AppClipboardWrite {
  bool written = false;
  int64_t count = 0;
};

// Orders the worker's change check against the application's image write.
// A holder that fails marks it poisoned; then both sides give up.
struct ClipboardLock {
  std::mutex mutex;
  bool poisoned = false;
  AppClipboardWrite app;
};
ClipboardLock& clipboard_lock();

// Held beside the lock: marks it poisoned when the holder leaves by an exception.
struct PoisonOnUnwind {
  ClipboardLock& lock;
  int exceptions = std::uncaught_exceptions();
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions) lock.poisoned = true;
  }
};

// Standard alphabet, canonical padding; nullopt for anything else.
std::optional<std::vector<uint8_t>> decode_base64(std::string_view text);

struct WriteImageRequest {
  std::string expected;
  std::vector<uint8_t> png;
};
// "expected" a string of at most 80 bytes, "png" standard base64 of at most
// 11,184,812 characters.
std::optional<WriteImageRequest> parse_write_image_request(const core::Json& command);

// The new version as decimal text, or nullopt after any failure.
std::optional<std::string> write_app_clipboard_image(std::string_view expected, std::span<const uint8_t> png,
                                                     Pasteboard& board = native_pasteboard());

// The answers: {"ev":"clipboard-version","id":…,"version":"<count>"} and
// {"ev":"clipboard-write-image","id":…,"version":"<count>"|null}.
core::Json clipboard_version_event(const core::Json& id, Pasteboard& board = native_pasteboard());
core::Json clipboard_write_image_event(const core::Json& command, Pasteboard& board = native_pasteboard());

}  // namespace clipboard
