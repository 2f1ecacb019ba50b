// The answer window on Wayland compositors, through real compositors on their headless backends.
// On sway (wlr-layer-shell) tavrix-overlay must put the answer window on the overlay layer at
// 100,100 with 600x700, above the main window, which stays an ordinary toplevel; what is on
// screen is read back from the compositor with grim. It never takes the keyboard (sway's seat keeps
// its focus), yet clicks of a virtual pointer on "复制答案" and "×" work (the answer read back with
// wl-paste). A client whose overlay process dies must show answers in its own widget again, and
// the overlay process must end with its client. On
// weston (no layer shell) the client keeps the widget overlay.
//
// sway refuses to run as root, which the tests are run as in CI: it and every client of it then
// run as user nobody, in a runtime directory owned by nobody.
//
// The client cases start this same program again as the client (the case clientRole, told its
// part by TAVRIX_OVERLAY_CHILD), because a client must run on the wayland platform, as the
// compositor's user, while this process stays where ctest started it.

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstring>
#include <type_traits>
#include <functional>
#include <memory>
#include <thread>

#include <dlfcn.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "answer/answer_events.h"
#include "answer/answer_overlay.h"
#include "answer/answer_surface.h"
#include "app/main_window.h"
#include "local_service.h"
#include "window_fixture.h"
#include "screen_pixels.h"
#include "shown_window.h"
#include "wayland_compositor.h"
#include "support/test_run.h"

using nlohmann::json;
using namespace tavrix;
using namespace tavrix::test;

namespace {

const QString kMainTitle = QStringLiteral("Tavrix-Linux版本");
const QString kOverlayTitle = QStringLiteral("答案结果");
const QString kLayerChoice = QStringLiteral(
    "Wayland 会话: 答案窗口由 tavrix-overlay 显示在混成器的覆盖层 (layer-shell) 上，始终在其他窗口之上");
const QString kNoLayerShellChoice = QStringLiteral(
    "Wayland 会话: 混成器不支持 layer-shell (zwlr_layer_shell_v1)，答案窗口是普通窗口，可能被浏览器等窗口遮住");
const QString kFallBackLine = QStringLiteral(
    "警告: 答案窗口程序 tavrix-overlay 已停止（进程被终止），改用普通答案窗口");
// The output's own colour, set in the configuration: nothing of ours is drawn where it shows.
const QColor kBackground(0x20, 0x20, 0x20);

QString overlay_program() { return QStringLiteral(TAVRIX_TEST_BIN_DIR "/tavrix-overlay"); }

bool is_root() { return ::geteuid() == 0; }

bool background(const QColor &c)
{
    return qAbs(c.red() - kBackground.red()) <= 2 && qAbs(c.green() - kBackground.green()) <= 2 &&
           qAbs(c.blue() - kBackground.blue()) <= 2;
}

// The overlay's title bar where it belongs, whatever lies below: its top row blue from x 110 to
// 690 (inside the rounded corners), darkening downwards as its gradient does.
bool title_bar_at_its_place(const QImage &screen, QString *why)
{
    for (int x = 110; x <= 690; x += 10) {
        if (!title_blue(screen.pixelColor(x, 102))) {
            *why = QString("not the title bar at %1,102: %2").arg(x).arg(describe(screen.pixelColor(x, 102)));
            return false;
        }
    }
    const QColor top = screen.pixelColor(400, 102), bottom = screen.pixelColor(400, 137);
    if (top.blue() < bottom.blue() + 20) {
        *why = "no gradient from " + describe(top) + " to " + describe(bottom);
        return false;
    }
    return true;
}

// Every node's name in a swaymsg tree, with whether it is a view (a toplevel window).
void collect_views(const json &node, QStringList *views, QStringList *names)
{
    if (!node.is_object())
        return;
    if (node.contains("name") && node["name"].is_string()) {
        const QString name = QString::fromStdString(node["name"].get<std::string>());
        names->append(name);
        if (node.contains("shell") && node["shell"].is_string())
            views->append(name);
    }
    for (const char *children : {"nodes", "floating_nodes"}) {
        if (node.contains(children) && node[children].is_array())
            for (const json &child : node[children])
                collect_views(child, views, names);
    }
}

// The name of the node with this id in a swaymsg tree; false when there is none.
bool node_name(const json &node, qint64 id, QString *name)
{
    if (!node.is_object())
        return false;
    if (node.value("id", qint64(-1)) == id) {
        *name = QString::fromStdString(node.value("name", std::string()));
        return true;
    }
    for (const char *children : {"nodes", "floating_nodes"}) {
        if (node.contains(children) && node[children].is_array())
            for (const json &child : node[children])
                if (node_name(child, id, name))
                    return true;
    }
    return false;
}

// sway on its headless backend, as nobody when we are root.
class Sway {
public:
    ~Sway()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(3000)) {
                process_.kill();
                process_.waitForFinished(3000);
            }
        }
        if (!dir_.isEmpty())
            QDir(dir_).removeRecursively();
    }

    bool start(QString *why)
    {
        if (QStandardPaths::findExecutable("sway").isEmpty()) {
            *why = "sway is not installed";
            return false;
        }
        QByteArray pattern = QDir::temp().filePath("tavrix-sway-XXXXXX").toLocal8Bit();
        if (!::mkdtemp(pattern.data())) {
            *why = "no temporary directory";
            return false;
        }
        dir_ = QString::fromLocal8Bit(pattern);
        QFile config(dir_ + "/sway.conf");
        if (!config.open(QIODevice::WriteOnly)) {
            *why = "cannot write the sway configuration";
            return false;
        }
        config.write("output HEADLESS-1 resolution 1280x1024 position 0 0 bg #202020 solid_color\n"
                     "default_border none\n");
        config.close();
        if (is_root()) {
            const passwd *nobody = ::getpwnam("nobody");
            if (!nobody || ::chown(pattern.constData(), nobody->pw_uid, nobody->pw_gid) != 0) {
                *why = "cannot give the runtime directory to user nobody";
                return false;
            }
            uid_ = nobody->pw_uid;
        }
        ::chmod(pattern.constData(), 0700);

        QProcessEnvironment env = base_environment();
        env.insert("WLR_BACKENDS", "headless");
        env.insert("WLR_LIBINPUT_NO_DEVICES", "1");
        env.insert("WLR_RENDERER", "pixman");
        prepare(process_, "sway", {"--config", dir_ + "/sway.conf"}, env);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start();
        if (!process_.waitForStarted(5000)) {
            *why = "sway did not start: " + process_.errorString();
            return false;
        }
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000) {
            log_ += QString::fromUtf8(process_.readAll());
            if (process_.state() == QProcess::NotRunning) {
                *why = "sway ended: " + log_.right(1500);
                return false;
            }
            for (const QFileInfo &info : QDir(dir_).entryInfoList(QDir::System | QDir::Files)) {
                if (info.fileName().startsWith("wayland-") && !info.fileName().endsWith(".lock"))
                    socket_ = info.fileName();
                if (info.fileName().startsWith("sway-ipc."))
                    ipc_ = info.filePath();
            }
            if (!socket_.isEmpty() && !ipc_.isEmpty())
                return true;
            process_.waitForReadyRead(50);
        }
        *why = "sway opened no sockets within 10 s: " + log_.right(1500);
        return false;
    }

    // A client of this compositor: its user, its runtime directory, nothing of the X server.
    QProcessEnvironment client_environment() const
    {
        QProcessEnvironment env = base_environment();
        env.insert("WAYLAND_DISPLAY", socket_);
        env.insert("SWAYSOCK", ipc_);
        return env;
    }

    // Sets the process up to run program as the compositor's user.
    void prepare(QProcess &process, const QString &program, const QStringList &arguments,
                 const QProcessEnvironment &env) const
    {
        if (is_root()) {
            process.setProgram("setpriv");
            process.setArguments(QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", program} +
                                 arguments);
        } else {
            process.setProgram(program);
            process.setArguments(arguments);
        }
        process.setProcessEnvironment(env);
    }

    // Runs a short tool (grim, swaymsg) to its end, bounded.
    bool run(const QString &program, const QStringList &arguments, QByteArray *out, QString *why) const
    {
        QProcess process;
        prepare(process, program, arguments, client_environment());
        process.start();
        if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            *why = program + " failed: " + process.errorString() + " " +
                   QString::fromUtf8(process.readAllStandardError());
            process.kill();
            process.waitForFinished(1000);
            return false;
        }
        *out = process.readAllStandardOutput();
        return true;
    }

    // What the compositor shows, read back through its screencopy protocol.
    bool screenshot(QImage *image, QString *why) const
    {
        QByteArray png;
        if (!run("grim", {"-t", "png", "-"}, &png, why))
            return false;
        if (!image->loadFromData(png, "PNG")) {
            *why = "grim gave no PNG picture";
            return false;
        }
        return true;
    }

    // Screenshots until `drawn` holds for one (a shown window is drawn with the compositor's
    // next frame) or 3 s have passed; the last one stays in *image.
    bool screenshot_until(const std::function<bool(const QImage &)> &drawn, QImage *image, QString *why) const
    {
        QElapsedTimer timer;
        timer.start();
        do {
            if (!screenshot(image, why))
                return false;
            if (drawn(*image))
                return true;
            QTest::qWait(50);
        } while (timer.elapsed() < 3000);
        return true;
    }

    // The views (toplevel windows) in sway's tree.
    bool views(QStringList *views, QString *why) const
    {
        QByteArray out;
        if (!run("swaymsg", {"-t", "get_tree", "--raw"}, &out, why))
            return false;
        const json tree = json::parse(out.constData(), out.constData() + out.size(), nullptr, false);
        QStringList names;
        collect_views(tree, views, &names);
        return true;
    }

    // Where the seat's keyboard goes, as sway itself tracks it: the id and name of the focused
    // node of its tree. While a layer surface holds the keyboard the tree has no focus: id 0.
    bool keyboard_focus(qint64 *id, QString *name, QString *why) const
    {
        QByteArray out;
        if (!run("swaymsg", {"-t", "get_seats", "--raw"}, &out, why))
            return false;
        const json seats = json::parse(out.constData(), out.constData() + out.size(), nullptr, false);
        if (!seats.is_array() || seats.size() != 1 || !seats[0].contains("focus")) {
            *why = "sway reports no single seat: " + QString::fromUtf8(out);
            return false;
        }
        *id = seats[0].value("focus", qint64(0));
        name->clear();
        if (*id == 0)
            return true;
        if (!run("swaymsg", {"-t", "get_tree", "--raw"}, &out, why))
            return false;
        const json tree = json::parse(out.constData(), out.constData() + out.size(), nullptr, false);
        if (!node_name(tree, *id, name)) {
            *why = QString("the focused node %1 is not in sway's tree").arg(*id);
            return false;
        }
        return true;
    }

    QString dir() const { return dir_; }
    QString socket_path() const { return dir_ + "/" + socket_; }

private:
    QProcessEnvironment base_environment() const
    {
        QProcessEnvironment env;
        env.insert("PATH", qEnvironmentVariable("PATH", "/usr/bin:/bin"));
        env.insert("HOME", dir_);
        env.insert("XDG_RUNTIME_DIR", dir_);
        env.insert("LANG", "C.UTF-8");
        // Sanitizer runs keep their settings (and what they preload) in the processes they start.
        for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LD_PRELOAD"})
            if (qEnvironmentVariableIsSet(name))
                env.insert(name, qEnvironmentVariable(name));
        return env;
    }

    QString dir_;
    QString socket_;
    QString ipc_;
    QString log_;
    uid_t uid_ = 0;
    QProcess process_;
};

// A running tavrix-overlay, spoken to as the client speaks to it.
class OverlayPeer {
public:
    explicit OverlayPeer(const Sway &sway) { sway.prepare(process, overlay_program(), {}, sway.client_environment()); }
    ~OverlayPeer()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }

    void send(const json &message)
    {
        const std::string line = message.dump() + "\n";
        process.write(line.data(), static_cast<qint64>(line.size()));
    }
    void send_raw(const QByteArray &bytes) { process.write(bytes); }

    // Waits (bounded) for a message of the overlay that satisfies match.
    bool wait_for(const std::function<bool(const json &)> &match, int timeout_ms, json *found = nullptr)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            buffer_ += process.readAllStandardOutput();
            int newline;
            while ((newline = buffer_.indexOf('\n')) >= 0) {
                const QByteArray line = buffer_.left(newline);
                buffer_.remove(0, newline + 1);
                const json message = json::parse(line.constData(), line.constData() + line.size(), nullptr, false);
                if (message.is_object() && match(message)) {
                    if (found)
                        *found = message;
                    return true;
                }
            }
            const qint64 left = timeout_ms - timer.elapsed();
            if (left <= 0 || process.state() == QProcess::NotRunning)
                return false;
            process.waitForReadyRead(static_cast<int>(qMin<qint64>(left, 100)));
        }
    }

    bool wait_visible(bool visible, int timeout_ms)
    {
        return wait_for([visible](const json &m) { return m.value("visible", !visible) == visible; }, timeout_ms);
    }

    json query()
    {
        send({{"query", true}});
        json reply;
        if (!wait_for([](const json &m) { return m.contains("state"); }, 5000, &reply))
            return json();
        return reply["state"];
    }

    QProcess process;

private:
    QByteArray buffer_;
};

// A client (this program, case clientRole) on a compositor, with its lines read as they come.
class ChildClient {
public:
    ~ChildClient()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }

    void start(const QString &part, QProcessEnvironment env, const Sway *sway)
    {
        env.insert("TAVRIX_OVERLAY_CHILD", part);
        env.insert("QT_QPA_PLATFORM", "wayland");
        const QString self = QCoreApplication::applicationFilePath();
        if (sway)
            sway->prepare(process, self, {"clientRole"}, env);
        else {
            process.setProgram(self);
            process.setArguments({"clientRole"});
            process.setProcessEnvironment(env);
        }
        process.start();
    }

    // Waits (bounded) for a line starting with prefix; returns the rest of it.
    bool wait_line(const QString &prefix, int timeout_ms, QString *rest = nullptr)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            output += QString::fromUtf8(process.readAllStandardOutput());
            errors += QString::fromUtf8(process.readAllStandardError());
            for (const QString &line : output.split('\n')) {
                if (line.startsWith(prefix)) {
                    if (rest)
                        *rest = line.mid(prefix.size()).trimmed();
                    return true;
                }
            }
            const qint64 left = timeout_ms - timer.elapsed();
            if (left <= 0 || process.state() == QProcess::NotRunning)
                return false;
            process.waitForReadyRead(static_cast<int>(qMin<qint64>(left, 100)));
        }
    }

    bool finish(int timeout_ms)
    {
        const bool ended = process.waitForFinished(timeout_ms);
        output += QString::fromUtf8(process.readAllStandardOutput());
        errors += QString::fromUtf8(process.readAllStandardError());
        return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    QString transcript() const { return output.right(3000) + "\n--- stderr ---\n" + errors.right(2000); }

    QProcess process;
    QString output;
    QString errors;
};

// A point of the screen and what must be seen there.
struct PixelRow {
    const char *what;
    QPoint at;
    bool (*expected)(const QColor &);
};

bool process_gone(qint64 pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    // A zombie has ended; only its parent has yet to collect it.
    const QByteArray text = stat.readAll();
    const int paren = text.lastIndexOf(')');
    return paren > 0 && text.mid(paren + 2, 1) == "Z";
}

// In the client: waits (bounded) for the test's go-ahead on standard input, serving events.
bool wait_for_go(int timeout_ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeout_ms) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 0) > 0) {
            char line[16] = {};
            return ::read(STDIN_FILENO, line, sizeof line - 1) > 0 && QByteArray(line).startsWith("go");
        }
        QTest::qWait(20);
    }
    return false;
}

void say(const QString &line)
{
    const QByteArray bytes = (line + "\n").toUtf8();
    if (::write(STDOUT_FILENO, bytes.constData(), static_cast<size_t>(bytes.size())) < 0)
        qWarning("cannot write to the test");
}

} // namespace

// A pointer of our own on the compositor, through wlr-virtual-pointer: the headless backend has
// no input devices, and a click must reach the overlay as a user's would. libwayland-client's C
// ABI and the two protocol interfaces are declared here (no development headers are needed).
namespace vp {

extern "C" {
struct wl_display;
struct wl_proxy;
struct wl_message {
    const char *name;
    const char *signature;
    const void *const *types;
};
struct wl_interface {
    const char *name;
    int version;
    int method_count;
    const wl_message *methods;
    int event_count;
    const wl_message *events;
};
struct registry_listener {
    void (*global)(void *, wl_proxy *, uint32_t, const char *, uint32_t);
    void (*global_remove)(void *, wl_proxy *, uint32_t);
};
struct callback_listener {
    void (*done)(void *, wl_proxy *, uint32_t);
};
}

const void *const kNoTypes[8] = {};
extern const wl_interface kPointerInterface;
const void *kCreateTypes[2] = {nullptr, &kPointerInterface};  // seat (filled in), new pointer
const wl_message kManagerMethods[] = {{"create_virtual_pointer", "?on", kCreateTypes}, {"destroy", "", kNoTypes}};
const wl_interface kManagerInterface = {"zwlr_virtual_pointer_manager_v1", 1, 2, kManagerMethods, 0, nullptr};
const wl_message kPointerMethods[] = {
    {"motion", "uff", kNoTypes},         {"motion_absolute", "uuuuu", kNoTypes}, {"button", "uuu", kNoTypes},
    {"axis", "uuf", kNoTypes},           {"frame", "", kNoTypes},                {"axis_source", "u", kNoTypes},
    {"axis_stop", "uu", kNoTypes},       {"axis_discrete", "uufi", kNoTypes},    {"destroy", "", kNoTypes}};
const wl_interface kPointerInterface = {"zwlr_virtual_pointer_v1", 1, 9, kPointerMethods, 0, nullptr};

constexpr uint32_t kMotionAbsolute = 1, kButton = 2, kFrame = 4, kPointerDestroy = 8, kManagerDestroy = 1;
constexpr uint32_t kLeftButton = 0x110;  // BTN_LEFT

class VirtualPointer {
public:
    // Every proxy is destroyed before the connection goes: libwayland-client frees only what it
    // is told to.
    ~VirtualPointer()
    {
        if (display_) {
            if (pointer_) {
                marshal_(pointer_, kPointerDestroy);
                proxy_destroy_(pointer_);
            }
            if (manager_) {
                marshal_(manager_, kManagerDestroy);
                proxy_destroy_(manager_);
            }
            if (registry_)
                proxy_destroy_(registry_);
            flush_(display_);
            disconnect_(display_);
        }
        if (library_)
            dlclose(library_);
    }

    // Connects to the compositor whose socket is `socket` and makes the pointer.
    bool open(const QString &socket, QString *why)
    {
        library_ = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library_) {
            *why = "libwayland-client.so.0 cannot be opened";
            return false;
        }
        auto find = [this](auto &slot, const char *name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library_, name));
            return slot != nullptr;
        };
        const wl_interface *registry_interface = nullptr, *callback_interface = nullptr;
        if (!find(connect_, "wl_display_connect") || !find(disconnect_, "wl_display_disconnect") ||
            !find(dispatch_pending_, "wl_display_dispatch_pending") ||
            !find(prepare_read_, "wl_display_prepare_read") || !find(read_events_, "wl_display_read_events") ||
            !find(cancel_read_, "wl_display_cancel_read") || !find(get_fd_, "wl_display_get_fd") || !find(flush_, "wl_display_flush") ||
            !find(marshal_, "wl_proxy_marshal") || !find(construct_, "wl_proxy_marshal_constructor") ||
            !find(construct_versioned_, "wl_proxy_marshal_constructor_versioned") ||
            !find(add_listener_, "wl_proxy_add_listener") || !find(proxy_destroy_, "wl_proxy_destroy") || !find(registry_interface, "wl_registry_interface") ||
            !find(callback_interface, "wl_callback_interface") || !find(seat_interface_, "wl_seat_interface")) {
            *why = "libwayland-client.so.0 lacks an entry point";
            return false;
        }
        kCreateTypes[0] = seat_interface_;
        callback_interface_ = callback_interface;
        display_ = connect_(QFile::encodeName(socket).constData());
        if (!display_) {
            *why = "no connection to " + socket;
            return false;
        }
        static const registry_listener listener{
            [](void *data, wl_proxy *, uint32_t name, const char *interface, uint32_t) {
                if (std::strcmp(interface, kManagerInterface.name) == 0)
                    static_cast<VirtualPointer *>(data)->manager_name_ = name;
            },
            [](void *, wl_proxy *, uint32_t) {}};
        registry_ = construct_(reinterpret_cast<wl_proxy *>(display_), 1, registry_interface, nullptr);
        add_listener_(registry_, reinterpret_cast<void (**)(void)>(const_cast<registry_listener *>(&listener)), this);
        if (!roundtrip() || manager_name_ == 0) {
            *why = "the compositor offers no zwlr_virtual_pointer_manager_v1";
            return false;
        }
        manager_ = construct_versioned_(registry_, 0, &kManagerInterface, 1, manager_name_,
                                        kManagerInterface.name, 1u, nullptr);
        pointer_ = construct_(manager_, 0, &kPointerInterface, nullptr, nullptr);
        if (!pointer_ || !roundtrip()) {
            *why = "no virtual pointer";
            return false;
        }
        return true;
    }

    // Moves to x,y of an output of width by height and clicks the left button there.
    bool click(int x, int y, int width, int height)
    {
        marshal_(pointer_, kMotionAbsolute, time_ms(), uint32_t(x), uint32_t(y), uint32_t(width), uint32_t(height));
        marshal_(pointer_, kFrame);
        if (!roundtrip())
            return false;
        QTest::qWait(150);  // the client sees the pointer enter before the press
        marshal_(pointer_, kButton, time_ms(), kLeftButton, 1u);
        marshal_(pointer_, kFrame);
        marshal_(pointer_, kButton, time_ms() + 50, kLeftButton, 0u);
        marshal_(pointer_, kFrame);
        return roundtrip();
    }

private:
    static uint32_t time_ms() { return static_cast<uint32_t>(QDateTime::currentMSecsSinceEpoch()); }

    // Waits (at most 5 s) until the compositor has handled everything sent so far.
    bool roundtrip()
    {
        static const callback_listener listener{[](void *data, wl_proxy *, uint32_t) { *static_cast<bool *>(data) = true; }};
        bool done = false;
        wl_proxy *callback = construct_(reinterpret_cast<wl_proxy *>(display_), 0, callback_interface_, nullptr);
        add_listener_(callback, reinterpret_cast<void (**)(void)>(const_cast<callback_listener *>(&listener)), &done);
        const std::unique_ptr<wl_proxy, void (*)(wl_proxy *)> owned(callback, proxy_destroy_);
        QElapsedTimer timer;
        timer.start();
        while (!done) {
            while (prepare_read_(display_) != 0) {
                if (dispatch_pending_(display_) < 0)
                    return false;
            }
            flush_(display_);
            pollfd readable{get_fd_(display_), POLLIN, 0};
            const qint64 left = 5000 - timer.elapsed();
            if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) {
                cancel_read_(display_);
                return false;
            }
            if (read_events_(display_) < 0 || dispatch_pending_(display_) < 0)
                return false;
        }
        return true;
    }

    void *library_ = nullptr;
    wl_display *display_ = nullptr;
    wl_proxy *registry_ = nullptr;
    wl_proxy *manager_ = nullptr;
    wl_proxy *pointer_ = nullptr;
    uint32_t manager_name_ = 0;
    const wl_interface *seat_interface_ = nullptr;
    const wl_interface *callback_interface_ = nullptr;
    wl_display *(*connect_)(const char *) = nullptr;
    void (*disconnect_)(wl_display *) = nullptr;
    int (*dispatch_pending_)(wl_display *) = nullptr;
    int (*prepare_read_)(wl_display *) = nullptr;
    int (*read_events_)(wl_display *) = nullptr;
    void (*cancel_read_)(wl_display *) = nullptr;
    int (*get_fd_)(wl_display *) = nullptr;
    int (*flush_)(wl_display *) = nullptr;
    void (*marshal_)(wl_proxy *, uint32_t, ...) = nullptr;
    wl_proxy *(*construct_)(wl_proxy *, uint32_t, const wl_interface *, ...) = nullptr;
    wl_proxy *(*construct_versioned_)(wl_proxy *, uint32_t, const wl_interface *, uint32_t, ...) = nullptr;
    int (*add_listener_)(wl_proxy *, void (**)(void), void *) = nullptr;
    void (*proxy_destroy_)(wl_proxy *) = nullptr;
};

} // namespace vp

class OverlayLayerShellTest : public QObject {
    Q_OBJECT

private:
    // sway up, or the case skipped with the reason.
    bool start_sway(Sway &sway)
    {
        QString why;
        if (!sway.start(&why)) {
            skip_reason_ = "sway cannot run here: " + why;
            return false;
        }
        if (QStandardPaths::findExecutable("grim").isEmpty()) {
            skip_reason_ = "grim is not installed: what sway shows cannot be read back";
            return false;
        }
        if (!QFileInfo(overlay_program()).isExecutable()) {
            skip_reason_ = "tavrix-overlay was not built (layer-shell-qt missing)";
            return false;
        }
        return true;
    }

    QString skip_reason_;

private Q_SLOTS:
    void overlayProgramIsALayerSurfaceOnSway()
    {
        Sway sway;
        if (!start_sway(sway))
            TAVRIX_REQUIRE_PART(skip_reason_);

        OverlayPeer overlay(sway);
        overlay.process.start();
        QVERIFY2(overlay.process.waitForStarted(5000), qPrintable(overlay.process.errorString()));

        // Lines that are not its messages change nothing and do not end it.
        overlay.send_raw("not json\n[1,2]\n{\"toggle\":\"yes\"}\n{\"answer\":5}\n\n");
        // It reads its input in order: its answer to a query sent after them says it has read
        // them, and what it shows.
        const json untouched = overlay.query();
        QVERIFY2(untouched.is_object(), "no answer to a query after lines that are not its messages");
        QCOMPARE(overlay.process.state(), QProcess::Running);
        QCOMPARE(untouched.value("visible", true), false);
        QCOMPARE(QString::fromStdString(untouched.value("text", "?")), QString());

        // With no window open the seat's keyboard rests on the workspace; it must stay there.
        qint64 focus_before = 0;
        QString focused_before;
        QString why;
        QVERIFY2(sway.keyboard_focus(&focus_before, &focused_before, &why), qPrintable(why));
        QVERIFY2(focus_before != 0, "sway gave the keyboard to nothing before the overlay started");

        const QString answer = QStringLiteral("第一题的答案是 B");
        QElapsedTimer shown;
        shown.start();
        overlay.send({{"answer", answer.toStdString()}});
        QVERIFY2(overlay.wait_visible(true, 5000), "no {\"visible\": true} after an answer");
        json ready;
        QVERIFY2(overlay.wait_for([](const json &m) { return m.value("ready", false); }, 5000, &ready),
                 "the window was never mapped");
        qInfo("answer to mapped layer surface: %lld ms", shown.elapsed());
        QCOMPARE(QString::fromStdString(ready.value("platform", "")), QString("wayland"));
        QCOMPARE(QString::fromStdString(ready.value("shell", "")), QString("layer-shell"));
        QCOMPARE(QString::fromStdString(ready.value("layer", "")), QString("overlay"));
        QVERIFY2(ready["anchors"] == json::array({"top", "left"}), ready["anchors"].dump().c_str());
        QVERIFY2(ready["margins"] == json::array({100, 100, 0, 0}), ready["margins"].dump().c_str());
        QCOMPARE(QString::fromStdString(ready.value("keyboard", "")), QString("none"));
        QCOMPARE(ready.value("width", 0), 600);
        QCOMPARE(ready.value("height", 0), 700);

        json state = overlay.query();
        QCOMPARE(QString::fromStdString(state.value("text", "")), answer);
        QVERIFY(QString::fromStdString(state.value("status", "")).startsWith("答案更新于: "));

        // Where the compositor drew it: exactly the 600x700 rectangle from 100,100.
        const PixelRow edges[] = {
            {"left of the window", {99, 400}, background},   {"its left column", {100, 400}, light},
            {"its right column", {699, 400}, light},          {"right of the window", {700, 400}, background},
            {"above the window", {400, 99}, background},      {"its top row (title bar)", {400, 100}, title_blue},
            {"its bottom row (status bar)", {400, 799}, light}, {"below the window", {400, 800}, background},
            {"the answer area", {400, 400}, light},
        };
        QImage screen;
        QVERIFY2(sway.screenshot_until([](const QImage &s) { return title_blue(s.pixelColor(400, 115)); }, &screen, &why),
                 qPrintable(why));
        for (const PixelRow &row : edges) {
            const QColor seen = screen.pixelColor(row.at);
            QVERIFY2(row.expected(seen), qPrintable(QString("%1 at %2,%3: %4")
                                                        .arg(row.what).arg(row.at.x()).arg(row.at.y()).arg(describe(seen))));
        }
        // A layer surface is no window of the tiling tree.
        QStringList views;
        QVERIFY2(sway.views(&views, &why), qPrintable(why));
        QVERIFY2(!views.contains(kOverlayTitle), qPrintable(views.join(", ")));

        // Toggling hides and shows it; text and status survive.
        struct ToggleRow {
            bool visible;
            bool (*title_bar)(const QColor &);
        };
        for (const ToggleRow &row : {ToggleRow{false, background}, ToggleRow{true, title_blue}}) {
            overlay.send({{"toggle", true}});
            QVERIFY2(overlay.wait_visible(row.visible, 5000), row.visible ? "not shown again" : "not hidden");
            // The compositor needs a frame to take the surface away or put it back.
            const auto title_bar = row.title_bar;
            QVERIFY2(sway.screenshot_until([title_bar](const QImage &s) { return title_bar(s.pixelColor(400, 115)); },
                                           &screen, &why),
                     qPrintable(why));
            const QColor seen = screen.pixelColor(400, 115);
            QVERIFY2(row.title_bar(seen), qPrintable(QString("after a toggle to %1 the title bar's place is %2")
                                                         .arg(row.visible ? "shown" : "hidden", describe(seen))));
        }
        state = overlay.query();
        QCOMPARE(QString::fromStdString(state.value("text", "")), answer);
        QCOMPARE(state.value("visible", false), true);

        // The mouse still reaches it, though it never takes the keyboard: "复制答案" (right end
        // of the status bar) copies, "×" (right end of the title bar) hides it.
        vp::VirtualPointer pointer;
        QVERIFY2(pointer.open(sway.socket_path(), &why), qPrintable(why));
        QVERIFY(pointer.click(655, 785, 1280, 1024));
        QElapsedTimer copied;
        copied.start();
        while (!QString::fromStdString(overlay.query().value("status", "")).startsWith("已复制到剪贴板 | ") &&
               copied.elapsed() < 3000)
            QTest::qWait(50);
        state = overlay.query();
        QVERIFY2(QString::fromStdString(state.value("status", "")).startsWith("已复制到剪贴板 | "),
                 state.dump().c_str());
        // The click's input serial let it take the desktop's clipboard, which others can read.
        if (!QStandardPaths::findExecutable("wl-paste").isEmpty()) {
            QByteArray pasted;
            QVERIFY2(sway.run("wl-paste", {"--no-newline"}, &pasted, &why), qPrintable(why));
            QCOMPARE(QString::fromUtf8(pasted), answer);
        } else {
            qInfo("wl-paste (package wl-clipboard) is not installed: the clipboard is not read back");
        }
        // Neither being mapped nor being clicked gave it the keyboard: sway's seat still has
        // its focus where it was, not on a layer surface.
        qint64 focus_after = 0;
        QString focused_after;
        QVERIFY2(sway.keyboard_focus(&focus_after, &focused_after, &why), qPrintable(why));
        QVERIFY2(focus_after == focus_before,
                 qPrintable(QString("keyboard focus moved from %1 (%2) to %3 (%4)")
                                .arg(focus_before).arg(focused_before).arg(focus_after).arg(focused_after)));
        QVERIFY(pointer.click(675, 120, 1280, 1024));
        QVERIFY2(overlay.wait_visible(false, 3000), "a click on × did not hide it");
        overlay.send({{"toggle", true}});
        QVERIFY(overlay.wait_visible(true, 5000));

        // Its input closed, as when the client goes away: it ends, and soon.
        QElapsedTimer ending;
        ending.start();
        overlay.process.closeWriteChannel();
        QVERIFY2(overlay.process.waitForFinished(int(tavrix::test::scaled_ms(1000))), "still running 1 s after its input closed");
        qInfo("end of input to exit: %lld ms", ending.elapsed());
        QCOMPARE(overlay.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(overlay.process.exitCode(), 0);
    }

    void clientUsesTheOverlayProgramAndFallsBackOnSway()
    {
        Sway sway;
        if (!start_sway(sway))
            TAVRIX_REQUIRE_PART(skip_reason_);
        ChildClient client;
        client.start("sway", sway.client_environment(), &sway);

        QString pid_text;
        QVERIFY2(client.wait_line("@shown", 20000, &pid_text), qPrintable(client.transcript()));
        QVERIFY2(client.output.contains(kLayerChoice), qPrintable(client.transcript()));
        QCOMPARE(client.output.count("Wayland 会话: 答案窗口"), 1);

        // The main window is an ordinary toplevel; the answer window is not one, yet it is drawn
        // above the main window, which fills the whole output.
        QString why;
        QStringList views;
        QVERIFY2(sway.views(&views, &why), qPrintable(why));
        QVERIFY2(views.contains(kMainTitle), qPrintable(views.join(", ")));
        QVERIFY2(!views.contains(kOverlayTitle), qPrintable(views.join(", ")));
        // The answer on screen took no keyboard from the main window.
        qint64 focus = 0;
        QString focused;
        QVERIFY2(sway.keyboard_focus(&focus, &focused, &why), qPrintable(why));
        QVERIFY2(focused == kMainTitle, qPrintable(QString("keyboard focus on node %1 (%2)").arg(focus).arg(focused)));
        QImage screen;
        QString where;
        QVERIFY2(sway.screenshot_until([&where](const QImage &s) { return title_bar_at_its_place(s, &where); }, &screen,
                                       &why),
                 qPrintable(why));
        QVERIFY2(title_bar_at_its_place(screen, &why), qPrintable(why));

        // The client now kills its overlay process and must show answers itself.
        client.process.write("go\n");
        QVERIFY2(client.wait_line("@fell-back", 15000), qPrintable(client.transcript()));
        QVERIFY2(client.output.contains(kFallBackLine), qPrintable(client.transcript()));
        QElapsedTimer mapped;
        mapped.start();
        for (;;) {
            views.clear();
            QVERIFY2(sway.views(&views, &why), qPrintable(why));
            if (views.contains(kOverlayTitle) || mapped.elapsed() > 3000)
                break;
            QTest::qWait(50);
        }
        QVERIFY2(views.contains(kOverlayTitle), qPrintable("views: " + views.join(", ")));
        client.process.write("go\n");
        QVERIFY2(client.finish(15000), qPrintable(client.transcript()));
    }

    void overlayProgramEndsWithItsClient()
    {
        Sway sway;
        if (!start_sway(sway))
            TAVRIX_REQUIRE_PART(skip_reason_);
        ChildClient client;
        client.start("orphan", sway.client_environment(), &sway);
        QString pid_text;
        QVERIFY2(client.wait_line("@shown", 20000, &pid_text), qPrintable(client.transcript()));
        const qint64 overlay_pid = pid_text.toLongLong();
        QVERIFY(overlay_pid > 0);
        QVERIFY(!process_gone(overlay_pid));

        // Killed, the client closes nothing itself: the overlay must notice on its own.
        QElapsedTimer ending;
        ending.start();
        ::kill(static_cast<pid_t>(client.process.processId()), SIGKILL);
        client.process.waitForFinished(3000);
        while (!process_gone(overlay_pid) && ending.elapsed() < scaled_ms(2000))
            QTest::qWait(10);
        qInfo("client killed to overlay gone: %lld ms", ending.elapsed());
        QVERIFY2(process_gone(overlay_pid), "the overlay outlived its client by 2 s");
        QVERIFY2(ending.elapsed() <= scaled_ms(1000), qPrintable(QString("took %1 ms").arg(ending.elapsed())));
    }

    void overlayProgramRefusesACompositorWithoutLayerShell()
    {
        if (QStandardPaths::findExecutable("weston").isEmpty())
            TAVRIX_REQUIRE_PART("weston is not installed");
        HeadlessCompositor weston(HeadlessCompositor::Kind::Weston);
        QString why;
        QVERIFY2(weston.start(&why), qPrintable(why));
        // Qt would make an ordinary surface there and call it exposed: the program must rather
        // end, so that its client shows answers itself.
        QProcess overlay;
        overlay.setProgram(overlay_program());
        overlay.setProcessEnvironment(weston.client_environment());
        overlay.start();
        overlay.write("{\"answer\":\"无处显示\"}\n");
        QVERIFY2(overlay.waitForFinished(5000), "still running on a compositor without layer shell");
        QCOMPARE(overlay.exitCode(), 3);
        QVERIFY2(!overlay.readAllStandardOutput().contains("\"visible\":true"), "claimed to be shown");
        QVERIFY(QString::fromUtf8(overlay.readAllStandardError()).contains("zwlr_layer_shell_v1"));
    }

    void clientKeepsTheWidgetOnWeston()
    {
        if (QStandardPaths::findExecutable("weston").isEmpty())
            TAVRIX_REQUIRE_PART("weston is not installed");
        HeadlessCompositor weston(HeadlessCompositor::Kind::Weston);
        QString why;
        QVERIFY2(weston.start(&why), qPrintable(why));
        ChildClient client;
        client.start("weston", weston.client_environment(), nullptr);
        QVERIFY2(client.finish(20000), qPrintable(client.transcript()));
        QVERIFY2(client.output.contains(kNoLayerShellChoice), qPrintable(client.transcript()));
        QVERIFY2(client.output.contains("@widget-shown"), qPrintable(client.transcript()));
    }

    // The client side of the cases above; nothing to do when run on its own.
    void clientRole()
    {
        const QString part = qEnvironmentVariable("TAVRIX_OVERLAY_CHILD");
        if (part.isEmpty())
            QSKIP("the client started by the other cases of this program");
        QCOMPARE(QGuiApplication::platformName(), QString("wayland"));

        // The window on its real parts and a local service; only the answer window is looked at.
        ShownWindow shown;
        QString shown_error;
        QVERIFY2(shown.show(&shown_error), qPrintable(shown_error));
        MainWindow &window = *shown.window;
        AnswerSurface *surface = window.answers().surface();
        QVERIFY(surface);

        // Answers come as events from other threads (the loop, the hotkeys).
        auto answer_from_a_thread = [&window](const QString &text) {
            std::thread([&window, text] { QCoreApplication::postEvent(&window.answers(), new SetAnswerEvent(text)); }).join();
        };

        if (part == "weston") {
            QVERIFY(!surface->uses_process());
            answer_from_a_thread("韦斯顿上的答案");
            QTRY_VERIFY_WITH_TIMEOUT(window.answers().overlay()->isVisible(), 5000);
            QCOMPARE(window.answers().overlay()->answer_text->toPlainText(), QString("韦斯顿上的答案"));
            say("@widget-shown");
            return;
        }

        QVERIFY(surface->uses_process());
        answer_from_a_thread("层上的答案");
        QTRY_VERIFY_WITH_TIMEOUT(surface->visible(), 5000);
        QVERIFY(!window.answers().overlay()->isVisible());
        const qint64 overlay_pid = surface->process_id();
        say(QString("@shown %1").arg(overlay_pid));
        if (part == "orphan") {
            wait_for_go(20000);   // killed long before
            return;
        }

        QVERIFY(wait_for_go(15000));
        QSignalSpy fell_back(surface, &AnswerSurface::fell_back);
        ::kill(static_cast<pid_t>(overlay_pid), SIGKILL);
        QTRY_COMPARE_WITH_TIMEOUT(fell_back.count(), 1, 3000);
        QVERIFY(!surface->uses_process());
        // What was on screen is on screen again, in the widget.
        QVERIFY(window.answers().overlay()->isVisible());
        QCOMPARE(window.answers().overlay()->answer_text->toPlainText(), QString("层上的答案"));
        answer_from_a_thread("第二个答案");
        QTRY_COMPARE_WITH_TIMEOUT(window.answers().overlay()->answer_text->toPlainText(), QString("第二个答案"), 3000);
        window.answers().surface()->toggle_visibility();
        QVERIFY(!window.answers().overlay()->isVisible());
        window.answers().surface()->toggle_visibility();
        QVERIFY(window.answers().overlay()->isVisible());
        say("@fell-back");
        QVERIFY(wait_for_go(15000));
    }
};

QTEST_MAIN(OverlayLayerShellTest)
#include "test_overlay_layer_shell.moc"
