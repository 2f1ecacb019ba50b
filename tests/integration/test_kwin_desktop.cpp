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
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <functional>

#include "answer/answer_events.h"
#include "answer/hotkey_monitor.h"
#include "browser/browser_control.h"
#include "platform/platform_config.h"
#include "platform/wayland/wayland_listeners.h"
#include "support/test_run.h"
#include "wayland_bus.h"
#include "wayland_compositor.h"
#include "screen_pixels.h"
#include "wayland_protocol_log.h"
#include "x11_driver.h"
#include "xwayland_browser.h"
#include "xwayland_hotkeys.h"

using namespace tavrix::test;

namespace {

const QString kMainTitle = QStringLiteral("Tavrix-Linux版本");
const QString kLayerChoice = QStringLiteral(
    "Wayland 会话: 答案窗口由 tavrix-overlay 显示在混成器的覆盖层 (layer-shell) 上，始终在其他窗口之上");
const QString kXRecordChoice = QStringLiteral("警告: Wayland 会话: 桌面没有全局快捷键门户（");
const QString kUnboundXRecordChoice = QStringLiteral("警告: Wayland 会话: 桌面的全局快捷键门户未绑定快捷键（");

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

// xdg-desktop-portal with its KDE backend on KWin's bus. The portal finds the client's desktop
// file, as the package installs it, through XDG_DATA_DIRS: the client can register under it.
class DesktopPortal {
public:
    QProcess kde, portal;
    bool missing = false;  // the portal or its KDE backend is not installed

    ~DesktopPortal()
    {
        end(portal);
        end(kde);
    }

    bool start(const QString &bus_address, QProcessEnvironment env, QString *why)
    {
        const QString frontend = "/usr/libexec/xdg-desktop-portal";
        QString backend;  // under the multiarch directory
        for (const QString &triplet : QDir("/usr/lib").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (QFile::exists("/usr/lib/" + triplet + "/libexec/xdg-desktop-portal-kde"))
                backend = "/usr/lib/" + triplet + "/libexec/xdg-desktop-portal-kde";
        if (!QFile::exists(frontend) || backend.isEmpty()) {
            missing = true;
            *why = "xdg-desktop-portal or xdg-desktop-portal-kde is not installed";
            return false;
        }
        const QString packaging = QStringLiteral(TAVRIX_TEST_SOURCE_DIR "/../packaging");
        if (!data_.isValid() || !QDir().mkpath(data_.filePath("applications")) ||
            !QFile::copy(packaging + "/" TAVRIX_DESKTOP_FILE_ID ".desktop",
                         data_.filePath("applications/" TAVRIX_DESKTOP_FILE_ID ".desktop"))) {
            *why = "cannot place the desktop file";
            return false;
        }
        env.insert("XDG_CURRENT_DESKTOP", "KDE");
        env.insert("QT_QPA_PLATFORM", "wayland");
        env.insert("XDG_DATA_DIRS", data_.path() + ":" + env.value("XDG_DATA_DIRS", "/usr/local/share:/usr/share"));
        // The desktop file names its program (TryExec): as installed, it is on PATH.
        env.insert("PATH", packaging + ":" + env.value("PATH"));
        for (QProcess *process : {&kde, &portal}) {
            process->setProcessEnvironment(env);
            process->setProcessChannelMode(QProcess::MergedChannels);
        }
        QElapsedTimer timer;
        timer.start();
        kde.start(backend, QStringList());
        if (!kde.waitForStarted(5000)) {
            *why = kde.errorString();
            return false;
        }
        {
            QDBusConnection bus = QDBusConnection::connectToBus(bus_address, "kwin-test-portal");
            while (!bus.interface()->isServiceRegistered("org.freedesktop.impl.portal.desktop.kde") &&
                   timer.elapsed() < 15000)
                QTest::qWait(50);
            if (!bus.interface()->isServiceRegistered("org.freedesktop.impl.portal.desktop.kde")) {
                *why = "the KDE backend never came up: " + QString::fromUtf8(kde.readAll());
                return false;
            }
        }
        QDBusConnection::disconnectFromBus("kwin-test-portal");
        portal.start(frontend, QStringList());
        if (!portal.waitForStarted(5000)) {
            *why = portal.errorString();
            return false;
        }
        std::string unavailable;
        while (!tavrix::platform::wayland::portal_available(bus_address, 1000, &unavailable) && timer.elapsed() < 20000)
            QTest::qWait(100);
        if (!tavrix::platform::wayland::portal_available(bus_address, 1000, &unavailable)) {
            *why = QString::fromStdString(unavailable) + "\n" + portal.readAll();
            return false;
        }
        return true;
    }

    // Whether this portal lets a program outside a sandbox register its application id (1.19 on).
    static bool has_registry(QDBusConnection &bus)
    {
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                           "org.freedesktop.DBus.Properties", "Get");
        call << QString("org.freedesktop.host.portal.Registry") << QString("version");
        return bus.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
    }

private:
    QTemporaryDir data_;
};

// Where KWin's shortcut service files the shortcuts of the registered program: its object path
// is the application id with what a path cannot hold made "_".
QString registered_component()
{
    return "/component/" + QString(TAVRIX_DESKTOP_FILE_ID).replace(QRegularExpression("[^A-Za-z0-9_]"), "_");
}

// The component of KWin's shortcut service that holds our shortcuts, with their names, or "".
// *seen: every component with its shortcuts, for a failure message.
QString shortcut_component(QDBusConnection &bus, QStringList *names, QString *seen)
{
    const QDBusReply<QList<QDBusObjectPath>> components = bus.call(
        QDBusMessage::createMethodCall("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel", "allComponents"));
    for (const QDBusObjectPath &path : components.value()) {
        const QDBusReply<QStringList> shortcuts = bus.call(QDBusMessage::createMethodCall(
            "org.kde.kglobalaccel", path.path(), "org.kde.kglobalaccel.Component", "shortcutNames"));
        *seen += path.path() + ": " + shortcuts.value().join(",").left(80) + "\n";
        if (shortcuts.value().contains("tavrix-get-answer")) {
            *names = shortcuts.value();
            return path.path();
        }
    }
    return {};
}

} // namespace

class KWinDesktopTest : public QObject {
    Q_OBJECT

    PrivateSessionBus bus_;
    HeadlessCompositor kwin_{HeadlessCompositor::Kind::KWin};
    QString skip_;

    // Screenshots until `drawn` holds for one or timeout_ms have passed; the last stays in *image.
    // False only when no screenshot could be taken: the caller looks at the last one.
    bool screenshot_until(const std::function<bool(const QImage &)> &drawn, QImage *image, int timeout_ms,
                          QString *why)
    {
        why->clear();
        return tavrix::test::screenshot_until(kwin_, drawn, image, timeout_ms, why) || why->isEmpty();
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
                                   .arg(kBrowserPage.red()).arg(kBrowserPage.green()).arg(kBrowserPage.blue())});
        chromium.start();
        QVERIFY2(chromium.waitForStarted(5000), qPrintable(chromium.errorString()));
        QImage screen;
        QString why;
        QElapsedTimer timer;
        timer.start();
        // Everywhere the answer window will be, and around it: the page (the window is full screen).
        const QPoint probes[] = {{90, 400}, {400, 400}, {710, 400}, {400, 810}, {110, 102}, {1000, 700}};
        auto page_everywhere = [&probes](const QImage &s) {
            return std::all_of(std::begin(probes), std::end(probes), [&s](const QPoint &p) { return browser_page(s.pixelColor(p)); });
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
            {"left of the window", {90, 400}, browser_page},      {"right of the window", {710, 400}, browser_page},
            {"below the window", {400, 810}, browser_page},
        };
        for (const Row &row : rows) {
            const QColor seen = screen.pixelColor(row.at);
            if (!row.expected(seen))
                screen.save(QDir::temp().filePath("tavrix-kwin-screen.png"));
            QVERIFY2(row.expected(seen), qPrintable(QString("%1 at %2,%3: %4").arg(row.what).arg(row.at.x()).arg(row.at.y()).arg(describe(seen))));
        }
        qInfo("answer window above Chromium %lld ms after the answer", static_cast<long long>(timer.elapsed()));
        if (kwin_.takes_input()) {
            // The user clicks into the page beside it: the browser is active, the answer stays.
            X11Driver x11;
            QVERIFY2(x11.open(&why) && x11.click(1000, 700, &why), qPrintable(why));
            QTest::qWait(500);
            QVERIFY2(kwin_.screenshot(&screen, &why), qPrintable(why));
            for (const Row &row : rows) {
                const QColor seen = screen.pixelColor(row.at);
                if (!row.expected(seen))
                    screen.save(QDir::temp().filePath("tavrix-kwin-screen.png"));
                QVERIFY2(row.expected(seen), qPrintable(QString("after a click into the browser, %1 at %2,%3: %4")
                                                            .arg(row.what).arg(row.at.x()).arg(row.at.y()).arg(describe(seen))));
            }
        }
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
        DesktopPortal desktop;
        QString failure_to_start;
        QElapsedTimer timer;
        timer.start();
        if (!desktop.start(bus_.address(), kwin_.client_environment(), &failure_to_start)) {
            if (desktop.missing)
                TAVRIX_REQUIRE_PART(failure_to_start);
            QFAIL(qPrintable(failure_to_start));
        }
        QDBusConnection bus = QDBusConnection::connectToBus(bus_.address(), "kwin-test");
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
            component = shortcut_component(bus, &names, &seen);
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
        // Registered, the shortcuts are filed under the program's name, not under one run's
        // session, and the user finds them there in the desktop's settings.
        if (DesktopPortal::has_registry(bus))
            QCOMPARE(component, registered_component());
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
    }

    // Plasma 6: the whole client, its browser a native Wayland Chromium. Keys typed into the page
    // reach KWin as a keyboard's; KWin's shortcut service takes Shift+Q for the binding the
    // client made through the portal, registered under its desktop file, and the portal's
    // activation brings the answer for that page. The answer window then stays above the browser
    // after a click into the page.
    void shiftQTypedIntoTheBrowserComesThroughThePortal()
    {
        if (!skip_.isEmpty())
            TAVRIX_REQUIRE_PART(skip_);
        if (!qEnvironmentVariableIsEmpty("TAVRIX_DESKTOP_CHILD"))
            QSKIP("the client started by the other cases of this program");
        if (!kwin_.takes_input())
            QSKIP("KWin 5 runs here on its virtual backend, which has no keyboard, and Plasma 5.27's portal binds "
                  "nothing for a program outside a sandbox: desktopShortcutsPortalBindsAndActivates covers it");
        DesktopPortal desktop;
        QString why;
        if (!desktop.start(bus_.address(), kwin_.client_environment(), &why)) {
            if (desktop.missing)
                TAVRIX_REQUIRE_PART(why);
            QFAIL(qPrintable(why));
        }
        BrowserClientRun run(QCoreApplication::applicationFilePath(), kwin_.client_environment(), "portal-hotkeys");
        auto fail = [&run](const QString &what) {
            QString ignored;
            run.finish(false, &ignored);
            return what.toUtf8();
        };
        QElapsedTimer timer;
        timer.start();
        if (!run.read_until("@page-open", scaled_ms(60000)) || !run.read_until("全局快捷键已由桌面绑定", scaled_ms(20000)))
            QFAIL(fail("the client never opened the page with its shortcuts bound").constData());
        const qint64 page_ms = timer.elapsed();
        const QString bound = run.out.section("全局快捷键已由桌面绑定", 1).section('\n', 0, 0);
        if (!bound.startsWith(" (应用 " TAVRIX_DESKTOP_FILE_ID "):") || !bound.contains(" tavrix-get-answer=Shift+Q"))
            QFAIL(fail("the shortcuts were not bound as a registered application:\n" + run.out).constData());
        if (run.out.contains(QString::fromUtf8(tavrix::X11_BROWSER_CHOICE)))
            QFAIL(fail("the browser was moved to Xwayland although the portal binds").constData());

        QImage screen;
        X11Driver x11;
        std::chrono::steady_clock::time_point pressed;
        if (!x11.open(&why) || !type_shift_q_into_page(kwin_, x11, &screen, &pressed, &why)) {
            screen.save(QDir::temp().filePath("tavrix-kwin-screen.png"));
            QFAIL(fail(why).constData());
        }
        if (!run.read_until("@answer-shown", scaled_ms(60000)))
            QFAIL(fail("no answer for the page after Shift+Q typed into it").constData());
        qInfo("page open %lld ms after start; answer shown %lld ms after Shift+Q (%s)", static_cast<long long>(page_ms),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - pressed).count()),
              qPrintable(run.out.section("@answer-shown ", 1).section('\n', 0, 0)));

        // The answer window on the overlay layer, then a click into the page beside it.
        struct Row {
            const char *what;
            QPoint at;
            bool (*expected)(const QColor &);
        };
        const Row rows[] = {{"the title bar's left end", {110, 102}, title_blue},
                            {"the title bar's right end", {690, 102}, title_blue},
                            {"the answer area", {400, 400}, light}};
        auto answer_window_shown = [&rows](const QImage &s) {
            return std::all_of(std::begin(rows), std::end(rows), [&s](const Row &row) { return row.expected(s.pixelColor(row.at)); });
        };
        if (!screenshot_until(answer_window_shown, &screen, scaled_ms(10000), &why) || !answer_window_shown(screen)) {
            screen.save(QDir::temp().filePath("tavrix-kwin-screen.png"));
            QFAIL(fail("the answer window is not on screen " + why).constData());
        }
        QImage before = screen;
        const QRect answer_window(100, 80, 620, 740);
        const QPoint page_at = find_browser_page(before, answer_window);
        if (page_at.isNull())
            QFAIL(fail("no part of the page beside the answer window to click").constData());
        if (!x11.click(page_at.x(), page_at.y(), &why))
            QFAIL(fail(why).constData());
        QTest::qWait(500);
        if (!kwin_.screenshot(&screen, &why))
            QFAIL(fail(why).constData());
        for (const Row &row : rows) {
            const QColor seen = screen.pixelColor(row.at);
            if (!row.expected(seen)) {
                screen.save(QDir::temp().filePath("tavrix-kwin-screen.png"));
                QFAIL(fail(QString("after a click into the browser at %1,%2, %3 at %4,%5: %6")
                               .arg(page_at.x()).arg(page_at.y()).arg(row.what).arg(row.at.x()).arg(row.at.y())
                               .arg(describe(seen))).constData());
            }
        }
        QVERIFY2(run.finish(true, &why), qPrintable(why));

        // Filed under the program's name, so the user finds them under it in the settings.
        QDBusConnection bus = QDBusConnection::connectToBus(bus_.address(), "kwin-test-shortcuts");
        QStringList names;
        QString seen;
        const QString component = shortcut_component(bus, &names, &seen);
        QDBusConnection::disconnectFromBus("kwin-test-shortcuts");
        QVERIFY2(component == registered_component(), qPrintable(seen));
    }

    // The client side of the cases above; nothing to do when run on its own.
    void childRole()
    {
        const QString part = qEnvironmentVariable("TAVRIX_DESKTOP_CHILD");
        if (part == "browser-hotkeys") {
            run_browser_hotkey_client();
            return;
        }
        if (part == "portal-hotkeys") {
            run_browser_hotkey_client(kBrowserGotX, true);
            return;
        }
        if (part != "x11-hotkeys")
            QSKIP("the client started by the other cases of this program");
        run_x11_hotkey_client();
    }
};

QTEST_MAIN(KWinDesktopTest)
#include "test_kwin_desktop.moc"
