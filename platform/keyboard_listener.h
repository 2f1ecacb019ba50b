#pragma once
// A passive listener for the keyboard of the whole desktop: keys still reach the focused window.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrix::platform {

struct KeyIdentity {
    enum class Special { None, LeftShift, RightShift, Other };

    Special special = Special::None;  // None: a character key (character may still be 0)
    char32_t character = 0;           // the character the key produces now (layout, Shift state)
    unsigned code = 0;                // the listener's own key code: two reports of the same key
                                      // compare equal whatever character they carry

    bool is_special() const { return special != Special::None; }
    bool is_character() const { return special == Special::None; }
    bool operator==(const KeyIdentity &other) const { return code == other.code; }
};

struct KeyIdentityHash {
    size_t operator()(const KeyIdentity &key) const { return std::hash<unsigned>()(key.code); }
};

using KeyCallback = std::function<void(const KeyIdentity &)>;

class KeyboardListener {
public:
    virtual ~KeyboardListener() = default;
    // Whether a listener can be had in this process; *why says what is missing when not.
    virtual bool available(std::string *why) = 0;
    // Begins listening. Callbacks run one at a time on a thread that is not the GUI thread
    // (the thread that calls wait()). A held key's auto-repeat is not reported again.
    virtual bool start(KeyCallback on_press, KeyCallback on_release, std::string *error) = 0;
    // Blocks until stop() has been called (returns at once if it already was).
    virtual void wait() = 0;
    // Callable from any thread, any number of times, also before start().
    virtual void stop() = 0;
};

// X11 through the RECORD extension; libX11 and libXtst are opened at run time.
std::unique_ptr<KeyboardListener> make_x11_record_listener();

// Where the session's hotkeys come from, once its listener has chosen. The automated browser
// depends on it: where only X11 windows are heard, it must be an X11 window itself.
enum class KeyRoute {
    Unknown,       // not chosen (yet)
    X11Session,    // RECORD on an X11 session: every key
    Portal,        // the desktop bound our shortcuts
    Keyboards,     // the keyboards under /dev/input
    XwaylandOnly,  // RECORD through Xwayland on a Wayland session: keys typed into X11 windows only
    None,          // no hotkeys
};

// The choice, handed from the listener's thread to whoever starts a program that depends on it.
class KeyRouteNotice {
public:
    void post(KeyRoute route);
    // The route posted last, waiting up to `limit` for one; Unknown when none came in time.
    KeyRoute await(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    KeyRoute route_ = KeyRoute::Unknown;
};
// The one the session's listener posts to.
KeyRouteNotice &session_key_route();

// A Wayland session: WAYLAND_DISPLAY is present, so the client runs on Qt's "wayland" platform.
bool wayland_session();
// The listener for this session. On X11 the RECORD listener. On Wayland the first that can be
// had of: the desktop's global-shortcuts portal, the keyboards under /dev/input, RECORD through
// Xwayland (keys typed in X clients only); the choice and its reason are printed once, and the
// route is posted to session_key_route().
std::unique_ptr<KeyboardListener> make_session_keyboard_listener();
// The dependency check on this session: on X11 keyboard_listener_loadable(); on Wayland
// whether the portal or the input devices can be had.
bool session_keyboard_listener_loadable(std::string *why);
// What the dependency check prints when session_keyboard_listener_loadable() says no: the
// label, the install line, and lines that say what the client does without it.
struct KeyboardListenerAdvice {
    std::string label;
    std::string install;
    std::vector<std::string> notes;
};
KeyboardListenerAdvice session_keyboard_listener_advice();

// What the dependency check needs: can the listener's libraries be loaded here?
bool keyboard_listener_loadable(std::string *why);
// Distribution package that supplies the listener's library, and its install command.
extern const char *const KEYBOARD_LISTENER_PACKAGE;
extern const char *const KEYBOARD_LISTENER_INSTALL;

} // namespace tavrix::platform
