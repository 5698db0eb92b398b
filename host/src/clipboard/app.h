// The application's two clipboard commands: the pasteboard's version and an
// image write that goes ahead only while the version is the one the
// application saw. Both work with or without a session or a worker; the
// image write shares the worker's lock. They run on the thread
// "clipboard-app", never on the application link's: a clipboard owner that
// is slow to answer must not hold up the link's other commands.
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
#include "core/channel.h"
#include "core/json.h"

namespace clipboard {

inline constexpr size_t kExpectedMax = 80;
inline constexpr size_t kBase64Max = 11184812;  // the standard base64 length of 8 MiB
// Commands waiting for the thread "clipboard-app"; beyond them a command is
// answered at once as failed.
inline constexpr size_t kAppCommandsCapacity = 4;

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

// The answers: {"ev":"clipboard-version","id":…,"version":"<count>"|null} and
// {"ev":"clipboard-write-image","id":…,"version":"<count>"|null}; null when
// the count could not be read (the clipboard did not answer in time) or the
// write failed.
core::Json clipboard_version_event(const core::Json& id, Pasteboard& board = native_pasteboard());
core::Json clipboard_write_image_event(const core::Json& command, Pasteboard& board = native_pasteboard());

// The link's end of the thread "clipboard-app", which answers each command on
// `events` in the order given.
struct AppClipboard {
  core::Sender<core::Json> commands;
};
// nullopt when the thread cannot start.
std::optional<AppClipboard> spawn_app_clipboard(core::Sender<core::Json> events,
                                                Pasteboard& board = native_pasteboard());
// Hands a "clipboard-version" or "clipboard-write-image" command (with its
// "id") over without waiting; without a thread or room in its queue the
// command is answered at once with "version" null.
void hand_app_clipboard(const std::optional<AppClipboard>& app, core::Json command,
                        const core::Sender<core::Json>& events);

}  // namespace clipboard
