/*
 * Passes state messages to systemd and keeps a status text from being split into further
 * assignments by its own line ends.
 */
#include "common/platform/service_manager.h"

#include <systemd/sd-daemon.h>

namespace brisel {

bool notifyServiceManager(const std::string& state) {
    return ::sd_notify(0, state.c_str()) > 0;
}

std::string serviceStatusAssignment(const std::string& text) {
    std::string assignment = "STATUS=" + text;
    for (char& c : assignment) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return assignment;
}

}  // namespace brisel
