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
  while (auto message = rx.recv()) {
    const auto& rect = *message;
    if (!rect || (recording && recording())) {
      release();
      continue;
    }
    auto [left, top, right, bottom] = *rect;
    if (vxm_clip_set(1, left, top, right, bottom) != VXM_CLIP_DONE)
      logger()->warn("커서 가두기에 손쉬운 사용 권한이 필요합니다");
  }
  release();
}

}  // namespace clip
