/*
 * Ties the session's "file" data channel to the file_wire state in Session::file, which lives from
 * the channel's open to its close. Incoming frames, writer reports, download answers and batch
 * frames each update that state through file_wire, then call pump_files to write what the channel
 * can take through a ChannelOutlet. Engine entry points return early without a session or file
 * state, so events arriving after close are ignored.
 */
#include "rtc/file.h"

#include "rtc/engine.h"
#include "rtc/log.h"

namespace rtc {
namespace {

// The paced frames go to the session's "file" data channel.
class ChannelOutlet final : public file_wire::Outlet {
 public:
  explicit ChannelOutlet(webrtc::Channel channel) : channel_(channel) {}
  std::size_t buffered_amount() const override { return channel_.buffered_amount(); }
  // Counts a frame as written only when the channel accepted it; an error (logged at debug) or any
  // other write outcome returns false.
  bool write(std::span<const std::uint8_t> frame) override {
    auto r = channel_.write_binary(frame);
    if (!r) logger()->debug("파일 채널 쓰기 실패: {}", r.error().context());
    return r && *r == webrtc::ChannelWrite::Accepted;
  }

 private:
  webrtc::Channel channel_;
};

}  // namespace

// At most one file state per session: a second "file" channel is refused while one is open, and
// the files grant also implies a download directory, which file_open dereferences.
bool file_accepts(const Engine& engine) { return engine.grants().files && !engine.session()->file; }

void file_open(Engine& engine, uint16_t id, Instant now) {
  auto& s = *engine.session();
  s.file.emplace(engine.file_results_sender(), *s.terms.download_dir, id, now);
  if (auto ch = s.rtc->channel(id)) ch->set_buffered_amount_low_threshold(file_wire::kBufferedLowThreshold);
}

void file_data(Engine& engine, uint16_t, bool, std::span<const uint8_t> bytes, Instant now) {
  auto& s = *engine.session();
  if (!s.connected || !s.file) return;
  if (auto event = file_wire::handle_file_message(*s.file, bytes, now)) engine.emit_session_event(std::move(*event));
  engine.pump_files(now);
}

// Dropping the state stops the writer (its part file goes) and the batch's reader.
void file_close(Engine& engine, uint16_t, Instant) { engine.session()->file.reset(); }

void Engine::handle_file_result(file_wire::FileWriterEvent event, Instant now) {
  if (!session_ || !session_->file) return;
  if (auto e = file_wire::handle_writer_event(*session_->file, event, now)) emit_session_event(std::move(*e));
  pump_files(now);
}

void Engine::expire_file_receive(Instant now) {
  if (!session_ || !session_->file) return;
  if (auto e = file_wire::expire_receive(*session_->file, now)) {
    emit_session_event(std::move(*e));
    pump_files(now);
  }
  file_wire::expire_file_batch(*session_->file, now);
}

void Engine::take_file_frame(Instant now) {
  if (!session_ || !session_->file) return;
  file_wire::take_batch_frame(*session_->file);
  pump_files(now);
}

void Engine::pump_files(Instant now) {
  if (!session_ || !session_->file) return;
  auto& s = *session_;
  auto ch = s.rtc->channel(s.file->channel);
  if (!ch) return;
  ChannelOutlet outlet(*ch);
  file_wire::pump_file_channel(*s.file, outlet, s.media.settings.bitrate, now);
}

void Engine::handle_file_send(cmd::FileSendResult result, Instant now) {
  // A result whose sid is not the current session's belongs to an earlier session and is dropped.
  if (!session_ || session_->sid != result.sid || !session_->file) return;
  file_wire::start_file_batch(*session_->file, result.req, std::move(result.outcome), now);
  pump_files(now);
}

const core::Receiver<file_wire::FileBatchFrame>* Engine::file_batch_receiver() const {
  return session_ && session_->file ? file_wire::batch_chunk_receiver(*session_->file) : nullptr;
}

}  // namespace rtc
