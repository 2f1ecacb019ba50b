#pragma once
// What the X11 desktop says about the size of things, read before Qt opens its own connection:
// Qt 5 scales by the monitor's physical DPI there, while desktops publish their scale setting
// as the Xft.dpi resource.

#include <optional>

namespace tavrix::platform {

struct X11DesktopMetrics {
    int xft_dpi = 0;           // the Xft.dpi resource; 0 when the desktop sets none
    int available_width = 0;   // the work area of the current desktop (else the whole screen),
    int available_height = 0;  // in device pixels
};

// Through a short connection of its own to $DISPLAY; libX11 is opened at run time. No value
// when no X server answers.
std::optional<X11DesktopMetrics> read_x11_desktop_metrics();

} // namespace tavrix::platform
