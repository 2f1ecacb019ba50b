#pragma once
// Shift+Q typed into the automated browser on a Wayland desktop where the hotkeys come through
// Xwayland: no portal binds them and no keyboard can be read, as for a user outside group input.
// The client half (run_browser_hotkey_client) is the window on its real parts, a native Wayland
// client, logged in on the local service, with the real automation module and Debian's Chromium;
// it opens a page whose text changes when the page itself receives Q. The test half
// (check_browser_hotkeys) finds the browser's window on the compositor's Xwayland, focuses it and
// types Shift+Q there with xdotool: the answer must come back with the page's mark in it.

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProcess>
#include <QSocketNotifier>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <unistd.h>

#include "answer/answer_flow.h"
#include "answer/answer_overlay.h"
#include "answer/answer_surface.h"
#include "app/main_window.h"
#include "browser/browser_control.h"
#include "local_service.h"
#include "page_server.h"
#include "platform/json.h"
#include "platform/wayland/wayland_listeners.h"
#include "screen_pixels.h"
#include "test_run.h"
#include "window_fixture.h"
#include "x11_driver.h"

namespace tavrix::test {

// What the page shows once it has received a Q itself: only a key typed into the browser makes it.
inline const QString kBrowserGotQ = QStringLiteral("浏览器收到了Q");
// The same for an x: where the desktop takes Shift+Q for itself (a bound shortcut), the page
// never sees the Q, and an x typed first shows that the browser had the keyboard.
inline const QString kBrowserGotX = QStringLiteral("浏览器收到了x");

inline void say_to_test(const QString &line)
{
    const QByteArray bytes = (line + "\n").toUtf8();
    if (::write(STDOUT_FILENO, bytes.constData(), static_cast<size_t>(bytes.size())) < 0)
        qWarning("cannot write to the test");
}

// Returns when the test closes the client's standard input (bounded).
inline void wait_until_told()
{
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    bool told = false;
    QObject::connect(&input, &QSocketNotifier::activated, [&told] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0)
            told = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(told, scaled_ms(120000));
}

// mark: what the answer's request must carry (kBrowserGotQ or kBrowserGotX); empty: no answer is
// waited for, the client only opens the page. With stay_until_told, the client keeps its windows
// until the test closes its standard input.
inline void run_browser_hotkey_client(const QString &mark = kBrowserGotQ, bool stay_until_told = false)
{
    QCOMPARE(QGuiApplication::platformName(), QString("wayland"));
    // As for a user outside group input: the hotkeys cannot come from the keyboards.
    const platform::wayland::EvdevScan scan = platform::wayland::scan_keyboards("/dev/input");
    QVERIFY2(scan.keyboards.empty(), "a keyboard is readable: the case needs a user outside group input");

    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());  // the browser's profile
    LocalService service;
    QString error;
    QVERIFY2(service.start(&error), qPrintable(error));
    PageServer pages;
    std::string server_error;
    QVERIFY2(pages.start("127.0.0.1", &server_error), server_error.c_str());
    pages.set_page("/q", "<html><body style=\"background:" + kBrowserPage.name().toStdString() +
                             "\"><p id=\"mark\">等待按键</p><p>题目：天空是什么颜色？</p><script>"
                             "addEventListener('keydown', e => { if (e.key === 'Q' || e.key === 'x') "
                             "document.getElementById('mark').textContent = '浏览器收到了' + e.key; });"
                             "</script></body></html>");
    WindowFixture fixture;
    std::string module_error;
    QVERIFY2(fixture.on_real_browser(&module_error), module_error.c_str());
    fixture.settle_wait = std::chrono::milliseconds(1000);
    fixture.save_token(*service.issue_token(DEMO_PHONE));
    MainWindow &window = fixture.build(std::make_shared<ApiClient>(service.client_options(fixture.token_path())));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, 10000));
    QVERIFY(window.browser().control() && window.browser().control()->automated());
    ui(window).url_input->setText(QString::fromStdString(pages.url("/q")));
    ui(window).open_url_btn->click();
    QVERIFY(settle(window));
    QVERIFY2(ui(window).status_label->text().startsWith("已打开 "), qPrintable(ui(window).status_label->text()));
    QTRY_VERIFY_WITH_TIMEOUT(pages.hits("/q") >= 1, scaled_ms(20000));
    say_to_test("@page-open");
    if (mark.isEmpty()) {
        if (stay_until_told)
            wait_until_told();
        return;
    }

    // The answer: asked for the page's text with the mark, and on screen.
    auto asked_with_mark = [&service, &mark] {
        for (const RecordedRequest &request : service.requests().value_or(std::vector<RecordedRequest>{}))
            if (request.path == "/api/get-answer") {
                const Json body = Json::parse(request.body, nullptr, false);
                if (body.is_object() &&
                    body.value("content", std::string()).find(mark.toStdString()) != std::string::npos)
                    return true;
            }
        return false;
    };
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < scaled_ms(40000) && !(asked_with_mark() && window.answers().surface()->visible()))
        QTest::qWait(100);
    if (!asked_with_mark())
        for (const RecordedRequest &request : service.requests().value_or(std::vector<RecordedRequest>{}))
            if (request.path == "/api/get-answer")
                say_to_test("@asked " + QString::fromStdString(request.body).left(300));
    QVERIFY2(asked_with_mark(), "no answer was asked for the page the browser received Q in");
    QVERIFY2(window.answers().surface()->visible(), "the answer is not on screen");
    if (!window.answers().surface()->uses_process())
        QVERIFY(window.answers().overlay()->answer_text->toPlainText().contains(mark));
    say_to_test(QString("@answer-shown %1 ms").arg(timer.elapsed()));
    // The test looks at the screen meanwhile; the end of its input says it is done.
    if (stay_until_told)
        wait_until_told();
}

// Where the desktop binds Shift+Q, as a user presses it: a click into the page (found on the
// compositor's screen by its colour) gives the browser the keyboard, x (which the page marks)
// shows it has it, then Shift+Q; *pressed is when that went out. The last screenshot stays in
// *screen. False, with *why, when a step fails.
inline bool type_shift_q_into_page(const HeadlessCompositor &compositor, X11Driver &x11, QImage *screen,
                                   std::chrono::steady_clock::time_point *pressed, QString *why)
{
    QPoint page_at;
    auto find_page = [&page_at](const QImage &s) { return !(page_at = find_browser_page(s)).isNull(); };
    if (!screenshot_until(compositor, find_page, screen, scaled_ms(20000), why) || page_at.isNull()) {
        *why = "the browser's page is not on screen " + *why;
        return false;
    }
    if (!x11.click(page_at.x(), page_at.y(), why))
        return false;
    QTest::qWait(300);
    return x11.type_text("x", why) && x11.chord({"Shift_L", "q"}, why, pressed);
}

// The client half run as its own program (TAVRIX_DESKTOP_CHILD=role), as a user outside group
// input runs it, on the desktop whose environment env is; its standard output is kept in out.
class BrowserClientRun {
public:
    QProcess client;
    QString out;

    BrowserClientRun(const QString &self, QProcessEnvironment env, const QString &role)
    {
        env.insert("QT_QPA_PLATFORM", "wayland");
        // As the desktop's login sets it: Chromium picks Wayland by itself only where it says so.
        env.insert("XDG_SESSION_TYPE", "wayland");
        env.insert("TAVRIX_DESKTOP_CHILD", role);
        client.setProcessEnvironment(env);
        if (QFileInfo::exists("/dev/input") && ::geteuid() == 0) {
            // Root reads every keyboard; the client gets a /dev/input of its own, empty, in a mount
            // namespace of its own: what a user outside group input can read.
            client.setProgram("unshare");
            client.setArguments({"--mount", "--propagation", "private", "sh", "-c",
                                 "mount -t tmpfs tavrix-no-keyboards /dev/input && exec \"$0\" childRole", self});
        } else {
            client.setProgram(self);
            client.setArguments({"childRole"});
        }
        client.start();
    }

    bool read_until(const QString &what, int timeout_ms)
    {
        if (!client.waitForStarted(5000))
            return false;
        QElapsedTimer timer;
        timer.start();
        while (!out.contains(what) && timer.elapsed() < timeout_ms && client.state() == QProcess::Running) {
            client.waitForReadyRead(100);
            out += QString::fromUtf8(client.readAllStandardOutput());
        }
        out += QString::fromUtf8(client.readAllStandardOutput());
        return out.contains(what);
    }

    // Tells the client it is done and waits for it; false (and the transcript on the test's
    // output) when ok was false already or the client failed.
    bool finish(bool ok, QString *why)
    {
        client.closeWriteChannel();
        if (!client.waitForFinished(scaled_ms(15000))) {
            client.kill();
            client.waitForFinished(3000);
        }
        out += QString::fromUtf8(client.readAllStandardOutput());
        if (ok && (client.exitStatus() != QProcess::NormalExit || client.exitCode() != 0)) {
            ok = false;
            *why = "the client failed";
        }
        if (!ok) {
            // A test's failure message is cut at about a kilobyte: the transcript goes line by line.
            const QString transcript = "client:\n" + out.right(6000) + "\nstderr:\n" +
                                       QString::fromUtf8(client.readAllStandardError()).right(4000);
            for (const QString &line : transcript.split('\n'))
                qWarning("%s", qPrintable(line));
        }
        return ok;
    }
};

// The test half. env: the compositor's client environment with its Xwayland as DISPLAY. *out
// gets the client's standard output (its choice lines among it).
inline bool check_browser_hotkeys(const QString &self, const QProcessEnvironment &env, QString *out, QString *why)
{
    const QProcessEnvironment tool_env = env;
    BrowserClientRun run(self, env, "browser-hotkeys");
    auto finish = [&](bool ok) {
        ok = run.finish(ok, why);
        *out = run.out;
        return ok;
    };
    if (!run.read_until("@page-open", scaled_ms(60000))) {
        *why = "the client never opened the page";
        return finish(false);
    }
    auto tool = [&tool_env](const QStringList &args, QString *output) {
        QProcess xdotool;
        xdotool.setProcessEnvironment(tool_env);
        xdotool.start("xdotool", args);
        const bool done = xdotool.waitForFinished(scaled_ms(15000));
        if (!done)
            xdotool.kill();
        *output = QString::fromUtf8(xdotool.readAllStandardOutput()).trimmed() +
                  QString::fromUtf8(xdotool.readAllStandardError()).trimmed();
        return done && xdotool.exitCode() == 0;
    };
    // A native Wayland browser has no window here: then there is nothing to type into.
    QString windows;
    QElapsedTimer timer;
    timer.start();
    while (!tool({"search", "--onlyvisible", "--class", "chromium"}, &windows) && timer.elapsed() < scaled_ms(10000))
        QTest::qWait(200);
    if (windows.isEmpty() || !windows.at(0).isDigit()) {
        *why = "no Chromium window on Xwayland " + tool_env.value("DISPLAY") + ": " + windows;
        return finish(false);
    }
    const QString browser = windows.split('\n').last();
    // As the user does: a click into the page, which also brings the window to the front.
    QString said, activated, focused;
    const bool active = tool({"windowactivate", "--sync", browser}, &activated);
    QTest::qWait(300);
    if (!tool({"mousemove", "--window", browser, "300", "300", "click", "1"}, &said)) {
        *why = "xdotool could not click into the browser: " + said;
        return finish(false);
    }
    if (!tool({"windowfocus", "--sync", browser}, &focused) ||
        !tool({"key", "--clearmodifiers", "--delay", "80", "shift+q"}, &said)) {
        *why = "xdotool failed: " + focused + " " + said;
        return finish(false);
    }
    if (!active)
        qInfo("the desktop did not activate the browser's window (%s); it has the X focus", qPrintable(activated));
    if (!run.read_until("@answer-shown", scaled_ms(60000))) {
        *why = "no answer after Shift+Q typed into the browser";
        return finish(false);
    }
    return finish(true);
}

} // namespace tavrix::test
