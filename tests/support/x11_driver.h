#pragma once
// Drives an X display the way a user and a window manager would, for tests of the real client
// binary: finds top-level windows by title and owning process, reads their place on screen,
// moves the pointer and clicks, types and presses keys through XTest, raises and focuses
// windows, and asks a window to close with WM_DELETE_WINDOW.
//
// Opens its own connection to $DISPLAY. Xvfb runs no window manager, so top-level windows are
// direct children of the root window; under a window manager a top-level window is the
// application's window inside the manager's frame. Coordinates are root coordinates. Belongs to
// the thread that created it.

#include <QImage>
#include <QRect>
#include <QString>

#include <chrono>
#include <optional>
#include <vector>

#include <sys/types.h>

struct _XDisplay;  // Xlib's Display

namespace tavrix::test {

struct X11Window {
    unsigned long id = 0;
    QString title;       // _NET_WM_NAME, else WM_NAME
    pid_t pid = 0;       // _NET_WM_PID, 0 when the window names none
    QRect geometry;      // root coordinates, border excluded
    bool viewable = false;
};

class X11Driver {
public:
    X11Driver();
    ~X11Driver();
    X11Driver(const X11Driver &) = delete;
    X11Driver &operator=(const X11Driver &) = delete;

    // Connects to $DISPLAY and checks for XTest; false with *error otherwise.
    bool open(QString *error);
    bool is_open() const { return display_ != nullptr; }

    QSize screen_size() const;
    int screen_depth() const;

    // Every top-level window, mapped or not.
    std::vector<X11Window> top_level_windows();
    // The mapped top-level window with exactly this title whose _NET_WM_PID is one of pids.
    std::optional<X11Window> find_viewable(const QString &title, const std::vector<pid_t> &pids);
    std::optional<X11Window> describe(unsigned long window);

    // What a window manager sends when the user clicks the close box.
    bool send_delete_window(unsigned long window, QString *error);
    bool raise(unsigned long window);
    // Moves a top-level window, as a user dragging it would; waits (bounded) until it is there.
    bool move(unsigned long window, int x, int y);
    // True when no other mapped top-level window lies above this one and overlaps it.
    bool is_on_top(unsigned long window);
    // Gives the window the keyboard focus and waits (bounded) until the server reports it.
    bool focus(unsigned long window, QString *error);
    // True when the keyboard focus is on the window or inside it.
    bool has_focus(unsigned long window);

    // Pointer and keyboard, through XTest. Positions are root coordinates.
    bool click(int x, int y, QString *error);
    // Presses the keys in order, then releases them in reverse order. Keys are keysym names
    // ("Shift_L", "q", "Return"). *last_pressed: when the server had the last key's press.
    bool chord(const std::vector<QString> &keys, QString *error,
               std::chrono::steady_clock::time_point *last_pressed = nullptr);
    // Types printable ASCII text, with Shift where the keyboard map needs it. With focus_window,
    // each character is typed only while that window has the keyboard focus; the typing stops
    // with an error as soon as it has lost it.
    bool type_text(const QString &text, QString *error, unsigned long focus_window = 0);

    // The screen's pixels in rect (root coordinates), as an RGB32 image.
    QImage grab(const QRect &rect);

private:
    bool fake_key(unsigned int keycode, bool press);
    bool sync();

    ::_XDisplay *display_ = nullptr;
};

} // namespace tavrix::test
