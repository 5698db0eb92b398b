/*
 * Appends each recorded viewer message or release as one JSON line to the file named by
 * VEXLOR_INPUT_RECORD. The recorder is created lazily at the first input_recorder call;
 * record_input and record_release return at once when there is none. write_record_line serializes
 * writers under the recorder's mutex, reopens a closed file before writing, and closes it on a
 * write failure so a later line tries again.
 */
#include "record/recorder.h"

#include "core/log.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace record {
namespace {

auto logger() { return core::log::get("vexlor_host::record"); }

int open_append(const std::string& path) {
  // O_APPEND makes each write land at the current end of the file.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

uint64_t unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch yields 0 instead of a wrapped value.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Keys in the order "at", then "msg" or "release" (which is also their byte order).
std::string line_with(std::string_view key, const std::string& value) {
  // value is inserted raw and must already be JSON, e.g. key release with true gives
  // {"at":1234,"release":true}.
  return "{\"at\":" + std::to_string(unix_ms()) + ",\"" + std::string(key) + "\":" + value + "}";
}

}  // namespace

void open_recorder(InputRecorder& recorder) {
  recorder.fd.reset(open_append(recorder.path));
  if (!recorder.fd.valid())
    logger()->warn("입력 기록 파일을 열지 못했습니다({}): {}", recorder.path, std::strerror(errno));
}

InputRecorder* input_recorder() {
  // A function-local static, so the environment is read and the file opened exactly once, even
  // with concurrent first calls; the object is never deleted.
  static InputRecorder* const recorder = []() -> InputRecorder* {
    const char* value = std::getenv("VEXLOR_INPUT_RECORD");
    if (value == nullptr || *value == '\0') return nullptr;
    auto* r = new InputRecorder;
    r->path = value;
    logger()->info("입력 기록 시험 모드: 이 PC에 키보드·마우스를 넣지 않고 {}에 기록한다", r->path);
    open_recorder(*r);
    return r;
  }();
  return recorder;
}

void write_record_line(std::string_view line) {
  InputRecorder* r = input_recorder();
  if (r == nullptr) return;
  std::lock_guard lock(r->mutex);
  if (!r->fd.valid()) {
    r->fd.reset(open_append(r->path));
    if (!r->fd.valid()) return;
  }
  std::string data(line);
  data.push_back('\n');
  size_t done = 0;
  // Loops over partial writes, retrying on EINTR.
  while (done < data.size()) {
    const ssize_t n = ::write(r->fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      logger()->debug("입력 기록 쓰기 실패: {}", n < 0 ? std::strerror(errno) : "0바이트");
      // Closing here makes the next line reopen the file first.
      r->fd.reset();
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void record_input(const core::Json& message) {
  if (input_recorder() == nullptr) return;
  write_record_line(line_with("msg", core::dump_json(message)));
}

void record_release() {
  if (input_recorder() == nullptr) return;
  write_record_line(line_with("release", "true"));
}

}  // namespace record
