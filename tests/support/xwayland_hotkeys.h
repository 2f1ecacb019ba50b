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
#include <QWidget>
#include <QtTest>

#include <cstring>

#include <poll.h>
#include <unistd.h>

#include "answer/answer_events.h"
#include "answer/hotkey_monitor.h"
#include "platform/keyboard_listener.h"
#include "platform/wayland/wayland_listeners.h"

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
    const char ready[] = "@ready\n";
    QVERIFY(::write(STDOUT_FILENO, ready, sizeof ready - 1) > 0);
    listen_until_input_closes(monitor);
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
    client.setProcessEnvironment(env);
    client.setProgram(self);
    client.setArguments({"childRole"});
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
    if (!client.waitForStarted(5000) || !read_until("@ready", 20000)) {
        *why = "the X11 client never got ready";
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
