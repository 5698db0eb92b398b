// What a viewer may open and what "started" tells it it may do, as tables:
// a wrong branch in either would hand a viewer more than its session allows.
#include "engine_fixture.h"
#include "rtc/engine.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace engine_test;

namespace {

// The settings for one case. The defaults give a full, non-support session that has a clipboard
// worker and a download folder, so each case sets only the fields where it differs.
struct Terms {
  bool support = false;
  // Read only when `support` is set. It then becomes the support policy's clipboard permission.
  bool support_clipboard = true;
  bool view_only = false;
  bool features = true;  // file, privacy, reboot and multi-monitor offered
  bool download = true;  // the offer gave a download folder
  bool worker = true;    // the engine runs a clipboard worker
  // The hints go into `Features::why` unchanged, so a case can check which reason the viewer is
  // shown for each refused feature.
  control::Hints why;
};

// A live session on these terms, with the worker's ends held by the test.
struct Session : LiveSession {
  ClipboardWorkerEnds worker;

  // Without `support` there is no support policy at all. With it, input and audio are always
  // allowed on every monitor, and only the clipboard follows the terms.
  static std::optional<control::SupportPolicy> policy(const Terms& t) {
    if (!t.support) return std::nullopt;
    return control::SupportPolicy{.input = true, .clipboard = t.support_clipboard, .audio = true,
                                  .monitor = control::SupportMonitor::All};
  }
  // One flag sets file, privacy, multi-monitor and reboot together, so no case can offer one of
  // these without the others.
  static control::Features features(const Terms& t) {
    return {.file = t.features, .privacy = t.features, .multi_monitor = t.features, .reboot = t.features,
            .view_only = t.view_only, .why = t.why};
  }

  // The live session is built from these terms first. The download folder and worker come
  // afterwards because they need `session()` and `*engine` to exist.
  explicit Session(const Terms& t) : LiveSession(policy(t), features(t)) {
    if (t.download) session().terms.download_dir = std::filesystem::temp_directory_path().string();
    if (t.worker) worker.install(*engine);
  }

  // Delivers the channel open as the viewer's side would, stamped with the fixture's current time.
  void open(uint16_t id, std::string label) { engine->handle_rtc_event(webrtc::ChannelOpen{id, std::move(label)}, now()); }
};

}  // namespace

// Which channel a label ends up on after the opens: `kCtl` (1) is open from
// the start.
TEST(ChannelAcceptance, Table) {
  // Zero stands for "refused". `value_or(none)` turns an unbound label into 0, so the real channel
  // ids in the table start at 5.
  const uint16_t none = 0;
  const struct {
    const char* name;
    Terms terms;
    std::vector<std::pair<uint16_t, const char*>> opens;
    const char* label;
    uint16_t bound;  // the channel the label is bound to; none: refused
  } cases[] = {
      {"file", {}, {{5, "file"}}, "file", 5},
      {"file in a support session", {.support = true}, {{5, "file"}}, "file", none},
      {"file when view-only", {.view_only = true}, {{5, "file"}}, "file", none},
      {"file without a download folder", {.download = false}, {{5, "file"}}, "file", none},
      {"file not offered", {.features = false}, {{5, "file"}}, "file", none},
      {"a second file", {}, {{5, "file"}, {6, "file"}}, "file", 5},
      {"clipboard-image", {}, {{5, "clipboard-image"}}, "clipboard-image", 5},
      {"clipboard-image in a support session", {.support = true}, {{5, "clipboard-image"}}, "clipboard-image", none},
      {"clipboard-image without a worker", {.worker = false}, {{5, "clipboard-image"}}, "clipboard-image", none},
      {"a second clipboard-image", {}, {{5, "clipboard-image"}, {6, "clipboard-image"}}, "clipboard-image", 5},
      {"clipboard in a support session", {.support = true}, {{5, "clipboard"}}, "clipboard", 5},
      {"clipboard without a worker", {.worker = false}, {{5, "clipboard"}}, "clipboard", none},
      {"a second clipboard", {}, {{5, "clipboard"}, {6, "clipboard"}}, "clipboard", 5},
      {"a second ctl is ignored", {}, {{5, "ctl"}}, "ctl", LiveSession::kCtl},
      {"a second input", {}, {{5, "input"}, {6, "input"}}, "input", 5},
      {"a second mouse", {}, {{5, "mouse"}, {6, "mouse"}}, "mouse", 5},
      {"a second beat", {}, {{5, "beat"}, {6, "beat"}}, "beat", 5},
      {"diag", {.support = true}, {{5, "diag"}}, "diag", 5},
      {"a second diag replaces the first", {}, {{5, "diag"}, {6, "diag"}}, "diag", 6},
      {"labels match exactly", {}, {{5, "File"}, {6, "ctl "}}, "File", none},
  };
  // Each case gets a fresh session, so bindings from one case cannot leak into the next.
  for (const auto& c : cases) {
    Session f(c.terms);
    for (const auto& [id, label] : c.opens) f.open(id, label);
    // Checks which channel the label ended up bound to.
    EXPECT_EQ(f.session().channels.id_of(c.label).value_or(none), c.bound) << c.name;
    // Every other opened id must be left without a route. For example, in "a second diag replaces
    // the first", 6 is bound, so 5 must be unrouted. In "a second file", 5 stays and 6 must be
    // unrouted.
    for (const auto& [id, label] : c.opens)
      if (id != c.bound && f.session().channels.route_of(id)) ADD_FAILURE() << c.name << ": " << id << " bound";
  }
}

// "started" as the viewer reads it: each key of `want` with its value, null
// for a key that must be absent.
TEST(StartedGrants, Table) {
  using R = control::FeatureReason;
  // `want` holds only the keys a case is about. Keys it leaves out may take any value.
  const struct {
    const char* name;
    Terms terms;
    const char* want;
  } cases[] = {
      {"everything offered",
       {},
       R"({"clipboardPaste":true,"clipboardSync":true,"clipboardImage":true,"textInput":true,"pauseVideo":true,
           "privacy":true,"file":true,"restart":true,"viewOnly":null,"monitorSwitch":true,
           "why":{"multiMonitor":"os"}})"},
      {"nothing offered, no hints",
       {.features = false},
       R"({"privacy":false,"file":false,"restart":false,
           "why":{"privacy":"plan","file":"plan","restart":"plan","multiMonitor":"os","spread":"plan"}})"},
      {"hints name the reasons",
       {.features = false, .why = {.privacy = R::Login, .file = R::Os, .restart = R::Server, .multi_monitor = R::Server}},
       R"({"why":{"privacy":"login","file":"os","restart":"server","multiMonitor":"os","spread":"server"}})"},
      {"a spread hint other than server or login is plan",
       {.features = false, .why = {.multi_monitor = R::Os}},
       R"({"why":{"privacy":"plan","file":"plan","restart":"plan","multiMonitor":"os","spread":"plan"}})"},
      {"a login spread hint",
       {.features = false, .why = {.multi_monitor = R::Login}},
       R"({"why":{"privacy":"plan","file":"plan","restart":"plan","multiMonitor":"os","spread":"login"}})"},
      {"file offered without a download folder",
       {.download = false},
       R"({"file":false,"why":{"file":"host","multiMonitor":"os"}})"},
      {"view-only",
       {.view_only = true},
       R"({"viewOnly":true,"textInput":false,"clipboardPaste":false,"clipboardSync":false,"clipboardImage":false,
           "privacy":true,"file":false,"restart":false,"pauseVideo":true,
           "why":{"file":"role","restart":"role","multiMonitor":"os"}})"},
      {"view-only with an os hint",
       {.view_only = true, .why = {.file = R::Os, .restart = R::Plan}},
       R"({"why":{"file":"os","restart":"role","multiMonitor":"os"}})"},
      {"view-only without the features",
       {.view_only = true, .features = false},
       R"({"why":{"privacy":"role","file":"role","restart":"role","multiMonitor":"os","spread":"plan"}})"},
      {"support",
       {.support = true},
       R"({"clipboardPaste":true,"clipboardSync":true,"clipboardImage":null,"pauseVideo":null,"monitorSpread":null,
           "textInput":true,"privacy":false,"file":false,"restart":false,"monitorSwitch":true,
           "why":{"privacy":"assist","file":"assist","restart":"assist","multiMonitor":"assist","spread":"assist"}})"},
      {"support without the clipboard",
       {.support = true, .support_clipboard = false},
       R"({"clipboardPaste":false,"clipboardSync":false,"clipboardImage":null})"},
      {"support with os hints still says assist",
       {.support = true, .features = false, .why = {.privacy = R::Os, .file = R::Os, .restart = R::Os}},
       R"({"why":{"privacy":"assist","file":"assist","restart":"assist","multiMonitor":"assist","spread":"assist"}})"},
      {"no clipboard worker",
       {.worker = false},
       R"({"clipboardPaste":false,"clipboardSync":false,"clipboardImage":false,"textInput":true})"},
  };
  for (const auto& c : cases) {
    Session f(c.terms);
    // Drives the session to the point where it sends its "started" message on the control channel.
    f.started(1, 7);
    core::Json started;
    // If more than one "started" message appears, the last one is the one checked.
    for (const auto& t : f.ctl_sent())
      if (auto m = core::parse_json(t); m && (*m)["t"] == "started") started = *m;
    ASSERT_TRUE(started.is_object()) << c.name;
    // The literal must parse, or dereferencing the empty result fails the test.
    const core::Json want = *core::parse_json(c.want);
    for (const auto& [key, value] : want.items()) {
      // A null in `want` means the key must be missing, not that it holds JSON null.
      if (value.is_null()) EXPECT_FALSE(started.contains(key)) << c.name << ": " << key;
      else EXPECT_EQ(started.value(key, core::Json()), value) << c.name << ": " << key;
    }
  }
}

// The pointer is on a shown display when it is on the main stream's or any
// view's; unknown everywhere sends nothing, and a value is sent once.
TEST(StartedGrants, CursorVisibilityCombinesTheStreams) {
  // The visibility values used both for the main stream's cursor update and for each view.
  const uint8_t off = 0, on = 1, unknown = 2;
  const struct {
    uint8_t main;
    std::vector<uint8_t> views;
    // When empty, no "cursorvis" message may be sent at all.
    std::optional<bool> sent;
  } cases[] = {
      {on, {}, true},
      {off, {}, false},
      {unknown, {}, std::nullopt},
      {unknown, {on}, true},
      {unknown, {unknown, unknown}, std::nullopt},
      {off, {on}, true},
      {on, {off}, true},
      {unknown, {off, unknown}, false},
      {unknown, {off, unknown, on}, true},
      {off, {off, off}, false},
  };
  for (const auto& c : cases) {
    Session f(Terms{});
    f.started(1, 7);
    // Discards everything sent so far, such as "started", so only the messages caused below are
    // counted.
    f.ctl_sent();
    // A fresh overview whose views carry the per-view values. With no views, only the main stream
    // decides.
    auto& overview = f.session().monitor.overview.emplace();
    for (uint8_t v : c.views) overview.views.push_back({.cursor_visible = v});
    // The main stream's value arrives as a cursor update on capture stream 1.
    f.engine->handle_capture_event(pipeline::CaptureEvent{1, pipeline::CursorUpdate{std::nullopt, c.main}}, f.now());
    f.engine->send_cursor_visibility();  // the same value again
    std::vector<core::Json> vis;
    for (const auto& t : f.ctl_sent())
      if (auto m = core::parse_json(t); m && (*m)["t"] == "cursorvis") vis.push_back((*m)["v"]);
    const std::string name = std::to_string(c.main) + " with " + std::to_string(c.views.size()) + " views";
    // When every source is unknown, no message may be sent, even after the repeated send above.
    if (!c.sent) {
      EXPECT_TRUE(vis.empty()) << name;
      continue;
    }
    // Exactly one message is expected: the second send carries the same value and must be
    // suppressed. For example, main off with a view on gives a single true.
    ASSERT_EQ(vis.size(), 1u) << name;
    EXPECT_EQ(vis[0], *c.sent) << name;
  }
}
