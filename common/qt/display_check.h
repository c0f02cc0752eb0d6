// Whether a window can be opened. The GUI toolkit ends the program when it finds no display, so
// the programs look for one themselves before they start it, and without one say how to run
// headless instead.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

// Where an X11 display name ("[host]:display[.screen]") is reached.
struct X11DisplayAddress {
    bool local = true;       // a Unix socket on this machine
    std::string socketPath;  // local: /tmp/.X11-unix/X<display>
    std::string host;        // otherwise: TCP to host, port 6000 + display
    int port = 0;
};
// nullopt when the name is not of that form.
std::optional<X11DisplayAddress> parseX11Display(std::string_view display);

struct DisplayCheck {
    bool available = false;
    std::string detail;  // what was found, or why no display can be used
};

// Looks at the environment through `getenv`: a platform chosen by hand (QT_QPA_PLATFORM) is
// always taken; a Wayland display (WAYLAND_DISPLAY) must accept a connection on its socket; an
// X display (DISPLAY) must accept a connection within 2 s.
DisplayCheck findDisplay(const std::function<const char*(const char*)>& getenv);

}  // namespace brisel
