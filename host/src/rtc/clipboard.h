// The session's side of the clipboard: the two clipboard channels, the two
// waiting texts and the hand-over to and from the clipboard worker. The
// worker owns the pasteboard; the session owns the channels.
#pragma once

#include "clipboard/wire.h"

#include <optional>
#include <string>

namespace rtc {

struct ClipboardSession {
  // "clipboard-image" while that channel is open.
  std::optional<clipboard_wire::ClipImageState> wire;
  // Viewer text still to be handed to the worker (`clipboard_in_text`).
  std::optional<std::string> in_text;
  // Local text still to be sent on "clipboard" (`clipboard_out_text`).
  std::optional<std::string> out_text;
  // The worker was told this session's owner token.
  bool owner_sent = false;
};

}  // namespace rtc
