// The process-wide system-sound buffer behind vxm_audio_read: 48000 floats
// (500 ms of 48 kHz stereo, interleaved left, right) and its own mutex.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace native_linux {

class SoundBuffer {
 public:
  static constexpr size_t kCapacity = 48000;

  // Appends n interleaved stereo frames. When they do not fit, the buffered
  // sound is dropped first, so a reader that falls behind gets the newest
  // sound; at most half a second of the frames is kept.
  void append_frames(const float* frames, size_t n) {
    std::lock_guard lock(mutex_);
    if (count_ + 2 * n > kCapacity) count_ = 0;
    size_t f = std::min(n, (kCapacity - count_) / 2);
    std::memcpy(samples_ + count_, frames, f * 2 * sizeof(float));
    count_ += 2 * f;
  }

  // Takes up to count floats from the front and moves the rest forward.
  size_t read(float* dst, size_t count) {
    std::lock_guard lock(mutex_);
    size_t n = std::min(count, count_);
    std::memcpy(dst, samples_, n * sizeof(float));
    std::memmove(samples_, samples_ + n, (count_ - n) * sizeof(float));
    count_ -= n;
    return n;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    count_ = 0;
  }

  size_t size() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  float samples_[kCapacity];
  size_t count_ = 0;
};

}  // namespace native_linux
