/* The native seam: every function through which the engine touches the
 * desktop (clock, capture, encoding, sound, cursor, input, clipboard).
 * Everything above this header is portable; everything below knows the
 * platform (X11, PulseAudio, libavcodec on Linux).
 *
 * Conventions: a function that can fail writes its error text into a
 * caller-supplied buffer of VXM_ERR_LEN bytes and returns null or a negative
 * value. Texts and buffers returned to the caller are released with vxm_free
 * after the caller has copied them. */
#ifndef VEXLOR_NATIVE_VXM_H
#define VEXLOR_NATIVE_VXM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { VXM_ERR_LEN = 512 };

/* ---- process basics: run loop, host clock, buffers, permissions ---- */

/* Opaque run-loop handle; Linux needs no main-thread run loop, so the handle
 * only marks that the caller is the main thread. */
void* vxm_main_runloop_open(void);
void vxm_main_runloop_wait(void* timer);
void vxm_main_runloop_close(void* timer);

/* Monotonic nanoseconds that keep counting across suspend. */
uint64_t vxm_now_ns(void);
void vxm_free(void* p);
void vxm_thread_boost(int interactive);
int vxm_screen_allowed(void);
/* Whether the display server answers a new connection: 1 it does, 0 there
 * is none to connect to, -1 it took the connection and did not answer within
 * a few seconds (the text in err). */
int vxm_display_check(char* err, size_t err_len);
int vxm_accessibility_allowed(void);
void vxm_request_permission(int kind);

/* ---- capture, encoding, display list, cursor, keep-awake ---- */

/* The active monitors as a JSON array of display objects (UTF-8, release with
 * vxm_free); names (0/1) adds each monitor's "displayName" when it has one.
 * "[]" when the display list cannot be read. */
char* vxm_monitors_json(int names);

/* One encoded access unit handed out by vxm_capture_next. data stays valid
 * until the next call on the same handle. Times are vxm_now_ns nanoseconds. */
typedef struct vxm_frame {
    const uint8_t* data;     /* Annex B bytes, null when the call produced none */
    uint64_t length;
    uint32_t keyframe;       /* 1 for an IDR frame (parameter sets in front) */
    int64_t present_ns;      /* when the image was grabbed (re-encode: now) */
    int64_t acquire_ns;      /* when the image reached the program */
    int64_t encode_start_ns;
    int64_t encode_end_ns;
} vxm_frame;

enum {
    VXM_CODEC_H264 = 0,
    VXM_CODEC_HEVC = 1,
};

/* Flags of vxm_capture_next. */
enum {
    VXM_NEXT_KEYFRAME = 1, /* force an IDR frame */
    VXM_NEXT_REPEAT = 2,   /* re-encode the last image when no new one is there */
};

/* vxm_capture_exclude results. A root-window grab cannot leave windows out,
 * so on X11 a call with a live handle and at least one id returns
 * VXM_EXCLUDE_UNSUPPORTED (an empty list gives 0). */
enum {
    VXM_EXCLUDE_NO_HANDLE = -1,
    VXM_EXCLUDE_UNSUPPORTED = -6,
};

/* Opens a capture of one monitor (display_id as in the display list) scaled
 * to width x height. codec: VXM_CODEC_*. vbv_frames: the rate-control buffer
 * in frames (1..30); preset 1 (fastest) .. 7 (slowest). encode 0 opens
 * without an encoder (frames then carry no data). shows_cursor 1 draws the
 * pointer into the picture. feedback_window: window to leave out, 0 none.
 * out_excluded_window receives the window actually left out (always 0 on
 * X11); out_software 1 when the encoder is the software one. On failure
 * returns null and writes the error text into err (err_len bytes). */
void* vxm_capture_open(uint32_t display_id, uint32_t width, uint32_t height, uint32_t codec, uint32_t fps,
                       uint32_t bitrate, uint32_t vbv_frames, uint32_t preset, uint32_t encode, uint32_t audio,
                       uint32_t shows_cursor, uint32_t feedback_window, uint32_t* out_excluded_window,
                       uint32_t* out_software, char* err, size_t err_len);
/* Waits at most wait_ms for a new image and encodes it. 1 frame, 0 none, -1
 * error (text in err; the capture is dead and must be closed). */
int vxm_capture_next(void* handle, uint32_t wait_ms, uint32_t flags, vxm_frame* out, char* err, size_t err_len);
/* New target bitrate for the running encoder: 0 taken (also without an
 * encoder; a backend that cannot change it on the fly reopens at the next
 * frame, which is then a keyframe), -1 without a handle. */
int32_t vxm_capture_bitrate(void* handle, uint32_t bitrate);
/* Windows to leave out of the capture: 0, VXM_EXCLUDE_NO_HANDLE or
 * VXM_EXCLUDE_UNSUPPORTED. */
int vxm_capture_exclude(void* handle, const uint32_t* window_ids, uint32_t count);
/* Stops and frees the capture; null is ignored. */
void vxm_capture_close(void* handle);
/* 1 when an encoder for the codec can be opened (HEVC only in hardware,
 * unless VEXLOR_SOFT_HEVC=1), else 0. */
int vxm_codec_supported(uint32_t codec);

/* Draws the current pointer image as straight-alpha RGBA rows (top to
 * bottom, no padding) into buf, scaled to target_width / monitor width
 * (0: unscaled). 1 with a picture (out values written), 0 without. */
int vxm_cursor_read(uint32_t display_id, uint32_t target_width, uint8_t* buf, size_t buf_size, uint32_t* out_width,
                    uint32_t* out_height, uint32_t* out_hot_x, uint32_t* out_hot_y);
/* 1 the pointer is on the monitor, 0 it is not, -1 unknown. */
int vxm_cursor_on_display(uint32_t display_id);
/* 1 holds the display awake (screen saver and blanking suspended), 0 lets
 * it go. Repeated calls with the same value do nothing. */
void vxm_keep_awake(int on);

/* ---- sound ---- */

/* The process-wide system-sound buffer: at most 48000 floats (500 ms of
 * 48 kHz stereo, interleaved left, right) under its own mutex. When more
 * arrives than fits, the buffered sound is dropped and the newest kept. */
void vxm_audio_clear(void);
/* Takes up to count floats from the front into dst and moves the rest
 * forward; returns the number of floats copied. */
size_t vxm_audio_read(float* dst, size_t count);

/* Linux: the sound source that feeds the buffer, a PulseAudio record stream
 * of the default sink's monitor (float32le, 48 kHz, stereo, 10 ms fragments).
 * A capture opened with sound holds it from its open to its close; holds are
 * counted, so the stream runs while any is held. Open takes a hold and
 * returns at once, without waiting for the sound server: from the first hold
 * to the last release the source connects in the background and, while it
 * does not record (no server yet, a server gone, a server that does not
 * answer within 3 s), tries again every second, so sound reaches the buffer
 * when the server comes. Returns 0 with the hold taken; -1 only when the
 * source cannot run at all, with the reason in err (the hold is not taken:
 * the caller goes on without sound and does not call vxm_audio_close). */
int vxm_audio_open(char* err, size_t err_len);
/* 1 while the source records; 0 otherwise, with why the last attempt failed
 * in err (empty while nothing is held or the first attempt is under way). */
int vxm_audio_status(char* err, size_t err_len);
void vxm_audio_close(void);

/* ---- input injection, input sources, local watch, keyboard grab, confinement ---- */

/* Whether local keyboard and mouse activity can be watched (XInput2 present). */
int vxm_local_input_allowed(void);

/* -- remote input: injection (XTest on a connection of its own) -- */

/* Modifier bits of the keyboard now (X modifier state: Lock 0x10000, Shift
 * 0x20000, Control 0x40000, Mod1 0x80000, Mod4 0x100000); 0 without a
 * display. */
uint64_t vxm_current_flags(void);

/* One key by macOS key code, as the keymap's keycode of the same key (found
 * by XKB key name). Command (55, 54) presses Control; Fn (63) posts nothing.
 * flags are not used on X (the server derives modifiers from held keys). */
void vxm_key(uint16_t key_code, int down, uint64_t flags);

/* Types UTF-16 text: a character the keymap has through its own key (the
 * level reached by locking modifiers for the moment, put back right after
 * it), any other through a spare keycode lent to it. Lent keycodes stay lent
 * after the call; one is given back or lent again only when its last key is
 * 150 ms old (the hold a client needs to read the keymap) and the window its
 * keys went to has answered a ping sent after them (when it answers pings;
 * 2 s late at most). What is lent or locked is recorded on the display
 * first, for the next engine when this one is killed. A keycode another
 * client changes is left to it. 0 typed, -1 no display (or it went away),
 * else how many characters were left out for want of a key (none of their
 * own and no spare keycode). */
int vxm_text(const uint16_t* units, size_t count);

/* Which lent keycodes vxm_text_return gives back (to no symbol). */
enum {
    VXM_TEXT_DUE = 0,  /* those whose hold is over (as for vxm_text) */
    VXM_TEXT_ALL = 1,  /* all, after waiting out the hold (and an answer
                        * at most 250 ms more) */
    VXM_TEXT_EXIT = 2, /* all, as VXM_TEXT_ALL; a call in progress stops
                        * typing and gives its keycodes back (waited for at
                        * most 500 ms), and from now on vxm_text types
                        * nothing */
    VXM_TEXT_LEFT = 3, /* first what engines that ended without giving back
                        * left lent or locked (their records on the display),
                        * where it is still as they left it; then as DUE */
};
/* Returns the milliseconds until the next lent keycode falls due (1..150),
 * -1 when none is lent any more. Touches the display only while one is. */
int vxm_text_return(int which);

/* How many records of ended engines were dropped since the last call without
 * touching the keyboard: they named a keycode, keysym or lock that text
 * typing never lends or switches (another program wrote them). */
int vxm_text_refused_records(void);

/* Pointer kinds of vxm_mouse. */
enum {
    VXM_MOUSE_MOVE = 0,         /* absolute, x and y 0..1 across the display */
    VXM_MOUSE_RELATIVE = 1,     /* x and y are pixel deltas */
    VXM_MOUSE_BUTTON = 2,       /* button at the pointer */
    VXM_MOUSE_BUTTON_AT = 3,    /* button at x, y of the display */
};
/* Viewer buttons 0..4 are X buttons 1, 2, 3, 8, 9. 0 posted; 1 when a move
 * or press addresses a display that is not active (a release there happens
 * at the pointer instead). Drags need nothing special on X. */
int vxm_mouse(uint32_t display_id, int kind, uint32_t button, uint8_t pressed, uint64_t flags, double x, double y);

/* Scrolls dx, dy pixels (positive: right, down) as wheel notches, one per 50
 * pixels, the remainder kept per axis until the direction changes. A non-zero
 * display moves the pointer to x, y on it first; an inactive one scrolls
 * nothing. */
void vxm_scroll(uint32_t display_id, int32_t dx, int32_t dy, uint64_t flags, double x, double y);

/* Switches between English and Korean: locks the other language's XKB group
 * when the keymap has two or more, else presses a Hangul key for an input
 * method. 0 switched, -1 nothing to switch to. */
int32_t vxm_toggle_input_source(void);

/* -- remote input: the local user's activity (XInput2 raw events) -- */

/* X asks no permission: the same answer as vxm_local_input_allowed. */
int vxm_request_local_input(void);
/* Always 0: X has no secure-input state a client can read. */
int vxm_local_input_secure(void);

/* Called on the watching thread: kind 0 key (value = macOS key code, or the
 * negated X keycode of a key outside the key table; flag 1 down), 1 button
 * (value = viewer button 0..4), 2 activity (moves, wheel, Caps Lock). Events
 * injected through XTest are not reported. */
typedef void (*vxm_local_callback)(void* context, int kind, int32_t value, int flag);
/* Null without a callback or without XInput 2.2. */
void* vxm_local_watch_create(vxm_local_callback callback, void* context);
/* Watches on the calling thread until vxm_local_watch_stop (noticed within
 * 50 ms) or until the X connection is lost. */
void vxm_local_watch_run(void* watch);
void vxm_local_watch_stop(void* watch);
void vxm_local_watch_free(void* watch);

/* -- viewer keyboard grab (its own X connection and keyboard grab) -- */

/* Called for every key the grab receives: the macOS key code, down (1/0),
 * the auto-repeat flag (always 0 on X11: detectable auto-repeat delivers
 * repeats as presses) and the modifier flags (shift 0x20000, control
 * 0x40000, alt 0x80000, meta 0x100000). Non-zero asks to swallow the key; on
 * X11 every key is swallowed while the keyboard is grabbed. */
typedef int (*vxm_viewer_key_fn)(void* context, uint16_t key_code, int down, int autorepeat, uint64_t flags);

/* Grab states. */
enum {
    VXM_VIEWER_KEYBOARD_FOCUSED = 0,
    VXM_VIEWER_KEYBOARD_PERMISSION = 1,
    VXM_VIEWER_KEYBOARD_FOCUS = 2,
    VXM_VIEWER_KEYBOARD_FAILED = 3,
    VXM_VIEWER_KEYBOARD_SECURE_INPUT = 4,
};

/* Grabs the keyboard for the application's viewer window (an X window id)
 * on a connection of its own, while that window's top-level has the focus
 * and its _NET_WM_PID (when it has one) is pid. Null when it is not focused,
 * does not belong to pid, or another client holds a grab. Keys reach the
 * callback only inside vxm_viewer_keyboard_poll, on the caller's thread. */
void* vxm_viewer_keyboard_create(uint32_t window, int32_t pid, vxm_viewer_key_fn callback, void* context);
/* Checks the focus and delivers the keys that arrive within ms (at most
 * 50 ms); returns the state (VXM_VIEWER_KEYBOARD_*). ms 0 only checks. */
int vxm_viewer_keyboard_poll(void* keyboard, uint32_t ms);
/* 1 when the key (macOS key code) is down now. */
int vxm_viewer_keyboard_key_down(uint16_t key_code);
/* Releases the grab and the connection; null is ignored. */
void vxm_viewer_keyboard_free(void* keyboard);

/* -- cursor confinement (pointer barriers and a watcher) -- */

enum {
    VXM_CLIP_DONE = 0,
    VXM_CLIP_NO_PERMISSION = -1,
    VXM_CLIP_UNAVAILABLE = -2, /* no XFixes 5 pointer barriers (or no display) */
    VXM_CLIP_OFF_SCREEN = -3,  /* no part of the rectangle is on the screen */
};

/* Keeps the pointer inside [left, right) x [top, bottom) (root coordinates)
 * when enable is non-zero and the rectangle is not empty; otherwise frees
 * it. Only the part of the rectangle on the screen counts: a rectangle with
 * none is refused (VXM_CLIP_OFF_SCREEN) and the pointer is free. The pointer
 * is moved inside first; pointer barriers stop relative motion and a watcher
 * thread brings the pointer back after absolute motion or warps. When the
 * screen's size changes, the confinement follows the part still on it. */
int vxm_clip_set(int enable, double left, double top, double right, double bottom);
/* Called on the watcher thread when the screen changed under an active
 * confinement and shows no part of its rectangle any more: the confinement
 * has been given up and the pointer is free. Null stops the calls. */
typedef void (*vxm_clip_dropped_fn)(void);
void vxm_clip_on_dropped(vxm_clip_dropped_fn fn);

/* ---- clipboard ---- */

/* The desktop clipboard (on X11 the CLIPBOARD selection; PRIMARY is not
 * touched). One thread of the native layer with its own X connection serves
 * every call, so the functions may be called from several threads at once.
 * The change count grows at every change of the clipboard's owner; without a
 * display it is 0, reads give nothing and writes give -1. A change count of -1
 * means the clipboard thread did not answer in time. */
int64_t vxm_clipboard_change(void);
/* The clipboard's text as a NUL-terminated UTF-8 copy (release with vxm_free)
 * or null: none, longer than 32768 bytes, not UTF-8, or with a NUL byte.
 * *out_count: the change count the text belongs to, -1 when the clipboard
 * changed during the read. */
char* vxm_clipboard_read(int64_t* out_count);
/* Writes text. Unless force, refuses with -2 when the clipboard holds
 * content without text or with an image, file list or PDF (also when its
 * owner does not say what it holds), or when expected >= 0 and the change
 * count differs from it. Returns the change count of the write, or -1. */
int64_t vxm_clipboard_write(const char* text, int64_t expected, int force);
/* The clipboard's image as PNG (1 byte to 8 MiB, release with vxm_free) or
 * null: the offered image types are tried in order (PNG, JPEG, BMP) and the
 * first that decodes and encodes within the limit wins. *out_has_image is 1
 * when the clipboard holds an image or a file list, also one that cannot be
 * read; *out_count as for vxm_clipboard_read. */
uint8_t* vxm_clipboard_image_read(int64_t* out_count, size_t* out_len, int* out_has_image);
/* Offers the PNG unchanged as image/png. Goes on only while the change count
 * equals expected and still_wanted(flag) answers non-zero (both checked before
 * and after the PNG is decoded); returns the change count of the write or -1. */
int64_t vxm_clipboard_image_write(const uint8_t* png, size_t len, int64_t expected, const void* flag,
                                  int (*still_wanted)(const void* flag));

#ifdef __cplusplus
}
#endif

#endif
