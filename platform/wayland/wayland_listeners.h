#pragma once
// The keyboard listeners of a Wayland session, where no client sees another client's keys:
// the desktop's global-shortcuts portal, or the keyboards under /dev/input read directly.

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/keyboard_listener.h"

namespace tavrix::platform::wayland {

// Hears, on the listening thread, how the desktop answered the binding with success: bound is
// false when it left any of our shortcuts unbound (why says which).
using PortalBindCallback = std::function<void(bool bound, const std::string &why)>;

// org.freedesktop.portal.GlobalShortcuts on the session bus (or on the bus at bus_address).
// Each activation of a bound shortcut is reported as the chord it stands for: Shift pressed,
// the letter pressed, the letter released, Shift released. Needs a QCoreApplication.
// A binding that leaves any shortcut unbound closes the session. Without on_bind the listener
// then prints that hotkeys are disabled and waits for stop(); with it, on_bind hears why and
// wait() returns without stop(), so that the caller can listen another way.
std::unique_ptr<KeyboardListener> make_portal_listener(const QString &bus_address = QString(),
                                                       PortalBindCallback on_bind = {});

// Shortcut ids and the triggers the desktop is asked for.
struct PortalShortcut {
    const char *id;
    const char *description;
    const char *preferred_trigger;
    char32_t letter;
};
const std::vector<PortalShortcut> &portal_shortcuts();

// Whether the session bus offers the GlobalShortcuts portal; bounded by timeout_ms.
bool portal_available(const QString &bus_address, int timeout_ms, std::string *why);

// The keyboards under `directory` (event* nodes), read passively: never grabbed, so every key
// still reaches the focused window. Keyboards plugged in later are picked up.
std::unique_ptr<KeyboardListener> make_evdev_listener(const std::string &directory = "/dev/input");

struct EvdevScan {
    std::vector<std::string> keyboards;   // readable keyboards
    std::vector<std::string> unreadable;  // event nodes we may not open
    std::string why;                      // when no keyboard is readable
};
// Looks at the event nodes once. Needs libevdev (opened at run time).
EvdevScan scan_keyboards(const std::string &directory);
bool evdev_library_loadable(std::string *why);

// What the session's listener is chosen from. The defaults are this desktop's own; tests put
// stand-ins here to see the choice and the route it posts.
struct SessionListenerParts {
    bool wayland = wayland_session();
    std::function<std::unique_ptr<KeyboardListener>(PortalBindCallback)> portal =
        [](PortalBindCallback on_bind) { return make_portal_listener(QString(), std::move(on_bind)); };
    std::function<std::unique_ptr<KeyboardListener>()> keyboards = [] { return make_evdev_listener(); };
    std::function<std::unique_ptr<KeyboardListener>()> x11 = make_x11_record_listener;
    KeyRouteNotice *route = &session_key_route();
};
std::unique_ptr<KeyboardListener> make_session_listener(SessionListenerParts parts);

} // namespace tavrix::platform::wayland
