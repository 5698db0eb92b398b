#include "control/stop_release.h"

#include "file_wire/part_files.h"
#include "input_worker/worker.h"
#include "native/vxm.h"

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace control {
namespace {

struct Release {
  std::mutex mutex;
  std::condition_variable done_cv;
  int pending = 0;
};

// Runs `body` on a thread of its own named `name`; false when it could not start.
bool start_counted(const std::shared_ptr<Release>& release, const char* name, std::function<void()> body) {
  {
    std::lock_guard lock(release->mutex);
    ++release->pending;
  }
  try {
    std::thread([release, name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name);
      body();
      {
        std::lock_guard lock(release->mutex);
        --release->pending;
      }
      release->done_cv.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lock(release->mutex);
    --release->pending;
    return false;
  }
}

}  // namespace

bool release_within(std::chrono::milliseconds bound, std::shared_ptr<viewer_keyboard::ViewerKeyboard> keyboard,
                    std::function<void()> after) {
  auto release = std::make_shared<Release>();
  auto desktop_body = [keyboard = std::move(keyboard), after = std::move(after)]() mutable {
    // What the viewer holds comes up first, before anything that can take
    // time; then every keyboard grab ends and the pointer is freed.
    input_worker::release_before_exit();
    keyboard.reset();
    vxm_clip_set(0, 0, 0, 0, 0);
    if (after) after();
  };
  const bool desktop = start_counted(release, "stop-release", std::move(desktop_body));
  // On a thread of its own: a disk that does not answer holds up nothing else.
  const bool files = start_counted(release, "stop-files", file_wire::remove_part_files_before_exit);
  std::unique_lock lock(release->mutex);
  const bool done = release->done_cv.wait_for(lock, bound, [&] { return release->pending == 0; });
  return desktop && files && done;
}

}  // namespace control
