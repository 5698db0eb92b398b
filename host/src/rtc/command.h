// The messages that other threads send to the rtc thread.
#pragma once

#include "settings/events.h"
#include "settings/settings.h"
#include "core/channel.h"
#include "core/json.h"

#include "webrtc/socket_addr.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rtc {

using control::ControlEvent;
using control::EventSender;

// IPv4 or IPv6 socket addresses, as the WebRTC stack keeps them.
using SocketAddress = webrtc::SocketAddr;

// The answer text, or the refusal text of an HTTP offer.
using OfferReply = core::Sender<std::variant<std::string, core::Error>>;

namespace cmd {
struct Offer {
  std::optional<OfferReply> reply;
  std::string sid;
  std::string sdp;
  control::StreamSettings settings;
  std::optional<std::string> download_dir;
  std::optional<control::SupportPolicy> support;
  control::Features features;
};
struct RestartResult { std::string sid; bool ok; std::optional<std::string> error; };
struct DiagResult { std::string sid; uint64_t req; std::variant<std::string /*path*/, core::Error> outcome; };
struct PrivacyResult { std::string sid; bool on; std::vector<uint32_t> windows; };
struct Candidate { std::string sid; std::string candidate; };
// An error word of the file picker, or the paths picked.
struct FileSendResult { std::string sid; uint32_t req; std::variant<std::vector<std::string>, std::string> outcome; };
struct Close { std::string sid; };
struct SupportPolicy { std::string sid; std::optional<bool> input, paused, clipboard, audio; };
struct AssistInputHold { std::string sid; std::string id; bool hold; };
struct StunObserved { SocketAddress server; SocketAddress mapped; };
struct NetcheckStart {};
struct NetcheckReport { EventSender events; uint64_t id; };
struct MappingChanged { std::optional<SocketAddress> mapped; };
struct Status { EventSender events; std::string udp; };
}  // namespace cmd

using RtcCommand = std::variant<cmd::Offer, cmd::RestartResult, cmd::DiagResult, cmd::PrivacyResult, cmd::Candidate,
                                cmd::FileSendResult, cmd::Close, cmd::SupportPolicy, cmd::AssistInputHold,
                                cmd::StunObserved, cmd::NetcheckStart, cmd::NetcheckReport, cmd::MappingChanged,
                                cmd::Status>;

}  // namespace rtc
