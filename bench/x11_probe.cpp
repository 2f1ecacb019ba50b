// Times what a user sees on an X server: a program's window appearing after exec, and a window
// appearing after a key chord typed through XTest. Window appearances are taken from MapNotify
// events on the root window (SubstructureNotify), selected before the measured action starts, so
// no appearance can slip between the action and the watch. Without a window manager top-level
// windows are children of the root, which is how the benchmark runs (Xvfb).
//
//   tavrix-bench-x11 start --title T [--log FILE] [--timeout S] -- PROGRAM ARGS...
//       execs PROGRAM in a session of its own, its output appended to FILE (default /dev/null),
//       and prints "<ms> <pid>" once a window of that process titled T is mapped; the program is
//       left running.
//   tavrix-bench-x11 hotkey --pid P --title T [--runs N] [--gap-ms G] [--focus-class C] [--timeout S]
//       per run: hides P's window T with Shift+A if it shows, waits G ms, gives the keyboard focus
//       to the largest window of class C, types Shift+Q and prints the ms from the server having
//       Q's press to the MapNotify of P's window T.
//   tavrix-bench-x11 keys [--focus-class C] KEY...   presses the keys (keysym names), releases
//       them in reverse order.
//   tavrix-bench-x11 wait-window --class C [--title-contains X] [--timeout S]
//       waits until a mapped top-level window of class C (and title containing X) exists.
//   tavrix-bench-x11 gap --pid P --title T [--focus-class C] [--seconds S]
//       gives the keyboard focus to the largest window of class C, types Shift+Q, and for S
//       seconds (default 4) asks P's window T every 10 ms whether it is alive, as desktops do
//       (_NET_WM_PING); prints the longest ms the window took to answer one ping. A window whose
//       GUI thread is busy answers late: a desktop marks it "not responding" after a few seconds.
//
// Every wait is bounded; a failure prints a line to stderr and exits with status 1.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string &why)
{
    std::fprintf(stderr, "tavrix-bench-x11: %s\n", why.c_str());
    std::exit(1);
}

double ms_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Options {
    std::string title;
    std::string title_contains;
    std::string focus_class;
    std::string window_class;
    std::string log = "/dev/null";
    pid_t pid = 0;
    int runs = 1;
    int gap_ms = 1500;
    double timeout_s = 30;
    double seconds = 4;
    std::vector<std::string> rest;
};

Options parse(int argc, char **argv, int first)
{
    Options o;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                fail("missing value after " + arg);
            return argv[++i];
        };
        if (arg == "--title")
            o.title = value();
        else if (arg == "--title-contains")
            o.title_contains = value();
        else if (arg == "--focus-class")
            o.focus_class = value();
        else if (arg == "--log")
            o.log = value();
        else if (arg == "--class")
            o.window_class = value();
        else if (arg == "--pid")
            o.pid = static_cast<pid_t>(std::atoi(value().c_str()));
        else if (arg == "--runs")
            o.runs = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--gap-ms")
            o.gap_ms = std::max(0, std::atoi(value().c_str()));
        else if (arg == "--timeout")
            o.timeout_s = std::atof(value().c_str());
        else if (arg == "--seconds")
            o.seconds = std::atof(value().c_str());
        else if (arg == "--") {
            for (++i; i < argc; ++i)
                o.rest.push_back(argv[i]);
        } else
            o.rest.push_back(arg);
    }
    return o;
}

class Server {
public:
    Server()
    {
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_)
            fail("cannot open the X display (DISPLAY not set?)");
        // The programs started by `start` must not inherit our connection.
        ::fcntl(ConnectionNumber(dpy_), F_SETFD, FD_CLOEXEC);
        int event, error, major, minor;
        if (!XTestQueryExtension(dpy_, &event, &error, &major, &minor))
            fail("the X server has no XTEST extension");
        root_ = DefaultRootWindow(dpy_);
        utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
        net_wm_name_ = XInternAtom(dpy_, "_NET_WM_NAME", False);
        net_wm_pid_ = XInternAtom(dpy_, "_NET_WM_PID", False);
        // Structure notify too: a window answers _NET_WM_PING by sending to the root with that mask.
        XSelectInput(dpy_, root_, SubstructureNotifyMask | StructureNotifyMask);
        XSync(dpy_, False);
    }
    ~Server() { XCloseDisplay(dpy_); }

    std::string title(Window w)
    {
        std::string text = property_text(w, net_wm_name_, utf8_);
        if (text.empty())
            text = property_text(w, XA_WM_NAME, AnyPropertyType);
        return text;
    }

    pid_t pid(Window w)
    {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char *data = nullptr;
        pid_t result = 0;
        if (XGetWindowProperty(dpy_, w, net_wm_pid_, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data && format == 32 && count == 1)
            result = static_cast<pid_t>(*reinterpret_cast<unsigned long *>(data));
        if (data)
            XFree(data);
        return result;
    }

    std::string window_class(Window w)
    {
        XClassHint hint{};
        std::string text;
        if (XGetClassHint(dpy_, w, &hint)) {
            text = std::string(hint.res_name ? hint.res_name : "") + " " + (hint.res_class ? hint.res_class : "");
            if (hint.res_name)
                XFree(hint.res_name);
            if (hint.res_class)
                XFree(hint.res_class);
        }
        for (char &c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    bool viewable(Window w, int *area = nullptr)
    {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(dpy_, w, &attributes))
            return false;
        if (area)
            *area = attributes.width * attributes.height;
        return attributes.map_state == IsViewable;
    }

    std::vector<Window> top_levels()
    {
        Window root_return, parent;
        Window *children = nullptr;
        unsigned count = 0;
        std::vector<Window> list;
        if (XQueryTree(dpy_, root_, &root_return, &parent, &children, &count)) {
            list.assign(children, children + count);
            if (children)
                XFree(children);
        }
        return list;
    }

    std::optional<Window> find(const std::string &title, pid_t pid)
    {
        for (Window w : top_levels())
            if (viewable(w) && (pid == 0 || this->pid(w) == pid) && this->title(w) == title)
                return w;
        return std::nullopt;
    }

    // The largest mapped top-level window whose WM_CLASS contains cls (lower case).
    std::optional<Window> largest_of_class(const std::string &cls, const std::string &title_part = std::string())
    {
        std::optional<Window> best;
        int best_area = 0;
        for (Window w : top_levels()) {
            int area = 0;
            if (!viewable(w, &area) || window_class(w).find(cls) == std::string::npos)
                continue;
            if (!title_part.empty() && title(w).find(title_part) == std::string::npos)
                continue;
            if (area > best_area) {
                best = w;
                best_area = area;
            }
        }
        return best;
    }

    void focus(Window w)
    {
        XRaiseWindow(dpy_, w);
        XSetInputFocus(dpy_, w, RevertToPointerRoot, CurrentTime);
        XSync(dpy_, False);
    }

    KeyCode keycode(const std::string &name)
    {
        KeySym sym = XStringToKeysym(name.c_str());
        if (sym == NoSymbol)
            fail("unknown keysym " + name);
        KeyCode code = XKeysymToKeycode(dpy_, sym);
        if (!code)
            fail("no key for " + name);
        return code;
    }

    // Presses the keys in order; returns when the server has the last press.
    Clock::time_point press(const std::vector<KeyCode> &codes)
    {
        for (KeyCode code : codes)
            XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
        XSync(dpy_, False);
        return Clock::now();
    }

    void release(const std::vector<KeyCode> &codes)
    {
        for (auto it = codes.rbegin(); it != codes.rend(); ++it)
            XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
        XSync(dpy_, False);
    }

    // Drops every event received so far.
    void discard() { XSync(dpy_, True); }

    // Sends _NET_WM_PING with serial to w and waits for w's answer, which comes back to the root
    // window; the round trip in ms, or nothing at the deadline.
    std::optional<double> ping(Window w, long serial, Clock::time_point deadline)
    {
        const Atom protocols = XInternAtom(dpy_, "WM_PROTOCOLS", False);
        const Atom net_wm_ping = XInternAtom(dpy_, "_NET_WM_PING", False);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(net_wm_ping);
        event.xclient.data.l[1] = serial;  // stands in for the timestamp; echoed back
        event.xclient.data.l[2] = static_cast<long>(w);
        const Clock::time_point sent = Clock::now();
        XSendEvent(dpy_, w, False, NoEventMask, &event);
        XFlush(dpy_);
        const int fd = ConnectionNumber(dpy_);
        for (;;) {
            while (XPending(dpy_)) {
                XEvent reply;
                XNextEvent(dpy_, &reply);
                if (reply.type == ClientMessage && reply.xclient.message_type == protocols &&
                    static_cast<Atom>(reply.xclient.data.l[0]) == net_wm_ping && reply.xclient.data.l[1] == serial)
                    return ms_between(sent, Clock::now());
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return std::nullopt;
            pollfd pfd{fd, POLLIN, 0};
            ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 100)));
        }
    }

    // Waits for a MapNotify (or UnmapNotify with unmap) of a top-level window for which accept()
    // holds; the time the event was read, or nothing at the deadline.
    template <typename Accept>
    std::optional<Clock::time_point> wait_for(int type, Clock::time_point deadline, Accept accept)
    {
        const int fd = ConnectionNumber(dpy_);
        for (;;) {
            while (XPending(dpy_)) {
                XEvent event;
                XNextEvent(dpy_, &event);
                const Clock::time_point seen = Clock::now();
                if (event.type != type)
                    continue;
                const Window w = type == MapNotify ? event.xmap.window : event.xunmap.window;
                if (accept(w))
                    return seen;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return std::nullopt;
            pollfd pfd{fd, POLLIN, 0};
            ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
        }
    }

private:
    std::string property_text(Window w, Atom property, Atom type_wanted)
    {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char *data = nullptr;
        std::string text;
        if (XGetWindowProperty(dpy_, w, property, 0, 1024, False, type_wanted, &type, &format, &count, &after,
                               &data) == Success &&
            data && format == 8)
            text.assign(reinterpret_cast<char *>(data), count);
        if (data)
            XFree(data);
        return text;
    }

    Display *dpy_ = nullptr;
    Window root_ = 0;
    Atom utf8_ = 0, net_wm_name_ = 0, net_wm_pid_ = 0;
};

Clock::time_point deadline_after(double seconds)
{
    return Clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

int cmd_start(const Options &o)
{
    if (o.title.empty() || o.rest.empty())
        fail("start needs --title and a program");
    Server x;
    x.discard();
    const Clock::time_point t0 = Clock::now();
    const pid_t child = ::fork();
    if (child < 0)
        fail("fork failed");
    if (child == 0) {
        ::setsid();
        // Our stdout carries the result line; the program's chatter goes to its log.
        const int log = ::open(o.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
            ::close(log);
        }
        std::vector<char *> argv;
        for (const std::string &a : o.rest)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "cannot exec %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    const auto mapped = x.wait_for(MapNotify, deadline_after(o.timeout_s),
                                   [&](Window w) { return x.pid(w) == child && x.title(w) == o.title; });
    if (!mapped) {
        ::kill(-child, SIGKILL);
        int status;
        ::waitpid(child, &status, 0);
        fail("no window titled \"" + o.title + "\" within the time limit");
    }
    std::printf("%.2f %d\n", ms_between(t0, *mapped), static_cast<int>(child));
    return 0;
}

int cmd_keys(const Options &o)
{
    Server x;
    if (!o.focus_class.empty()) {
        const auto target = x.largest_of_class(o.focus_class);
        if (!target)
            fail("no window of class " + o.focus_class);
        x.focus(*target);
    }
    std::vector<KeyCode> codes;
    for (const std::string &name : o.rest)
        codes.push_back(x.keycode(name));
    x.press(codes);
    x.release(codes);
    return 0;
}

int cmd_wait_window(const Options &o)
{
    Server x;
    const auto deadline = deadline_after(o.timeout_s);
    while (Clock::now() < deadline) {
        if (auto w = x.largest_of_class(o.window_class, o.title_contains)) {
            std::printf("0x%lx\n", *w);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fail("no window of class " + o.window_class + " titled with \"" + o.title_contains + "\"");
}

int cmd_hotkey(const Options &o)
{
    if (o.title.empty() || o.pid <= 0)
        fail("hotkey needs --title and --pid");
    Server x;
    const std::vector<KeyCode> shift_q{x.keycode("Shift_L"), x.keycode("q")};
    const std::vector<KeyCode> shift_a{x.keycode("Shift_L"), x.keycode("a")};
    auto is_target = [&](Window w) { return x.pid(w) == o.pid && x.title(w) == o.title; };

    for (int run = 0; run < o.runs; ++run) {
        if (auto shown = x.find(o.title, o.pid)) {
            x.discard();
            const Window w = *shown;
            x.press(shift_a);
            x.release(shift_a);
            if (!x.wait_for(UnmapNotify, deadline_after(o.timeout_s), [&](Window u) { return u == w; }))
                fail("Shift+A did not hide the window");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(o.gap_ms));
        if (!o.focus_class.empty()) {
            const auto target = x.largest_of_class(o.focus_class);
            if (!target)
                fail("no window of class " + o.focus_class + " to type into");
            x.focus(*target);
        }
        x.discard();
        const Clock::time_point pressed = x.press(shift_q);
        x.release(shift_q);
        const auto mapped = x.wait_for(MapNotify, deadline_after(o.timeout_s), is_target);
        if (!mapped)
            fail("Shift+Q brought no window titled \"" + o.title + "\" within the time limit");
        std::printf("%.2f\n", ms_between(pressed, *mapped));
        std::fflush(stdout);
    }
    return 0;
}

int cmd_gap(const Options &o)
{
    if (o.title.empty() || o.pid <= 0)
        fail("gap needs --title and --pid");
    Server x;
    const auto window = x.find(o.title, o.pid);
    if (!window)
        fail("no window titled \"" + o.title + "\" of that process");
    if (!x.ping(*window, 1, deadline_after(o.timeout_s)))
        fail("the window does not answer _NET_WM_PING");
    if (!o.focus_class.empty()) {
        const auto target = x.largest_of_class(o.focus_class);
        if (!target)
            fail("no window of class " + o.focus_class + " to type into");
        x.focus(*target);
    }
    const std::vector<KeyCode> shift_q{x.keycode("Shift_L"), x.keycode("q")};
    x.discard();
    x.press(shift_q);
    x.release(shift_q);
    double longest = 0;
    long serial = 2;
    const auto end = deadline_after(o.seconds);
    while (Clock::now() < end) {
        const auto took = x.ping(*window, serial++, deadline_after(o.timeout_s));
        if (!took)
            fail("the window stopped answering _NET_WM_PING");
        longest = std::max(longest, *took);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("%.2f\n", longest);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        fail("usage: tavrix-bench-x11 start|hotkey|keys|wait-window|gap ...");
    const std::string command = argv[1];
    const Options options = parse(argc, argv, 2);
    if (command == "start")
        return cmd_start(options);
    if (command == "hotkey")
        return cmd_hotkey(options);
    if (command == "keys")
        return cmd_keys(options);
    if (command == "wait-window")
        return cmd_wait_window(options);
    if (command == "gap")
        return cmd_gap(options);
    fail("unknown command " + command);
}
