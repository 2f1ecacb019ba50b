// Picks the keyboard listener for the desktop session. On X11 the RECORD listener sees every
// key. On Wayland it sees only keys typed into X clients (through Xwayland), so the desktop's
// shortcuts portal comes first, then the input devices, and RECORD only as a last resort. A
// portal that answers the binding with success but leaves our shortcuts unbound counts as none.

#include "platform/keyboard_listener.h"
#include "platform/wayland/wayland_listeners.h"

#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/console.h"

namespace tavrix::platform {

namespace {

constexpr int kPortalProbeMs = 3000;
constexpr const char *kPortalChoice =
    "Wayland 会话: 全局快捷键使用桌面的快捷键门户 (org.freedesktop.portal.GlobalShortcuts)";

std::atomic<bool> choice_printed{false};

void print_choice_once(const std::string &line) {
    if (!choice_printed.exchange(true))
        print_line(line);
}

class SessionListener final : public KeyboardListener {
public:
    explicit SessionListener(wayland::SessionListenerParts parts) : parts_(std::move(parts)) {}

    bool available(std::string *why) override {
        std::unique_ptr<KeyboardListener> chosen;
        std::string reason;
        const bool ok = choose(&chosen, &reason);
        std::lock_guard<std::mutex> lock(mu_);
        inner_ = std::move(chosen);
        if (stopped_ && inner_)
            inner_->stop();
        if (!ok && why)
            *why = reason;
        return ok;
    }

    bool start(KeyCallback on_press, KeyCallback on_release, std::string *error) override {
        KeyboardListener *inner = current();
        if (!inner) {
            if (error)
                *error = "no keyboard listener was chosen";
            return false;
        }
        on_press_ = on_press;
        on_release_ = on_release;
        if (inner->start(std::move(on_press), std::move(on_release), error))
            return true;
        post(KeyRoute::None);
        return false;
    }

    void wait() override {
        KeyboardListener *inner = current();
        if (inner) {
            inner->wait();
            if (!fall_back())
                return;
            inner = current();
            if (inner)
                inner->wait();
            return;
        }
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stopped_; });
    }

    void stop() override {
        std::lock_guard<std::mutex> lock(mu_);
        stopped_ = true;
        if (inner_)
            inner_->stop();
        cv_.notify_all();
    }

private:
    KeyboardListener *current() {
        std::lock_guard<std::mutex> lock(mu_);
        return inner_.get();
    }

    // Posted before the choice is printed: a browser start that waits for the route holds the
    // console (its lines come first), so a line printed first would wait for that start.
    void post(KeyRoute route) {
        if (parts_.route)
            parts_.route->post(route);
    }

    bool choose(std::unique_ptr<KeyboardListener> *out, std::string *reason) {
        if (!parts_.wayland) {
            auto x11 = parts_.x11();
            const bool ok = x11->available(reason);
            *out = std::move(x11);
            post(ok ? KeyRoute::X11Session : KeyRoute::None);
            return ok;
        }
        std::string portal_why;
        // The route is posted once the desktop has answered the binding.
        auto portal = parts_.portal([this](bool bound, const std::string &why) {
            if (bound) {
                post(KeyRoute::Portal);
                print_choice_once(kPortalChoice);
                return;
            }
            std::lock_guard<std::mutex> lock(mu_);
            unbound_why_ = why;
        });
        if (portal->available(&portal_why)) {
            // The line comes once the desktop has bound the shortcuts.
            *out = std::move(portal);
            return true;
        }
        std::string line;
        KeyRoute route = KeyRoute::None;
        const bool ok = choose_without_portal("桌面没有全局快捷键门户（" + portal_why + "）", out, reason, &line, &route);
        post(route);
        if (ok)
            print_choice_once(line);
        return ok;
    }

    // portal_state: why the portal is not used, as the printed line says it.
    bool choose_without_portal(const std::string &portal_state, std::unique_ptr<KeyboardListener> *out,
                               std::string *reason, std::string *line, KeyRoute *route) {
        *route = KeyRoute::None;
        std::string evdev_why;
        auto evdev = parts_.keyboards();
        if (evdev->available(&evdev_why)) {
            *line = "Wayland 会话: " + portal_state + "，改为直接读取 /dev/input 下的键盘（只读，不独占）";
            *out = std::move(evdev);
            *route = KeyRoute::Keyboards;
            return true;
        }
        std::string x11_why;
        auto x11 = parts_.x11();
        if (x11->available(&x11_why)) {
            *line = "警告: Wayland 会话: " + portal_state + "，也不能读取键盘设备（" + evdev_why +
                    "）；改用 Xwayland 的 XRecord，快捷键只在 X 程序中有效，在 Wayland 程序中按下无效";
            *out = std::move(x11);
            *route = KeyRoute::XwaylandOnly;
            return true;
        }
        *reason = "Wayland 会话: " + portal_state + "; " + evdev_why + "; Xwayland: " + x11_why;
        return false;
    }

    // After the portal's wait has returned: when the desktop bound nothing, the next listener
    // takes over with the same callbacks. False when there is nothing more to wait for.
    bool fall_back() {
        std::string why;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopped_ || unbound_why_.empty())
                return false;
            why = unbound_why_;
        }
        std::unique_ptr<KeyboardListener> next;
        std::string reason, line, error;
        KeyRoute route = KeyRoute::None;
        if (!choose_without_portal("桌面的全局快捷键门户未绑定快捷键（" + why + "）", &next, &reason, &line, &route)) {
            print_line("警告: 全局键盘监听不可用（" + reason + "），快捷键已禁用");
            post(KeyRoute::None);
            return false;
        }
        // Started before the line is printed, so a key typed on reading it counts.
        if (!next->start(on_press_, on_release_, &error)) {
            print_line("警告: 全局键盘监听启动失败（" + error + "），快捷键已禁用");
            post(KeyRoute::None);
            return false;
        }
        post(route);
        print_choice_once(line);
        std::unique_ptr<KeyboardListener> portal;
        {
            std::lock_guard<std::mutex> lock(mu_);
            portal = std::move(inner_);
            inner_ = std::move(next);
            if (stopped_)
                inner_->stop();
        }
        return true;
    }

    const wayland::SessionListenerParts parts_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
    std::unique_ptr<KeyboardListener> inner_;
    std::string unbound_why_;  // guarded by mu_
    // Set by start() on the listening thread, read there by fall_back().
    KeyCallback on_press_;
    KeyCallback on_release_;
};

} // namespace

bool wayland_session() {
    return qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
}

void KeyRouteNotice::post(KeyRoute route) {
    std::lock_guard<std::mutex> lock(mutex_);
    route_ = route;
    posted_.notify_all();
}

KeyRoute KeyRouteNotice::await(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    posted_.wait_for(lock, limit, [this] { return route_ != KeyRoute::Unknown; });
    return route_;
}

KeyRouteNotice &session_key_route() {
    // Never destroyed: a listener's thread may post while the process ends.
    static KeyRouteNotice *notice = new KeyRouteNotice;
    return *notice;
}

std::unique_ptr<KeyboardListener> wayland::make_session_listener(SessionListenerParts parts) {
    return std::make_unique<SessionListener>(std::move(parts));
}

std::unique_ptr<KeyboardListener> make_session_keyboard_listener() {
    return wayland::make_session_listener(wayland::SessionListenerParts());
}

bool session_keyboard_listener_loadable(std::string *why) {
    if (!wayland_session())
        return keyboard_listener_loadable(why);
    std::string portal_why;
    if (wayland::portal_available(QString(), kPortalProbeMs, &portal_why))
        return true;
    const wayland::EvdevScan scan = wayland::scan_keyboards("/dev/input");
    if (!scan.keyboards.empty())
        return true;
    if (why)
        *why = portal_why + "; " + scan.why;
    return false;
}

KeyboardListenerAdvice session_keyboard_listener_advice() {
    KeyboardListenerAdvice advice;
    if (!wayland_session()) {
        advice.label = KEYBOARD_LISTENER_PACKAGE;
        advice.install = KEYBOARD_LISTENER_INSTALL;
        return advice;
    }
    // KDE Plasma's portal backend is the one in Debian 12 that offers global shortcuts.
    advice.label = "xdg-desktop-portal (GlobalShortcuts)";
    advice.install = "sudo apt install xdg-desktop-portal xdg-desktop-portal-kde";
    advice.notes.push_back("桌面没有全局快捷键门户时（如 GNOME、wlroots 桌面），可将用户加入 input 组并重新登录，"
                           "由客户端直接读取键盘: sudo usermod -aG input $USER");
    std::string ignored;
    if (keyboard_listener_loadable(&ignored) && qEnvironmentVariableIsSet("DISPLAY"))
        advice.notes.push_back("在此之前快捷键只在 X 程序中有效，在 Wayland 程序中按下无效；其余功能照常");
    else
        advice.notes.push_back("在此之前快捷键不可用；其余功能照常");
    return advice;
}

} // namespace tavrix::platform
