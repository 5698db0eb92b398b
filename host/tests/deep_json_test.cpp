// JSON from outside nested too deep for the engine to copy or write out: on
// every path that reads it, the bound makes such a text as unreadable as a
// broken one, and the engine goes on serving.
#include "control/link.h"
#include "core/json.h"
#include "engine_fixture.h"
#include "signal/endpoint.h"

#include <gtest/gtest.h>

#include <thread>

using namespace engine_test;

namespace {

enum class Shape { Arrays, Objects };

// A value of `levels` nested arrays or objects.
std::string nested(Shape shape, size_t levels) {
  if (shape == Shape::Arrays) return std::string(levels, '[') + std::string(levels, ']');
  std::string out;
  out.reserve(levels * 6 + 1);
  for (size_t i = 0; i < levels; ++i) out += R"({"a":)";
  out += '0';
  out.append(levels, '}');
  return out;
}

// A session with video started and the viewer's "input" and "mouse" open.
struct InputSession : LiveSession {
  static constexpr uint16_t kInput = 3, kMouse = 4;

  InputSession() {
    started(1, 7);
    engine->handle_rtc_event(webrtc::ChannelOpen{kInput, "input"}, now());
    engine->handle_rtc_event(webrtc::ChannelOpen{kMouse, "mouse"}, now());
    ctl_sent();
    while (inputs.try_recv()) {
    }
  }

  void on(uint16_t channel, std::string_view text) {
    engine->handle_rtc_event(webrtc::ChannelData{channel, false, std::vector<uint8_t>(text.begin(), text.end())},
                             now());
  }
  size_t inputs_handed() {
    size_t n = 0;
    while (inputs.try_recv()) ++n;
    return n;
  }
  // The engine still answers a ping.
  bool answers() {
    ctl(R"({"t":"ping","id":9})");
    auto sent = ctl_sent();
    return sent.size() == 1 && core::parse_json(sent[0])->value("t", "") == "pong";
  }
};

enum class Entry { Ctl, Input, Mouse, Link, Http };

// Feeds one message carrying `value` under "pad" (under "id" for a ping) to
// the entry; true when it was acted on. `alive` tells whether the path still
// serves a plain message afterwards.
bool feed(Entry entry, const std::string& value, bool& alive) {
  switch (entry) {
    case Entry::Ctl:
    case Entry::Input:
    case Entry::Mouse: {
      InputSession f;
      bool acted = false;
      if (entry == Entry::Ctl) {
        f.ctl(R"({"t":"ping","id":)" + value + "}");
        acted = !f.ctl_sent().empty();
      } else if (entry == Entry::Input) {
        f.on(InputSession::kInput, R"({"t":"k","c":"KeyA","d":true,"pad":)" + value + "}");
        acted = f.inputs_handed() == 1;
      } else {
        f.on(InputSession::kMouse, R"({"t":"mm","x":0.5,"y":0.5,"pad":)" + value + "}");
        acted = f.inputs_handed() == 1;
      }
      alive = f.answers();
      return acted;
    }
    case Entry::Link: {
      auto [tx, rx] = core::unbounded<rtc::RtcCommand>();
      control::Link link;
      link.rtc_tx = tx;
      auto line = R"({"cmd":"candidate","sid":"s","candidate":"c","pad":)" + value + "}";
      bool acted = control::handle_line(link, line) == control::Flow::Continue && rx.try_recv().has_value();
      alive = control::handle_line(link, R"({"cmd":"candidate","sid":"s","candidate":"c"})") == control::Flow::Continue &&
              rx.try_recv().has_value();
      return acted;
    }
    case Entry::Http: {
      // The endpoint before a live engine on a thread of its own, as in the
      // process: the body goes to the engine as an offer.
      EngineFixture f;
      auto [tx, rx] = core::unbounded<rtc::RtcCommand>();
      std::thread rtc_thread([&f, rx = std::move(rx)]() mutable {
        while (auto c = rx.recv()) f.engine->handle_command(std::move(*c), f.now());
      });
      signal_::HttpResponse deep, plain;
      {
        signal_::Endpoint endpoint({.http = "127.0.0.1:0", .defaults = {}, .udp = "10.9.0.1:40000"}, std::move(tx), "t");
        signal_::HttpRequest request{.method = "POST", .path = "/offer", .query = "token=t", .body = value};
        deep = endpoint.handle(request, true);
        request.body = fixture("aiortc-1.4.0-offer.sdp");
        plain = endpoint.handle(request, true);
      }
      rtc_thread.join();
      alive = plain.status == 201;
      return deep.status == 201;
    }
  }
  return false;
}

}  // namespace

TEST(DeepJson, ParseBoundIsSixtyFourLevels) {
  for (Shape shape : {Shape::Arrays, Shape::Objects}) {
    EXPECT_TRUE(core::parse_json(nested(shape, core::kJsonMaxDepth)).has_value());
    EXPECT_FALSE(core::parse_json(nested(shape, core::kJsonMaxDepth + 1)).has_value());
    EXPECT_FALSE(core::parse_json(nested(shape, 100'000)).has_value());
  }
}

// Each outside entry with a value one level inside the bound, one level past
// it and far past it (over 8 MiB of stack to copy, under the message limit).
TEST(DeepJson, EveryEntryTreatsTooDeepAsUnreadableAndGoesOn) {
  const struct {
    Entry entry;
    const char* name;
    bool reads_json;  // the HTTP body is SDP: never taken for JSON
  } entries[] = {
      {Entry::Ctl, "ctl", true},   {Entry::Input, "input", true}, {Entry::Mouse, "mouse", true},
      {Entry::Link, "link", true}, {Entry::Http, "http", false},
  };
  // The message itself is one level: its field may nest one less.
  const struct {
    Shape shape;
    size_t levels;
    bool within;
  } values[] = {
      {Shape::Arrays, core::kJsonMaxDepth - 1, true},   {Shape::Objects, core::kJsonMaxDepth - 1, true},
      {Shape::Arrays, core::kJsonMaxDepth, false},      {Shape::Objects, core::kJsonMaxDepth, false},
      {Shape::Arrays, 100'000, false},                  {Shape::Objects, 40'000, false},
  };
  for (const auto& e : entries)
    for (const auto& v : values) {
      bool alive = false;
      const bool acted = feed(e.entry, nested(v.shape, v.levels), alive);
      const std::string what = std::string(e.name) + (v.shape == Shape::Arrays ? " arrays " : " objects ") +
                               std::to_string(v.levels);
      EXPECT_EQ(acted, e.reads_json && v.within) << what;
      EXPECT_TRUE(alive) << what;
    }
}
