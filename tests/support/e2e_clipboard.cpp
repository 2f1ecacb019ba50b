/*
 * Pastes text by the X selection protocol: the owner is asked to convert the clipboard into a
 * property on a throwaway window, and its answer comes back as a SelectionNotify event. The loop
 * takes turns between draining queued events and a short wait on the connection, until that answer
 * or the deadline comes. Each failure returns nothing and puts its reason in *error, which must
 * not be null.
 */
#include "e2e_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>

#include <poll.h>

namespace tavrix::test {

std::optional<QString> read_x_clipboard(int timeout_ms, QString *error)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        *error = QStringLiteral("cannot open the X display");
        return std::nullopt;
    }
    // Closes the connection on every return below. The server then frees the requestor window and
    // its property, so neither is destroyed by hand.
    struct Closer {
        Display *display;
        ~Closer() { XCloseDisplay(display); }
    } closer{display};

    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom incr = XInternAtom(display, "INCR", False);
    const Atom property = XInternAtom(display, "TAVRIX_E2E_PASTE", False);
    if (XGetSelectionOwner(display, clipboard) == None) {
        *error = QStringLiteral("nobody owns the clipboard");
        return std::nullopt;
    }
    const Window requestor = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XConvertSelection(display, clipboard, utf8, property, requestor, CurrentTime);
    XFlush(display);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Xlib may already have read the event into its own queue, where a poll on the socket
        // would not show it, so the queue is emptied before each wait.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != SelectionNotify || event.xselection.requestor != requestor)
                continue;
            if (event.xselection.property == None) {
                *error = QStringLiteral("the clipboard's owner has no text to give");
                return std::nullopt;
            }
            Atom type = None;
            int format = 0;
            unsigned long count = 0;
            unsigned long remaining = 0;
            unsigned char *data = nullptr;
            if (XGetWindowProperty(display, requestor, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                                   &count, &remaining, &data) != Success) {
                *error = QStringLiteral("cannot read the pasted property");
                return std::nullopt;
            }
            QString text;
            const bool readable = type == utf8 && format == 8;
            if (readable)
                text = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<int>(count));
            if (data)
                XFree(data);
            // An owner with too much text for one property answers with type INCR and would send
            // it in pieces, which is refused here. The data was freed above, so these returns leak
            // nothing.
            if (type == incr) {
                *error = QStringLiteral("the clipboard holds more than this reader takes at once");
                return std::nullopt;
            }
            if (!readable) {
                *error = QStringLiteral("the clipboard gave no UTF-8 text");
                return std::nullopt;
            }
            return text;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            *error = QStringLiteral("the clipboard's owner did not answer within %1 ms").arg(timeout_ms);
            return std::nullopt;
        }
        // Waits at most 100 ms at a time, so with 250 ms left the waits are about 100, 100 and 50
        // ms.
        pollfd waiting{ConnectionNumber(display), POLLIN, 0};
        ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
}

} // namespace tavrix::test
