// The clipboard worker: the one thread that keeps this machine's pasteboard
// and the viewer's clipboard in step. It reports new local text and images,
// writes the viewer's text and images on the session's request and never
// touches a data channel; the session turns its events into messages. It
// reads the pasteboard through a helper thread of its own, one read at a
// time, so that another application slow to hand its content over never
// holds the session's requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clipboard/pasteboard.h"
#include "core/channel.h"

namespace clipboard {

using Flag = std::shared_ptr<std::atomic<bool>>;

inline constexpr size_t kTextMax = 32768;
inline constexpr size_t kTextWritesCapacity = 8;
inline constexpr size_t kOrderedCapacity = 4;
inline constexpr size_t kEventsCapacity = 8;

// mode: 0 only while the change count is the expected one; 1 force when the
// text differs from the last one this worker wrote, else as 0; 2 no check.
struct ClipboardTextWrite {
  std::string token;
  std::string text;
  Flag alive;
  bool paste = false;
  uint8_t mode = 0;
};

struct ImageChannel {
  std::string token;
  bool ready = false;
};
struct ImageBegin {
  std::string token;
  Flag still_wanted;
  uint32_t id = 0;
};
struct ImageData {
  std::string token;
  std::vector<uint8_t> png;
  Flag still_wanted;
  uint32_t id = 0;
};
using ClipboardOrderedRequest = std::variant<ImageChannel, ImageBegin, ImageData, ClipboardTextWrite>;

struct ClipboardFence {
  std::string sid;
  std::string id;
};

namespace clip_event {
struct Text {
  std::string owner;
  std::string text;
};
struct Image {
  std::string owner;
  std::shared_ptr<const std::vector<uint8_t>> png;
};
struct TextWritten {
  std::string token;
  bool ok = false;
  bool paste = false;
  Flag alive;
};
struct ImageWritten {
  std::string token;
  uint32_t id = 0;
  Flag still_wanted;
  bool ok = false;
};
struct Fence {
  std::string sid;
  std::string id;
};
}  // namespace clip_event

using ClipboardEvent = std::variant<clip_event::Text, clip_event::Image, clip_event::TextWritten,
                                    clip_event::ImageWritten, clip_event::Fence>;

// The session's ends. Dropping it ends the worker.
struct ClipboardWorker {
  core::Sender<std::optional<std::string>> owner;
  core::Sender<ClipboardTextWrite> text_writes;
  core::Sender<ClipboardOrderedRequest> ordered;
  core::Sender<ClipboardFence> fence;
  core::Receiver<ClipboardEvent> events;
};

ClipboardWorker spawn_clipboard_worker();
// The same over another pasteboard and tick (tests); the worker shares the board.
ClipboardWorker spawn_clipboard_worker(std::shared_ptr<Pasteboard> board, std::chrono::milliseconds tick);

}  // namespace clipboard
