#include "clipboard/worker.h"

#include <mutex>
#include <thread>

#include "clipboard/app.h"
#include "clipboard/png_check.h"
#include "core/log.h"

namespace clipboard {

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);

// What one read of the pasteboard found. The reads run on a thread of their
// own, so that an owner that is slow to hand over its content never holds the
// worker's loop (the viewer's writes, the image channel, the owner updates);
// `epoch` is the worker's state the read began with, and a result of an
// older state is dropped (the next tick looks again).
struct ReadRequest {
  uint64_t epoch = 0;
  bool images = false;  // the image first, then text when there is none
};
struct Observed {
  uint64_t epoch = 0;
  bool images = false;
  int64_t image_count = -1;
  std::optional<std::vector<uint8_t>> png;
  bool has_image = false;
  bool text_read = false;
  int64_t text_count = -1;
  std::optional<std::string> text;
};

bool png_sendable(const std::optional<std::vector<uint8_t>>& png) {
  return png && !png->empty() && png->size() <= kPngMax;
}

Observed read_content(Pasteboard& board, const ReadRequest& request) {
  Observed o;
  o.epoch = request.epoch;
  o.images = request.images;
  if (request.images) {
    o.png = board.read_image(o.image_count, o.has_image);
    if (o.image_count < 0 || png_sendable(o.png) || o.has_image) return o;
  }
  o.text_read = true;
  o.text = board.read_text(o.text_count);
  return o;
}

void run_reader(std::shared_ptr<Pasteboard> board, core::Receiver<ReadRequest> requests,
                core::Sender<Observed> results) {
  while (auto request = requests.recv()) {
    if (!results.send(read_content(*board, *request))) return;
  }
}

struct PendingBegin {
  std::string token;
  Flag still_wanted;
  uint32_t id = 0;
  int64_t count = 0;
};

class Worker {
 public:
  Worker(std::shared_ptr<Pasteboard> board, std::chrono::milliseconds tick, core::Receiver<std::optional<std::string>> owner,
         core::Receiver<ClipboardTextWrite> text_writes, core::Receiver<ClipboardOrderedRequest> ordered,
         core::Receiver<ClipboardFence> fence, core::Sender<ClipboardEvent> events, core::Sender<ReadRequest> reads,
         core::Receiver<Observed> observed)
      : keep_(std::move(board)),
        board_(*keep_),
        tick_(tick),
        owner_rx_(std::move(owner)),
        text_rx_(std::move(text_writes)),
        ordered_rx_(std::move(ordered)),
        fence_rx_(std::move(fence)),
        events_(std::move(events)),
        reads_(std::move(reads)),
        observed_rx_(std::move(observed)) {}

  void run() {
    last_seen_ = board_.change();
    if (last_seen_ == 0) {
      core::log::get("vexlor_host::clipboard")->warn("클립보드를 쓸 수 없습니다: 디스플레이에 연결할 수 없습니다");
    }
    core::Select select;
    select.add(owner_rx_);
    select.add(fence_rx_);
    select.add(text_rx_);
    select.add(ordered_rx_);
    select.add(observed_rx_);
    auto next_tick = core::Clock::now() + tick_;
    for (;;) {
      select.wait_until(next_tick);
      // Biased: the earliest ready queue in this order wins.
      if (auto o = owner_rx_.try_recv()) {
        set_owner(std::move(*o));
        continue;
      } else if (o.error() == core::RecvError::Disconnected) {
        return;
      }
      if (auto f = fence_rx_.try_recv()) {
        if (!events_.send(clip_event::Fence{f->sid, f->id})) return;
        continue;
      } else if (f.error() == core::RecvError::Disconnected) {
        return;
      }
      if (auto w = text_rx_.try_recv()) {
        if (!events_.send(write_text(*w))) return;
        continue;
      } else if (w.error() == core::RecvError::Disconnected) {
        return;
      }
      if (auto r = ordered_rx_.try_recv()) {
        if (!handle_ordered(std::move(*r))) return;
        continue;
      } else if (r.error() == core::RecvError::Disconnected) {
        return;
      }
      if (auto o = observed_rx_.try_recv()) {
        take(std::move(*o));
        continue;
      } else if (o.error() == core::RecvError::Disconnected) {
        return;
      }
      const auto now = core::Clock::now();
      if (now >= next_tick) {
        tick();
        // Missed ticks are not made up.
        next_tick = std::max(next_tick + tick_, now);
      }
    }
  }

 private:
  void set_owner(std::optional<std::string> owner) {
    ++epoch_;
    owner_ = std::move(owner);
    last_seen_ = board_.change();
    expected_ = owner_ ? last_seen_ : -1;
    last_text_.reset();
    pending_begin_.reset();
    pending_event_.reset();
    if (image_owner_ != owner_) image_owner_.reset();
  }

  clip_event::TextWritten write_text(const ClipboardTextWrite& w) {
    clip_event::TextWritten result{w.token, false, w.paste, w.alive};
    if (!w.alive || !w.alive->load()) return result;
    if (w.text.empty() || w.text.size() > kTextMax || w.text.find('\0') != std::string::npos) return result;
    const bool force = w.mode == 1 && (!last_text_ || *last_text_ != w.text);
    const int64_t expected = w.mode == 2 ? -1 : expected_;
    const int64_t r = board_.write_text(w.text, expected, force);
    if (r >= 0) {
      ++epoch_;
      last_seen_ = expected_ = r;
      last_text_ = w.text;
      pending_event_.reset();
      result.ok = true;
    } else if (r == -2) {
      result.ok = true;
    }
    return result;
  }

  // false when the session end is gone.
  bool handle_ordered(ClipboardOrderedRequest request) {
    if (auto* c = std::get_if<ImageChannel>(&request)) {
      if (c->ready) {
        if (owner_ && *owner_ != c->token) return true;
        if (image_owner_ != c->token) {
          ++epoch_;
          if (owner_ == c->token) last_seen_ = board_.change();
          image_owner_ = c->token;
        }
      } else if (image_owner_ == c->token) {
        ++epoch_;
        image_owner_.reset();
        pending_begin_.reset();
        if (pending_event_ && std::holds_alternative<clip_event::Image>(*pending_event_)) pending_event_.reset();
      }
      return true;
    }
    if (auto* b = std::get_if<ImageBegin>(&request)) {
      if (owner_ == b->token && image_owner_ == b->token && b->still_wanted && b->still_wanted->load()) {
        pending_begin_ = PendingBegin{b->token, b->still_wanted, b->id, board_.change()};
      }
      return true;
    }
    if (auto* t = std::get_if<ClipboardTextWrite>(&request)) {
      if (image_owner_ == t->token && owner_ == t->token) return events_.send(write_text(*t));
      return events_.send(clip_event::TextWritten{t->token, false, t->paste, t->alive});
    }
    auto& d = std::get<ImageData>(request);
    bool ok = false;
    if (pending_begin_ && pending_begin_->token == d.token && pending_begin_->id == d.id &&
        pending_begin_->still_wanted == d.still_wanted) {
      const PendingBegin begin = std::move(*pending_begin_);
      pending_begin_.reset();
      if (begin.count >= 0 && d.still_wanted && d.still_wanted->load() && check_clipboard_png(d.png)) {
        const int64_t r = board_.write_image(d.png, begin.count, *d.still_wanted);
        if (r >= 0) {
          ++epoch_;
          last_text_.reset();
          pending_event_.reset();
          last_seen_ = expected_ = r;
          ok = true;
        }
      }
    }
    return events_.send(clip_event::ImageWritten{d.token, d.id, d.still_wanted, ok});
  }

  void tick() {
    if (owner_ && !reading_) check_change();
    if (pending_event_) {
      if (events_.try_send(*pending_event_)) pending_event_.reset();
    }
  }

  // Whether count c is the application's own image write; nullopt while the
  // clipboard lock is held elsewhere or poisoned (the tick then ends). The
  // lock guards only that record: it is never held while the pasteboard is read.
  static std::optional<bool> app_wrote(int64_t c) {
    ClipboardLock& lock = clipboard_lock();
    std::unique_lock guard(lock.mutex, std::try_to_lock);
    if (!guard.owns_lock() || lock.poisoned) return std::nullopt;
    return lock.app.written && c == lock.app.count;
  }

  // A count whose content is not sent.
  void adopt(int64_t c) {
    ++epoch_;
    last_seen_ = expected_ = c;
    pending_event_.reset();
  }

  void check_change() {
    const int64_t c = board_.change();
    if (c < 0) return;
    const auto app = app_wrote(c);
    if (!app) return;
    // Neither the application's own write nor what was there when the owner
    // update could not read the count is sent.
    if (*app || last_seen_ < 0) {
      if (c != last_seen_) adopt(c);
      return;
    }
    if (c == last_seen_) return;
    // One read at a time; the loop goes on meanwhile.
    if (reads_.try_send(ReadRequest{epoch_, image_owner_ && image_owner_ == owner_})) reading_ = true;
  }

  void take(Observed o) {
    reading_ = false;
    if (o.epoch != epoch_ || !owner_) return;
    // The application may write while the content is read: its count is
    // checked again before the content is taken.
    auto foreign = [&](int64_t k) {
      const auto mine = app_wrote(k);
      if (mine && *mine) adopt(k);
      return mine == std::optional<bool>(false);
    };
    if (o.images) {
      const int64_t k = o.image_count;
      if (k < 0 || !foreign(k)) return;
      if (png_sendable(o.png)) {
        pending_event_ = clip_event::Image{*owner_, std::make_shared<const std::vector<uint8_t>>(std::move(*o.png))};
        last_seen_ = k;
        return;
      }
      if (o.has_image) {
        last_seen_ = k;
        pending_event_.reset();
        return;
      }
    }
    const int64_t k = o.text_count;
    if (!o.text_read || k < 0 || !foreign(k)) return;
    last_seen_ = k;
    auto& text = o.text;
    if (text && !text->empty() && text->size() <= kTextMax && text->find('\0') == std::string::npos) {
      pending_event_ = clip_event::Text{*owner_, std::move(*text)};
    } else {
      pending_event_.reset();
    }
  }

  std::shared_ptr<Pasteboard> keep_;
  Pasteboard& board_;
  std::chrono::milliseconds tick_;
  core::Receiver<std::optional<std::string>> owner_rx_;
  core::Receiver<ClipboardTextWrite> text_rx_;
  core::Receiver<ClipboardOrderedRequest> ordered_rx_;
  core::Receiver<ClipboardFence> fence_rx_;
  core::Sender<ClipboardEvent> events_;
  core::Sender<ReadRequest> reads_;
  core::Receiver<Observed> observed_rx_;

  std::optional<std::string> owner_;
  std::optional<std::string> image_owner_;
  int64_t last_seen_ = 0;
  int64_t expected_ = -1;
  std::optional<std::string> last_text_;
  std::optional<PendingBegin> pending_begin_;
  std::optional<ClipboardEvent> pending_event_;
  // Raised by every change of what a read's result is taken against.
  uint64_t epoch_ = 0;
  bool reading_ = false;
};

}  // namespace

ClipboardWorker spawn_clipboard_worker(std::shared_ptr<Pasteboard> board, std::chrono::milliseconds tick) {
  auto [owner_tx, owner_rx] = core::unbounded<std::optional<std::string>>();
  auto [text_tx, text_rx] = core::channel<ClipboardTextWrite>(kTextWritesCapacity);
  auto [ordered_tx, ordered_rx] = core::channel<ClipboardOrderedRequest>(kOrderedCapacity);
  auto [fence_tx, fence_rx] = core::unbounded<ClipboardFence>();
  auto [events_tx, events_rx] = core::channel<ClipboardEvent>(kEventsCapacity);
  auto [reads_tx, reads_rx] = core::channel<ReadRequest>(1);
  auto [observed_tx, observed_rx] = core::channel<Observed>(1);
  std::thread(run_reader, board, std::move(reads_rx), std::move(observed_tx)).detach();
  auto worker = std::make_shared<Worker>(std::move(board), tick, std::move(owner_rx), std::move(text_rx), std::move(ordered_rx),
                                         std::move(fence_rx), std::move(events_tx), std::move(reads_tx),
                                         std::move(observed_rx));
  std::thread([worker] { worker->run(); }).detach();
  return ClipboardWorker{std::move(owner_tx), std::move(text_tx), std::move(ordered_tx), std::move(fence_tx),
                         std::move(events_rx)};
}

ClipboardWorker spawn_clipboard_worker() {
  // The native pasteboard lives as long as the process.
  return spawn_clipboard_worker(std::shared_ptr<Pasteboard>(&native_pasteboard(), [](Pasteboard*) {}), kTick);
}

}  // namespace clipboard
