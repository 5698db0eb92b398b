// What the engine tells the application: one JSON object per event, written
// as a line on standard output by the application link.
#pragma once

#include "core/channel.h"
#include "core/json.h"

namespace control {

using ControlEvent = core::Json;
using EventSender = core::Sender<ControlEvent>;

}  // namespace control
