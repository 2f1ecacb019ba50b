#include "platform/wayland/layer_shell_probe.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <cerrno>
#include <type_traits>

#include <dlfcn.h>
#include <poll.h>

// libwayland-client's stable C ABI, declared here because only its shared library (not its
// development headers) is on every desktop; the few entry points are looked up with dlsym.
extern "C" {
struct wl_display;
struct wl_proxy;
struct wl_interface;

struct wl_registry_listener_abi {
    void (*global)(void *data, wl_proxy *registry, uint32_t name, const char *interface, uint32_t version);
    void (*global_remove)(void *data, wl_proxy *registry, uint32_t name);
};

struct wl_callback_listener_abi {
    void (*done)(void *data, wl_proxy *callback, uint32_t callback_data);
};
}

namespace tavrix {

namespace {

// Request numbers of wl_display in the core protocol.
constexpr uint32_t kDisplaySync = 0;
constexpr uint32_t kDisplayGetRegistry = 1;

struct WaylandClientLibrary {
    void *handle = nullptr;
    wl_display *(*display_connect)(const char *) = nullptr;
    void (*display_disconnect)(wl_display *) = nullptr;
    int (*display_get_fd)(wl_display *) = nullptr;
    int (*display_flush)(wl_display *) = nullptr;
    int (*display_prepare_read)(wl_display *) = nullptr;
    int (*display_read_events)(wl_display *) = nullptr;
    void (*display_cancel_read)(wl_display *) = nullptr;
    int (*display_dispatch_pending)(wl_display *) = nullptr;
    wl_proxy *(*proxy_marshal_constructor)(wl_proxy *, uint32_t, const wl_interface *, ...) = nullptr;
    int (*proxy_add_listener)(wl_proxy *, void (**)(void), void *) = nullptr;
    void (*proxy_destroy)(wl_proxy *) = nullptr;
    const wl_interface *registry_interface = nullptr;
    const wl_interface *callback_interface = nullptr;

    bool load(std::string *why)
    {
        handle = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *error = dlerror();
            *why = std::string("libwayland-client.so.0 cannot be opened: ") + (error ? error : "");
            return false;
        }
        bool ok = true;
        auto find = [&](auto &slot, const char *name) {
            void *symbol = dlsym(handle, name);
            if (!symbol)
                ok = false;
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
        };
        find(display_connect, "wl_display_connect");
        find(display_disconnect, "wl_display_disconnect");
        find(display_get_fd, "wl_display_get_fd");
        find(display_flush, "wl_display_flush");
        find(display_prepare_read, "wl_display_prepare_read");
        find(display_read_events, "wl_display_read_events");
        find(display_cancel_read, "wl_display_cancel_read");
        find(display_dispatch_pending, "wl_display_dispatch_pending");
        find(proxy_marshal_constructor, "wl_proxy_marshal_constructor");
        find(proxy_add_listener, "wl_proxy_add_listener");
        find(proxy_destroy, "wl_proxy_destroy");
        find(registry_interface, "wl_registry_interface");
        find(callback_interface, "wl_callback_interface");
        if (!ok)
            *why = "libwayland-client.so.0 lacks an entry point it should have";
        return ok;
    }

    ~WaylandClientLibrary()
    {
        if (handle)
            dlclose(handle);
    }
};

struct ProbeState {
    bool layer_shell = false;
    bool synced = false;
};

void on_global(void *data, wl_proxy *, uint32_t, const char *interface, uint32_t)
{
    if (interface && std::strcmp(interface, "zwlr_layer_shell_v1") == 0)
        static_cast<ProbeState *>(data)->layer_shell = true;
}

void on_global_remove(void *, wl_proxy *, uint32_t) {}

void on_sync_done(void *data, wl_proxy *, uint32_t)
{
    static_cast<ProbeState *>(data)->synced = true;
}

} // namespace

LayerShellProbe probe_layer_shell(int timeout_ms)
{
    LayerShellProbe result;
    WaylandClientLibrary wl;
    if (!wl.load(&result.why))
        return result;

    wl_display *display = wl.display_connect(nullptr);
    if (!display) {
        result.why = "no connection to the Wayland compositor";
        return result;
    }

    static const wl_registry_listener_abi registry_listener{on_global, on_global_remove};
    static const wl_callback_listener_abi callback_listener{on_sync_done};
    ProbeState state;
    auto *display_proxy = reinterpret_cast<wl_proxy *>(display);
    wl_proxy *registry = wl.proxy_marshal_constructor(display_proxy, kDisplayGetRegistry,
                                                      wl.registry_interface, nullptr);
    // The sync callback fires after the compositor has sent every global of the registry.
    wl_proxy *callback = wl.proxy_marshal_constructor(display_proxy, kDisplaySync,
                                                      wl.callback_interface, nullptr);
    if (!registry || !callback) {
        result.why = "the registry could not be asked";
    } else {
        wl.proxy_add_listener(registry, reinterpret_cast<void (**)(void)>(const_cast<wl_registry_listener_abi *>(&registry_listener)), &state);
        wl.proxy_add_listener(callback, reinterpret_cast<void (**)(void)>(const_cast<wl_callback_listener_abi *>(&callback_listener)), &state);

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        const int fd = wl.display_get_fd(display);
        bool broken = false;
        while (!state.synced && !broken) {
            while (wl.display_prepare_read(display) != 0) {
                if (wl.display_dispatch_pending(display) < 0) {
                    broken = true;
                    break;
                }
            }
            if (broken)
                break;
            wl.display_flush(display);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                wl.display_cancel_read(display);
                break;
            }
            pollfd readable{fd, POLLIN, 0};
            const int ready = ::poll(&readable, 1, static_cast<int>(left));
            if (ready <= 0) {
                wl.display_cancel_read(display);
                if (ready < 0 && errno == EINTR)
                    continue;
                break;
            }
            if (wl.display_read_events(display) < 0 || wl.display_dispatch_pending(display) < 0)
                broken = true;
        }
        if (state.synced) {
            result.answered = true;
            result.layer_shell = state.layer_shell;
        } else {
            result.why = broken ? "the Wayland connection failed while listing globals"
                                : "the compositor did not list its globals within " +
                                      std::to_string(timeout_ms) + " ms";
        }
    }
    if (callback)
        wl.proxy_destroy(callback);
    if (registry)
        wl.proxy_destroy(registry);
    wl.display_disconnect(display);
    return result;
}

} // namespace tavrix
