// The I/O shell around DeviceCore: the AF_PACKET socket, the clock, the control socket and
// the signals.
#pragma once

#include <string>

#include "device/device_core.h"
#include "device/device_options.h"

namespace brisel {

// The core's configuration from the command line; `interfaceMac` stands in when no --mac
// was given.
DeviceConfig deviceConfigFrom(const DeviceOptions& options, const MacAddress& interfaceMac);

// Answers one control request (see control_socket.h) from the core's state.
std::string answerControlRequest(const DeviceCore& core, const std::string& request);

// Runs the device until SIGINT or SIGTERM. Prints the ready line on stdout once the interface
// and the control socket are open. Returns the process exit status: 0 after a signal, 1 when
// the interface or the control socket cannot be opened or the interface fails.
int runDevice(const DeviceOptions& options);

}  // namespace brisel
