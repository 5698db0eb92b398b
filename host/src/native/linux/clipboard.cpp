// The X11 clipboard: one thread with its own XCB connection owns a 1x1
// unmapped window, counts ownership changes of CLIPBOARD (XFixes), answers
// other clients' requests while it owns the selection and fetches what other
// owners offer, INCR included in both directions. The vxm_clipboard_*
// functions hand jobs to this thread and wait for them with a deadline.
//
// X has no change count: the thread raises its own counter at every ownership
// change the server reports, starting from the Unix time in milliseconds so a
// count from an earlier run cannot match by chance. A count is read after a
// round trip, so every change the server processed before is in it.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "native/linux/clipboard_image.h"
#include "native/vxm.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

constexpr size_t kTextMax = 32768;
constexpr size_t kTargetsMax = 64 * 1024;
// Each step of a fetch (the owner's answer, every INCR chunk) must come within this.
constexpr auto kOwnerStep = 1s;
// A whole fetch, however many INCR chunks it takes.
constexpr auto kFetchTotal = 10s;
// An outgoing INCR transfer without progress for this long is dropped.
constexpr auto kTransferIdle = 5s;
constexpr size_t kTransfersMax = 32;
constexpr size_t kIncrChunk = 64 * 1024;
constexpr auto kReconnectPause = 2s;
// A write's caller that has seen the write begin waits this much longer for
// its outcome (the ownership change takes at most two owner steps).
constexpr auto kCommitWait = 3s;

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<uint8_t>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3f);
    }
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (extra == 3 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Text as the clipboard exchanges it: 1..32768 bytes of UTF-8 without NUL.
bool text_acceptable(std::string_view s) {
  return !s.empty() && s.size() <= kTextMax && s.find('\0') == std::string_view::npos && valid_utf8(s);
}

// One request to the clipboard thread. The caller may give up waiting; it then
// marks the job abandoned under the job's mutex. A job that the caller has
// left is not started, and a write changes the clipboard only after commit():
// before it the caller may still give up (nothing is written), after it the
// caller waits for the outcome, so it is never told of a failure that then
// happens to be a write.
//
// Kinds: a count is served at once, also in the middle of a fetch; a write
// makes a read's fetch give up, so that another owner, however slow, never
// holds what the viewer and the application ask; a read waits its turn.
enum class JobKind { Count, Read, Write };

struct Job {
  JobKind kind = JobKind::Read;
  std::function<void(Job&)> work;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  bool committed = false;

  // f runs under the job's mutex (a callback of the caller never runs after
  // the caller left); true when the caller still waits and f agrees.
  template <typename F>
  bool commit(F&& f) {
    std::lock_guard lock(mutex);
    if (abandoned || !f()) return false;
    committed = true;
    return true;
  }
  bool commit() {
    return commit([] { return true; });
  }
};

// Interrupted: a write arrived while a read was fetching.
enum class Fetch { Ok, Refused, NoAnswer, TooLarge, Interrupted };

struct Fetched {
  Fetch status = Fetch::NoAnswer;
  Bytes data;
  xcb_atom_t type = XCB_NONE;
};

class ClipboardThread {
 public:
  static ClipboardThread& get() {
    static ClipboardThread* instance = [] {
      auto* t = new ClipboardThread();
      std::thread([t] { t->run(); }).detach();
      return t;
    }();
    return *instance;
  }

  // Runs f on the clipboard thread and waits at most `limit` (a committed
  // write a little longer); nullopt when the thread did not finish in time.
  template <typename R>
  std::optional<R> call(JobKind kind, SteadyClock::duration limit, std::function<R(ClipboardThread&, Job&)> f) {
    auto job = std::make_shared<Job>();
    job->kind = kind;
    auto result = std::make_shared<std::optional<R>>();
    job->work = [this, f = std::move(f), result](Job& j) {
      R r = f(*this, j);
      std::lock_guard lock(j.mutex);
      if (!j.abandoned) *result = std::move(r);
    };
    {
      std::lock_guard lock(queue_mutex_);
      jobs_.push_back(job);
    }
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    std::unique_lock lock(job->mutex);
    const auto done = [&] { return job->done; };
    if (!job->cv.wait_for(lock, limit, done) && !(job->committed && job->cv.wait_for(lock, kCommitWait, done))) {
      job->abandoned = true;
      return std::nullopt;
    }
    return std::move(*result);
  }

  // --- work done on the thread (called from jobs) ---

  bool connected() {
    if (conn_ != nullptr && xcb_connection_has_error(conn_) == 0) return true;
    // A count served inside another job leaves the connection to that job.
    if (nested_) return false;
    if (conn_ != nullptr) disconnect();
    const auto now = SteadyClock::now();
    if (tried_connect_ && now - last_connect_ < kReconnectPause) return false;
    tried_connect_ = true;
    last_connect_ = now;
    return connect();
  }

  // Whether a fetch of the current job gave way to a write.
  bool interrupted() const { return interrupted_; }

  // The change count after a round trip (every change the server processed
  // before is counted).
  int64_t sync_count() {
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
    std::free(reply);
    drain_events();
    return counter_;
  }

  xcb_window_t owner() {
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, atoms_.clipboard), nullptr);
    const xcb_window_t w = reply != nullptr ? reply->owner : XCB_NONE;
    std::free(reply);
    return w;
  }

  // Whether a target that the current owner once did not deliver in time is
  // asked for again: a read gives it up, a write must learn what the
  // clipboard holds before it replaces it.
  enum class Ask { UnlessSilent, Again };

  // The targets the clipboard offers: none without an owner; a status other
  // than Ok when the owner does not give them.
  struct Offered {
    Fetch status = Fetch::Ok;
    std::vector<xcb_atom_t> atoms;
  };
  Offered targets(Ask ask) {
    const xcb_window_t w = owner();
    if (w == XCB_NONE) return {};
    if (w == window_) return {Fetch::Ok, owned_ ? own_targets() : std::vector<xcb_atom_t>{}};
    Fetched f = fetch(atoms_.targets, kTargetsMax, ask);
    if (f.status != Fetch::Ok) return {f.status, {}};
    Offered out;
    out.atoms.resize(f.data.size() / 4);
    std::memcpy(out.atoms.data(), f.data.data(), out.atoms.size() * 4);
    return out;
  }

  std::optional<std::string> read_text() {
    const xcb_window_t w = owner();
    if (w == XCB_NONE) return std::nullopt;
    std::string text;
    if (w == window_) {
      if (!owned_ || !owned_->is_text) return std::nullopt;
      text.assign(owned_->data->begin(), owned_->data->end());
    } else {
      // Some owners answer every target with their one content: the type must say text.
      Fetched f = fetch(atoms_.utf8, kTextMax + 1);
      if (f.status == Fetch::Refused || (f.status == Fetch::Ok && f.type != atoms_.utf8)) {
        f = fetch(atoms_.text_plain_utf8, kTextMax + 1);
        if (f.type != atoms_.text_plain_utf8) return std::nullopt;
      }
      if (f.status != Fetch::Ok) return std::nullopt;
      text.assign(f.data.begin(), f.data.end());
    }
    if (!text_acceptable(text)) return std::nullopt;
    return text;
  }

  // What the clipboard offers as an image: our own PNG as it is, or the
  // readable image types of another owner in the order they are tried, each
  // with its format (the atoms belong to this thread: a reconnection
  // interns them anew while a caller decodes).
  enum class Format { Png, Jpeg, Bmp };
  struct ImageOffer {
    bool has_image = false;
    std::optional<SharedBytes> own;
    std::vector<std::pair<xcb_atom_t, Format>> types;
  };
  ImageOffer image_offer() {
    ImageOffer out;
    const xcb_window_t w = owner();
    if (w == XCB_NONE) return out;
    if (w == window_) {
      if (owned_ && !owned_->is_text) out = {true, owned_->data, {}};
      return out;
    }
    const Offered offered = targets(Ask::UnlessSilent);
    if (offered.status != Fetch::Ok) return out;
    const auto& list = offered.atoms;
    auto has = [&](xcb_atom_t a) { return std::ranges::find(list, a) != list.end(); };
    const bool files = has(atoms_.uri_list) || has(atoms_.gnome_files);
    const bool image = std::any_of(atoms_.images.begin(), atoms_.images.end(), has);
    out.has_image = files || image;
    if (files || !image) return out;
    for (auto [candidate, format] : {std::pair{atoms_.png, Format::Png}, std::pair{atoms_.jpeg, Format::Jpeg},
                                     std::pair{atoms_.bmp, Format::Bmp}}) {
      if (has(candidate)) out.types.emplace_back(candidate, format);
    }
    return out;
  }

  // The bytes of one image type; empty when the owner gives none.
  Bytes fetch_image(xcb_atom_t type) {
    Fetched f = fetch(type, vxm_linux::kClipImageInputMax);
    return f.status == Fetch::Ok ? std::move(f.data) : Bytes{};
  }

  // Whether a text write without force must leave the clipboard alone. The
  // owner is asked what it holds also when it was once silent; one that does
  // not answer in time now is not in the way: it could not hand its content
  // to a paste either, and the write's count check still keeps a newer local
  // copy.
  bool text_write_conflicts() {
    const Offered offered = targets(Ask::Again);
    if (offered.status == Fetch::NoAnswer) return false;
    if (offered.status != Fetch::Ok) return true;
    const auto& list = offered.atoms;
    if (list.empty()) return false;
    auto has = [&](xcb_atom_t a) { return std::ranges::find(list, a) != list.end(); };
    const bool text = std::any_of(atoms_.texts.begin(), atoms_.texts.end(), has);
    const bool blocking = std::any_of(atoms_.blocking.begin(), atoms_.blocking.end(), has);
    return !text || blocking;
  }

  // Takes the selection with the content; the change count of our own
  // ownership change, or -1.
  int64_t own(SharedBytes data, bool is_text) {
    const auto stamp = server_time();
    if (!stamp) return -1;
    owned_ = Owned{std::move(data), is_text, *stamp};
    own_stamp_ = *stamp;
    own_count_ = -1;
    xcb_set_selection_owner(conn_, window_, atoms_.clipboard, *stamp);
    if (owner() != window_) {
      owned_.reset();
      return -1;
    }
    pump_until([&] { return own_count_ >= 0; }, SteadyClock::now() + kOwnerStep);
    return own_count_;
  }

 private:
  struct Owned {
    SharedBytes data;
    bool is_text = false;
    xcb_timestamp_t since = 0;
  };

  // Who owns the clipboard since when, as the server last told.
  struct Ownership {
    xcb_window_t owner = XCB_NONE;
    xcb_timestamp_t since = 0;
    bool operator==(const Ownership&) const = default;
  };
  // The targets that one ownership did not deliver in time.
  struct Silent {
    Ownership of;
    std::vector<xcb_atom_t> targets;
  };

  struct Outgoing {
    xcb_window_t requestor = XCB_NONE;
    xcb_atom_t property = XCB_NONE;
    xcb_atom_t type = XCB_NONE;
    SharedBytes data;
    size_t sent = 0;
    SteadyClock::time_point last;
  };

  struct Atoms {
    xcb_atom_t clipboard, targets, timestamp, integer, atom, incr, utf8, text_plain_utf8, string, text, text_plain,
        png, jpeg, tiff, bmp, gif, uri_list, gnome_files, pdf, stamp;
    std::vector<xcb_atom_t> texts, images, blocking, properties;
  };

  ClipboardThread() {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    counter_ = ms.count();
  }

  bool connect() {
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_) != 0) {
      xcb_disconnect(conn_);
      conn_ = nullptr;
      return false;
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_xfixes_id);
    if (ext == nullptr || ext->present == 0) {
      disconnect();
      return false;
    }
    xfixes_event_ = ext->first_event + XCB_XFIXES_SELECTION_NOTIFY;
    std::free(xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 5, 0), nullptr));
    intern_atoms();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_xfixes_select_selection_input(conn_, window_, atoms_.clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    sync_count();
    ownership_ = Ownership{owner(), 0};
    return xcb_connection_has_error(conn_) == 0;
  }

  void disconnect() {
    xcb_disconnect(conn_);
    conn_ = nullptr;
    owned_.reset();
    outgoing_.clear();
    silent_.reset();
  }

  void intern_atoms() {
    static constexpr const char* names[] = {"CLIPBOARD", "TARGETS", "TIMESTAMP", "INTEGER", "ATOM", "INCR",
                                            "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT",
                                            "text/plain", "image/png", "image/jpeg", "image/tiff", "image/bmp",
                                            "image/gif", "text/uri-list", "x-special/gnome-copied-files",
                                            "application/pdf", "VEXLOR_TIME",
                                            // further image types: present means "holds an image"
                                            "image/webp", "image/x-bmp", "image/x-ms-bmp", "image/avif",
                                            // where fetched content lands, in turn
                                            "VEXLOR_CLIP_0", "VEXLOR_CLIP_1", "VEXLOR_CLIP_2", "VEXLOR_CLIP_3"};
    constexpr size_t n = std::size(names);
    xcb_intern_atom_cookie_t cookies[n];
    for (size_t i = 0; i < n; ++i) cookies[i] = xcb_intern_atom(conn_, 0, std::strlen(names[i]), names[i]);
    xcb_atom_t a[n];
    for (size_t i = 0; i < n; ++i) {
      xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(conn_, cookies[i], nullptr);
      a[i] = r != nullptr ? r->atom : XCB_NONE;
      std::free(r);
    }
    atoms_ = Atoms{a[0],  a[1],  a[2],  a[3],  a[4],  a[5],  a[6],  a[7],  a[8],  a[9],
                   a[10], a[11], a[12], a[13], a[14], a[15], a[16], a[17], a[18], a[19], {}, {}, {}, {}};
    atoms_.texts = {atoms_.utf8, atoms_.text_plain_utf8, atoms_.string, atoms_.text, atoms_.text_plain};
    atoms_.images = {atoms_.png, atoms_.jpeg, atoms_.tiff, atoms_.bmp, atoms_.gif, a[20], a[21], a[22], a[23]};
    atoms_.properties = {a[24], a[25], a[26], a[27]};
    atoms_.blocking = {atoms_.png,      atoms_.jpeg,        atoms_.tiff, atoms_.bmp,
                       atoms_.gif,      atoms_.uri_list,    atoms_.gnome_files, atoms_.pdf};
  }

  std::vector<xcb_atom_t> own_targets() const {
    std::vector<xcb_atom_t> out = {atoms_.targets, atoms_.timestamp};
    if (owned_->is_text) {
      out.push_back(atoms_.utf8);
      out.push_back(atoms_.text_plain_utf8);
    } else {
      out.push_back(atoms_.png);
    }
    return out;
  }

  // A server timestamp: the time of a property change on our window.
  std::optional<xcb_timestamp_t> server_time() {
    stamp_seen_.reset();
    xcb_change_property(conn_, XCB_PROP_MODE_APPEND, window_, atoms_.stamp, atoms_.string, 8, 0, nullptr);
    xcb_flush(conn_);
    pump_until([&] { return stamp_seen_.has_value(); }, SteadyClock::now() + kOwnerStep);
    return stamp_seen_;
  }

  // Converts the clipboard to target into our property and reads it,
  // following INCR; at most cap bytes are read. An owner that did not answer
  // a target in time is not asked for it again while it stays the owner,
  // unless the caller asks again.
  Fetched fetch(xcb_atom_t target, size_t cap, Ask ask = Ask::UnlessSilent) {
    const Ownership of = ownership_;
    const bool silent =
        silent_ && silent_->of == of && std::ranges::find(silent_->targets, target) != silent_->targets.end();
    if (silent && ask == Ask::UnlessSilent) return Fetched{};
    Fetched out = fetch_from_owner(target, cap);
    if (out.status == Fetch::Interrupted) interrupted_ = true;
    if (out.status == Fetch::NoAnswer && !silent) {
      if (!silent_ || silent_->of != of) silent_ = Silent{of, {}};
      silent_->targets.push_back(target);
    }
    return out;
  }

  // Whether the current read's fetch gives way: a write waits.
  bool give_way() {
    if (current_kind_ != JobKind::Read) return false;
    std::lock_guard lock(queue_mutex_);
    return std::ranges::any_of(jobs_, [](const auto& j) { return j->kind == JobKind::Write; });
  }

  Fetched fetch_from_owner(xcb_atom_t target, size_t cap) {
    Fetched out;
    const auto started = SteadyClock::now();
    // A fetch given up in the middle of INCR leaves its owner writing into
    // that property: the next fetches use other ones.
    fetch_property_ = atoms_.properties[next_property_++ % atoms_.properties.size()];
    const xcb_atom_t property = fetch_property_;
    xcb_delete_property(conn_, window_, property);
    notify_.reset();
    fetching_ = target;
    xcb_convert_selection(conn_, window_, atoms_.clipboard, target, property, XCB_CURRENT_TIME);
    xcb_flush(conn_);
    const bool answered = pump_until([&] { return notify_.has_value() || give_way(); }, started + kOwnerStep);
    if (give_way()) return Fetched{Fetch::Interrupted, {}, XCB_NONE};
    if (!answered) return out;
    if (notify_->property == XCB_NONE) {
      out.status = Fetch::Refused;
      return out;
    }
    const uint32_t words = static_cast<uint32_t>(std::min<size_t>(cap / 4 + 1, UINT32_MAX));
    new_value_ = false;
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words), nullptr);
    if (r == nullptr) return out;
    out.type = r->type;
    if (r->type != atoms_.incr) {
      const size_t length = static_cast<size_t>(xcb_get_property_value_length(r));
      const bool too_large = r->bytes_after > 0 || length > cap;
      if (!too_large) {
        const auto* v = static_cast<const uint8_t*>(xcb_get_property_value(r));
        out.data.assign(v, v + length);
      }
      std::free(r);
      xcb_delete_property(conn_, window_, property);
      xcb_flush(conn_);
      out.status = too_large ? Fetch::TooLarge : Fetch::Ok;
      return out;
    }
    const bool announced_too_large =
        xcb_get_property_value_length(r) >= 4 && *static_cast<const uint32_t*>(xcb_get_property_value(r)) > cap;
    std::free(r);
    if (announced_too_large) {
      out.status = Fetch::TooLarge;
      return out;
    }
    // INCR: deleting the property asks for the first chunk; a chunk of
    // length 0 ends the transfer.
    out.type = XCB_NONE;
    new_value_ = false;
    xcb_delete_property(conn_, window_, property);
    xcb_flush(conn_);
    for (;;) {
      const auto step = std::min(SteadyClock::now() + kOwnerStep, started + kFetchTotal);
      const bool more = pump_until([&] { return new_value_ || give_way(); }, step);
      if (give_way()) return Fetched{Fetch::Interrupted, {}, XCB_NONE};
      if (!more) {
        out.data.clear();
        return out;
      }
      new_value_ = false;
      xcb_get_property_reply_t* chunk = xcb_get_property_reply(
          conn_, xcb_get_property(conn_, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words), nullptr);
      if (chunk == nullptr) return out;
      const size_t length = static_cast<size_t>(xcb_get_property_value_length(chunk));
      if (out.type == XCB_NONE) out.type = chunk->type;
      const bool too_large = chunk->bytes_after > 0 || out.data.size() + length > cap;
      if (!too_large) {
        const auto* v = static_cast<const uint8_t*>(xcb_get_property_value(chunk));
        out.data.insert(out.data.end(), v, v + length);
      }
      std::free(chunk);
      xcb_flush(conn_);
      if (too_large) {
        out.data.clear();
        out.status = Fetch::TooLarge;
        return out;
      }
      if (length == 0) {
        out.status = Fetch::Ok;
        return out;
      }
    }
  }

  // Serves events until done() holds or the deadline passes; false on the deadline.
  // Counts asked meanwhile are served here, and a new job wakes it.
  template <typename F>
  bool pump_until(F done, SteadyClock::time_point deadline) {
    for (;;) {
      drain_events();
      if (done()) return true;
      if (xcb_connection_has_error(conn_) != 0) return false;
      serve_counts();
      if (done()) return true;
      const auto now = SteadyClock::now();
      expire_transfers(now);
      if (now >= deadline) return false;
      pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, next_expiry()) - now);
      poll(fds, 2, static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 1000)));
      uint64_t count = 0;
      (void)!read(wake_fd_, &count, sizeof count);
    }
  }

  // The counts waiting in the queue, run inside the job that pumps.
  void serve_counts() {
    if (nested_) return;
    std::vector<std::shared_ptr<Job>> counts;
    {
      std::lock_guard lock(queue_mutex_);
      for (auto it = jobs_.begin(); it != jobs_.end();) {
        if ((*it)->kind == JobKind::Count) {
          counts.push_back(std::move(*it));
          it = jobs_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (counts.empty()) return;
    nested_ = true;
    const JobKind outer = current_kind_;
    const bool outer_interrupted = interrupted_;
    for (auto& job : counts) run_job(*job);
    current_kind_ = outer;
    interrupted_ = outer_interrupted;
    nested_ = false;
  }

  void run_job(Job& job) {
    bool skip = false;
    {
      std::lock_guard lock(job.mutex);
      skip = job.abandoned;
    }
    if (!skip) {
      current_kind_ = job.kind;
      interrupted_ = false;
      job.work(job);
    }
    std::lock_guard lock(job.mutex);
    job.done = true;
    job.cv.notify_all();
  }

  void drain_events() {
    if (conn_ == nullptr) return;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      dispatch(ev);
      std::free(ev);
    }
    xcb_flush(conn_);
  }

  void dispatch(xcb_generic_event_t* ev) {
    const uint8_t type = ev->response_type & 0x7f;
    // Any client can send any event to our window (the server sets this bit
    // on those): ownership news is taken only from the server itself.
    const bool sent = (ev->response_type & 0x80) != 0;
    if (type == 0) {
      const auto* err = reinterpret_cast<xcb_generic_error_t*>(ev);
      if (err->error_code == XCB_WINDOW) drop_transfers_to(err->resource_id);
      return;
    }
    if (type == xfixes_event_) {
      if (sent) return;
      const auto* e = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
      if (e->selection != atoms_.clipboard) return;
      ++counter_;
      ownership_ = Ownership{e->owner, e->selection_timestamp};
      if (own_count_ < 0 && e->owner == window_ && e->selection_timestamp == own_stamp_) own_count_ = counter_;
      return;
    }
    switch (type) {
      case XCB_SELECTION_REQUEST:
        serve(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
        break;
      case XCB_SELECTION_CLEAR: {
        const auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
        if (!sent && e->selection == atoms_.clipboard && owned_ && e->time >= owned_->since) owned_.reset();
        break;
      }
      case XCB_SELECTION_NOTIFY: {
        const auto* e = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
        // A late answer to an earlier fetch of the same target names that
        // fetch's property, not the one this fetch reads.
        if (e->requestor == window_ && e->selection == atoms_.clipboard && e->target == fetching_ &&
            (e->property == XCB_NONE || e->property == fetch_property_)) {
          notify_ = *e;
        }
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        const auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        if (e->window == window_) {
          if (e->atom == atoms_.stamp) stamp_seen_ = e->time;
          if (e->atom == fetch_property_ && e->state == XCB_PROPERTY_NEW_VALUE) new_value_ = true;
        } else if (e->state == XCB_PROPERTY_DELETE) {
          continue_transfer(e->window, e->atom);
        }
        break;
      }
      default:
        break;
    }
  }

  void serve(const xcb_selection_request_event_t& req) {
    const xcb_atom_t property = req.property != XCB_NONE ? req.property : req.target;
    bool answered = false;
    if (owned_ && req.selection == atoms_.clipboard && req.owner == window_ &&
        (req.time == XCB_CURRENT_TIME || req.time >= owned_->since)) {
      answered = answer(req.requestor, property, req.target);
    }
    xcb_selection_notify_event_t note{};
    note.response_type = XCB_SELECTION_NOTIFY;
    note.time = req.time;
    note.requestor = req.requestor;
    note.selection = req.selection;
    note.target = req.target;
    note.property = answered ? property : XCB_NONE;
    xcb_send_event(conn_, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&note));
  }

  bool answer(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target) {
    if (target == atoms_.targets) {
      const auto list = own_targets();
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.atom, 32,
                          static_cast<uint32_t>(list.size()), list.data());
      return true;
    }
    if (target == atoms_.timestamp) {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.integer, 32, 1, &owned_->since);
      return true;
    }
    const bool matches = owned_->is_text ? (target == atoms_.utf8 || target == atoms_.text_plain_utf8)
                                         : target == atoms_.png;
    if (!matches) return false;
    const SharedBytes& data = owned_->data;
    if (data->size() <= incr_threshold()) {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor, property, target, 8,
                          static_cast<uint32_t>(data->size()), data->data());
      return true;
    }
    drop_transfer(requestor, property);
    if (outgoing_.size() >= kTransfersMax) return false;
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(conn_, requestor, XCB_CW_EVENT_MASK, &mask);
    const auto size = static_cast<uint32_t>(data->size());
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
    outgoing_.push_back(Outgoing{requestor, property, target, data, 0, SteadyClock::now()});
    return true;
  }

  size_t incr_threshold() const {
    const size_t max_request = static_cast<size_t>(xcb_get_maximum_request_length(conn_)) * 4;
    return std::min<size_t>(max_request > 1024 ? max_request - 1024 : 0, 256 * 1024);
  }

  // The requestor deleted the property: the next chunk, then the empty one
  // that ends the transfer.
  void continue_transfer(xcb_window_t window, xcb_atom_t property) {
    auto it = std::find_if(outgoing_.begin(), outgoing_.end(),
                           [&](const Outgoing& o) { return o.requestor == window && o.property == property; });
    if (it == outgoing_.end()) return;
    const size_t n = std::min(kIncrChunk, it->data->size() - it->sent);
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window, property, it->type, 8, static_cast<uint32_t>(n),
                        it->data->data() + it->sent);
    if (n == 0) {
      stop_watching(window, it);
      return;
    }
    it->sent += n;
    it->last = SteadyClock::now();
  }

  void stop_watching(xcb_window_t window, std::vector<Outgoing>::iterator it) {
    outgoing_.erase(it);
    const bool more = std::any_of(outgoing_.begin(), outgoing_.end(),
                                  [&](const Outgoing& o) { return o.requestor == window; });
    if (!more) {
      const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
      xcb_change_window_attributes(conn_, window, XCB_CW_EVENT_MASK, &none);
    }
  }

  void drop_transfer(xcb_window_t window, xcb_atom_t property) {
    std::erase_if(outgoing_, [&](const Outgoing& o) { return o.requestor == window && o.property == property; });
  }

  void drop_transfers_to(xcb_window_t window) {
    std::erase_if(outgoing_, [&](const Outgoing& o) { return o.requestor == window; });
  }

  void expire_transfers(SteadyClock::time_point now) {
    for (auto it = outgoing_.begin(); it != outgoing_.end();) {
      if (now - it->last >= kTransferIdle) {
        const xcb_window_t w = it->requestor;
        stop_watching(w, it);
        it = outgoing_.begin();
      } else {
        ++it;
      }
    }
  }

  SteadyClock::time_point next_expiry() const {
    auto t = SteadyClock::time_point::max();
    for (const auto& o : outgoing_) t = std::min(t, o.last + kTransferIdle);
    return t;
  }

  std::shared_ptr<Job> next_job() {
    std::lock_guard lock(queue_mutex_);
    if (jobs_.empty()) return nullptr;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  void run() {
    for (;;) {
      while (auto job = next_job()) run_job(*job);
      if (conn_ != nullptr && xcb_connection_has_error(conn_) != 0) disconnect();
      drain_events();
      const auto now = SteadyClock::now();
      if (conn_ != nullptr) expire_transfers(now);
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {conn_ != nullptr ? xcb_get_file_descriptor(conn_) : -1, POLLIN, 0}};
      int timeout = -1;
      if (!outgoing_.empty()) {
        timeout = static_cast<int>(std::clamp<int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(next_expiry() - now).count(), 0, 1000));
      }
      {
        std::lock_guard lock(queue_mutex_);
        if (!jobs_.empty()) continue;
      }
      poll(fds, 2, timeout);
      uint64_t count = 0;
      (void)!read(wake_fd_, &count, sizeof count);
    }
  }

  int wake_fd_ = -1;
  std::mutex queue_mutex_;
  std::deque<std::shared_ptr<Job>> jobs_;

  xcb_connection_t* conn_ = nullptr;
  bool tried_connect_ = false;
  SteadyClock::time_point last_connect_;
  xcb_window_t window_ = XCB_NONE;
  uint8_t xfixes_event_ = 0;
  Atoms atoms_{};

  int64_t counter_ = 0;
  Ownership ownership_;
  std::optional<Silent> silent_;
  JobKind current_kind_ = JobKind::Read;
  bool nested_ = false;
  bool interrupted_ = false;
  xcb_timestamp_t own_stamp_ = 0;
  int64_t own_count_ = -1;
  std::optional<Owned> owned_;
  std::vector<Outgoing> outgoing_;

  xcb_atom_t fetching_ = XCB_NONE;
  xcb_atom_t fetch_property_ = XCB_NONE;
  size_t next_property_ = 0;
  std::optional<xcb_selection_notify_event_t> notify_;
  std::optional<xcb_timestamp_t> stamp_seen_;
  bool new_value_ = false;
};

// Deadlines of the callers: longer than the thread's own bounds, so that the
// thread's answer normally arrives. Counts and writes do not wait behind a
// read's fetch; a read may wait for one before it (two fetches of
// kFetchTotal at most each).
constexpr auto kTextCall = 5s;
constexpr auto kImageCall = 25s;

template <typename T>
T* heap_copy(const T* data, size_t n) {
  auto* out = static_cast<T*>(std::malloc(n == 0 ? 1 : n));
  if (out != nullptr && n > 0) std::memcpy(out, data, n);
  return out;
}

}  // namespace

extern "C" {

int64_t vxm_clipboard_change(void) {
  auto r = ClipboardThread::get().call<int64_t>(JobKind::Count, kTextCall, [](ClipboardThread& t, Job&) -> int64_t {
    return t.connected() ? t.sync_count() : 0;
  });
  // A clipboard thread that did not answer in time gives no count at all.
  return r.value_or(-1);
}

char* vxm_clipboard_read(int64_t* out_count) {
  struct Read {
    int64_t count = 0;
    std::optional<std::string> text;
  };
  auto r = ClipboardThread::get().call<Read>(JobKind::Read, kImageCall, [](ClipboardThread& t, Job&) {
    Read out;
    if (!t.connected()) return out;
    const int64_t c1 = t.sync_count();
    out.text = t.read_text();
    // A read that gave way to a write is read again later.
    out.count = t.sync_count() == c1 && !t.interrupted() ? c1 : -1;
    return out;
  });
  if (!r) {
    *out_count = -1;
    return nullptr;
  }
  *out_count = r->count;
  if (r->count < 0 || !r->text) return nullptr;
  return heap_copy(r->text->c_str(), r->text->size() + 1);
}

int64_t vxm_clipboard_write(const char* text, int64_t expected, int force) {
  if (text == nullptr) return -1;
  std::string_view view(text);
  if (!valid_utf8(view)) return -1;
  auto data = std::make_shared<const Bytes>(view.begin(), view.end());
  auto r = ClipboardThread::get().call<int64_t>(
      JobKind::Write, kTextCall, [expected, force, data](ClipboardThread& t, Job& job) -> int64_t {
        if (!t.connected()) return -1;
        if (force == 0) {
          if (t.text_write_conflicts()) return -2;
          if (expected >= 0 && t.sync_count() != expected) return -2;
        }
        if (!job.commit()) return -1;
        return t.own(data, true);
      });
  return r.value_or(-1);
}

uint8_t* vxm_clipboard_image_read(int64_t* out_count, size_t* out_len, int* out_has_image) {
  *out_len = 0;
  *out_has_image = 0;
  *out_count = -1;
  auto& thread = ClipboardThread::get();
  struct Offer {
    int64_t count = 0;
    ClipboardThread::ImageOffer offer;
  };
  auto first = thread.call<Offer>(JobKind::Read, kImageCall, [](ClipboardThread& t, Job&) {
    Offer out;
    if (!t.connected()) return out;
    out.count = t.sync_count();
    out.offer = t.image_offer();
    if (t.interrupted()) out.count = -1;
    return out;
  });
  if (!first || first->count < 0) return nullptr;
  const int64_t c0 = first->count;
  const auto& offer = first->offer;
  // Whatever the format, the engine gets a PNG of our own encoding: the first
  // type that decodes and encodes within the limit wins; decoding happens
  // here, not on the clipboard thread.
  std::optional<std::vector<uint8_t>> png;
  auto encode = [&](const std::optional<vxm_linux::ClipBitmap>& bitmap) {
    if (!bitmap) return;
    png = vxm_linux::clip_encode_png(*bitmap);
    if (png && (png->empty() || png->size() > vxm_linux::kClipPngMax)) png.reset();
  };
  if (offer.own) encode(vxm_linux::clip_decode_png(**offer.own));
  for (size_t i = 0; i < offer.types.size() && !png; ++i) {
    const xcb_atom_t type = offer.types[i].first;
    const auto format = offer.types[i].second;
    auto bytes = thread.call<std::optional<Bytes>>(JobKind::Read, kImageCall, [type](ClipboardThread& t, Job&) {
      auto b = t.connected() ? t.fetch_image(type) : Bytes{};
      return t.interrupted() ? std::nullopt : std::optional<Bytes>(std::move(b));
    });
    if (!bytes || !*bytes) return nullptr;
    const Bytes& fetched = **bytes;
    if (fetched.empty()) continue;
    using Format = ClipboardThread::Format;
    if (format == Format::Png) encode(vxm_linux::clip_decode_png(fetched));
    else if (format == Format::Jpeg) encode(vxm_linux::clip_decode_jpeg(fetched));
    else encode(vxm_linux::clip_decode_bmp(fetched));
  }
  auto last = thread.call<int64_t>(JobKind::Count, kTextCall, [](ClipboardThread& t, Job&) -> int64_t {
    return t.connected() ? t.sync_count() : 0;
  });
  if (!last) return nullptr;
  *out_count = *last == c0 ? c0 : -1;
  *out_has_image = offer.has_image ? 1 : 0;
  if (*out_count < 0 || !png) return nullptr;
  *out_len = png->size();
  return heap_copy(png->data(), png->size());
}

int64_t vxm_clipboard_image_write(const uint8_t* png, size_t len, int64_t expected, const void* flag,
                                  int (*still_wanted)(const void* flag)) {
  if (png == nullptr || len == 0 || len > vxm_linux::kClipPngMax || still_wanted == nullptr) return -1;
  auto& t = ClipboardThread::get();
  auto first = t.call<int64_t>(JobKind::Count, kTextCall, [](ClipboardThread& c, Job&) -> int64_t {
    return c.connected() ? c.sync_count() : -1;
  });
  if (!first || *first < 0 || *first != expected || still_wanted(flag) == 0) return -1;
  if (!vxm_linux::clip_decode_png({png, len})) return -1;
  auto data = std::make_shared<const Bytes>(png, png + len);
  auto r = t.call<int64_t>(JobKind::Write, kTextCall,
                           [expected, flag, still_wanted, data](ClipboardThread& c, Job& job) -> int64_t {
                             if (!c.connected() || c.sync_count() != expected) return -1;
                             if (!job.commit([&] { return still_wanted(flag) != 0; })) return -1;
                             return c.own(data, false);
                           });
  return r.value_or(-1);
}

}  // extern "C"
