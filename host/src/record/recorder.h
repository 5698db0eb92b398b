// The input recorder: a test mode (VEXLOR_INPUT_RECORD names a file) in which
// the viewer's input is written as JSON lines instead of being injected.
//   {"at":<ms since the Unix epoch>,"msg":<the viewer's message>}
//   {"at":<ms>,"release":true}
#pragma once

#include "core/fd.h"
#include "core/json.h"

#include <mutex>
#include <string>
#include <string_view>

namespace record {

struct InputRecorder {
  std::string path;
  core::Fd fd;  // invalid while closed
  std::mutex mutex;
};

// The process's recorder, decided at the first call: present only when
// VEXLOR_INPUT_RECORD is set and not empty. Never destroyed.
InputRecorder* input_recorder();

// Opens the file for appending (created 0666 before the umask); fd invalid
// and a warning on failure.
void open_recorder(InputRecorder& recorder);

// An input line; only when the recorder exists.
void record_input(const core::Json& message);
// A release line; only when the recorder exists.
void record_release();
// One line under the mutex; a closed file is opened again first, a write
// error closes it.
void write_record_line(std::string_view line);

}  // namespace record
