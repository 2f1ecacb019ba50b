// The client on Mutter, the compositor of GNOME, run headless with Xwayland and a private session
// bus (no desktop portal), once for all cases: the listener choice reports what the desktop lacks;
// without Xwayland the answer window is an ordinary window (Mutter has no layer shell), which
// Shift+A pressed twice brings back in front of a window that took its place; with Xwayland it is
// an X11 window kept above, which stays over the browser after a click into the page (Mutter run
// nested on the tests' X server for this case, where its pixels are read); an X11 client gets its
// hotkeys for keys typed into X11 windows; Shift+Q typed into the automated browser, which the
// client then starts on Xwayland, brings the answer. Where GNOME's portal has global shortcuts
// (GNOME 48), GNOME Shell itself runs nested and asks the user to approve the client's; once
// approved, Shift+Q typed into the browser comes through the portal.
//
// The client cases start this same program again (the case childRole, told its part by
// TAVRIX_DESKTOP_CHILD), because a client must run on the compositor's platform while this
// process stays on the X server ctest started it under.

#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <algorithm>
#include <functional>

#include "answer/answer_overlay.h"
#include "answer/answer_surface.h"
#include "app/main_window.h"
#include "local_service.h"
#include "platform/keyboard_listener.h"
#include "platform/platform_config.h"
#include "support/test_run.h"
#include "screen_pixels.h"
#include "shown_window.h"
#include "wayland_bus.h"
#include "wayland_compositor.h"
#include "window_fixture.h"
#include "xwayland_browser.h"
#include "x11_driver.h"
#include "xwayland_hotkeys.h"

using namespace tavrix;
using namespace tavrix::test;

namespace {

const QString kNoLayerShellChoice = QStringLiteral(
    "Wayland 会话: 混成器不支持 layer-shell (zwlr_layer_shell_v1)，答案窗口是普通窗口，可能被浏览器等窗口遮住");
const QString kXRecordChoice = QStringLiteral("警告: Wayland 会话: 桌面没有全局快捷键门户（");
const QString kX11AnswerChoice = QStringLiteral(
    "Wayland 会话: 混成器不支持 layer-shell，答案窗口由 tavrix-overlay 以 X11 窗口 (Xwayland) 显示，始终在其他窗口之上");


void say(const QString &line)
{
    const QByteArray bytes = (line + "\n").toUtf8();
    if (::write(STDOUT_FILENO, bytes.constData(), static_cast<size_t>(bytes.size())) < 0)
        qWarning("cannot write to the test");
}

// The X11 answer window where the widget puts it (100,100): its title bar beside the title's words
// and its answer area. Empty when all of it is on the screenshot, else what is not, and where.
QString x11_answer_window_missing(const QImage &s)
{
    struct Row {
        const char *what;
        QPoint at;
        bool (*expected)(const QColor &);
    };
    static const Row rows[] = {{"the title bar", {450, 125}, title_blue},
                               {"the title bar's right end", {650, 125}, title_blue},
                               {"the answer area", {400, 400}, light}};
    for (const Row &row : rows) {
        const QColor seen = s.pixelColor(row.at);
        if (!row.expected(seen))
            return QString("%1 at %2,%3: %4").arg(row.what).arg(row.at.x()).arg(row.at.y()).arg(describe(seen));
    }
    return QString();
}
// The rectangle it covers.
const QRect kX11AnswerWindow(100, 100, 620, 740);

bool keyboards_readable() { return !tavrix::platform::wayland::scan_keyboards("/dev/input").keyboards.empty(); }

} // namespace

// The client half of answerWindowIsAnX11WindowAboveTheBrowser: the window shows an answer
// through the answer window its session chose, then stays until its input ends.
void run_answer_above_client()
{
    QCOMPARE(QGuiApplication::platformName(), QString("wayland"));
    std::string why;
    platform::make_session_keyboard_listener()->available(&why);
    ShownWindow shown;
    QString shown_error;
    QVERIFY2(shown.show(&shown_error), qPrintable(shown_error));
    MainWindow &window = *shown.window;
    QVERIFY(window.answers().surface()->uses_process());
    QCoreApplication::postEvent(&window.answers(), new SetAnswerEvent(QStringLiteral("浏览器之上的答案")));
    QTRY_VERIFY_WITH_TIMEOUT(window.answers().surface()->visible(), scaled_ms(10000));
    say("@answer-shown");
    wait_until_told();
}

class MutterDesktopTest : public QObject {
    Q_OBJECT

    PrivateSessionBus bus_;
    HeadlessCompositor mutter_{HeadlessCompositor::Kind::Mutter};
    QString skip_;

    bool child() const { return !qEnvironmentVariableIsEmpty("TAVRIX_DESKTOP_CHILD"); }

    // The dialog on screen: "Add", by its mnemonic, as a keyboard user presses it (a click there
    // lands on the list of shortcuts, which starts editing one).
    void approve_then_shift_q(HeadlessCompositor &shell, X11Driver &x11, BrowserClientRun &run,
                              const QProcessEnvironment &client_env, qint64 dialog_ms)
    {
        QString why;
        auto fail = [&run](const QString &what) {
            QString ignored;
            run.finish(false, &ignored);
            return what.toUtf8();
        };
        QImage screen;
        if (!x11.chord({"Alt_L", "a"}, &why))
            QFAIL(fail(why).constData());
        QElapsedTimer timer;
        timer.start();
        while (!run.out.contains("全局快捷键已由桌面绑定") && !run.out.contains("快捷键已禁用") &&
               timer.elapsed() < scaled_ms(20000))
            run.read_until("快捷键", 500);
        const QString bound = run.out.section("全局快捷键已由桌面绑定", 1).section('\n', 0, 0);
        if (!bound.startsWith(" (应用 " TAVRIX_DESKTOP_FILE_ID "):") || !bound.contains("tavrix-get-answer=")) {
            shell.screenshot(&screen, &why);
            screen.save(QDir::temp().filePath("tavrix-gnome-screen.png"));
            QFAIL(fail("the approved shortcuts were not bound as a registered application:\n" + run.out).constData());
        }
        const qint64 bound_ms = timer.elapsed();
        if (!run.read_until("@page-open", scaled_ms(60000)))
            QFAIL(fail("the client never opened the page").constData());
        if (run.out.contains(QString::fromUtf8(X11_BROWSER_CHOICE)))
            QFAIL(fail("the browser was moved to Xwayland although the portal binds").constData());

        std::chrono::steady_clock::time_point pressed;
        if (!type_shift_q_into_page(shell, x11, &screen, &pressed, &why)) {
            screen.save(QDir::temp().filePath("tavrix-gnome-screen.png"));
            QFAIL(fail(why).constData());
        }
        if (!run.read_until("@answer-shown", scaled_ms(60000))) {
            shell.screenshot(&screen, &why);
            screen.save(QDir::temp().filePath("tavrix-gnome-screen.png"));
            QFAIL(fail("no answer for the page after Shift+Q typed into it:\n" + run.out).constData());
        }
        const auto answered = std::chrono::steady_clock::now();
        // The answer window above the browser, also after a click into the page beside it.
        auto answer_window_shown = [](const QImage &s) { return x11_answer_window_missing(s).isEmpty(); };
        if (!tavrix::test::screenshot_until(shell, answer_window_shown, &screen, scaled_ms(10000), &why)) {
            screen.save(QDir::temp().filePath("tavrix-gnome-screen.png"));
            QFAIL(fail("the answer window is not on screen: " + x11_answer_window_missing(screen) + why).constData());
        }
        const QPoint page_at = find_browser_page(screen, kX11AnswerWindow);
        if (page_at.isNull() || !x11.click(page_at.x(), page_at.y(), &why))
            QFAIL(fail("no part of the page beside the answer window to click " + why).constData());
        QTest::qWait(1000);
        if (!shell.screenshot(&screen, &why) || !x11_answer_window_missing(screen).isEmpty()) {
            screen.save(QDir::temp().filePath("tavrix-gnome-screen.png"));
            QFAIL(fail(QString("after a click into the browser at %1,%2, %3")
                           .arg(page_at.x()).arg(page_at.y()).arg(x11_answer_window_missing(screen) + why)).constData());
        }
        QVERIFY2(run.finish(true, &why), qPrintable(why));
        qInfo("approval dialog %lld ms after GNOME started; bound %lld ms after Add (%s); answer shown %lld ms after "
              "Shift+Q",
              static_cast<long long>(dialog_ms), static_cast<long long>(bound_ms), qPrintable(bound.trimmed()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(answered - pressed).count()));

        // GNOME keeps the approval: the next start binds without asking, nobody touching anything.
        BrowserClientRun again(QCoreApplication::applicationFilePath(), client_env, "portal-page");
        timer.restart();
        const bool rebound = again.read_until("全局快捷键已由桌面绑定", scaled_ms(20000));
        const qint64 rebound_ms = timer.elapsed();
        const bool opened = rebound && again.read_until("@page-open", scaled_ms(60000));
        if (!rebound || !opened) {
            shell.screenshot(&screen, &why);
            screen.save(QDir::temp().filePath("tavrix-gnome-screen.png"));
            QString ignored;
            again.finish(false, &ignored);
            QFAIL(qPrintable("the second start did not bind the approved shortcuts by itself:\n" + again.out));
        }
        QVERIFY2(again.finish(true, &why), qPrintable(why));
        qInfo("second start: bound without a dialog %lld ms after the client started", static_cast<long long>(rebound_ms));
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (child())
            return;
        if (QStandardPaths::findExecutable("mutter").isEmpty()) {
            skip_ = "mutter is not installed";
            return;
        }
        QString why;
        QVERIFY2(bus_.start(&why), qPrintable(why));
        mutter_.set_session_bus(bus_.address());
        QElapsedTimer timer;
        timer.start();
        QVERIFY2(mutter_.start(&why), qPrintable(why));
        qInfo("Mutter with Xwayland %s ready in %lld ms", qPrintable(mutter_.x11_display()),
              static_cast<long long>(timer.elapsed()));
    }

    // The Wayland client: what it reports, and its answer window against another window.
    void answerWindowIsANormalWindowThatComesBackInFront()
    {
        if (child())
            QSKIP("the client started by the other cases of this program");
        if (!skip_.isEmpty())
            TAVRIX_REQUIRE_PART(skip_);
        // A session without Xwayland: nothing keeps the answer window above, so it is the
        // ordinary window (with Xwayland, answerWindowIsAnX11WindowAboveTheBrowser).
        QProcessEnvironment env = mutter_.client_environment();
        env.insert("QT_QPA_PLATFORM", "wayland");
        env.insert("TAVRIX_DESKTOP_CHILD", "gnome");
        QProcess client;
        client.setProcessEnvironment(env);
        client.setProgram(QCoreApplication::applicationFilePath());
        client.setArguments({"childRole"});
        QElapsedTimer timer;
        timer.start();
        client.start();
        QVERIFY2(client.waitForFinished(60000), "the client did not finish within 60 s");
        const QString out = QString::fromUtf8(client.readAllStandardOutput());
        const QString transcript = out.right(4000) + "\n--- stderr ---\n" + QString::fromUtf8(client.readAllStandardError()).right(3000);
        QVERIFY2(client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0, qPrintable(transcript));
        QVERIFY2(out.contains(kNoLayerShellChoice), qPrintable(transcript));
        QVERIFY2(out.contains("@widget-shown"), qPrintable(transcript));
        QVERIFY2(out.contains("@covered"), qPrintable(transcript));
        QVERIFY2(out.contains("@in-front-again"), qPrintable(transcript));
        qInfo("client run on Mutter: %lld ms", static_cast<long long>(timer.elapsed()));
    }

    // GNOME has no layer shell, but Xwayland: the answer window is an X11 window marked above,
    // which Mutter keeps over the browser, a native Wayland window, after the user clicks into
    // the page. Mutter runs nested on the tests' X server here, where its pixels are read and the
    // click is made; the client is the window on its real parts.
    void answerWindowIsAnX11WindowAboveTheBrowser()
    {
        if (child())
            QSKIP("the client started by the other cases of this program");
        if (!skip_.isEmpty())
            TAVRIX_REQUIRE_PART(skip_);
        if (QStandardPaths::findExecutable("chromium").isEmpty())
            TAVRIX_REQUIRE_PART("chromium is not installed");
        PrivateSessionBus bus;
        HeadlessCompositor mutter(HeadlessCompositor::Kind::Mutter);
        QString why;
        QVERIFY2(bus.start(&why), qPrintable(why));
        mutter.set_session_bus(bus.address());
        mutter.show_on_test_display();
        QVERIFY2(mutter.start(&why), qPrintable(why));
        QVERIFY(mutter.takes_input());

        // The browser: a native Wayland window over the whole output, its page one colour.
        QTemporaryDir profile;
        QProcess chromium;
        chromium.setProcessEnvironment(mutter.client_environment());
        chromium.start("chromium", {"--ozone-platform=wayland", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                                    "--no-first-run", "--user-data-dir=" + profile.path(), "--start-maximized",
                                    QString("--app=data:text/html,<body style='background:rgb(%1,%2,%3)'></body>")
                                        .arg(kBrowserPage.red()).arg(kBrowserPage.green()).arg(kBrowserPage.blue())});
        QVERIFY2(chromium.waitForStarted(5000), qPrintable(chromium.errorString()));
        const auto chromium_ended = qScopeGuard([&chromium] {
            chromium.terminate();
            if (!chromium.waitForFinished(3000))
                chromium.kill();
            chromium.waitForFinished(3000);
        });
        QImage screen;
        auto screenshot_until = [&](const std::function<bool(const QImage &)> &drawn, int timeout_ms) {
            return tavrix::test::screenshot_until(mutter, drawn, &screen, timeout_ms, &why);
        };
        auto page_at = [](const QPoint &p) { return [p](const QImage &s) { return browser_page(s.pixelColor(p)); }; };
        if (!screenshot_until(page_at({1000, 600}), scaled_ms(30000)))
            screen.save(QDir::temp().filePath("tavrix-mutter-screen.png"));
        QVERIFY2(browser_page(screen.pixelColor(1000, 600)), qPrintable("no browser page on screen: " + why +
                                                                describe(screen.pixelColor(1000, 600))));

        // The client, with Xwayland as on the desktop; it shows an answer and stays until told.
        QProcessEnvironment env = mutter.x11_client_environment();
        env.insert("QT_QPA_PLATFORM", "wayland");
        env.insert("TAVRIX_DESKTOP_CHILD", "gnome-above");
        QProcess client;
        client.setProcessEnvironment(env);
        client.start(QCoreApplication::applicationFilePath(), {"childRole"});
        QString out;
        QElapsedTimer timer;
        timer.start();
        while (!out.contains("@answer-shown") && client.state() != QProcess::NotRunning &&
               timer.elapsed() < scaled_ms(30000)) {
            client.waitForReadyRead(100);
            out += QString::fromUtf8(client.readAllStandardOutput());
        }
        const auto client_ended = qScopeGuard([&client] {
            client.closeWriteChannel();
            if (!client.waitForFinished(10000))
                client.kill();
            client.waitForFinished(3000);
        });
        auto transcript = [&] { return out.right(3000) + "\n--- stderr ---\n" + QString::fromUtf8(client.readAllStandardError()).right(3000); };
        QVERIFY2(out.contains("@answer-shown"), qPrintable(transcript()));
        QVERIFY2(out.contains(kX11AnswerChoice), qPrintable(transcript()));
        // No portal on GNOME 43; the keyboards unreadable (as for a user outside group input):
        // only keys typed into X11 programs.
        if (!keyboards_readable())
            QVERIFY2(out.contains(kXRecordChoice) && out.contains("改用 Xwayland 的 XRecord"), qPrintable(transcript()));

        QString failure;
        auto rows_hold = [&](const QString &when) {
            failure = x11_answer_window_missing(screen);
            if (failure.isEmpty())
                return true;
            screen.save(QDir::temp().filePath("tavrix-mutter-screen.png"));
            failure = when + ", " + failure;
            return false;
        };
        screenshot_until([](const QImage &s) { return x11_answer_window_missing(s).isEmpty(); }, scaled_ms(10000));
        QVERIFY2(rows_hold("with the answer shown"), qPrintable(failure));
        qInfo("answer window on screen %lld ms after the client started", static_cast<long long>(timer.elapsed()));

        // The user clicks into the page beside it: the browser comes to the front, the answer stays.
        X11Driver x11;
        QVERIFY2(x11.open(&why) && x11.click(1100, 900, &why), qPrintable(why));
        QTest::qWait(1000);
        QVERIFY2(mutter.screenshot(&screen, &why), qPrintable(why));
        QVERIFY2(rows_hold("after a click into the browser"), qPrintable(failure));
        QVERIFY2(browser_page(screen.pixelColor(1000, 600)), qPrintable("the browser's page is gone after the click: " +
                                                                describe(screen.pixelColor(1000, 600))));
    }

    void x11ClientGetsHotkeysTypedIntoX11Windows()
    {
        if (child())
            QSKIP("the client started by the other cases of this program");
        if (!skip_.isEmpty())
            TAVRIX_REQUIRE_PART(skip_);
        if (keyboards_taken_first())
            TAVRIX_REQUIRE_PART(kKeyboardsTakenFirst);
        QString chooser, why;
        QElapsedTimer timer;
        timer.start();
        QVERIFY2(check_x11_hotkeys(QCoreApplication::applicationFilePath(), mutter_.x11_client_environment(), &chooser, &why),
                 qPrintable(why));
        QVERIFY2(chooser.startsWith(kXRecordChoice), qPrintable(chooser));
        qInfo("X11 hotkeys on Mutter's Xwayland: %lld ms", static_cast<long long>(timer.elapsed()));
    }

    // GNOME 43 without group input: no portal, no keyboard, so the browser must be an X11 client.
    void shiftQTypedIntoTheBrowserShowsTheAnswer()
    {
        if (child())
            QSKIP("the client started by the other cases of this program");
        if (!skip_.isEmpty())
            QSKIP(qPrintable(skip_));
        if (QStandardPaths::findExecutable("chromium").isEmpty())
            TAVRIX_REQUIRE_PART("chromium is not installed");
        QString out, why;
        QElapsedTimer timer;
        timer.start();
        QVERIFY2(check_browser_hotkeys(QCoreApplication::applicationFilePath(), mutter_.x11_client_environment(), &out, &why),
                 qPrintable(why));
        QVERIFY2(out.contains(kXRecordChoice), qPrintable(out));
        QVERIFY2(out.contains(QString::fromUtf8(X11_BROWSER_CHOICE)), qPrintable(out));
        QCOMPARE(out.count(QString::fromUtf8(X11_BROWSER_CHOICE)), 1);
        qInfo("Shift+Q in the browser on Mutter: page opened and answered in %lld ms (%s)",
              static_cast<long long>(timer.elapsed()), qPrintable(out.section("@answer-shown ", 1).trimmed()));
    }

    // GNOME 48: GNOME Shell with its portal (xdg-desktop-portal-gnome, whose approval dialog
    // comes from GNOME Settings). The client registers under its desktop entry and asks for its
    // shortcuts; GNOME binds nothing for an application it cannot name, and for ours shows "Add
    // Keyboard Shortcuts" with the three of them. Declined (Escape, as "Cancel" does), the client
    // says the hotkeys are off and everything else goes on. Approved (Alt+A, the mnemonic of
    // "_Add"), GNOME Shell holds Shift+Q: typed into the native Wayland Chromium, it reaches the
    // client through the portal and the answer for that page comes up.
    void gnomeShellAsksTheUserToApproveTheShortcuts_data()
    {
        QTest::addColumn<bool>("approve");
        QTest::newRow("declined") << false;
        QTest::newRow("approved, then Shift+Q in the browser") << true;
    }

    void gnomeShellAsksTheUserToApproveTheShortcuts()
    {
        QFETCH(bool, approve);
        if (child())
            QSKIP("the client started by the other cases of this program");
        QFile gnome_portal("/usr/share/xdg-desktop-portal/portals/gnome.portal");
        if (!gnome_portal.open(QIODevice::ReadOnly) || !gnome_portal.readAll().contains("GlobalShortcuts"))
            QSKIP("GNOME's portal here has no global shortcuts (GNOME 43 has none; GNOME 48 has)");
        for (const char *program : {"gnome-shell", "chromium"})
            if (QStandardPaths::findExecutable(program).isEmpty())
                TAVRIX_REQUIRE_PART(QString(program) + " is not installed");
        if (!QFile::exists("/usr/libexec/xdg-desktop-portal") || !QFile::exists("/usr/libexec/xdg-desktop-portal-gnome"))
            TAVRIX_REQUIRE_PART("xdg-desktop-portal or xdg-desktop-portal-gnome is not installed");

        HeadlessCompositor shell(HeadlessCompositor::Kind::GnomeShell);
        // The desktop entry where the portal finds it, as the package installs it.
        QTemporaryDir data;
        const QString packaging = QStringLiteral(TAVRIX_TEST_SOURCE_DIR "/../packaging");
        QVERIFY(data.isValid() && QDir().mkpath(data.filePath("applications")));
        QVERIFY(QFile::copy(packaging + "/" TAVRIX_DESKTOP_FILE_ID ".desktop",
                            data.filePath("applications/" TAVRIX_DESKTOP_FILE_ID ".desktop")));
        // The desktop's services (portal, its GNOME backend, the approval dialog) start on demand
        // on the session bus, in the session's environment.
        QProcessEnvironment session = shell.client_environment();
        session.insert("XDG_CURRENT_DESKTOP", "GNOME");
        session.insert("XDG_SESSION_TYPE", "wayland");
        session.insert("GSETTINGS_BACKEND", "memory");
        session.insert("XDG_DATA_DIRS", data.path() + ":" + session.value("XDG_DATA_DIRS", "/usr/local/share:/usr/share"));
        session.insert("PATH", packaging + ":" + session.value("PATH"));  // the entry's TryExec
        PrivateSessionBus system_bus, session_bus;
        QString why;
        QVERIFY2(system_bus.start(&why), qPrintable(why));
        QVERIFY2(session_bus.start(&why, session), qPrintable(why));
        shell.set_system_bus(system_bus.address());
        shell.set_session_bus(session_bus.address());
        QElapsedTimer timer;
        timer.start();
        QVERIFY2(shell.start(&why), qPrintable(why));
        qInfo("GNOME Shell with Xwayland %s ready in %lld ms", qPrintable(shell.x11_display()),
              static_cast<long long>(timer.elapsed()));
        X11Driver x11;
        QVERIFY2(x11.open(&why), qPrintable(why));
        QImage screen;
        auto screenshot_until = [&](const std::function<bool(const QImage &)> &drawn, int timeout_ms) {
            return tavrix::test::screenshot_until(shell, drawn, &screen, timeout_ms, &why);
        };
        // GNOME starts in the overview, whose backdrop is a flat dark grey; Escape leaves it for
        // the desktop's wallpaper, as a user does after the login.
        auto overview = [](const QImage &s) {
            const QColor c = s.pixelColor(40, 600);
            return c.red() < 70 && qAbs(c.red() - c.green()) <= 6 && qAbs(c.green() - c.blue()) <= 6;
        };
        QElapsedTimer leaving;
        leaving.start();
        while (leaving.elapsed() < scaled_ms(20000)) {
            QTest::qWait(700);
            QVERIFY2(shell.screenshot(&screen, &why), qPrintable(why));
            if (!overview(screen) && leaving.elapsed() > 3000)
                break;
            if (overview(screen))
                QVERIFY2(x11.chord({"Escape"}, &why), qPrintable(why));
        }
        if (overview(screen))
            screen.save(QDir::temp().filePath("tavrix-gnome-screen.png"));
        QVERIFY2(!overview(screen), "GNOME stayed in its overview");

        QProcessEnvironment client_env = shell.x11_client_environment();
        client_env.insert("XDG_CURRENT_DESKTOP", "GNOME");
        BrowserClientRun run(QCoreApplication::applicationFilePath(), client_env, approve ? "portal-hotkeys" : "portal-page");
        auto fail = [&run](const QString &what) {
            QString ignored;
            run.finish(false, &ignored);
            return what.toUtf8();
        };
        // The approval dialog comes up after the login, in front, while the browser waits (at
        // most 10 s) for the shortcuts' answer; it is found by its suggested button "Add"
        // (GNOME's accent blue, which nothing of ours has) and clicked, as a user does.
        auto accent = [](const QColor &c) {
            return qAbs(c.red() - 0x35) <= 10 && qAbs(c.green() - 0x84) <= 10 && qAbs(c.blue() - 0xe4) <= 10;
        };
        QPoint add;
        auto dialog_shown = [&](const QImage &s) {
            // A block of it beside the button's word.
            for (int y = 0; y + 8 < s.height(); y += 2)
                for (int x = 0; x + 10 < s.width(); x += 2) {
                    bool block = true;
                    for (int dy = 0; dy <= 8 && block; dy += 2)
                        for (int dx = 0; dx <= 10 && block; dx += 2)
                            block = accent(s.pixelColor(x + dx, y + dy));
                    if (block) {
                        add = QPoint(x + 5, y + 4);
                        return true;
                    }
                }
            return false;
        };
        if (!screenshot_until(dialog_shown, scaled_ms(30000))) {
            screen.save(QDir::temp().filePath("tavrix-gnome-screen.png"));
            QFAIL(fail("GNOME showed no dialog to approve the shortcuts " + why).constData());
        }
        const qint64 dialog_ms = timer.elapsed();
        if (approve) {
            approve_then_shift_q(shell, x11, run, client_env, dialog_ms);
            return;
        }
        // The dialog has the keyboard; Escape is its "Cancel".
        if (!x11.chord({"Escape"}, &why))
            QFAIL(fail(why).constData());
        // GNOME 48 answers a declined dialog as a failure (response 2), not as a cancel (1).
        const auto declined = [&run] {
            return run.out.contains("警告: 用户未同意绑定全局快捷键，快捷键已禁用") ||
                   run.out.contains("警告: 桌面拒绝绑定全局快捷键（响应 2），快捷键已禁用");
        };
        QElapsedTimer waited;
        waited.start();
        while (!declined() && waited.elapsed() < scaled_ms(20000))
            run.read_until("快捷键已禁用", 500);
        if (!declined()) {
            shell.screenshot(&screen, &why);
            screen.save(QDir::temp().filePath("tavrix-gnome-screen.png"));
            QFAIL(fail("the client did not hear that the user declined the shortcuts").constData());
        }
        if (run.out.contains("全局快捷键已由桌面绑定"))
            QFAIL(fail("shortcuts reported bound although the user declined them").constData());
        // The rest of the client goes on: the browser opens its page.
        if (!run.read_until("@page-open", scaled_ms(60000)))
            QFAIL(fail("the client never opened the page").constData());
        QVERIFY2(run.finish(true, &why), qPrintable(why));
        qInfo("approval dialog %lld ms after GNOME started; declined", static_cast<long long>(dialog_ms));
    }

    // The client side of the cases above; nothing to do when run on its own.
    void childRole()
    {
        const QString part = qEnvironmentVariable("TAVRIX_DESKTOP_CHILD");
        if (part.isEmpty())
            QSKIP("the client started by the other cases of this program");
        if (part == "x11-hotkeys") {
            run_x11_hotkey_client();
            return;
        }
        if (part == "browser-hotkeys") {
            run_browser_hotkey_client();
            return;
        }
        if (part == "portal-page") {
            run_browser_hotkey_client(QString(), true);
            return;
        }
        if (part == "portal-hotkeys") {
            run_browser_hotkey_client(kBrowserGotX, true);
            return;
        }
        if (part == "gnome-above") {
            run_answer_above_client();
            return;
        }
        QCOMPARE(QGuiApplication::platformName(), QString("wayland"));
        // The session's listener choice, as the hotkey monitor makes it after login.
        std::string why;
        platform::make_session_keyboard_listener()->available(&why);

        // The window on its real parts and a local service; only the answer window is looked at.
        ShownWindow shown;
        QString shown_error;
        QVERIFY2(shown.show(&shown_error), qPrintable(shown_error));
        MainWindow &window = *shown.window;
        QVERIFY(!window.answers().surface()->uses_process());
        QCoreApplication::postEvent(&window.answers(), new SetAnswerEvent(QStringLiteral("普通窗口里的答案")));
        QTRY_VERIFY_WITH_TIMEOUT(window.answers().overlay()->isVisible(), 5000);
        QVERIFY(QTest::qWaitForWindowExposed(window.answers().overlay(), 5000));
        // (isActiveWindow() is always true for a shown tool window: the compositor's keyboard focus
        // is what tells which window it put in front.)
        auto focused = [](QWidget *widget) { return QGuiApplication::focusWindow() == widget->windowHandle(); };
        QTRY_VERIFY_WITH_TIMEOUT(focused(window.answers().overlay()), 5000);
        say("@widget-shown");

        // Another window (the browser, say) comes up and takes the front.
        QWidget browser;
        browser.setWindowTitle("浏览器");
        browser.resize(1200, 900);
        browser.show();
        QVERIFY(QTest::qWaitForWindowExposed(&browser, 5000));
        QTRY_VERIFY_WITH_TIMEOUT(focused(&browser), 5000);
        say("@covered");

        // Shift+A twice: hidden, then shown again, in front of the browser.
        window.answers().surface()->toggle_visibility();
        QVERIFY(!window.answers().overlay()->isVisible());
        window.answers().surface()->toggle_visibility();
        QVERIFY(QTest::qWaitForWindowExposed(window.answers().overlay(), 5000));
        QTRY_VERIFY_WITH_TIMEOUT(focused(window.answers().overlay()), 5000);
        say("@in-front-again");
    }
};

QTEST_MAIN(MutterDesktopTest)
#include "test_mutter_desktop.moc"
