// The answer surface's side of the overlay program: what it writes, in which order, and what it
// does when the program misbehaves. Stand-in programs (small shell scripts) take the overlay's
// place; the real overlay on a real compositor is the integration test's part.

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTime>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "answer/answer_overlay.h"
#include "answer/answer_surface.h"
#include "platform/wayland/layer_shell_probe.h"
#include "support/shim_path.h"
#include "support/test_run.h"

using namespace tavrix;

namespace {

// Records each line it is sent; reports a window shown for an answer and flipped by a toggle.
const char *const kCooperating =
    "#!/bin/sh\n"
    "visible=false\n"
    "while IFS= read -r line; do\n"
    "  printf '%s\\n' \"$line\" >> \"$SURFACE_LOG\"\n"
    "  case \"$line\" in\n"
    "    *'\"answer\"'*) if [ $visible = false ]; then visible=true; echo '{\"visible\":true}'; fi ;;\n"
    "    *'\"toggle\"'*) if [ $visible = false ]; then visible=true; else visible=false; fi\n"
    "                  echo \"{\\\"visible\\\":$visible}\" ;;\n"
    "  esac\n"
    "done\n";
// Alive, reading, but never showing anything.
const char *const kSilent = "#!/bin/sh\nexec cat > /dev/null\n";
// Gone at once.
const char *const kExits = "#!/bin/sh\nexit 3\n";

bool process_gone(qint64 pid) { return pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH); }

} // namespace

class AnswerSurfaceTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    AnswerSurfaceChoice program(const char *name, const char *script)
    {
        const QString path = dir_.filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(script);
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        AnswerSurfaceChoice choice;
        choice.use_process = true;
        choice.program = path;
        return choice;
    }

    QStringList logged()
    {
        QFile file(dir_.filePath("log"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        qputenv("SURFACE_LOG", QFile::encodeName(dir_.filePath("log")));
    }

    void x11KeepsTheWidgetAndSaysNothing()
    {
        QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
        const AnswerSurfaceChoice choice = choose_answer_surface();
        QVERIFY(!choice.use_process);
        QVERIFY(choice.line.isEmpty());
        AnswerOverlay overlay;
        AnswerSurface surface(&overlay, choice);
        QVERIFY(!surface.uses_process());
        surface.set_answer("答案");
        QVERIFY(overlay.isVisible());
        QCOMPARE(overlay.answer_text->toPlainText(), QString("答案"));
        surface.toggle_visibility();
        QVERIFY(!overlay.isVisible());
    }

    void messagesReachTheProgramInCallOrder()
    {
        QFile::remove(dir_.filePath("log"));
        AnswerOverlay overlay;
        auto *surface = new AnswerSurface(&overlay, program("cooperating", kCooperating));
        QVERIFY(surface->uses_process());
        QSignalSpy fell_back(surface, &AnswerSurface::fell_back);

        // From worker threads, as the loop and the hotkeys call it; then from the GUI thread.
        std::thread([surface] {
            for (int i = 0; i < 5; ++i)
                surface->set_answer(QString("答案 %1 \"引号\" \\ \n第二行").arg(i));
        }).join();
        QTRY_VERIFY_WITH_TIMEOUT(surface->visible(), 3000);
        QVERIFY(!overlay.isVisible());
        surface->toggle_visibility();
        QTRY_VERIFY_WITH_TIMEOUT(!surface->visible(), 3000);
        surface->copy_to_clipboard();
        QTRY_COMPARE_WITH_TIMEOUT(logged().size(), 7, 3000);

        const QStringList lines = logged();
        for (int i = 0; i < 5; ++i) {
            const QJsonObject message = QJsonDocument::fromJson(lines[i].toUtf8()).object();
            QCOMPARE(message.value("answer").toString(), QString("答案 %1 \"引号\" \\ \n第二行").arg(i));
        }
        QCOMPARE(lines[5], QString(R"({"toggle":true})"));
        QCOMPARE(lines[6], QString(R"({"copy":true})"));
        // The program kept up: no fallback, even once the deadline for showing has passed. A
        // silent program's surface, given an answer after every call above, tells when that is:
        // its deadline ends after any deadline this surface could have started.
        {
            tavrix::test::FdCapture out;  // the witness's warning belongs to no case
            AnswerOverlay witness_overlay;
            AnswerSurface witness(&witness_overlay, program("witness", kSilent));
            QSignalSpy witness_fell_back(&witness, &AnswerSurface::fell_back);
            witness.set_answer("见证");
            QTRY_COMPARE_WITH_TIMEOUT(witness_fell_back.count(), 1, tavrix::test::scaled_ms(4500));
            QVERIFY2(witness_fell_back[0][0].toString().startsWith("3 秒内没有显示答案窗口"),
                     qPrintable(witness_fell_back[0][0].toString()));
        }
        QCOMPARE(fell_back.count(), 0);
        QVERIFY(surface->uses_process());

        // Going away closes the program's input, which ends it.
        const qint64 pid = surface->process_id();
        QElapsedTimer timer;
        timer.start();
        delete surface;
        QVERIFY(process_gone(pid));
        qInfo("surface destroyed, program ended: %lld ms", timer.elapsed());
        QVERIFY(!overlay.isVisible());
    }

    // The program dies while it holds an answer, on screen or hidden: the widget takes over
    // with that answer and the time it came at, never the takeover's time or "就绪".
    void takeoverKeepsTheAnswersTime_data()
    {
        QTest::addColumn<bool>("hidden_first");
        QTest::newRow("answer on screen") << false;
        QTest::newRow("answer hidden") << true;
    }

    void takeoverKeepsTheAnswersTime()
    {
        QFETCH(bool, hidden_first);
        AnswerOverlay overlay;
        AnswerSurface surface(&overlay, program("dying", kCooperating));
        QVERIFY(surface.uses_process());
        QSignalSpy fell_back(&surface, &AnswerSurface::fell_back);
        const QString sent_at = QTime::currentTime().toString("HH:mm:ss");
        surface.set_answer("程序显示过的答案");
        QTRY_VERIFY_WITH_TIMEOUT(surface.visible(), 3000);
        if (hidden_first) {
            surface.toggle_visibility();
            QTRY_VERIFY_WITH_TIMEOUT(!surface.visible(), 3000);
        }
        QTest::qWait(1100);  // the clock has moved on by the takeover
        const QString before_takeover = QTime::currentTime().toString("HH:mm:ss");
        QCOMPARE(::kill(static_cast<pid_t>(surface.process_id()), SIGKILL), 0);
        QTRY_COMPARE_WITH_TIMEOUT(fell_back.count(), 1, 3000);

        QCOMPARE(overlay.isVisible(), !hidden_first);
        QCOMPARE(overlay.answer_text->toPlainText(), QString("程序显示过的答案"));
        const QString status = overlay.status_label->text();
        QVERIFY2(status.startsWith("答案更新于: "), qPrintable(status));
        const QTime shown = QTime::fromString(status.mid(7), "HH:mm:ss");
        QVERIFY2(shown.isValid(), qPrintable(status));
        QVERIFY2(shown >= QTime::fromString(sent_at, "HH:mm:ss") &&
                     shown < QTime::fromString(before_takeover, "HH:mm:ss"),
                 qPrintable(status + " sent " + sent_at + " takeover after " + before_takeover));
    }

    // The client asks the compositor before its window exists; a compositor that accepts the
    // connection and then says nothing must not hold it up beyond the time allowed.
    void layerShellProbeIsBounded()
    {
        const QString socket_path = dir_.filePath("mute-compositor");
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(listener >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socket_path);
        QVERIFY(static_cast<size_t>(path.size()) < sizeof address.sun_path);
        std::copy(path.begin(), path.end(), address.sun_path);
        QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        QCOMPARE(::listen(listener, 4), 0);

        const QByteArray saved = qgetenv("WAYLAND_DISPLAY");
        struct Row {
            const char *display;
            bool expect_wait;
        };
        for (const Row &row : {Row{path.constData(), true}, Row{"/nonexistent/wayland-9", false}}) {
            qputenv("WAYLAND_DISPLAY", row.display);
            QElapsedTimer timer;
            timer.start();
            const LayerShellProbe probe = probe_layer_shell(300);
            const qint64 took = timer.elapsed();
            qInfo("%s: %lld ms, %s", row.display, took, probe.why.c_str());
            QVERIFY(!probe.answered);
            QVERIFY(!probe.layer_shell);
            QVERIFY(!probe.why.empty());
            QVERIFY2(took < tavrix::test::scaled_ms(1000), qPrintable(QString::number(took)));
            if (row.expect_wait)
                QVERIFY2(took >= 290, qPrintable(QString::number(took)));
        }
        qputenv("WAYLAND_DISPLAY", saved);
        if (saved.isNull())
            qunsetenv("WAYLAND_DISPLAY");
        ::close(listener);
    }

    void brokenProgramsHandOverToTheWidget_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("answer_first");
        QTest::addColumn<QString>("why");
        QTest::addColumn<int>("within_ms");
        QTest::newRow("alive but never shows the window") << kSilent << true << "3 秒内没有显示答案窗口" << 4500;
        QTest::newRow("ends at once") << kExits << false << "退出码 3" << 2000;
        QTest::newRow("cannot be started") << "" << false << "无法启动" << 2000;
    }

    void brokenProgramsHandOverToTheWidget()
    {
        QFETCH(QString, script);
        QFETCH(bool, answer_first);
        QFETCH(QString, why);
        QFETCH(int, within_ms);
        AnswerOverlay overlay;
        AnswerSurfaceChoice choice = program("broken", script.toUtf8().constData());
        if (script.isEmpty())
            choice.program = dir_.filePath("no-such-program");
        QElapsedTimer timer;
        timer.start();
        // A program that cannot be started is given up inside the constructor, before a spy on
        // the signal could exist: the reason is read from what the client prints, for every row.
        std::vector<std::string> printed;
        qint64 fell_back_ms = -1;
        {
            tavrix::test::FdCapture out;
            AnswerSurface surface(&overlay, choice);
            QSignalSpy fell_back(&surface, &AnswerSurface::fell_back);
            if (answer_first && surface.uses_process())
                surface.set_answer("进程没显示的答案");
            if (surface.uses_process())
                QTRY_COMPARE_WITH_TIMEOUT(fell_back.count(), 1, tavrix::test::scaled_ms(within_ms));
            fell_back_ms = timer.elapsed();
            QVERIFY(!surface.uses_process());
            if (!fell_back.isEmpty())
                QVERIFY2(fell_back[0][0].toString().startsWith(why), qPrintable(fell_back[0][0].toString()));
            // The answer that should have been on screen is, in the widget; otherwise nothing shows.
            QCOMPARE(overlay.isVisible(), answer_first);
            if (answer_first)
                QCOMPARE(overlay.answer_text->toPlainText(), QString("进程没显示的答案"));
            // From now on the widget is the surface.
            surface.set_answer("之后的答案");
            QVERIFY(overlay.isVisible());
            QCOMPARE(overlay.answer_text->toPlainText(), QString("之后的答案"));
            printed = out.lines();
        }
        qInfo("fell back after %lld ms", fell_back_ms);
        const QString warning = QStringLiteral("警告: 答案窗口程序 tavrix-overlay 已停止（") + why;
        int warnings = 0;
        for (const std::string &line : printed)
            warnings += QString::fromStdString(line).startsWith(QStringLiteral("警告: "));
        QCOMPARE(warnings, 1);
        QVERIFY2(printed.size() == 1 && QString::fromStdString(printed.front()).startsWith(warning),
                 printed.empty() ? "nothing printed" : printed.front().c_str());
        QVERIFY(QString::fromStdString(printed.front()).endsWith(QStringLiteral("），改用普通答案窗口")));
    }
};

QTEST_MAIN(AnswerSurfaceTest)
#include "test_answer_surface.moc"
