#pragma once
// What a client's own protocol log (WAYLAND_DEBUG=client, on its standard error) says about one
// of its windows.

#include <QString>

namespace tavrix::test {

struct ToplevelMapping {
    bool toplevel = false;    // got an xdg_toplevel with the title
    bool configured = false;  // the compositor configured it and the client acknowledged
    bool attached = false;    // a buffer was attached and committed after that
};

// The toplevel titled `title` in the log: made, configured, mapped.
ToplevelMapping find_toplevel(const QString &log, const QString &title);

} // namespace tavrix::test
