// What the engine borrows from the desktop is given back on every way out:
// the end of the application link ("quit", the end of standard input) and a
// stop signal, within one bound even when the X server or standard error is
// stuck.
#pragma once

#include "viewer_keyboard/viewer_keyboard.h"

#include <chrono>
#include <functional>
#include <memory>

namespace control {

// How long giving back may take; then the process ends anyway, and what was
// not given back stays in the record on the display for the next start.
inline constexpr std::chrono::milliseconds kStopReleaseBound{1000};

// Gives back, in this order: what remote input holds and what text lent of
// the keymap (input_worker::release_before_exit), the viewer keyboard grabs
// when a manager is handed over (dropping it waits for their threads), the
// cursor confinement; then runs `after` (the way out's log line, so that a
// standard error nobody reads holds up nothing but it). All of it runs on the
// thread "stop-release", which may wait on a stopped X server or on standard
// error. Beside it the thread "stop-files" removes the part files of uploads
// under way (file_wire::remove_part_files_before_exit), which may wait on a
// disk that does not answer. The caller waits at most `bound` for both. True
// when everything was done in time; false when the bound ran out or a thread
// could not start.
bool release_within(std::chrono::milliseconds bound, std::shared_ptr<viewer_keyboard::ViewerKeyboard> keyboard,
                    std::function<void()> after);

}  // namespace control
