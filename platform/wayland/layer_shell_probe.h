#pragma once
// Whether the Wayland compositor offers wlr-layer-shell (zwlr_layer_shell_v1), asked on a
// connection of our own. libwayland-client is opened at run time, so a desktop without it still
// starts the client (with the ordinary answer window).

#include <string>

namespace tavrix {

struct LayerShellProbe {
    bool answered = false;      // the compositor listed its globals within the time allowed
    bool layer_shell = false;   // zwlr_layer_shell_v1 among them
    std::string why;            // when !answered: what went wrong
};

// Connects to $WAYLAND_DISPLAY, lists the registry and disconnects; never waits longer than
// timeout_ms for the compositor.
LayerShellProbe probe_layer_shell(int timeout_ms);

} // namespace tavrix
