// Diagnostic bundles on "diag": the viewer asks, the application gets the
// engine's report, the timeline and a description of the session and writes
// a bundle file, and the session streams that file to the viewer with its
// size and SHA-256 digest. The file is read and hashed on a thread of its
// own, never on the rtc thread: a big bundle would stall the connection, and
// a path to a FIFO or a growing file would never end. The handlers are in
// diag.cpp.
#pragma once

#include "core/channel.h"
#include "settings/events.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rtc {

// The largest bundle sent: 32 MiB.
inline constexpr uint64_t kDiagMaxBytes = 33'554'432;
inline constexpr size_t kDiagChunk = 16'384;
// "diag" is filled only below this many buffered bytes.
inline constexpr size_t kDiagBufferLimit = 262'144;
inline constexpr size_t kDiagLowThreshold = 65'536;

// A bundle file read whole, with its lowercase hexadecimal SHA-256.
struct DiagBundle {
  std::vector<uint8_t> data;
  std::string sha256;
};

// The outcome of reading a bundle: the bundle, or the error text the
// application's own errors use ("too_large" for a file over the limit).
using DiagReadOutcome = std::variant<DiagBundle, std::string>;

// Reads a regular file of at most `limit` bytes and hashes it. Opening never
// waits (a FIFO is refused, not waited on), and at most limit + 1 bytes are
// read, so a growing file ends too. `progressed` is called after the open and
// after each piece read (at most kDiagReadPiece bytes), and the memory of the
// data grows with what was read.
inline constexpr size_t kDiagReadPiece = 1 << 20;
DiagReadOutcome read_diag_bundle(const std::string& path, uint64_t limit = kDiagMaxBytes,
                                 const std::function<void()>& progressed = {});


// A bundle read that gives nothing for this long is answered "failed", as a
// file transfer whose disk does not answer ends; its thread cannot be ended
// and lives on until the disk answers.
inline constexpr auto kDiagReadIdleLimit = std::chrono::seconds(30);
// Bundle reads alive at once, abandoned ones included: a request past them is
// "busy". Each holds a thread, a descriptor and up to kDiagMaxBytes.
inline constexpr int kMaxDiagReads = 2;

// When a bundle read last got something from its disk (its thread writes, rtc reads).
struct DiagReadProgress {
  std::atomic<core::Clock::rep> last;
  explicit DiagReadProgress(core::Clock::time_point now) : last(now.time_since_epoch().count()) {}
  void note(core::Clock::time_point now) { last.store(now.time_since_epoch().count()); }
  core::Clock::time_point deadline() const {
    return core::Clock::time_point(core::Clock::duration(last.load())) + kDiagReadIdleLimit;
  }
};

// What the reading thread posts back to the rtc loop.
struct DiagRead {
  std::string sid;
  uint64_t id = 0;
  DiagReadOutcome outcome;
  // The read's own progress: tells it from an abandoned read of a request with the same id.
  std::shared_ptr<const DiagReadProgress> progress;
};

// The bundle being sent.
struct DiagRecord {
  enum class Phase { Header, Body, Done };
  Phase phase = Phase::Header;
  uint64_t offset = 0;
  DiagBundle bundle;
  uint64_t id = 0;
};

// The "diag" channel's state while it is open.
struct DiagSession {
  uint16_t channel = 0;
  // The request being served: asked of the application, or its file being read.
  std::optional<uint64_t> request;
  // While the request's file is read: that read's progress.
  std::shared_ptr<const DiagReadProgress> reading;
  std::optional<DiagRecord> pending;
};

// The session's thread "diag", whichever channel asked for it: at most one
// runs at a time, also when new channels replaced the one that asked. The
// thread holds what `running` points to until it ends.
struct DiagWorker {
  std::weak_ptr<const void> running;
  bool busy() const { return !running.expired(); }
};

// The error code of the application's error text.
std::string_view diag_error_code(const std::string& text);

// The body of the thread "diag": the application event with the report,
// the timeline and the session description.
void diag_thread(control::EventSender events, std::string sid, uint64_t id, core::Json session);

}  // namespace rtc
