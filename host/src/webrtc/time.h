#pragma once
#include <chrono>
namespace webrtc { using Instant = std::chrono::steady_clock::time_point; using Duration = std::chrono::nanoseconds; }
