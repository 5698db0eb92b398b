// The "file" channel in the session: its route (open, frames, close), the reports of the
// file-write threads, the frames of the batch being sent and the pacing pump, and the
// application's answer to a download request ("file-send"). The protocol itself is file_wire's.
#pragma once

#include "file_wire/wire.h"
#include "rtc/channels.h"

#include <cstdint>
#include <span>

namespace rtc {

class Engine;

// Route handlers of the "file" label (channels.cpp).
bool file_accepts(const Engine& engine);
void file_open(Engine& engine, uint16_t id, Instant now);
void file_data(Engine& engine, uint16_t id, bool binary, std::span<const uint8_t> bytes, Instant now);
void file_close(Engine& engine, uint16_t id, Instant now);

}  // namespace rtc
