// The client on Mutter, the compositor of GNOME, run headless with Xwayland and a private session
// bus (no desktop portal), once for all cases: the listener choice reports what the desktop lacks;
// the answer window is an ordinary window (Mutter has no layer shell), which Shift+A pressed twice
// brings back in front of a window that took its place; an X11 client gets its hotkeys for keys
// typed into X11 windows; Shift+Q typed into the automated browser, which the client then starts
// on Xwayland, brings the answer.
//
// The client cases start this same program again (the case childRole, told its part by
// TAVRIX_DESKTOP_CHILD), because a client must run on the compositor's platform while this
// process stays on the X server ctest started it under.

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include "answer/answer_overlay.h"
#include "answer/answer_surface.h"
#include "app/main_window.h"
#include "local_service.h"
#include "platform/keyboard_listener.h"
#include "support/test_run.h"
#include "wayland_bus.h"
#include "wayland_compositor.h"
#include "window_fixture.h"
#include "xwayland_browser.h"
#include "xwayland_hotkeys.h"

using namespace tavrix;
using namespace tavrix::test;

namespace {

const QString kNoLayerShellChoice = QStringLiteral(
    "Wayland 会话: 混成器不支持 layer-shell (zwlr_layer_shell_v1)，答案窗口是普通窗口，可能被浏览器等窗口遮住");
const QString kXRecordChoice = QStringLiteral("警告: Wayland 会话: 桌面没有全局快捷键门户（");

void say(const QString &line)
{
    const QByteArray bytes = (line + "\n").toUtf8();
    if (::write(STDOUT_FILENO, bytes.constData(), static_cast<size_t>(bytes.size())) < 0)
        qWarning("cannot write to the test");
}

bool keyboards_readable() { return !tavrix::platform::wayland::scan_keyboards("/dev/input").keyboards.empty(); }

} // namespace

class MutterDesktopTest : public QObject {
    Q_OBJECT

    PrivateSessionBus bus_;
    HeadlessCompositor mutter_{HeadlessCompositor::Kind::Mutter};
    QString skip_;

    bool child() const { return !qEnvironmentVariableIsEmpty("TAVRIX_DESKTOP_CHILD"); }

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
        QProcessEnvironment env = mutter_.x11_client_environment();  // as on the desktop: Xwayland too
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
        // No portal on GNOME 43; the keyboards unreadable (as for a user outside group input):
        // only keys typed into X11 programs.
        if (!keyboards_readable())
            QVERIFY2(out.contains(kXRecordChoice) && out.contains("改用 Xwayland 的 XRecord"), qPrintable(transcript));
        qInfo("client run on Mutter: %lld ms", static_cast<long long>(timer.elapsed()));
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
        QCOMPARE(QGuiApplication::platformName(), QString("wayland"));
        // The session's listener choice, as the hotkey monitor makes it after login.
        std::string why;
        platform::make_session_keyboard_listener()->available(&why);

        // The window on its real parts and a local service; only the answer window is looked at.
        LocalService service;
        QString service_error;
        QVERIFY2(service.start(&service_error), qPrintable(service_error));
        WindowFixture fixture;
        MainWindow &window =
            fixture.on_real_parts().build(std::make_shared<ApiClient>(service.client_options(fixture.token_path())));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 10000));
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
