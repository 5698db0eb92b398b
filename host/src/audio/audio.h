// System sound as Opus: the `audio` thread runs one sound stream at a time on
// request of the session. Every 10 ms a stream takes 480 stereo frames from
// the native sound buffer, pads a shortfall with silence, encodes them with
// libopus and sends the packet to the session.
#pragma once

#include "core/channel.h"
#include "core/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

namespace audio {

// One 10 ms Opus packet of 48 kHz stereo sound.
struct AudioPacket {
  std::vector<uint8_t> data;  // one Opus packet, at most kMaxPacketBytes
  uint64_t id = 0;            // the id of the Start that began the stream
  uint64_t timestamp = 0;     // 48 kHz sample units: 0 for a stream's first packet, +480 per packet
};

// Session to the audio thread. A Start while a stream runs is ignored: the
// stream keeps its first id and its running timestamp.
struct Start {
  uint64_t id = 0;
};
struct Stop {};
using AudioCommand = std::variant<Start, Stop>;

inline constexpr uint32_t kSampleRate = 48000;
inline constexpr int kChannels = 2;
inline constexpr int kFrameSamples = 480;                          // per channel, 10 ms
inline constexpr size_t kBlockFloats = kFrameSamples * kChannels;  // 960, interleaved
inline constexpr size_t kMaxPacketBytes = 4000;
inline constexpr int kBitrate = 128000;
inline constexpr auto kTick = std::chrono::milliseconds(10);
// Sound held beyond the block a tick sends: two packets. What arrives on top
// of it (a late tick, a blocked send, a burst from the sound server) drops the
// oldest samples, so the delay cannot grow.
inline constexpr size_t kBacklogFloats = 2 * kBlockFloats;
// A backlog that stayed above kTrimAboveFloats at every tick of a one-second
// window is delay the stream does not need (a late tick or a burst left it
// and the sound server delivers as fast as the ticks take): its oldest
// samples are dropped down to kTrimKeepFloats, once per window.
inline constexpr int kTrimWindowTicks = 100;
inline constexpr size_t kTrimAboveFloats = 2 * 96;  // 2 ms
inline constexpr size_t kTrimKeepFloats = 96;       // 1 ms

// Watches the backlog left after each tick's block and says how many of its
// oldest floats to drop (whole frames; 0 mostly).
class BacklogTrim {
 public:
  size_t after_tick(size_t backlog_floats);

 private:
  size_t least_ = SIZE_MAX;
  int ticks_ = 0;
};

// Makes the command channel and starts the thread `audio` with its receiving
// end and the packet sender; returns the command sender.
core::Result<core::Sender<AudioCommand>> spawn_audio_thread(core::Sender<AudioPacket> packets);

// Body of the `audio` thread: waits for Start, runs the stream, logs a failed
// stream and waits again; ends when every command sender is gone.
void audio_thread(core::Receiver<AudioCommand> commands, core::Sender<AudioPacket> packets);

// What one stream needs from the outside: a clock, sleeping and the native
// sound buffer. The real one uses the steady clock and vxm_audio_*.
class StreamIo {
 public:
  virtual ~StreamIo() = default;
  virtual core::Clock::time_point now() = 0;
  virtual void sleep_until(core::Clock::time_point t) = 0;
  virtual void sleep_for(core::Clock::duration d) = 0;
  virtual size_t read(float* dst, size_t count) = 0;
  virtual void clear() = 0;
};

// Moves everything the sound buffer holds to the end of `held`, keeping at
// most one block and kBacklogFloats: the oldest samples beyond are dropped.
void take_buffered(StreamIo& io, std::vector<float>& held);

StreamIo& system_io();

// Runs one stream until Stop or until the command channel disconnects (both
// end it normally); an encoder failure ends it with an error.
core::Result<> run_audio_stream(core::Receiver<AudioCommand>& commands, const core::Sender<AudioPacket>& packets,
                                uint64_t id);
core::Result<> run_audio_stream(core::Receiver<AudioCommand>& commands, const core::Sender<AudioPacket>& packets,
                                uint64_t id, StreamIo& io);

// The tick after `tick`: 10 ms later, but never earlier than the last read;
// a late tick restarts the schedule from the last read instead of catching up.
core::Clock::time_point next_tick_after(core::Clock::time_point tick, core::Clock::time_point last_read);

// How often a held sound source's state is looked at for the log.
inline constexpr auto kSoundWatchEvery = std::chrono::seconds(1);

// Holds the system-sound source open for a capture opened with sound, from
// its open to its close; a successful open empties the sound buffer. The
// open does not wait for the sound server: the source connects beside the
// capture and keeps trying while it is held, so sound comes when the server
// does. Only a source that cannot run at all is not held (a WARN with the
// reason); the capture then goes on without sound.
class SoundSource {
 public:
  static SoundSource open();
  SoundSource() = default;
  SoundSource(SoundSource&& o) noexcept
      : held_(std::exchange(o.held_, false)), warned_(o.warned_), next_watch_(o.next_watch_) {}
  SoundSource& operator=(SoundSource&& o) noexcept;
  SoundSource(const SoundSource&) = delete;
  SoundSource& operator=(const SoundSource&) = delete;
  ~SoundSource() { release(); }

  bool held() const { return held_; }
  void release();
  // At most once per kSoundWatchEvery: a held source that does not record
  // logs a WARN with the reason (once until it records), and its sound's
  // arrival after that an INFO.
  void watch(core::Clock::time_point now);

 private:
  bool held_ = false;
  bool warned_ = false;
  core::Clock::time_point next_watch_{};
};

}  // namespace audio
