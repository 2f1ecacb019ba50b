/*
 * Inspects and operates X11 windows over one display connection, which open() makes and the
 * destructor closes. Lookups read window properties, attributes and the window tree; clicks and
 * keys go through XTest, so the server delivers them like real input to whatever is under the
 * pointer or has the focus. Actions end in sync(), and those whose effect may come later, move()
 * and focus(), poll for it. Without a connection lookups come back empty and actions fail;
 * fake_key() leaves that check to its callers.
 */
#include "x11_driver.h"

#include <QElapsedTimer>
#include <QThread>

#include <vector>

// After every Qt header: Xlib defines macros (None, Bool, Status) that Qt's headers also use.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace tavrix::test {

namespace {

// Windows come and go while the tests look at them (the client's, the browser's); a request about
// a window that has just gone must fail that one call, not end the test process as Xlib's
// default handler would.
int tolerate_x_errors(Display *, XErrorEvent *)
{
    // Xlib ignores the value. Returning at all is what lets the failed call go on and report
    // failure to its caller.
    return 0;
}

constexpr int KEY_GAP_MS = 15;     // between synthetic key events, so listeners see a real sequence
constexpr int CLICK_GAP_MS = 40;   // between moving, pressing and releasing
// Also how long move() waits for the new position.
constexpr int FOCUS_WAIT_MS = 3000;

// Empty when the property is missing, has another type or is not made of 8-bit units. The length
// 4096 counts 32-bit units, so at most 16384 bytes are read and a longer text is cut there.
QString property_text(Display *display, Window window, Atom property, Atom type)
{
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char *data = nullptr;
    QString text;
    if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actual_type, &actual_format,
                           &count, &remaining, &data) == Success &&
        data && actual_type == type && actual_format == 8)
        text = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<int>(count));
    // Xlib may allocate a buffer even when the type or format did not match, so it is freed on
    // those paths too.
    if (data)
        XFree(data);
    return text;
}

// Prefers the UTF-8 title of current toolkits and falls back to the older WM_NAME, whose encoding
// has to be converted. Empty when neither is set or the window has gone.
QString window_title(Display *display, Window window)
{
    const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    QString title = property_text(display, window, net_wm_name, utf8);
    if (!title.isEmpty())
        return title;
    XTextProperty property{};
    if (XGetWMName(display, window, &property) && property.value) {
        char **list = nullptr;
        int count = 0;
        // Negative results are errors; a positive one counts characters that could not be
        // converted, and such a title is still used.
        if (Xutf8TextPropertyToTextList(display, &property, &list, &count) >= Success && list && count > 0)
            title = QString::fromUtf8(list[0]);
        if (list)
            XFreeStringList(list);
        XFree(property.value);
    }
    return title;
}

// The process id the client wrote on its own window, or 0 when there is none.
pid_t window_pid(Display *display, Window window)
{
    const Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char *data = nullptr;
    pid_t pid = 0;
    // Xlib returns format-32 items as longs, 8 bytes apiece on 64-bit systems, hence the cast to
    // unsigned long rather than to a 32-bit type.
    if (XGetWindowProperty(display, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &actual_type, &actual_format,
                           &count, &remaining, &data) == Success &&
        data && actual_format == 32 && count == 1)
        pid = static_cast<pid_t>(*reinterpret_cast<const unsigned long *>(data));
    if (data)
        XFree(data);
    return pid;
}

// Climbs from candidate through its parents until it meets ancestor or the root. A window that
// goes away on the climb gives false, and the limit of 64 steps keeps a tree that changes
// meanwhile from holding the loop.
bool is_same_or_inside(Display *display, Window candidate, Window ancestor)
{
    Window current = candidate;
    for (int depth = 0; depth < 64 && current != None; ++depth) {
        if (current == ancestor)
            return true;
        Window root = None, parent = None;
        Window *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, current, &root, &parent, &children, &count))
            return false;
        if (children)
            XFree(children);
        if (current == root)
            return false;
        current = parent;
    }
    return false;
}

// Asks for zero bytes of any type: the reply then carries only the property's type, which is None
// when the property does not exist.
bool has_property(Display *display, Window window, Atom property)
{
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char *data = nullptr;
    const bool found = XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &actual_type,
                                          &actual_format, &count, &remaining, &data) == Success &&
                       actual_type != None;
    if (data)
        XFree(data);
    return found;
}

// The application's window a window manager's frame holds: the one with WM_STATE, which only a
// window manager sets. Without a window manager no window has it, and a top-level window is the
// application's own.
Window client_of(Display *display, Window top)
{
    const Atom wm_state = XInternAtom(display, "WM_STATE", False);
    if (has_property(display, top, wm_state))
        return top;
    // Searches breadth first, up to four levels below the frame, so the match nearest the top
    // wins.
    std::vector<Window> level{top};
    for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
        std::vector<Window> next;
        for (Window window : level) {
            Window root = None, parent = None;
            Window *children = nullptr;
            unsigned int count = 0;
            // A window that went away since it was listed is skipped; its siblings are still
            // searched.
            if (!XQueryTree(display, window, &root, &parent, &children, &count))
                continue;
            for (unsigned int i = 0; i < count; ++i)
                next.push_back(children[i]);
            if (children)
                XFree(children);
        }
        for (Window window : next)
            if (has_property(display, window, wm_state))
                return window;
        level = std::move(next);
    }
    return top;
}

// Scales one colour channel to 0..255 whatever its width. With mask 0xF800 and pixel 0x8000 the
// shift is 11, bits is 31 and value is 16, giving 16 * 255 / 31 = 131.
int channel(unsigned long pixel, unsigned long mask)
{
    // Without this the loop below would look for a set bit that does not exist.
    if (mask == 0)
        return 0;
    int shift = 0;
    while (!((mask >> shift) & 1UL))
        ++shift;
    const unsigned long bits = mask >> shift;
    const unsigned long value = (pixel & mask) >> shift;
    return static_cast<int>(value * 255 / bits);
}

} // namespace

X11Driver::X11Driver() = default;

X11Driver::~X11Driver()
{
    if (display_)
        XCloseDisplay(display_);
}

// Calling it again on an open connection does nothing and succeeds. After a failure display_ is
// null, so a later call can try afresh.
bool X11Driver::open(QString *error)
{
    if (display_)
        return true;
    // The handler belongs to the whole process, so it also covers any other Xlib connection in the
    // test program.
    XSetErrorHandler(tolerate_x_errors);
    display_ = XOpenDisplay(nullptr);
    if (!display_) {
        if (error)
            *error = QStringLiteral("cannot open the X display \"%1\"").arg(qEnvironmentVariable("DISPLAY"));
        return false;
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) {
        if (error)
            *error = QStringLiteral("the X server has no XTest extension");
        XCloseDisplay(display_);
        // Keeps the destructor from closing the same connection a second time.
        display_ = nullptr;
        return false;
    }
    return true;
}

QSize X11Driver::screen_size() const
{
    if (!display_)
        return QSize();
    return QSize(DisplayWidth(display_, DefaultScreen(display_)), DisplayHeight(display_, DefaultScreen(display_)));
}

int X11Driver::screen_depth() const
{
    return display_ ? DefaultDepth(display_, DefaultScreen(display_)) : 0;
}

// Waits until the server has processed the requests sent so far, so that the next step builds on
// their effect. False leaves events already queued in place.
bool X11Driver::sync()
{
    return display_ && XSync(display_, False) != 0;
}

// Takes several round trips, so the window can vanish in between; nullopt then stands for a window
// that has gone.
std::optional<X11Window> X11Driver::describe(unsigned long window)
{
    if (!display_)
        return std::nullopt;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes))
        return std::nullopt;
    int x = 0, y = 0;
    Window child = None;
    // The attributes give a position relative to the parent, which may be a window manager's
    // frame. Translating the window's own 0,0 to the root gives its place on the screen.
    if (!XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child))
        return std::nullopt;
    X11Window described;
    described.id = window;
    described.title = window_title(display_, window);
    described.pid = window_pid(display_, window);
    described.geometry = QRect(x, y, attributes.width, attributes.height);
    // IsViewable means that the window and all its ancestors are mapped; it may still be covered
    // by others.
    described.viewable = attributes.map_state == IsViewable;
    return described;
}

// Lists the root's children bottom first, with a frame replaced by the application window inside
// it. Unmapped windows are included, so callers filter on viewable; windows that vanish during the
// listing are left out.
std::vector<X11Window> X11Driver::top_level_windows()
{
    std::vector<X11Window> windows;
    if (!display_)
        return windows;
    Window root = None, parent = None;
    Window *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
        return windows;
    for (unsigned int i = 0; i < count; ++i) {
        if (auto described = describe(client_of(display_, children[i])))
            windows.push_back(*described);
    }
    if (children)
        XFree(children);
    return windows;
}

// The title must match exactly and the process id must be in pids, so an equally titled window of
// another program is passed over. An empty pids matches nothing; of several matches the lowest in
// the stacking order is returned.
std::optional<X11Window> X11Driver::find_viewable(const QString &title, const std::vector<pid_t> &pids)
{
    for (const X11Window &window : top_level_windows()) {
        if (!window.viewable || window.title != title)
            continue;
        for (pid_t pid : pids) {
            if (window.pid == pid)
                return window;
        }
    }
    return std::nullopt;
}

// Asks the window to close as a window manager's close button does. True means the message was
// sent, not that the window has closed: the client may still ask its user or refuse.
bool X11Driver::send_delete_window(unsigned long window, QString *error)
{
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (!display_)
        return fail(QStringLiteral("no X connection"));
    const Atom protocols_atom = XInternAtom(display_, "WM_PROTOCOLS", False);
    const Atom delete_atom = XInternAtom(display_, "WM_DELETE_WINDOW", False);
    // A window manager sends the message only to a window that takes part in the protocol; other
    // windows it would destroy.
    Atom *protocols = nullptr;
    int count = 0;
    bool takes_part = false;
    if (XGetWMProtocols(display_, window, &protocols, &count)) {
        for (int i = 0; i < count; ++i)
            takes_part = takes_part || protocols[i] == delete_atom;
        XFree(protocols);
    }
    if (!takes_part)
        return fail(QStringLiteral("window 0x%1 does not list WM_DELETE_WINDOW in WM_PROTOCOLS").arg(window, 0, 16));

    // The message carries the protocol's atom first and a timestamp second, both as 32-bit items.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols_atom;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_atom);
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers to the client that created the window, whatever
    // events it selected.
    if (!XSendEvent(display_, window, False, NoEventMask, &event))
        return fail(QStringLiteral("XSendEvent failed"));
    return sync();
}

// A window manager may take over the request and carry it out later, so true does not prove the
// new stacking; is_on_top() checks that.
bool X11Driver::raise(unsigned long window)
{
    if (!display_)
        return false;
    XRaiseWindow(display_, window);
    return sync();
}

// Polls because a window manager may apply the move after sync() has returned. The top left corner
// of the window itself, without any frame, must land exactly on x, y; one pixel off still runs
// into the time limit and gives false.
bool X11Driver::move(unsigned long window, int x, int y)
{
    if (!display_)
        return false;
    XMoveWindow(display_, window, x, y);
    sync();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < FOCUS_WAIT_MS) {
        const auto described = describe(window);
        if (!described)
            return false;
        if (described->geometry.topLeft() == QPoint(x, y))
            return true;
        QThread::msleep(20);
    }
    return false;
}

// Looks only at the root's children, so the window must be one of them: one inside a frame is not
// met in the list and gives false. Windows above it count only when they are viewable and overlap
// its rectangle.
bool X11Driver::is_on_top(unsigned long window)
{
    if (!display_)
        return false;
    const auto self = describe(window);
    if (!self || !self->viewable)
        return false;
    Window root = None, parent = None;
    Window *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
        return false;
    // The children come bottom first.
    bool above = false;
    bool covered = false;
    for (unsigned int i = 0; i < count && !covered; ++i) {
        if (children[i] == window) {
            above = true;
            continue;
        }
        if (!above)
            continue;
        // A sibling that has just gone yields nullopt and covers nothing.
        const auto other = describe(children[i]);
        covered = other && other->viewable && other->geometry.intersects(self->geometry);
    }
    if (children)
        XFree(children);
    return above && !covered;
}

// Toolkits may give the focus to a child window, so a focused descendant counts as well.
bool X11Driver::has_focus(unsigned long window)
{
    if (!display_)
        return false;
    Window focused = None;
    int revert = 0;
    XGetInputFocus(display_, &focused, &revert);
    return focused == window || is_same_or_inside(display_, focused, window);
}

// Repeats the request, since the server refuses the focus to a window that is not yet viewable and
// a window manager may move it elsewhere. The error handler swallows such refusals, and the next
// round tries again.
bool X11Driver::focus(unsigned long window, QString *error)
{
    if (!display_) {
        if (error)
            *error = QStringLiteral("no X connection");
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < FOCUS_WAIT_MS) {
        XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
        sync();
        if (has_focus(window))
            return true;
        QThread::msleep(50);
    }
    if (error)
        *error = QStringLiteral("window 0x%1 did not get the keyboard focus within %2 ms")
                     .arg(window, 0, 16)
                     .arg(FOCUS_WAIT_MS);
    return false;
}

// Takes coordinates on the default screen, not within a window, and clicks whatever lies on top
// there. The pauses give the client time to see the pointer arrive before the press, and the press
// before the release.
bool X11Driver::click(int x, int y, QString *error)
{
    if (!display_) {
        if (error)
            *error = QStringLiteral("no X connection");
        return false;
    }
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
    sync();
    QThread::msleep(CLICK_GAP_MS);
    XTestFakeButtonEvent(display_, Button1, True, CurrentTime);
    sync();
    QThread::msleep(CLICK_GAP_MS);
    XTestFakeButtonEvent(display_, Button1, False, CurrentTime);
    if (!sync()) {
        if (error)
            *error = QStringLiteral("the X connection failed while clicking");
        return false;
    }
    return true;
}

// One press or release, followed by the pause that separates it from the next event. The caller
// must have checked display_.
bool X11Driver::fake_key(unsigned int keycode, bool press)
{
    XTestFakeKeyEvent(display_, keycode, press ? True : False, CurrentTime);
    const bool ok = sync();
    QThread::msleep(KEY_GAP_MS);
    return ok;
}

// Holds the keys down in the given order and lets them go in reverse. Names are X keysym names:
// for "Control_L", "c" the events are Control_L down, c down, c up, Control_L up.
bool X11Driver::chord(const std::vector<QString> &keys, QString *error,
                      std::chrono::steady_clock::time_point *last_pressed)
{
    if (!display_) {
        if (error)
            *error = QStringLiteral("no X connection");
        return false;
    }
    // All names are resolved before the first press, so an unknown one fails without leaving a key
    // held down.
    std::vector<unsigned int> codes;
    for (const QString &name : keys) {
        const KeySym keysym = XStringToKeysym(name.toLatin1().constData());
        const KeyCode code = keysym == NoSymbol ? 0 : XKeysymToKeycode(display_, keysym);
        if (code == 0) {
            if (error)
                *error = QStringLiteral("the keyboard map has no key for \"%1\"").arg(name);
            return false;
        }
        codes.push_back(code);
    }
    bool ok = true;
    for (size_t i = 0; i < codes.size(); ++i) {
        XTestFakeKeyEvent(display_, codes[i], True, CurrentTime);
        ok = sync() && ok;
        // Taken once the server has the last press and before the pause, so a reaction time
        // measured from it does not include KEY_GAP_MS.
        if (i + 1 == codes.size() && last_pressed)
            *last_pressed = std::chrono::steady_clock::now();
        QThread::msleep(KEY_GAP_MS);
    }
    // Runs even after a failed press, and calls fake_key() before looking at ok, so that no key
    // stays down.
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
        ok = fake_key(*it, false) && ok;
    if (!ok && error)
        *error = QStringLiteral("the X connection failed while pressing keys");
    return ok;
}

// Types one character at a time and stops at the first problem; what came before it has already
// been typed. With a focus_window of 0 the focus is not checked.
bool X11Driver::type_text(const QString &text, QString *error, unsigned long focus_window)
{
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (!display_)
        return fail(QStringLiteral("no X connection"));
    const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
    for (int typed = 0; typed < text.size(); ++typed) {
        const QChar character = text.at(typed);
        const ushort unicode = character.unicode();
        // Only printable ASCII is accepted, so tabs and line breaks fail too; an e with an acute
        // accent is reported as U+00e9.
        if (unicode < 0x20 || unicode > 0x7e)
            return fail(QStringLiteral("cannot type U+%1").arg(unicode, 4, 16, QLatin1Char('0')));
        // Printable ASCII characters are their own keysyms.
        const KeySym keysym = unicode;
        const KeyCode code = XKeysymToKeycode(display_, keysym);
        if (code == 0)
            return fail(QStringLiteral("the keyboard map has no key for '%1'").arg(character));
        bool shifted = false;
        // Level 0 is the key alone, level 1 the key with Shift. On a usual layout "a" and "A"
        // share one keycode: "a" is found on level 0, "A" on level 1 and so needs Shift. Only the
        // first layout group is looked at.
        if (XkbKeycodeToKeysym(display_, code, 0, 0) == keysym)
            shifted = false;
        else if (XkbKeycodeToKeysym(display_, code, 0, 1) == keysym && shift != 0)
            shifted = true;
        else
            return fail(QStringLiteral("'%1' is not on the first two levels of its key").arg(character));
        // Checked before each character, so that when another window takes the focus the rest of
        // the text does not go there.
        if (focus_window != 0 && !has_focus(focus_window))
            return fail(QStringLiteral("the window lost the keyboard focus after %1 of %2 characters")
                            .arg(typed)
                            .arg(text.size()));
        bool ok = true;
        if (shifted)
            ok = fake_key(shift, true);
        ok = fake_key(code, true) && ok;
        ok = fake_key(code, false) && ok;
        // Shift is released even when the key itself failed; otherwise it would alter whatever is
        // typed next.
        if (shifted)
            ok = fake_key(shift, false) && ok;
        if (!ok)
            return fail(QStringLiteral("the X connection failed while typing"));
    }
    return true;
}

// Copies from the root window, so the image shows what is on the screen, overlapping windows
// included. The rectangle must lie within the screen: otherwise the server refuses the request and
// the result is a null image.
QImage X11Driver::grab(const QRect &rect)
{
    if (!display_ || rect.isEmpty())
        return QImage();
    XImage *image = XGetImage(display_, DefaultRootWindow(display_), rect.x(), rect.y(),
                              static_cast<unsigned int>(rect.width()), static_cast<unsigned int>(rect.height()),
                              AllPlanes, ZPixmap);
    if (!image)
        return QImage();
    QImage result(rect.size(), QImage::Format_RGB32);
    for (int y = 0; y < rect.height(); ++y) {
        for (int x = 0; x < rect.width(); ++x) {
            // XGetPixel hides the server's byte order and pixel size, and the image's masks say
            // where the colours sit, so the copy does not depend on the screen's depth.
            const unsigned long pixel = XGetPixel(image, x, y);
            result.setPixel(x, y, qRgb(channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                                       channel(pixel, image->blue_mask)));
        }
    }
    XDestroyImage(image);
    return result;
}

} // namespace tavrix::test
