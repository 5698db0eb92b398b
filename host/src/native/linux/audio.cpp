// System sound on Linux: a PulseAudio record stream of the default sink's
// monitor feeds the process-wide sound buffer that the audio thread drains.
// PipeWire's pulse server speaks the same protocol, so this also works there.
//
// The stream runs on PulseAudio's threaded main loop; its read callback
// appends to the buffer under the buffer's own mutex. Holds are counted so
// that several holders share one stream.
#include "native/vxm.h"
#include "native/linux/sound_buffer.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint8_t kChannels = 2;
constexpr uint32_t kFrameBytes = sizeof(float) * kChannels;
constexpr uint32_t kFragmentBytes = kRate / 100 * kFrameBytes;  // 10 ms
constexpr auto kConnectWait = std::chrono::seconds(3);

native_linux::SoundBuffer& sound_buffer() {
  static native_linux::SoundBuffer b;
  return b;
}

// ---- the PulseAudio source ----

// The connection lives on PulseAudio's threaded main loop. From the first
// hold to the last release the source keeps trying: an attempt that fails,
// a connection that goes away (a restart of the sound server) and an attempt
// that gets no answer within kConnectWait (a frozen server) are tried again
// a second later. Nobody waits for an attempt: sound arrives in the buffer
// once one succeeds.
struct Source {
  std::mutex mutex;  // open, close and status; taken before the main loop's lock
  int holds = 0;
  pa_threaded_mainloop* loop = nullptr;
  // Below: only with the main loop's lock held (its callbacks run with it).
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  pa_time_event* retry = nullptr;  // the next attempt, or the current one's deadline
  bool lost = false;               // the current attempt failed; the next one is set
  std::string failure;             // why the last attempt failed; empty while recording
};

constexpr pa_usec_t kRetryUsec = 1'000'000;
constexpr auto kConnectWaitUsec =
    static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(kConnectWait).count());

// Never destroyed: the main loop's thread may still run while the process
// exits.
Source& source() {
  static auto* s = new Source;
  return *s;
}

void write_error(char* err, size_t err_len, const std::string& text) {
  if (err != nullptr && err_len != 0) std::snprintf(err, err_len, "%s", text.c_str());
}

void on_read(pa_stream* s, size_t, void*) {
  const void* data = nullptr;
  size_t nbytes = 0;
  while (pa_stream_readable_size(s) > 0) {
    if (pa_stream_peek(s, &data, &nbytes) < 0) return;
    if (nbytes == 0) return;  // nothing queued after all
    // A hole (data null) carries no samples; only whole frames are taken.
    if (data != nullptr)
      sound_buffer().append_frames(static_cast<const float*>(data), nbytes / sizeof(float) / kChannels);
    pa_stream_drop(s);
  }
}

void start_context(Source& src);

// Drops the stream and the context; their callbacks are cleared first so
// that nothing fires for them afterwards.
void drop_connection(Source& src) {
  if (src.stream != nullptr) {
    pa_stream_set_read_callback(src.stream, nullptr, nullptr);
    pa_stream_set_state_callback(src.stream, nullptr, nullptr);
    pa_stream_disconnect(src.stream);
    pa_stream_unref(src.stream);
    src.stream = nullptr;
  }
  if (src.context != nullptr) {
    pa_context_set_state_callback(src.context, nullptr, nullptr);
    pa_context_disconnect(src.context);
    pa_context_unref(src.context);
    src.context = nullptr;
  }
}

bool recording(const Source& src) {
  return src.context != nullptr && src.stream != nullptr && pa_context_get_state(src.context) == PA_CONTEXT_READY &&
         pa_stream_get_state(src.stream) == PA_STREAM_READY;
}

void on_retry(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* userdata);

// Sets the one timer of the source to `after` from now, replacing its time.
void schedule(Source& src, pa_usec_t after) {
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(src.loop);
  struct timeval at;
  pa_timeval_add(pa_gettimeofday(&at), after);
  if (src.retry != nullptr)
    api->time_restart(src.retry, &at);
  else
    src.retry = api->time_new(api, &at, on_retry, &src);
}

// A new attempt, with its deadline.
void attempt(Source& src) {
  drop_connection(src);
  src.lost = false;
  schedule(src, kConnectWaitUsec);
  start_context(src);
}

void on_retry(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* userdata) {
  auto& src = *static_cast<Source*>(userdata);
  api->time_free(e);
  src.retry = nullptr;
  if (recording(src)) return;  // the attempt made it before its deadline
  if (!src.lost) src.failure = src.stream == nullptr ? "소리 서버에 연결하지 못했습니다: 응답 시간이 지났습니다"
                                                     : "시스템 소리를 녹음하지 못했습니다: 응답 시간이 지났습니다";
  attempt(src);
}

// The attempt failed or the connection went away: try again a second later.
void connection_lost(Source& src, std::string why) {
  src.failure = std::move(why);
  src.lost = true;
  schedule(src, kRetryUsec);
}

void on_stream_state(pa_stream* s, void* userdata) {
  auto& src = *static_cast<Source*>(userdata);
  auto state = pa_stream_get_state(s);
  if (state == PA_STREAM_READY) src.failure.clear();
  if (!PA_STREAM_IS_GOOD(state))
    connection_lost(src, std::string("시스템 소리를 녹음하지 못했습니다: ") +
                             pa_strerror(pa_context_errno(pa_stream_get_context(s))));
  pa_threaded_mainloop_signal(src.loop, 0);
}

// Records the default sink's monitor once the server is ready. Small
// fragments with latency adjustment: with the server's default latency a
// monitor may deliver nothing for about a second.
void start_stream(Source& src) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  src.stream = pa_stream_new(src.context, "system sound", &spec, &map);
  if (src.stream == nullptr) {
    connection_lost(src,
                    std::string("소리 녹음 스트림을 만들지 못했습니다: ") + pa_strerror(pa_context_errno(src.context)));
    return;
  }
  pa_stream_set_state_callback(src.stream, on_stream_state, &src);
  pa_stream_set_read_callback(src.stream, on_read, nullptr);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = kFragmentBytes;
  if (pa_stream_connect_record(src.stream, "@DEFAULT_MONITOR@", &attr, PA_STREAM_ADJUST_LATENCY) < 0)
    connection_lost(src,
                    std::string("시스템 소리를 녹음하지 못했습니다: ") + pa_strerror(pa_context_errno(src.context)));
}

void on_context_state(pa_context* c, void* userdata) {
  auto& src = *static_cast<Source*>(userdata);
  auto state = pa_context_get_state(c);
  if (state == PA_CONTEXT_READY && src.stream == nullptr) {
    start_stream(src);
  } else if (!PA_CONTEXT_IS_GOOD(state)) {
    connection_lost(src, std::string("소리 서버에 연결하지 못했습니다: ") + pa_strerror(pa_context_errno(c)));
  }
  pa_threaded_mainloop_signal(src.loop, 0);
}

void start_context(Source& src) {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "vexlor-host");
  // Samples come through the socket, not shared memory. With shared memory
  // the server sets up a shared ring right after the handshake, and libpulse
  // (16.1) spins forever tearing down a connection that ends before the ring
  // is switched to (a server dying while we connect), holding the main loop's
  // lock: no reconnect, and the next close waits for good. A 10 ms fragment
  // is 3.8 kB; copying it costs nothing worth the risk.
  pa_proplist_sets(props, PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "yes");
  src.context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(src.loop), "vexlor-host", props);
  pa_proplist_free(props);
  if (src.context == nullptr) {
    connection_lost(src, "PulseAudio 연결을 만들지 못했습니다");
    return;
  }
  pa_context_set_state_callback(src.context, on_context_state, &src);
  // No autospawn: a machine without a sound server simply has no sound.
  if (pa_context_connect(src.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    connection_lost(src, std::string("소리 서버에 연결하지 못했습니다: ") + pa_strerror(pa_context_errno(src.context)));
}

// Stops the loop and frees everything; called with Source::mutex held and
// the main loop not locked by this thread.
void teardown(Source& src) {
  if (src.loop == nullptr) return;
  pa_threaded_mainloop_lock(src.loop);
  if (src.retry != nullptr) {
    pa_threaded_mainloop_get_api(src.loop)->time_free(src.retry);
    src.retry = nullptr;
  }
  drop_connection(src);
  pa_threaded_mainloop_unlock(src.loop);
  pa_threaded_mainloop_stop(src.loop);
  pa_threaded_mainloop_free(src.loop);
  src.loop = nullptr;
}

// Starts the main loop and the first attempt; the reason when the loop
// cannot run.
std::string start(Source& src) {
  src.loop = pa_threaded_mainloop_new();
  if (src.loop == nullptr) return "PulseAudio 메인 루프를 만들지 못했습니다";
  pa_threaded_mainloop_set_name(src.loop, "audio-pulse");
  if (pa_threaded_mainloop_start(src.loop) < 0) {
    pa_threaded_mainloop_free(src.loop);
    src.loop = nullptr;
    return "PulseAudio 메인 루프를 시작하지 못했습니다";
  }
  pa_threaded_mainloop_lock(src.loop);
  src.failure.clear();
  attempt(src);
  pa_threaded_mainloop_unlock(src.loop);
  return {};
}

}  // namespace

extern "C" {

void vxm_audio_clear(void) { sound_buffer().clear(); }

size_t vxm_audio_read(float* dst, size_t count) {
  if (dst == nullptr || count == 0) return 0;
  return sound_buffer().read(dst, count);
}

int vxm_audio_open(char* err, size_t err_len) {
  auto& src = source();
  std::lock_guard lock(src.mutex);
  if (src.holds == 0) {
    if (auto failure = start(src); !failure.empty()) {
      write_error(err, err_len, failure);
      return -1;
    }
  }
  ++src.holds;
  return 0;
}

int vxm_audio_status(char* err, size_t err_len) {
  auto& src = source();
  std::lock_guard lock(src.mutex);
  write_error(err, err_len, "");
  if (src.loop == nullptr) return 0;
  pa_threaded_mainloop_lock(src.loop);
  const bool ok = recording(src);
  if (!ok) write_error(err, err_len, src.failure);
  pa_threaded_mainloop_unlock(src.loop);
  return ok ? 1 : 0;
}

void vxm_audio_close(void) {
  auto& src = source();
  std::lock_guard lock(src.mutex);
  if (src.holds == 0) return;
  if (--src.holds == 0) teardown(src);
}

}  // extern "C"
