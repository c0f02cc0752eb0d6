// Whether the window can be opened: before the GUI toolkit starts (which ends the program when
// it finds no display), the server looks for a display itself, so that without one it can say
// how to run headless instead.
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

// Reads the environment through `getenv`: QT_QPA_PLATFORM (a platform chosen by hand is
// always taken), WAYLAND_DISPLAY (its socket must accept a connection) and DISPLAY (its X
// server must accept a connection within 2 s).
DisplayCheck findDisplay(const std::function<const char*(const char*)>& getenv);

}  // namespace brisel
