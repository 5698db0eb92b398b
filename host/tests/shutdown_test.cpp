// The orderly stop of application mode: the viewer's held keys come up
// before the port-mapping worker is asked to stop (removing a mapping can take
// seconds, or never finish when the engine is killed meanwhile). The recorder
// is on for the whole binary, so the input worker's release shows up as a
// line of the record file.
#include "input_worker/worker.h"
#include "main/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using namespace std::chrono_literals;

const std::string kRecordPath = [] {
  std::string path = "/tmp/vexlor-shutdown-record-" + std::to_string(getpid()) + ".jsonl";
  setenv("VEXLOR_INPUT_RECORD", path.c_str(), 1);
  return path;
}();

// The recorder keeps its file open for the process: releases are counted.
size_t releases_recorded() {
  size_t n = 0;
  std::ifstream in(kRecordPath);
  for (std::string line; std::getline(in, line);) n += core::Json::parse(line).value("release", false) ? 1 : 0;
  return n;
}

}  // namespace

TEST(Shutdown, HeldKeysComeUpBeforeThePortMappingStop) {
  for (const char* input : {"{\"cmd\":\"quit\"}\n", ""}) {
    auto worker = input_worker::spawn_input_worker();
    ASSERT_TRUE(input_worker::send_input(*worker, core::Json{{"t", "k"}, {"c", "KeyA"}, {"d", true}}, std::nullopt));
    auto [flush_tx, flush_rx] = core::channel<std::monostate>(1);
    worker->sender->send(input_worker::Flush{std::move(flush_tx)});
    ASSERT_TRUE(flush_rx.recv_for(2s));
    const size_t before = releases_recorded();

    // A worker that notes, when it is told to stop, whether the key was up.
    auto [wake_tx, wake_rx] = core::channel<std::monostate>(1);
    std::optional<port_mapping::PortMapper> mapper(port_mapping::PortMapper{});
    mapper->control = std::make_shared<port_mapping::PortMappingControl>();
    mapper->control->wake = wake_tx;
    bool released_at_stop = false;
    mapper->thread.emplace([&released_at_stop, before, rx = std::move(wake_rx)]() mutable {
      (void)rx.recv();
      released_at_stop = releases_recorded() > before;
    });

    auto [events_tx, events_rx] = core::unbounded<rtc::ControlEvent>();
    auto [rtc_tx, rtc_rx] = core::unbounded<rtc::RtcCommand>();
    std::FILE* in = std::tmpfile();
    ASSERT_NE(in, nullptr);
    std::fputs(input, in);
    std::rewind(in);
    main_::run_application_link(control::Link{.rtc_tx = rtc_tx, .events_tx = events_tx}, in, mapper);
    std::fclose(in);
    EXPECT_TRUE(released_at_stop) << (*input != '\0' ? "quit" : "end of input");
    worker.reset();
  }
  std::remove(kRecordPath.c_str());
}
