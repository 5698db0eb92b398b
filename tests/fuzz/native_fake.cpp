// The native layer for the fuzz targets that run the engine in process: a
// machine without a desktop. The clock counts, the display list is empty,
// captures, sound and the clipboard fail to open, injected input goes
// nowhere. Nothing here touches X or a sound server, so thousands of runs a
// second leave nothing behind.
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "native/vxm.h"

extern "C" {

// There is no run loop: open yields null, and wait and close do nothing with it.
void* vxm_main_runloop_open(void) { return nullptr; }
void vxm_main_runloop_wait(void*) {}
void vxm_main_runloop_close(void*) {}

// The time comes from the boot-time clock in nanoseconds, so 2 s and 5 ns give 2000000005.
uint64_t vxm_now_ns(void) {
  timespec t{};
  clock_gettime(CLOCK_BOOTTIME, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}
// Memory is released with std::free, which matches the strdup allocation in vxm_monitors_json.
void vxm_free(void* p) { std::free(p); }
void vxm_thread_boost(int) {}
// Permission and display checks all report 1 and never prompt.
int vxm_screen_allowed(void) { return 1; }
int vxm_display_check(char*, size_t) { return 1; }
int vxm_accessibility_allowed(void) { return 1; }
void vxm_request_permission(int) {}

// Returns an empty JSON array, allocated so the caller can release it with vxm_free.
char* vxm_monitors_json(int) { return strdup("[]"); }

// Copies at most err_len - 1 bytes and writes the terminator itself, since strncpy leaves none
// when the text fills the buffer. A null err or an err_len of 0 leaves err untouched. It returns
// null so the open functions can hand the result straight back.
static void* fail(char* err, size_t err_len, const char* text) {
  if (err != nullptr && err_len > 0) {
    std::strncpy(err, text, err_len - 1);
    err[err_len - 1] = '\0';
  }
  return nullptr;
}

// Every capture open fails with a message in err, so no capture handle ever exists.
void* vxm_capture_open(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                       uint32_t, uint32_t, uint32_t, uint32_t*, uint32_t*, char* err, size_t err_len) {
  return fail(err, err_len, "화면 없음");
}
int vxm_capture_next(void*, uint32_t, uint32_t, vxm_frame*, char* err, size_t err_len) {
  fail(err, err_len, "화면 없음");
  return -1;
}
int32_t vxm_capture_bitrate(void*, uint32_t) { return -1; }
int vxm_capture_exclude(void*, const uint32_t*, uint32_t) { return VXM_EXCLUDE_NO_HANDLE; }
void vxm_capture_close(void*) {}
// Only H264 is reported as a supported codec; any other value gives 0.
int vxm_codec_supported(uint32_t codec) { return codec == VXM_CODEC_H264 ? 1 : 0; }
int vxm_cursor_read(uint32_t, uint32_t, uint8_t*, size_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*) { return 0; }
int vxm_cursor_on_display(uint32_t) { return -1; }
void vxm_keep_awake(int) {}

void vxm_audio_clear(void) {}
size_t vxm_audio_read(float*, size_t) { return 0; }
// Sound fails to open. The status call also fills err but returns 0, and reads yield no samples.
int vxm_audio_open(char* err, size_t err_len) {
  fail(err, err_len, "소리 없음");
  return -1;
}
int vxm_audio_status(char* err, size_t err_len) {
  fail(err, err_len, "소리 없음");
  return 0;
}
void vxm_audio_close(void) {}

// Local input is reported as neither allowed nor secure, and text injection returns -1.
int vxm_local_input_allowed(void) { return 0; }
uint64_t vxm_current_flags(void) { return 0; }
void vxm_key(uint16_t, int, uint64_t) {}
int vxm_text(const uint16_t*, size_t) { return -1; }
int vxm_text_return(int) { return -1; }
int vxm_text_refused_records(void) { return 0; }
int vxm_mouse(uint32_t, int, uint32_t, uint8_t, uint64_t, double, double) { return 0; }
void vxm_scroll(uint32_t, int32_t, int32_t, uint64_t, double, double) {}
int32_t vxm_toggle_input_source(void) { return -1; }
int vxm_request_local_input(void) { return 0; }
int vxm_local_input_secure(void) { return 0; }
// No local input watch is created; run, stop and free all accept the null it returns.
void* vxm_local_watch_create(vxm_local_callback, void*) { return nullptr; }
void vxm_local_watch_run(void*) {}
void vxm_local_watch_stop(void*) {}
void vxm_local_watch_free(void*) {}

void* vxm_viewer_keyboard_create(uint32_t, int32_t, vxm_viewer_key_fn, void*) { return nullptr; }
// The viewer keyboard is never created, and polling it reports failure.
int vxm_viewer_keyboard_poll(void*, uint32_t) { return VXM_VIEWER_KEYBOARD_FAILED; }
int vxm_viewer_keyboard_key_down(uint16_t) { return 0; }
void vxm_viewer_keyboard_free(void*) {}
int vxm_clip_set(int, double, double, double, double) { return VXM_CLIP_UNAVAILABLE; }
void vxm_clip_on_dropped(vxm_clip_dropped_fn) {}

// The clipboard change count and the text and image writes return -1, and reads return null.
int64_t vxm_clipboard_change(void) { return -1; }
char* vxm_clipboard_read(int64_t*) { return nullptr; }
int64_t vxm_clipboard_write(const char*, int64_t, int) { return -1; }
uint8_t* vxm_clipboard_image_read(int64_t*, size_t*, int* out_has_image) {
  // When a flag pointer is given, it reports no image through the flag.
  if (out_has_image != nullptr) *out_has_image = 0;
  return nullptr;
}
int64_t vxm_clipboard_image_write(const uint8_t*, size_t, int64_t, const void*, int (*)(const void*)) { return -1; }

}  // extern "C"
