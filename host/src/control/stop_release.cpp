#include "control/stop_release.h"

#include "input_worker/worker.h"
#include "native/vxm.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace control {
namespace {

struct Release {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
};

}  // namespace

bool release_within(std::chrono::milliseconds bound, std::shared_ptr<viewer_keyboard::ViewerKeyboard> keyboard,
                    std::function<void()> after) {
  auto release = std::make_shared<Release>();
  try {
    std::thread([release, keyboard = std::move(keyboard), after = std::move(after)]() mutable {
      pthread_setname_np(pthread_self(), "stop-release");
      // What the viewer holds comes up first, before anything that can take
      // time; then every keyboard grab ends and the pointer is freed.
      input_worker::release_before_exit();
      keyboard.reset();
      vxm_clip_set(0, 0, 0, 0, 0);
      if (after) after();
      {
        std::lock_guard lock(release->mutex);
        release->done = true;
      }
      release->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock lock(release->mutex);
  return release->done_cv.wait_for(lock, bound, [&] { return release->done; });
}

}  // namespace control
