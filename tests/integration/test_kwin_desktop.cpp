// The client on KWin, the compositor of KDE Plasma, run on its virtual backend with Xwayland and a
// private session bus, once for all cases: the main window is a Wayland window; the answer window
// is drawn on the overlay layer above a Chromium window in front (what KWin shows is read back
// through its screenshot interface); an X11 client gets its hotkeys for keys typed into X11
// windows; where the desktop's portal binds nothing (Plasma 5.27), Shift+Q typed into the automated
// browser, which the client then starts on Xwayland, brings the answer.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <functional>

#include "answer/answer_events.h"
#include "answer/hotkey_monitor.h"
#include "browser/browser_control.h"
#include "platform/wayland/wayland_listeners.h"
#include "support/test_run.h"
#include "wayland_bus.h"
#include "wayland_compositor.h"
#include "wayland_protocol_log.h"
#include "xwayland_browser.h"
#include "xwayland_hotkeys.h"

using namespace tavrix::test;

namespace {

const QString kMainTitle = QStringLiteral("Tavrix-Linux版本");
const QString kLayerChoice = QStringLiteral(
    "Wayland 会话: 答案窗口由 tavrix-overlay 显示在混成器的覆盖层 (layer-shell) 上，始终在其他窗口之上");
const QString kXRecordChoice = QStringLiteral("警告: Wayland 会话: 桌面没有全局快捷键门户（");
const QString kUnboundXRecordChoice = QStringLiteral("警告: Wayland 会话: 桌面的全局快捷键门户未绑定快捷键（");
// The browser's page: one colour that nothing of ours has.
const QColor kPage(0x00, 0xc0, 0x40);

bool page(const QColor &c) { return qAbs(c.red() - kPage.red()) <= 8 && qAbs(c.green() - kPage.green()) <= 8 && qAbs(c.blue() - kPage.blue()) <= 8; }
// The title bar's gradient runs from #4a90e2 to #3672b8.
bool title_blue(const QColor &c)
{
    return c.red() >= 40 && c.red() <= 90 && c.green() >= 100 && c.green() <= 160 && c.blue() >= 170;
}
bool light(const QColor &c) { return c.red() >= 235 && c.green() >= 235 && c.blue() >= 235; }
QString describe(const QColor &c) { return QString("rgb(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue()); }

void end(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

class RequestSink : public QObject {
public:
    std::vector<QString> seen;
    bool event(QEvent *event) override
    {
        const tavrix::GetAnswerEvent *request = tavrix::GetAnswerEvent::received(event);
        if (!request)
            return QObject::event(event);
        seen.push_back(request->visibility_toggle ? QString("toggle")
                       : request->is_loop         ? QString("loop")
                                                  : "answer: " + request->content);
        return true;
    }
};

} // namespace

class KWinDesktopTest : public QObject {
    Q_OBJECT

    PrivateSessionBus bus_;
    HeadlessCompositor kwin_{HeadlessCompositor::Kind::KWin};
    QString skip_;

    // Screenshots until `drawn` holds for one or timeout_ms have passed; the last stays in *image.
    bool screenshot_until(const std::function<bool(const QImage &)> &drawn, QImage *image, int timeout_ms,
                          QString *why)
    {
        QElapsedTimer timer;
        timer.start();
        do {
            if (!kwin_.screenshot(image, why))
                return false;
            if (drawn(*image))
                return true;
            QTest::qWait(100);
        } while (timer.elapsed() < timeout_ms);
        return true;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!qEnvironmentVariableIsEmpty("TAVRIX_DESKTOP_CHILD"))
            return;
        if (QStandardPaths::findExecutable("kwin_wayland").isEmpty()) {
            skip_ = "kwin_wayland (package kwin-wayland) is not installed";
            return;
        }
        QString why;
        QVERIFY2(bus_.start(&why), qPrintable(why));
        kwin_.set_session_bus(bus_.address());
        QElapsedTimer timer;
        timer.start();
        QVERIFY2(kwin_.start(&why), qPrintable(why));
        qInfo("KWin with Xwayland %s ready in %lld ms", qPrintable(kwin_.x11_display()),
              static_cast<long long>(timer.elapsed()));
    }

    void answerWindowIsOnTheOverlayLayerAboveChromium()
    {
        if (!skip_.isEmpty())
            TAVRIX_REQUIRE_PART(skip_);
        if (!qEnvironmentVariableIsEmpty("TAVRIX_DESKTOP_CHILD"))
            QSKIP("child");
        // Chromium as a Wayland window over the whole output, active, its page one colour.
        QTemporaryDir profile;
        QProcess chromium;
        QProcessEnvironment env = kwin_.client_environment();
        chromium.setProcessEnvironment(env);
        chromium.setProgram("chromium");
        chromium.setArguments({"--ozone-platform=wayland", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                               "--no-first-run", "--user-data-dir=" + profile.path(), "--start-fullscreen",
                               QString("--app=data:text/html,<body style='background:rgb(%1,%2,%3)'></body>")
                                   .arg(kPage.red()).arg(kPage.green()).arg(kPage.blue())});
        chromium.start();
        QVERIFY2(chromium.waitForStarted(5000), qPrintable(chromium.errorString()));
        QImage screen;
        QString why;
        QElapsedTimer timer;
        timer.start();
        // Everywhere the answer window will be, and around it: the page (the window is full screen).
        const QPoint probes[] = {{90, 400}, {400, 400}, {710, 400}, {400, 810}, {110, 102}, {1000, 700}};
        auto page_everywhere = [&probes](const QImage &s) {
            return std::all_of(std::begin(probes), std::end(probes), [&s](const QPoint &p) { return page(s.pixelColor(p)); });
        };
        QVERIFY2(screenshot_until(page_everywhere, &screen, 30000, &why), qPrintable(why));
        QVERIFY2(page_everywhere(screen), qPrintable("no full-screen Chromium page: " + describe(screen.pixelColor(90, 400)) +
                                                     " at 90,400, " + describe(screen.pixelColor(400, 400)) + " at 400,400"));
        qInfo("Chromium on screen after %lld ms", static_cast<long long>(timer.elapsed()));

        // The answer window, as the client starts it.
        QProcess overlay;
        overlay.setProcessEnvironment(env);
        overlay.setProgram(QStringLiteral(TAVRIX_TEST_BIN_DIR "/tavrix-overlay"));
        overlay.start();
        QVERIFY2(overlay.waitForStarted(5000), qPrintable(overlay.errorString()));
        overlay.write("{\"answer\":\"覆盖层上的答案\"}\n");
        QByteArray said;
        timer.restart();
        while (!said.contains("\"ready\"") && timer.elapsed() < 10000 && overlay.state() == QProcess::Running) {
            overlay.waitForReadyRead(100);
            said += overlay.readAllStandardOutput();
        }
        QVERIFY2(said.contains("\"layer\":\"overlay\""), said.constData());
        QVERIFY2(said.contains("\"shell\":\"layer-shell\""), said.constData());
        QVERIFY2(screenshot_until([](const QImage &s) { return title_blue(s.pixelColor(400, 115)); }, &screen, 5000, &why),
                 qPrintable(why));
        struct Row {
            const char *what;
            QPoint at;
            bool (*expected)(const QColor &);
        };
        const Row rows[] = {
            {"the title bar's left end", {110, 102}, title_blue}, {"the title bar's right end", {690, 102}, title_blue},
            {"the answer area", {400, 400}, light},               {"the status bar", {400, 790}, light},
            {"left of the window", {90, 400}, page},              {"right of the window", {710, 400}, page},
            {"below the window", {400, 810}, page},
        };
        for (const Row &row : rows) {
            const QColor seen = screen.pixelColor(row.at);
            if (!row.expected(seen))
                screen.save(QDir::temp().filePath("tavrix-kwin-screen.png"));
            QVERIFY2(row.expected(seen), qPrintable(QString("%1 at %2,%3: %4").arg(row.what).arg(row.at.x()).arg(row.at.y()).arg(describe(seen))));
        }
        qInfo("answer window above Chromium %lld ms after the answer", static_cast<long long>(timer.elapsed()));
        overlay.closeWriteChannel();
        QVERIFY2(overlay.waitForFinished(3000), "the answer window outlived its input");
        end(chromium);
    }

    // The real client: its main window a Wayland toplevel of KWin, its answer window chosen for
    // the overlay layer.
    void clientIsAWaylandWindowWithTheOverlayLayer()
    {
        if (!skip_.isEmpty())
            TAVRIX_REQUIRE_PART(skip_);
        if (!qEnvironmentVariableIsEmpty("TAVRIX_DESKTOP_CHILD"))
            QSKIP("the client started by the other cases of this program");
        QTemporaryDir work;  // the client's working directory (token file)
        QProcess client;
        QProcessEnvironment env = kwin_.client_environment();
        env.insert("WAYLAND_DEBUG", "client");
        client.setProcessEnvironment(env);
        client.setWorkingDirectory(work.path());
        client.setProgram(QStringLiteral(TAVRIX_TEST_BIN_DIR "/tavrix"));
        QElapsedTimer timer;
        timer.start();
        client.start();
        QVERIFY2(client.waitForStarted(5000), qPrintable(client.errorString()));
        QString out, err;
        ToplevelMapping m;
        while (timer.elapsed() < 30000 && client.state() == QProcess::Running) {
            client.waitForReadyRead(100);
            out += QString::fromUtf8(client.readAllStandardOutput());
            err += QString::fromUtf8(client.readAllStandardError());
            m = find_toplevel(err, kMainTitle);
            if (m.attached && out.contains("Wayland 会话: 答案窗口"))
                break;
        }
        const qint64 shown_ms = timer.elapsed();
        end(client);
        out += QString::fromUtf8(client.readAllStandardOutput());
        const QString context = "\nstdout:\n" + out + "\nstderr (tail):\n" + err.right(3000);
        QVERIFY2(m.toplevel && m.configured && m.attached, qPrintable("the main window was never mapped" + context));
        QVERIFY2(!err.contains("xcb"), qPrintable("the client touched the xcb platform" + context));
        QVERIFY2(out.contains(kLayerChoice), qPrintable(context));
        qInfo("main window mapped on KWin %lld ms after the client started", static_cast<long long>(shown_ms));
    }

    void x11ClientGetsHotkeysTypedIntoX11Windows()
    {
        if (!skip_.isEmpty())
            TAVRIX_REQUIRE_PART(skip_);
        if (!qEnvironmentVariableIsEmpty("TAVRIX_DESKTOP_CHILD"))
            QSKIP("the client started by the other cases of this program");
        if (keyboards_taken_first())
            TAVRIX_REQUIRE_PART(kKeyboardsTakenFirst);
        QString chooser, why;
        QElapsedTimer timer;
        timer.start();
        QVERIFY2(check_x11_hotkeys(QCoreApplication::applicationFilePath(), kwin_.x11_client_environment(), &chooser, &why),
                 qPrintable(why));
        // No portal on this bus: the X11 listener, with its warning.
        QVERIFY2(chooser.startsWith(kXRecordChoice), qPrintable(chooser));
        qInfo("X11 hotkeys on KWin's Xwayland: %lld ms", static_cast<long long>(timer.elapsed()));
    }

    // The desktop's own shortcuts portal: xdg-desktop-portal with its KDE backend on KWin's bus,
    // KWin's global shortcuts service taking the bindings. The shortcuts are then triggered in
    // that service (there is no keyboard on the virtual backend) and must come back as requests.
    // Where the portal binds none of them, the session's listener must fall back: an X11 client
    // then gets its hotkeys for keys typed into X11 windows.
    void desktopShortcutsPortalBindsAndActivates()
    {
        if (!skip_.isEmpty())
            TAVRIX_REQUIRE_PART(skip_);
        if (!qEnvironmentVariableIsEmpty("TAVRIX_DESKTOP_CHILD"))
            QSKIP("the client started by the other cases of this program");
        const QString frontend = "/usr/libexec/xdg-desktop-portal";
        QString backend;  // under the multiarch directory
        for (const QString &triplet : QDir("/usr/lib").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (QFile::exists("/usr/lib/" + triplet + "/libexec/xdg-desktop-portal-kde"))
                backend = "/usr/lib/" + triplet + "/libexec/xdg-desktop-portal-kde";
        if (!QFile::exists(frontend) || backend.isEmpty())
            TAVRIX_REQUIRE_PART("xdg-desktop-portal or xdg-desktop-portal-kde is not installed");
        QProcessEnvironment env = kwin_.client_environment();
        env.insert("XDG_CURRENT_DESKTOP", "KDE");
        env.insert("QT_QPA_PLATFORM", "wayland");
        QProcess kde, portal;
        for (QProcess *process : {&kde, &portal}) {
            process->setProcessEnvironment(env);
            process->setProcessChannelMode(QProcess::MergedChannels);
        }
        QElapsedTimer timer;
        timer.start();
        kde.start(backend, QStringList());
        QVERIFY2(kde.waitForStarted(5000), qPrintable(kde.errorString()));
        QDBusConnection bus = QDBusConnection::connectToBus(bus_.address(), "kwin-test");
        while (!bus.interface()->isServiceRegistered("org.freedesktop.impl.portal.desktop.kde") && timer.elapsed() < 15000)
            QTest::qWait(50);
        QVERIFY2(bus.interface()->isServiceRegistered("org.freedesktop.impl.portal.desktop.kde"),
                 kde.readAll().constData());
        portal.start(frontend, QStringList());
        QVERIFY2(portal.waitForStarted(5000), qPrintable(portal.errorString()));
        std::string why;
        while (!tavrix::platform::wayland::portal_available(bus_.address(), 1000, &why) && timer.elapsed() < 20000)
            QTest::qWait(100);
        QVERIFY2(tavrix::platform::wayland::portal_available(bus_.address(), 1000, &why),
                 qPrintable(QString::fromStdString(why) + "\n" + portal.readAll()));
        qInfo("desktop portal up in %lld ms", static_cast<long long>(timer.elapsed()));

        // Shift+Q in system-browser mode reads a fixed text; no browser is driven here.
        auto browser = std::make_shared<tavrix::BrowserControl>(tavrix::BrowserEnvironment{});
        RequestSink sink;
        tavrix::HotkeyMonitor monitor(browser, &sink, tavrix::platform::wayland::make_portal_listener(bus_.address()));
        timer.restart();
        monitor.start();
        const auto monitor_ended = tavrix::test::end_on_exit(monitor, "the hotkey monitor");
        // The component's name is the backend's choice: it is found by our shortcut names.
        QString component, seen;
        QStringList names;
        // The backend registers the shortcuts before it answers the binding, which takes about a
        // second here: a few seconds are plenty.
        while (component.isEmpty() && timer.elapsed() < 6000) {
            seen.clear();
            QTest::qWait(100);
            const QDBusReply<QList<QDBusObjectPath>> components =
                bus.call(QDBusMessage::createMethodCall("org.kde.kglobalaccel", "/kglobalaccel",
                                                        "org.kde.KGlobalAccel", "allComponents"));
            for (const QDBusObjectPath &path : components.value()) {
                const QDBusReply<QStringList> shortcuts = bus.call(QDBusMessage::createMethodCall(
                    "org.kde.kglobalaccel", path.path(), "org.kde.kglobalaccel.Component", "shortcutNames"));
                seen += path.path() + ": " + shortcuts.value().join(",").left(80) + "\n";
                if (shortcuts.value().contains("tavrix-get-answer")) {
                    component = path.path();
                    names = shortcuts.value();
                }
            }
        }
        QVERIFY2(!monitor.finished(), "the listener gave up on the desktop's portal");
        if (component.isEmpty()) {
            // What KDE Plasma 5.27 on Debian 12 does: xdg-desktop-portal 1.16 gives an unsandboxed
            // program the application id "", and the KDE backend answers the binding with success
            // and an empty list of shortcuts, registering nothing with the shortcut service.
            qInfo("components of KWin's shortcut service:\n%s", qPrintable(seen));
            monitor.stop();
            tavrix::test::finish_within([&monitor] { return monitor.finished(); }, 5000, "the hotkey monitor");
            monitor.join();
            QString chooser, failure;
            bool typed = false;
            const bool keyboards = keyboards_taken_first();
            if (!keyboards) {
                timer.restart();
                typed = check_x11_hotkeys(QCoreApplication::applicationFilePath(), kwin_.x11_client_environment(),
                                          &chooser, &failure);
            }
            // The whole client, outside group input (its own empty /dev/input where this runs as
            // root): the portal binds nothing, so the browser must be an X11 client.
            QString browser_out, browser_failure;
            QElapsedTimer browser_timer;
            browser_timer.start();
            const bool browser_typed = check_browser_hotkeys(QCoreApplication::applicationFilePath(),
                                                             kwin_.x11_client_environment(), &browser_out, &browser_failure);
            const qint64 browser_ms = browser_timer.elapsed();
            QDBusConnection::disconnectFromBus("kwin-test");
            end(portal);
            end(kde);
            QVERIFY2(browser_typed, qPrintable(browser_failure));
            QVERIFY2(browser_out.contains(kUnboundXRecordChoice), qPrintable(browser_out));
            QVERIFY2(browser_out.contains(QString::fromUtf8(tavrix::X11_BROWSER_CHOICE)), qPrintable(browser_out));
            qInfo("the portal bound nothing; Shift+Q in the browser answered, the whole run %lld ms (%s)",
                  static_cast<long long>(browser_ms), qPrintable(browser_out.section("@answer-shown ", 1).trimmed()));
            if (keyboards)
                TAVRIX_REQUIRE_PART(kKeyboardsTakenFirst);
            QVERIFY2(typed, qPrintable(failure));
            // The portal is there but bound nothing: the X11 listener, with the reason.
            QVERIFY2(chooser.startsWith(kUnboundXRecordChoice) && chooser.contains("改用 Xwayland 的 XRecord"),
                     qPrintable(chooser));
            qInfo("the portal bound nothing; X11 hotkeys through the fallback in %lld ms: %s",
                  static_cast<long long>(timer.elapsed()), qPrintable(chooser));
            return;
        }
        names.sort();
        QCOMPARE(names, (QStringList{"tavrix-get-answer", "tavrix-toggle-loop", "tavrix-toggle-overlay"}));
        qInfo("shortcuts bound at the desktop in %lld ms (%s)", static_cast<long long>(timer.elapsed()), qPrintable(component));

        timer.restart();
        for (const char *name : {"tavrix-toggle-overlay", "tavrix-toggle-loop", "tavrix-get-answer"}) {
            bus.call(QDBusMessage::createMethodCall("org.kde.kglobalaccel", component, "org.kde.kglobalaccel.Component",
                                                    "invokeShortcut")
                     << QString(name));
        }
        QTRY_COMPARE_WITH_TIMEOUT(sink.seen.size(), size_t(3), 10000);
        QCOMPARE(sink.seen[0], QString("toggle"));
        QCOMPARE(sink.seen[1], QString("loop"));
        QCOMPARE(sink.seen[2], QString("answer: ") + tavrix::SYSTEM_BROWSER_PAGE_TEXT);
        qInfo("three activations to three requests in %lld ms", static_cast<long long>(timer.elapsed()));
        monitor.stop();
        tavrix::test::finish_within([&monitor] { return monitor.finished(); }, 5000, "the hotkey monitor");
        monitor.join();
        QDBusConnection::disconnectFromBus("kwin-test");
        end(portal);
        end(kde);
    }

    // The client side of the cases above; nothing to do when run on its own.
    void childRole()
    {
        const QString part = qEnvironmentVariable("TAVRIX_DESKTOP_CHILD");
        if (part == "browser-hotkeys") {
            run_browser_hotkey_client();
            return;
        }
        if (part != "x11-hotkeys")
            QSKIP("the client started by the other cases of this program");
        run_x11_hotkey_client();
    }
};

QTEST_MAIN(KWinDesktopTest)
#include "test_kwin_desktop.moc"
