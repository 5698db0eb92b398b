/*
 * Keeps this machine's pointer confined on the "clip" thread. spawn_cursor_clip starts
 * cursor_clip_loop, which applies each rectangle from the channel through vxm_clip_set. An absent
 * rectangle, or recording being on, frees the pointer instead. Failed confinements are logged, and
 * log_dropped is registered for a confinement the native layer drops.
 */
#include "clip/clip.h"

#include "core/log.h"
#include "native/vxm.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace clip {
namespace {

auto logger() { return core::log::get("vexlor_host::clip"); }

void release() { vxm_clip_set(0, 0, 0, 0, 0); }

void log_dropped() { logger()->warn("화면이 바뀌어 커서 가두기 영역이 화면에 남지 않아 커서를 풀었다"); }

}  // namespace

core::Result<ClipSender> spawn_cursor_clip(RecordingCheck recording) {
  auto [tx, rx] = core::unbounded<std::optional<ClipRect>>();
  try {
    std::thread([rx = std::move(rx), recording = std::move(recording)]() mutable {
      pthread_setname_np(pthread_self(), "clip");
      cursor_clip_loop(std::move(rx), recording);
    }).detach();
  } catch (const std::system_error& e) {
    return core::fail(e.what());
  }
  return tx;
}

void cursor_clip_loop(core::Receiver<std::optional<ClipRect>> rx, const RecordingCheck& recording) {
  vxm_clip_on_dropped(log_dropped);
  while (auto message = rx.recv()) {
    const auto& rect = *message;
    // An empty RecordingCheck counts as not recording.
    if (!rect || (recording && recording())) {
      release();
      continue;
    }
    auto [left, top, right, bottom] = *rect;
    const int result = vxm_clip_set(1, left, top, right, bottom);
    if (result == VXM_CLIP_OFF_SCREEN) {
      logger()->warn("커서 가두기 영역({},{},{},{})이 화면 밖에 있어 커서를 가두지 않는다", left, top, right, bottom);
    } else if (result != VXM_CLIP_DONE) {
      logger()->warn("커서 가두기에 손쉬운 사용 권한이 필요합니다");
    }
  }
  // Once the channel closes the pointer is freed, so it is never left confined.
  release();
}

}  // namespace clip
