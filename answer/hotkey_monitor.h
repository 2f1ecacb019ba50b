#pragma once
// Watches the keyboard of the whole desktop and turns Shift+Q, Shift+A and Shift+L into
// requests posted to the main window.

#include <QObject>

#include <atomic>
#include <memory>
#include <thread>
#include <unordered_set>

#include "platform/keyboard_listener.h"

namespace tavrix {

class BrowserControl;

class HotkeyMonitor {
public:
    HotkeyMonitor(std::shared_ptr<BrowserControl> browser_control, QObject *event_target,
                  std::unique_ptr<platform::KeyboardListener> listener);
    ~HotkeyMonitor();  // stops and joins

    void start();
    // Ends the listener; does not wait for the thread.
    void stop();
    void join();
    bool finished() const { return finished_.load(); }

    // Called by the listener, one at a time, on its thread.
    void on_press(const platform::KeyIdentity &key);
    void on_release(const platform::KeyIdentity &key);

    std::shared_ptr<BrowserControl> browser_control;
    QObject *event_target;
    std::unordered_set<platform::KeyIdentity, platform::KeyIdentityHash> pressed_keys;

private:
    void run();

    std::unique_ptr<platform::KeyboardListener> listener_;
    std::thread thread_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> finished_{false};
};

} // namespace tavrix
