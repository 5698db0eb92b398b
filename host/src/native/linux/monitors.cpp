// The display list on X11: RandR 1.5 monitors, in the server's order, each cut
// to the root window; when RandR reports none (no extension, or no output
// on), the root window as the one monitor (x11_conn.h, screen_monitors).
//
// Each monitor is identified by its name atom (stable while the monitor
// exists, and what a capture is opened with). Pixel size and layout size are
// the same on X11. When the server flags no monitor as primary, the first one
// counts as primary. The screen's own name comes from the EDID of the
// monitor's first output, else that output's name, else the monitor's name;
// the root window has none.
//
// Every call opens its own connection, so the list is read anew and a dead X
// server only yields "[]": X errors are swallowed and a lost connection ends
// the call instead of the process.
#include "native/linux/video_encoder.h"
#include "native/linux/x11_conn.h"
#include "native/vxm.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

void append_json_string(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The monitor name descriptor (tag 0xFC) of an EDID base block.
std::string edid_name(const unsigned char* edid, unsigned long len) {
  if (len < 128) return {};
  for (int off = 54; off <= 108; off += 18) {
    const unsigned char* d = edid + off;
    if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0xFC) {
      std::string name;
      for (int i = 5; i < 18 && d[i] != 0x0A && d[i] != 0; ++i) name += static_cast<char>(d[i]);
      return trim(name);
    }
  }
  return {};
}

std::string output_edid_name(Display* dpy, RROutput output) {
  Atom edid_atom = XInternAtom(dpy, RR_PROPERTY_RANDR_EDID, True);
  if (edid_atom == None) return {};
  Atom type = None;
  int format = 0;
  unsigned long nitems = 0, after = 0;
  unsigned char* prop = nullptr;
  std::string name;
  if (XRRGetOutputProperty(dpy, output, edid_atom, 0, 64, False, False, AnyPropertyType, &type, &format, &nitems,
                           &after, &prop) == Success &&
      prop != nullptr && format == 8) {
    name = edid_name(prop, nitems);
  }
  if (prop != nullptr) XFree(prop);
  return name;
}

std::string atom_text(Display* dpy, Atom atom) {
  std::string text;
  if (char* s = XGetAtomName(dpy, atom)) {
    text = s;
    XFree(s);
  }
  return text;
}

struct OutputFacts {
  std::string name;
  bool rotated = false;
};

std::optional<OutputFacts> output_facts(Display* dpy, XRRScreenResources* res, RROutput output) {
  if (res == nullptr) return std::nullopt;
  XRROutputInfo* info = XRRGetOutputInfo(dpy, res, output);
  if (info == nullptr) return std::nullopt;
  OutputFacts facts;
  facts.name.assign(info->name, static_cast<size_t>(info->nameLen));
  if (info->crtc != None) {
    if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, info->crtc)) {
      facts.rotated = (crtc->rotation & (RR_Rotate_90 | RR_Rotate_180 | RR_Rotate_270)) != 0;
      XRRFreeCrtcInfo(crtc);
    }
  }
  XRRFreeOutputInfo(info);
  return facts;
}

// The encoder backend a capture uses on this machine, found once by opening
// the encoder as a capture would: "VAAPI", "NVENC" or "libx264".
const char* encoder_backend() {
  static const std::string name = [] {
    vxm_linux::VideoEncoder encoder;
    vxm_linux::EncoderConfig config;
    config.width = 640;
    config.height = 480;
    std::string ignored;
    if (!encoder.open(config, ignored)) return std::string("libx264");
    return std::string(vxm_linux::adapter_name(encoder.backend()));
  }();
  return name.c_str();
}

std::string monitors_json(bool names) {
  vxm_linux::XConn conn;
  std::string ignored;
  if (!conn.open(ignored)) return "[]";
  Display* dpy = conn.get();
  const std::vector<vxm_linux::ScreenMonitor> monitors = vxm_linux::screen_monitors(dpy);
  if (monitors.empty() || conn.dead()) return "[]";
  // Outputs exist only where RandR does.
  const bool outputs = std::any_of(monitors.begin(), monitors.end(),
                                   [](const vxm_linux::ScreenMonitor& m) { return m.first_output != 0; });
  XRRScreenResources* res = outputs ? XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy)) : nullptr;

  const char* adapter = encoder_backend();
  std::string out = "[";
  for (size_t i = 0; i < monitors.size() && !conn.dead(); ++i) {
    const vxm_linux::ScreenMonitor& m = monitors[i];
    std::optional<OutputFacts> facts;
    if (m.first_output != 0) facts = output_facts(dpy, res, m.first_output);
    const auto width = static_cast<uint32_t>(m.rect.width);
    const auto height = static_cast<uint32_t>(m.rect.height);
    char head[512];
    std::snprintf(head, sizeof head,
                  "{\"display_id\":%lu,\"name\":\"X11 DISPLAY%zu\",\"number\":%zu,\"primary\":%s,\"left\":%d,"
                  "\"top\":%d,\"width\":%u,\"height\":%u,\"layoutWidth\":%u,\"layoutHeight\":%u,\"adapter\":",
                  static_cast<unsigned long>(m.id), i + 1, i + 1, m.primary ? "true" : "false", m.rect.x, m.rect.y,
                  width, height, width, height);
    if (i > 0) out += ',';
    out += head;
    append_json_string(out, adapter);
    out += ",\"rotated\":";
    out += facts && facts->rotated ? "true" : "false";
    out += ",\"vexlor\":false";
    if (names) {
      // The root window standing in for a monitor has no name of its own.
      std::string name;
      if (m.first_output != 0) name = output_edid_name(dpy, m.first_output);
      if (name.empty() && facts) name = trim(facts->name);
      if (name.empty() && m.id != vxm_linux::kRootMonitorId) name = trim(atom_text(dpy, m.id));
      if (!name.empty()) {
        out += ",\"displayName\":";
        append_json_string(out, name);
      }
    }
    out += '}';
  }
  out += ']';
  if (res != nullptr) XRRFreeScreenResources(res);
  // A connection that died halfway answered with zeros; the list is unknown.
  if (conn.dead()) return "[]";
  return out;
}

}  // namespace

extern "C" char* vxm_monitors_json(int names) {
  std::string text;
  try {
    text = monitors_json(names != 0);
  } catch (...) {
    text = "[]";
  }
  char* copy = strdup(text.c_str());
  return copy != nullptr ? copy : strdup("[]");
}
