#include "platform/desktop_scale.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>

namespace tavrix::platform {

namespace {

constexpr const char *kX11Library = "libX11.so.6";

struct XlibCalls {
    decltype(&::XOpenDisplay) open = nullptr;
    decltype(&::XCloseDisplay) close = nullptr;
    decltype(&::XResourceManagerString) resources = nullptr;
    decltype(&::XDefaultScreen) default_screen = nullptr;
    decltype(&::XRootWindow) root = nullptr;
    decltype(&::XDisplayWidth) width = nullptr;
    decltype(&::XDisplayHeight) height = nullptr;
    decltype(&::XInternAtom) atom = nullptr;
    decltype(&::XGetWindowProperty) property = nullptr;
    decltype(&::XFree) free = nullptr;
};

template <typename Fn> bool resolve(void *handle, const char *name, Fn *slot)
{
    *slot = reinterpret_cast<Fn>(dlsym(handle, name));
    return *slot != nullptr;
}

// Never closed: Qt loads the same libX11 right after.
const XlibCalls *xlib()
{
    static const XlibCalls *loaded = []() -> const XlibCalls * {
        void *handle = dlopen(kX11Library, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return nullptr;
        static XlibCalls calls;
        const bool all = resolve(handle, "XOpenDisplay", &calls.open) &&
                         resolve(handle, "XCloseDisplay", &calls.close) &&
                         resolve(handle, "XResourceManagerString", &calls.resources) &&
                         resolve(handle, "XDefaultScreen", &calls.default_screen) &&
                         resolve(handle, "XRootWindow", &calls.root) &&
                         resolve(handle, "XDisplayWidth", &calls.width) &&
                         resolve(handle, "XDisplayHeight", &calls.height) &&
                         resolve(handle, "XInternAtom", &calls.atom) &&
                         resolve(handle, "XGetWindowProperty", &calls.property) &&
                         resolve(handle, "XFree", &calls.free);
        return all ? &calls : nullptr;
    }();
    return loaded;
}

// The resource database as the desktop stored it on the root window: "name:\tvalue" lines.
int xft_dpi_of(const char *resources)
{
    if (!resources)
        return 0;
    const std::string text(resources);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        static const char kName[] = "Xft.dpi:";
        if (line.compare(0, sizeof kName - 1, kName) != 0)
            continue;
        const double dpi = std::strtod(line.c_str() + sizeof kName - 1, nullptr);
        return dpi >= 1 && dpi <= 10000 ? static_cast<int>(dpi + 0.5) : 0;
    }
    return 0;
}

long cardinal_property(const XlibCalls &x, Display *display, Window root, const char *name, long index,
                       long fallback)
{
    const Atom atom = x.atom(display, name, True);
    if (atom == None)
        return fallback;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    long value = fallback;
    if (x.property(display, root, atom, 0, 1024, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && format == 32 && static_cast<long>(count) > index)
        value = reinterpret_cast<const long *>(data)[index];  // Xlib hands 32-bit items as long
    if (data)
        x.free(data);
    return value;
}

} // namespace

std::optional<X11DesktopMetrics> read_x11_desktop_metrics()
{
    const XlibCalls *x = xlib();
    if (!x)
        return std::nullopt;
    Display *display = x->open(nullptr);
    if (!display)
        return std::nullopt;
    X11DesktopMetrics metrics;
    metrics.xft_dpi = xft_dpi_of(x->resources(display));
    const int screen = x->default_screen(display);
    const Window root = x->root(display, screen);
    metrics.available_width = x->width(display, screen);
    metrics.available_height = x->height(display, screen);
    // _NET_WORKAREA holds x, y, width, height per desktop: the screen less panels and docks.
    const long desktop = cardinal_property(*x, display, root, "_NET_CURRENT_DESKTOP", 0, 0);
    const long width = cardinal_property(*x, display, root, "_NET_WORKAREA", desktop * 4 + 2, 0);
    const long height = cardinal_property(*x, display, root, "_NET_WORKAREA", desktop * 4 + 3, 0);
    if (width > 0 && height > 0 && width <= metrics.available_width && height <= metrics.available_height) {
        metrics.available_width = static_cast<int>(width);
        metrics.available_height = static_cast<int>(height);
    }
    x->close(display);
    return metrics;
}

} // namespace tavrix::platform
