// libFuzzer entry for what a viewer sends: a live session of the engine in
// process, on a driven clock and without a desktop (the native layer is the
// fuzz build's stand-in), fed a run of records, each a message on one of the
// viewer's channels ("ctl", "input", "mouse", "clipboard", "clipboard-image",
// "file", "beat"), a channel closing or opening again, a keyframe request or
// a step of the clock. Whatever arrives, the engine's queues stay bounded.
//
// A record: one byte op, one byte length (two, big-endian, when the op's top
// bit is set), then that many bytes of payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using engine_test::LiveSession;

struct Label {
  uint16_t id;
  const char* name;
};
constexpr Label kChannels[] = {{LiveSession::kCtl, "ctl"}, {3, "input"},           {4, "mouse"}, {5, "clipboard"},
                               {6, "clipboard-image"},     {7, "file"},            {2, "beat"}};
constexpr size_t kLabels = sizeof kChannels / sizeof kChannels[0];

const std::string& download_folder() {
  static const std::string folder = [] {
    std::string path = (std::filesystem::temp_directory_path() / "vexlor-viewer-fuzz-XXXXXX").string();
    if (!mkdtemp(path.data())) std::abort();
    return path;
  }();
  return folder;
}

struct Session : LiveSession {
  engine_test::ClipboardWorkerEnds worker;
  std::vector<file_wire::WriterJob> writers;

  Session()
      : LiveSession(std::nullopt, control::Features{.file = true, .privacy = true, .multi_monitor = true,
                                                    .reboot = true}) {
    worker.install(*engine);
    session().terms.download_dir = download_folder();
    started(1, 7);
    for (const auto& c : kChannels)
      if (c.id != kCtl) open(c);
  }

  void open(const Label& c) {
    engine->handle_rtc_event(webrtc::ChannelOpen{c.id, c.name}, now());
    // Uploads are taken by the test instead of a file-write thread.
    if (engine->session() && c.id == 7 && session().file)
      session().file.emplace(engine->file_results_sender(), download_folder(), c.id, now(),
                             file_wire::Workers{[this](file_wire::WriterJob&& job) {
                                                  writers.push_back(std::move(job));
                                                  return true;
                                                },
                                                [](file_wire::ReaderJob&&) { return false; }});
  }

  // Everything the engine handed out, dropped; the queues it must bound are checked.
  void drain_and_check() {
    if (capture.size() > 5) std::abort();
    if (engine->session() && session().ctl.queue.size() > 128) std::abort();
    while (capture.try_recv()) {
    }
    while (audio.try_recv()) {
    }
    while (inputs.try_recv()) {
    }
    while (events.try_recv()) {
    }
    while (worker.owner.try_recv()) {
    }
    while (worker.writes.try_recv()) {
    }
    while (worker.ordered.try_recv()) {
    }
    while (worker.fences.try_recv()) {
    }
    if (engine->session()) session().ctl.queue.clear();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Session f;
  f.drain_and_check();
  size_t at = 0;
  while (at + 2 <= size && f.engine->session()) {
    const uint8_t op = data[at++];
    size_t n = data[at++];
    if ((op & 0x80) && at < size) n = n << 8 | data[at++];
    n = std::min(n, size - at);
    const std::vector<uint8_t> payload(data + at, data + at + n);
    at += n;
    const uint8_t pick = payload.empty() ? 0 : payload[0];
    const uint8_t kind = op & 0x7f;
    if (kind < kLabels) {
      const auto& c = kChannels[kind];
      const bool binary = c.id == 6 || c.id == 7;
      f.engine->handle_rtc_event(webrtc::ChannelData{c.id, binary, payload}, f.now());
    } else if (kind == kLabels) {
      f.advance(std::chrono::milliseconds(pick * 50));
      f.engine->run_checks(f.now());
    } else if (kind == kLabels + 1) {
      f.engine->handle_rtc_event(webrtc::ChannelClose{kChannels[pick % kLabels].id}, f.now());
    } else if (kind == kLabels + 2) {
      f.open(kChannels[pick % kLabels]);
    } else if (kind == kLabels + 3) {
      const auto k = pick & 2 ? webrtc::KeyframeKind::Fir : webrtc::KeyframeKind::Pli;
      f.engine->handle_rtc_event(webrtc::KeyframeRequest{pick & 1 ? "0" : "5", k}, f.now());
    } else if (kind == kLabels + 4) {
      f.started(f.session().media.capture_run.value_or(0), pick);
    }
    f.drain_and_check();
  }
  return 0;
}
