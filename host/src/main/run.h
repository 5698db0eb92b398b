// Start-up and the engine's two modes.
#pragma once

#include "settings/settings.h"
#include "control/link.h"
#include "core/channel.h"
#include "core/error.h"
#include "main/options.h"
#include "port_mapping/worker.h"
#include "rtc/command.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace main_ {

struct RuntimeHandle {
  core::Sender<rtc::RtcCommand> rtc_tx;
  rtc::SocketAddress local_addr;
  std::optional<port_mapping::PortMapper> port_mapper;  // when the worker was started
};

// The program's main logic on the thread "vexlor-runtime"; args include the program path.
core::Result<void> main_run(const std::vector<std::string>& args);

core::Result<RuntimeHandle> start_runtime(const rtc::SocketAddress& first, const std::optional<rtc::SocketAddress>& ipv6,
                                          const Options& options, std::optional<rtc::EventSender> events,
                                          bool port_mapping);

// Application mode after start-up: the link until it ends (its stop releases
// the viewer's input first), then the port-mapping worker is stopped and
// waited for.
void run_application_link(control::Link link, std::FILE* in, std::optional<port_mapping::PortMapper>& mapper);

// Whether port mapping is wanted in application mode, from the environment;
// a recording engine maps no port unless VEXLOR_PORT_MAPPING=1 asks for it.
bool port_mapping_wanted(bool recording);

}  // namespace main_
