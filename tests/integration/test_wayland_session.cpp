// The real client on a real Wayland compositor: weston on its headless backend with a private
// runtime directory. What the client does on the wire is read from libwayland's own protocol
// log (WAYLAND_DEBUG=client): its window must become an xdg toplevel that the compositor
// configures and that then gets a buffer, i.e. is mapped. The service address is the build's
// own; no service answers there, and the window must show all the same.

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "platform/wayland/wayland_listeners.h"
#include "wayland_bus.h"
#include "wayland_compositor.h"
#include "wayland_protocol_log.h"

using namespace tavrix::test;

namespace {

const QString kMainTitle = QStringLiteral("Tavrix-Linux版本");

} // namespace

class WaylandSessionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void clientShowsItsWindowOnWeston() {
        HeadlessCompositor weston(HeadlessCompositor::Kind::Weston);
        QString why;
        QElapsedTimer timer;
        timer.start();
        QVERIFY2(weston.start(&why), qPrintable(why));
        qInfo("weston headless ready in %lld ms", static_cast<long long>(timer.elapsed()));
        // A session bus without any portal: the client must say what that means for hotkeys.
        PrivateSessionBus bus;
        QVERIFY2(bus.start(&why), qPrintable(why));

        QTemporaryDir work;  // the client's working directory (token file)
        QProcess client;
        QProcessEnvironment env = weston.client_environment();
        env.insert("WAYLAND_DEBUG", "client");
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
        client.setProcessEnvironment(env);
        client.setWorkingDirectory(work.path());
        client.setProgram(QString(TAVRIX_TEST_BIN_DIR) + "/tavrix");
        timer.restart();
        client.start();
        QVERIFY2(client.waitForStarted(5000), qPrintable(client.errorString()));

        QString out, err;
        ToplevelMapping m;
        while (timer.elapsed() < 30000 && client.state() == QProcess::Running) {
            client.waitForReadyRead(100);
            out += QString::fromUtf8(client.readAllStandardOutput());
            err += QString::fromUtf8(client.readAllStandardError());
            m = find_toplevel(err, kMainTitle);
            if (m.attached)
                break;
        }
        const qint64 shown_ms = timer.elapsed();
        client.terminate();
        if (!client.waitForFinished(5000)) {
            client.kill();
            client.waitForFinished(5000);
        }
        out += QString::fromUtf8(client.readAllStandardOutput());
        const QString context = "\nstdout:\n" + out + "\nstderr (tail):\n" + err.right(3000) + "\nweston:\n" +
                                weston.log().right(1000);
        QVERIFY2(m.toplevel, qPrintable("no xdg_toplevel titled " + kMainTitle + context));
        QVERIFY2(m.configured, qPrintable("the compositor never configured the window" + context));
        QVERIFY2(m.attached, qPrintable("no buffer was attached to the window" + context));
        QVERIFY2(!err.contains("xcb"), qPrintable("the client touched the xcb platform" + context));
        qInfo("main window mapped on weston %lld ms after the client started", static_cast<long long>(shown_ms));

        // Without a portal the dependency check explains the hotkey situation, unless the
        // keyboards can be read directly here (then hotkeys work and nothing is missing).
        const bool keyboards = !tavrix::platform::wayland::scan_keyboards("/dev/input").keyboards.empty();
        const QStringList lines = out.split('\n');
        if (keyboards) {
            QVERIFY2(!out.contains("xdg-desktop-portal"), qPrintable(out));
        } else {
            QVERIFY2(lines.contains("警告: 缺少以下依赖: xdg-desktop-portal (GlobalShortcuts)") ||
                         lines.contains("警告: 缺少以下依赖: xdg-utils, xdg-desktop-portal (GlobalShortcuts)"),
                     qPrintable(out));
            QVERIFY2(lines.contains("sudo apt install xdg-desktop-portal xdg-desktop-portal-kde"), qPrintable(out));
            QVERIFY2(out.contains("sudo usermod -aG input $USER"), qPrintable(out));
        }
    }
};

QTEST_GUILESS_MAIN(WaylandSessionTest)
#include "test_wayland_session.moc"
