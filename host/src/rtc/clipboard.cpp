// The clipboard channels of a session and the clipboard worker's events.
// "clipboard" carries one text per message; "clipboard-image" the framing of
// clipboard_wire. Texts wait in the session until the worker or the channel
// can take them; the image channel is paced by its buffered amount.
#include "clipboard/worker.h"
#include "core/log.h"
#include "core/overloaded.h"
#include "rtc/engine.h"

#include <cstdlib>

namespace rtc {
namespace {

// The image channel as the framing's pump sees it.
class ImageChannelWriter final : public clipboard_wire::ClipChannel {
 public:
  explicit ImageChannelWriter(std::optional<webrtc::Channel> channel) : channel_(channel) {}
  size_t buffered_amount() const override { return channel_ ? channel_->buffered_amount() : SIZE_MAX; }
  bool send_binary(std::span<const uint8_t> message) override {
    if (!channel_ || !channel_->is_open()) return false;
    auto w = channel_->write_binary(message);
    return w && *w == webrtc::ChannelWrite::Accepted;
  }

 private:
  std::optional<webrtc::Channel> channel_;
};

bool image_ready(const Session& s) { return s.clip.wire && s.clip.wire->ready; }

}  // namespace

void Engine::start_clipboard_worker() {
  const char* quiet = std::getenv("VEXLOR_TEST_QUIET");
  if (!parts_.events_tx || parts_.input_recording || (quiet != nullptr && std::string_view(quiet) == "1")) return;
  clipboard_ = clipboard::spawn_clipboard_worker();
}

core::Receiver<clipboard::ClipboardEvent>* Engine::clipboard_events() {
  return clipboard_ ? &clipboard_->events : nullptr;
}

void Engine::send_clipboard_owner(bool present) {
  if (!clipboard_ || !session_) return;
  auto& s = *session_;
  if (present == s.clip.owner_sent) return;
  update_clipboard_owner(present);
}

void Engine::update_clipboard_owner(bool present) {
  if (!clipboard_ || !session_) return;
  session_->clip.owner_sent = present;
  clipboard_->owner.send(present ? std::optional<std::string>(clipboard_owner_token()) : std::nullopt);
}

bool Engine::offer_clipboard_text(clipboard::ClipboardTextWrite write) {
  if (image_ready(*session_))
    return clipboard_->ordered.try_send(clipboard::ClipboardOrderedRequest{std::move(write)}).has_value();
  return clipboard_->text_writes.try_send(std::move(write)).has_value();
}

// Viewer text to the worker, unless the application holds the viewer's input
// or a remote paste is waiting for its own write.
void Engine::hand_clipboard_text() {
  if (!clipboard_ || !session_) return;
  auto& s = *session_;
  if (!s.clip.in_text || s.input.assist_hold || s.input.pending_paste) return;
  if (offer_clipboard_text({s.sid, *s.clip.in_text, s.alive, false, 1})) s.clip.in_text.reset();
}

void Engine::on_clipboard_open(uint16_t) {
  if (grants().clipboard) send_clipboard_owner(true);
}

void Engine::on_clipboard_data(bool binary, std::span<const uint8_t> bytes) {
  (void)binary;  // text or binary, the whole message is the text
  if (!session_ || !clipboard_) return;
  auto& s = *session_;
  if (image_ready(s) || !s.connected || !grants().clipboard || s.input.assist_hold) return;
  // Text that comes while a paste waits for its own write, or while an
  // overview the viewer cannot address yet is up, is dropped, not kept for later.
  if (s.input.pending_paste || (s.monitor.overview && !s.monitor.overview->accepts_input())) return;
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (s.support) {
    // A support session's text comes stamped with the generation it was sent under.
    auto message = core::parse_json(text);
    if (!message || !support_generation_matches(*s.support, *message)) return;
    auto inner = core::json_text(*message, "text");
    if (!inner) return;
    text = std::move(*inner);
  }
  if (!clipboard_wire::clip_text_acceptable(text)) return;
  s.clip.in_text = std::move(text);
  hand_clipboard_text();
}

// Neither waiting text outlives the channel: the viewer's is not written and
// the host's is not sent after it closed.
void Engine::on_clipboard_close() {
  if (!session_) return;
  session_->clip.in_text.reset();
  session_->clip.out_text.reset();
  if (!session_->channels.id_of("clipboard-image")) send_clipboard_owner(false);
}

void Engine::on_clipboard_image_open(uint16_t id) {
  if (!session_ || !clipboard_ || session_->terms.support) return;
  auto& s = *session_;
  s.clip.wire.emplace();
  s.clip.wire->channel = id;
  if (auto ch = s.rtc->channel(id)) ch->set_buffered_amount_low_threshold(clipboard_wire::kLowThreshold);
  if (grants().clipboard) send_clipboard_owner(true);
}

void Engine::on_clipboard_image_data(std::span<const uint8_t> bytes, Instant now) {
  if (!session_ || !clipboard_) return;
  auto& s = *session_;
  if (!s.connected) return;
  using namespace clipboard_wire;
  const ClipMessage message = parse_clip_message(bytes);
  // The hold drops what the viewer copies, not the channel's Ready: a viewer that got
  // ready during a hold would otherwise have its copies dropped for the whole session.
  if (s.input.assist_hold && !std::holds_alternative<Ready>(message)) return;
  if (std::holds_alternative<Begin>(message)) hand_clipboard_text();
  if (!s.clip.wire) return;
  ClipImageState& wire = *s.clip.wire;
  if (!wire.ready) {
    if (!std::holds_alternative<Ready>(message)) return;
    if (!clipboard_->ordered.try_send(clipboard::ClipboardOrderedRequest{clipboard::ImageChannel{s.sid, true}})) return;
    wire.ready = true;
    if (s.clip.out_text) {
      set_outgoing_text(wire, *s.clip.out_text);
      s.clip.out_text.reset();
    }
    pump_clipboard_image();
    return;
  }
  std::visit(core::Overloaded{
                 [&](const Begin& b) {
                   auto flag = begin_incoming_image(wire, b.id, b.total, now);
                   if (s.clip.in_text) return abort_clip_transfers(wire);  // the text goes first
                   clipboard::ClipboardOrderedRequest r{clipboard::ImageBegin{s.sid, flag, b.id}};
                   if (!clipboard_->ordered.try_send(r)) abort_clip_transfers(wire);
                 },
                 [&](const Chunk& c) {
                   auto done = append_incoming_chunk(wire, c.bytes, now);
                   if (!done) return;
                   clipboard::ClipboardOrderedRequest r{
                       clipboard::ImageData{s.sid, std::move(done->png), done->still_wanted, done->id}};
                   if (!clipboard_->ordered.try_send(r)) abort_clip_transfers(wire);
                 },
                 [&](const Text& t) {
                   abort_clip_transfers(wire);
                   s.clip.in_text = t.text;
                   hand_clipboard_text();
                 },
                 [&](const Abort&) { abort_clip_transfers(wire); },
                 [&](const Invalid&) { abort_clip_transfers(wire); },
                 [&](const Ready&) {},
                 [&](const Result&) {},
             },
             message);
  pump_clipboard_image();
}

void Engine::on_clipboard_image_close() {
  if (!session_) return;
  drop_clipboard_image();
  if (!session_->channels.id_of("clipboard")) send_clipboard_owner(false);
}

void Engine::drop_clipboard_image() {
  auto& s = *session_;
  if (!s.clip.wire) return;
  clipboard_wire::abort_clip_transfers(*s.clip.wire);
  const bool was_ready = s.clip.wire->ready;
  s.clip.wire.reset();
  if (clipboard_ && was_ready) {
    clipboard::ClipboardOrderedRequest r{clipboard::ImageChannel{s.sid, false}};
    (void)clipboard_->ordered.try_send(r);
  }
}

void Engine::pump_clipboard_image() {
  if (!session_ || !session_->clip.wire) return;
  auto& s = *session_;
  ImageChannelWriter writer(s.rtc->channel(s.clip.wire->channel));
  clipboard_wire::pump_clip_channel(*s.clip.wire, writer);
}

void Engine::on_clipboard_buffered_low(uint16_t id) {
  if (session_ && session_->clip.wire && session_->clip.wire->channel == id) pump_clipboard_image();
}

std::optional<Instant> Engine::clipboard_deadline() const {
  if (!session_ || !session_->clip.wire) return std::nullopt;
  return clipboard_wire::clip_deadline(*session_->clip.wire);
}

// Every loop turn: the viewer text to the worker, the host text to
// "clipboard" (only into an empty send buffer), the image channel's pump and
// its deadline.
void Engine::clipboard_turn(Instant now) {
  if (!session_ || !clipboard_) return;
  auto& s = *session_;
  hand_clipboard_text();
  if (s.clip.out_text) {
    if (auto id = s.channels.id_of("clipboard")) {
      auto ch = s.rtc->channel(*id);
      if (ch && ch->is_open() && ch->buffered_amount() == 0) {
        auto w = ch->write_text(s.support ? support_clipboard_json(*s.clip.out_text, s.support->generation)
                                          : *s.clip.out_text);
        if (w && *w == webrtc::ChannelWrite::Accepted) s.clip.out_text.reset();
      }
    }
  }
  if (s.clip.wire) {
    clipboard_wire::expire_clip_transfers(*s.clip.wire, now);
    pump_clipboard_image();
  }
}

void Engine::handle_clipboard_event(clipboard::ClipboardEvent event, Instant now) {
  namespace ev = clipboard::clip_event;
  if (auto* f = std::get_if<ev::Fence>(&event)) return handle_fence(*f);
  if (!session_) return;
  auto& s = *session_;
  std::visit(core::Overloaded{
                 [&](ev::Text& t) {
                   if (!grants().clipboard || t.owner != clipboard_owner_token() || s.input.pending_paste) return;
                   if (image_ready(s)) {
                     clipboard_wire::set_outgoing_text(*s.clip.wire, t.text);
                     pump_clipboard_image();
                   } else if (s.channels.id_of("clipboard")) {
                     s.clip.out_text = std::move(t.text);
                   }
                 },
                 [&](ev::Image& i) {
                   if (i.owner != s.sid || !image_ready(s)) return;
                   clipboard_wire::set_outgoing_image(*s.clip.wire, std::move(i.png));
                   pump_clipboard_image();
                 },
                 [&](ev::TextWritten& w) { finish_remote_paste(w, now); },
                 [&](ev::ImageWritten& w) {
                   if (w.token != s.sid || !s.clip.wire) return;
                   clipboard_wire::queue_clip_result(*s.clip.wire, w.id, w.still_wanted, w.ok);
                   pump_clipboard_image();
                 },
                 [&](ev::Fence&) {},
             },
             event);
}

void Engine::close_clipboard() {
  if (!session_) return;
  drop_clipboard_image();
  send_clipboard_owner(false);
}

}  // namespace rtc
