// Diagnostic bundles on "diag": the viewer asks, the application gets the
// engine's report, the timeline and a description of the session and writes
// a bundle file, and the session streams that file to the viewer with its
// size and SHA-256 digest. The file is read and hashed on a thread of its
// own, never on the rtc thread: a big bundle would stall the connection, and
// a path to a FIFO or a growing file would never end. The handlers are in
// diag.cpp.
#pragma once

#include "settings/events.h"

#include <cstdint>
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
// read, so a growing file ends too.
DiagReadOutcome read_diag_bundle(const std::string& path, uint64_t limit = kDiagMaxBytes);

// What the reading thread posts back to the rtc loop.
struct DiagRead {
  std::string sid;
  uint64_t id = 0;
  DiagReadOutcome outcome;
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
