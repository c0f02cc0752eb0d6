// Telling the service manager (systemd) about the process: readiness, watchdog keep-alives and
// a status line, through sd_notify. Without a service manager (NOTIFY_SOCKET unset) every call
// does nothing.
#pragma once

#include <string>

namespace brisel {

// Sends one or more newline-separated assignments ("READY=1", "WATCHDOG=1",
// "STATUS=text"). True when the service manager received them; false when there is none or
// the send failed.
bool notifyServiceManager(const std::string& state);

// "STATUS=" with the text, its line ends replaced by blanks (a status is one line).
std::string serviceStatusAssignment(const std::string& text);

}  // namespace brisel
