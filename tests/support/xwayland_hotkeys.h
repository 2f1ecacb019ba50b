#pragma once
// Hotkeys of an X11 client on a Wayland desktop, typed into X11 windows of the compositor's
// Xwayland. The client half runs in a process of its own on the xcb platform (run_x11_hotkey_client),
// with WAYLAND_DISPLAY set as on the desktop, so the session's own listener choice is exercised;
// the test half (check_x11_hotkeys) starts it, types with xdotool through XTest and reads which
// requests the hotkey monitor posted.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <cstring>
#include <memory>

#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include "answer/answer_events.h"
#include "answer/hotkey_monitor.h"
#include "platform/keyboard_listener.h"
#include "platform/wayland/wayland_listeners.h"
#include "test_run.h"

namespace tavrix::test {

inline const QString kX11TypingTitle = QStringLiteral("Tavrix X11 typing");

// Each request of the monitor becomes a line on standard output.
class RequestPrinter : public QObject {
public:
    bool event(QEvent *event) override
    {
        const GetAnswerEvent *request = GetAnswerEvent::received(event);
        if (!request)
            return QObject::event(event);
        const char *line = request->visibility_toggle ? "@request toggle\n" : request->is_loop ? "@request loop\n"
                                                                                                : "@request answer\n";
        if (::write(STDOUT_FILENO, line, std::strlen(line)) < 0)
            return true;
        return true;
    }
};

// The client half: a window to type into and the hotkey monitor with the session's listener,
// until its input closes (bounded).
// A child's side: keys reach the monitor until the test closes the child's standard input (at
// most 30 s), then the monitor is stopped and joined.
inline void listen_until_input_closes(HotkeyMonitor &monitor)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30000) {
        QTest::qWait(50);
        pollfd input{STDIN_FILENO, POLLIN, 0};
        char byte;
        if (::poll(&input, 1, 0) > 0 && ::read(STDIN_FILENO, &byte, 1) <= 0)
            break;  // the test closed our input: done
    }
    monitor.stop();
    finish_within([&monitor] { return monitor.finished(); }, 5000, "the hotkey monitor");
    monitor.join();
}

inline void run_x11_hotkey_client()
{
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    QWidget window;
    window.setWindowTitle(kX11TypingTitle);
    window.resize(400, 300);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, 10000));
    RequestPrinter printer;
    // Shift+Q would read a browser; this client has none and types only Shift+A and Shift+L.
    HotkeyMonitor monitor(nullptr, &printer, platform::make_session_keyboard_listener());
    monitor.start();
    const auto monitor_ended = end_on_exit(monitor, "the hotkey monitor");
    const QByteArray ready = QByteArray("@ready as ") + QByteArray::number(::geteuid()) + "\n";
    QVERIFY(::write(STDOUT_FILENO, ready.constData(), static_cast<size_t>(ready.size())) > 0);
    listen_until_input_closes(monitor);
}

// Root reads every keyboard under /dev/input, so the session's listener would take them before
// Xwayland, and the Xwayland path would go untested where the tests run as root (CI). There the
// client half runs as the account nobody, which reads none of them, as a desktop user outside
// group input does: with a home and runtime directory of its own, the X display opened to it
// alone (xhost, server-interpreted), the private session bus open to every account.
inline constexpr uid_t kUnprivilegedId = 65534;

inline bool runs_unprivileged() { return ::geteuid() == 0; }

// A user who is no root but may read the keyboards (group input) cannot take the Xwayland path.
inline bool keyboards_taken_first()
{
    return !runs_unprivileged() && !platform::wayland::scan_keyboards("/dev/input").keyboards.empty();
}

inline const char *const kKeyboardsTakenFirst =
    "an account that cannot read the keyboards under /dev/input: run the tests as root (the client half then "
    "runs as nobody) or as a user outside group input";

// The client half's program and arguments, and its environment, for the account it runs as.
// Sets *why and returns false when the switch cannot be made.
inline bool prepare_client_account(QProcess &client, const QString &self, QProcessEnvironment &env,
                                   const QProcessEnvironment &tool_env, std::unique_ptr<QTemporaryDir> &home,
                                   QString *why)
{
    if (!runs_unprivileged()) {
        client.setProgram(self);
        client.setArguments({"childRole"});
        return true;
    }
    home = std::make_unique<QTemporaryDir>();
    const QByteArray path = QFile::encodeName(home->path());
    if (!home->isValid() || ::chown(path.constData(), kUnprivilegedId, kUnprivilegedId) != 0) {
        *why = "cannot make a home for the unprivileged client half";
        return false;
    }
    env.insert("HOME", home->path());
    env.insert("XDG_RUNTIME_DIR", home->path());
    QProcess xhost;
    xhost.setProcessEnvironment(tool_env);
    const passwd *account = ::getpwuid(kUnprivilegedId);
    if (!account) {
        *why = QString("no account with the id %1 to run the client half as").arg(kUnprivilegedId);
        return false;
    }
    xhost.start("xhost", {QString("+SI:localuser:") + QString::fromLocal8Bit(account->pw_name)});
    if (!xhost.waitForFinished(10000) || xhost.exitStatus() != QProcess::NormalExit || xhost.exitCode() != 0) {
        xhost.kill();
        *why = "xhost could not open the display to the unprivileged client half: " +
               QString::fromUtf8(xhost.readAllStandardError()) + xhost.errorString();
        return false;
    }
    client.setProgram("setpriv");
    client.setArguments({QString("--reuid=%1").arg(kUnprivilegedId), QString("--regid=%1").arg(kUnprivilegedId),
                         "--clear-groups", "--", self, "childRole"});
    return true;
}

// The test half. env: the compositor's client environment with its Xwayland as DISPLAY.
// Types "a" alone, Shift+A and Shift+L into the client's X11 window: only the two chords may
// come back, in order. *chooser gets the client's line about its choice of listener.
inline bool check_x11_hotkeys(const QString &self, QProcessEnvironment env, QString *chooser, QString *why)
{
    const QProcessEnvironment tool_env = env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("TAVRIX_DESKTOP_CHILD", "x11-hotkeys");
    QProcess client;
    std::unique_ptr<QTemporaryDir> home;
    if (!prepare_client_account(client, self, env, tool_env, home, why))
        return false;
    client.setProcessEnvironment(env);
    client.start();
    QString out;
    auto read_until = [&](const QString &what, int timeout_ms) {
        QElapsedTimer timer;
        timer.start();
        while (!out.contains(what) && timer.elapsed() < timeout_ms && client.state() == QProcess::Running) {
            client.waitForReadyRead(100);
            out += QString::fromUtf8(client.readAllStandardOutput());
        }
        return out.contains(what);
    };
    auto finish = [&](bool ok) {
        client.closeWriteChannel();
        if (!client.waitForFinished(5000)) {
            client.kill();
            client.waitForFinished(3000);
        }
        out += QString::fromUtf8(client.readAllStandardOutput());
        for (const QString &line : out.split('\n'))
            if (line.contains("Wayland 会话"))
                *chooser = line;
        if (!ok)
            *why += "\nclient:\n" + out.right(3000) + "\nstderr:\n" + QString::fromUtf8(client.readAllStandardError()).right(2000);
        return ok;
    };
    // Ready, and as the account it was meant to run as.
    const uid_t account = runs_unprivileged() ? kUnprivilegedId : ::geteuid();
    if (!client.waitForStarted(5000) || !read_until(QString("@ready as %1\n").arg(account), 20000)) {
        *why = QString("the X11 client half never got ready as the account %1").arg(account);
        return finish(false);
    }
    // The listener is chosen on the monitor's thread: give the choice a moment to settle.
    QElapsedTimer chosen;
    chosen.start();
    while (!out.contains("Wayland 会话") && chosen.elapsed() < 5000 && client.state() == QProcess::Running) {
        client.waitForReadyRead(100);
        out += QString::fromUtf8(client.readAllStandardOutput());
    }
    QProcess xdotool;
    xdotool.setProcessEnvironment(tool_env);
    // Into the client's window: found by its title, focused, then the keys.
    xdotool.start("xdotool", {"search", "--sync", "--name", kX11TypingTitle, "windowfocus", "--sync", "%1",
                              "key", "--delay", "80", "a", "shift+a", "shift+l"});
    if (!xdotool.waitForFinished(15000) || xdotool.exitCode() != 0) {
        xdotool.kill();
        *why = "xdotool failed: " + QString::fromUtf8(xdotool.readAllStandardError());
        return finish(false);
    }
    read_until("@request loop", 5000);
    QTest::qWait(300);  // nothing more may come
    out += QString::fromUtf8(client.readAllStandardOutput());
    QStringList requests;
    for (const QString &line : out.split('\n'))
        if (line.startsWith("@request "))
            requests << line.mid(9);
    if (requests != QStringList{"toggle", "loop"}) {
        *why = "requests after typing a, Shift+A, Shift+L: [" + requests.join(", ") + "]";
        return finish(false);
    }
    return finish(true);
}

} // namespace tavrix::test
