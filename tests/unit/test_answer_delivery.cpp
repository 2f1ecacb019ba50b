// The overlay, the hotkey rules and loop mode, on fakes.

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QtTest>

#include <chrono>
#include <map>

#include "answer/answer_events.h"
#include "answer/answer_overlay.h"
#include "answer/hotkey_monitor.h"
#include "answer/loop_thread.h"
#include "app/main_window.h"
#include "browser/browser_control.h"
#include "support/shim_path.h"
#include "window_fixture.h"
#include "support/test_run.h"

using namespace tavrix;
using namespace tavrix::test;
using Clock = std::chrono::steady_clock;

namespace {

// Collects the requests a hotkey monitor posts.
class EventSink : public QObject {
public:
    // Holds copies of the request's fields, because Qt deletes a posted event once it has been
    // delivered and a stored pointer would dangle.
    struct Seen {
        QString content;
        bool visibility_toggle;
        bool is_loop;
    };
    std::vector<Seen> seen;

    // Request events are recorded and consumed by returning true. Anything that received() does
    // not recognise goes on to QObject. Recording happens only when posted events are delivered to
    // the sink, so a request still in the queue is not in seen yet.
    bool event(QEvent *event) override
    {
        const GetAnswerEvent *request = GetAnswerEvent::received(event);
        if (!request)
            return QObject::event(event);
        seen.push_back({request->content, request->visibility_toggle, request->is_loop});
        return true;
    }
};

// Polls about every 5 ms and runs the calling thread's event loop between checks, so a condition
// that depends on queued events can come true. The last check after the deadline catches a
// condition that turned true during the final sleep. With ms = 1000 that is at most about 200
// rounds.
bool wait_until(const std::function<bool()> &condition, int ms = 5000)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (condition())
            return true;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// Runs a HotkeyMonitor on a fake key listener and a fake page, so a test can press keys by plain
// calls. Members are destroyed in reverse order, so the monitor, declared last, goes before the
// sink and the browser it was given.
struct MonitorRig {
    QTemporaryDir dir;
    std::shared_ptr<FakeAutomation> automation = std::make_shared<FakeAutomation>();
    std::shared_ptr<BrowserControl> browser;
    EventSink sink;
    // The state shared with the fake listener. It is the rig's only way to reach the listener
    // after ownership has moved into the monitor.
    std::shared_ptr<FakeListener::Shared> keys;
    std::unique_ptr<HotkeyMonitor> monitor;

    MonitorRig()
    {
        // Opening for writing creates an empty file, and the permissions make it executable, so
        // the path listed in environment.executables exists on any machine. The runner is a fake,
        // so no installed browser is needed.
        QFile file(dir.filePath("browser"));
        file.open(QIODevice::WriteOnly);
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        BrowserEnvironment environment;
        environment.automation = automation;
        environment.runner = std::make_shared<FakeRunner>();
        environment.opener = std::make_shared<FakeOpener>();
        environment.executables = {dir.filePath("browser").toStdString()};
        environment.settle_wait = std::chrono::milliseconds(1);
        browser = std::make_shared<BrowserControl>(environment);
        auto listener = std::make_unique<FakeListener>();
        // Must be read before the std::move below, which leaves listener empty.
        keys = listener->shared;
        monitor = std::make_unique<HotkeyMonitor>(browser, &sink, std::move(listener));
        monitor->start();
        // press() calls straight into the shared callbacks, so the constructor waits until the
        // listener reports that it has started, or for five seconds. The predicate covers a start
        // that happened before this wait began, when the notification is already past.
        std::unique_lock<std::mutex> lock(keys->mutex);
        keys->changed.wait_for(lock, std::chrono::seconds(5), [this] { return keys->started; });
    }
    // Ends the monitor in the destructor body, while every other member is still alive.
    ~MonitorRig() { monitor.reset(); }

    // The callback runs on the test's own thread and has returned when press() returns. The "#N"
    // steps rely on this: they count right after a key, without waiting.
    void press(const platform::KeyIdentity &key) { keys->on_press(key); }
    void release(const platform::KeyIdentity &key) { keys->on_release(key); }
    // Delivers what is queued for the sink alone and returns the total since the rig was built.
    // The count is never reset, so a script's "#1" after a second chord means that the chord added
    // nothing.
    size_t events()
    {
        QCoreApplication::sendPostedEvents(&sink);
        return sink.seen.size();
    }
};

// An upper-case Q with the same key code, 24, as the lower-case "q" in hotkey_chords, so the rows
// cover both characters one key can produce.
const platform::KeyIdentity Q_KEY = char_key(U'Q', 24);
const platform::KeyIdentity A_KEY = char_key(U'a', 38);
const platform::KeyIdentity L_KEY = char_key(U'l', 46);

} // namespace

// QtTest runs each private slot as a test function, and a slot whose name ends in _data supplies
// the rows for the slot of the same name without that ending.
class AnswerDeliveryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The first half checks a freshly constructed overlay, which must still be hidden. The second
    // half checks what the first answer does to it.
    void overlay_window_settings()
    {
        AnswerOverlay overlay;
        const Qt::WindowFlags flags = overlay.windowFlags();
        QVERIFY(flags & Qt::WindowStaysOnTopHint);
        QVERIFY(flags & Qt::FramelessWindowHint);
        // Qt::Tool is a combination of several bits, some shared with other window types, so a
        // plain non-zero test would also pass for an ordinary window. Comparing with the full mask
        // avoids that.
        QVERIFY((flags & Qt::Tool) == Qt::Tool);
        QVERIFY(flags & Qt::WindowTitleHint);
        QVERIFY(!overlay.parentWidget());
        // With this attribute off, Qt does not count the overlay when it decides whether the last
        // window has closed, so closing it cannot end the application.
        QVERIFY(!overlay.testAttribute(Qt::WA_QuitOnClose));
        QCOMPARE(overlay.windowTitle(), QString("答案结果"));
        QCOMPARE(overlay.title_label->text(), QString("答案结果"));
        QCOMPARE(overlay.hint_label->text(), QString("(Shift+A显示隐藏)"));
        QCOMPARE(overlay.close_btn->text(), QString("×"));
        QCOMPARE(overlay.copy_btn->text(), QString("复制答案"));
        QCOMPARE(overlay.status_label->text(), QString("就绪"));
        QVERIFY(overlay.answer_text->isReadOnly());
        QVERIFY(!overlay.answer_text->isUndoRedoEnabled());
        // A width of zero hides the text caret in the read-only answer.
        QCOMPARE(overlay.answer_text->cursorWidth(), 0);
        // Equal minimum and maximum heights fix the bar at 40 pixels, whatever the layout would
        // give it.
        QCOMPARE(overlay.title_bar->minimumHeight(), 40);
        QCOMPARE(overlay.title_bar->maximumHeight(), 40);
        QCOMPARE(overlay.status_bar->minimumHeight(), 30);
        QCOMPARE(overlay.status_bar->maximumHeight(), 30);
        QVERIFY(overlay.isHidden());

        overlay.set_answer("第一个答案");
        // The geometry is read only after the window system has shown the window, since a
        // placement could still change it before that.
        QVERIFY(QTest::qWaitForWindowExposed(&overlay));
        QCOMPARE(overlay.geometry(), QRect(100, 100, 600, 700));
        // Only the shape of the time is matched, because its value depends on when the test runs.
        // The anchors make sure nothing else stands in the status line.
        QVERIFY(QRegularExpression("^答案更新于: \\d\\d:\\d\\d:\\d\\d$").match(overlay.status_label->text()).hasMatch());
    }

    void overlay_answers_toggles_and_copies()
    {
        AnswerOverlay overlay;
        // The first toggle shows a hidden overlay without touching its status or text.
        overlay.toggle_visibility();
        QVERIFY(overlay.isVisible());
        QCOMPARE(overlay.status_label->text(), QString("就绪"));
        QCOMPARE(overlay.answer_text->toPlainText(), QString());

        // Copy with nothing to copy changes nothing.
        QApplication::clipboard()->setText("before");
        overlay.copy_btn->click();
        QCOMPARE(overlay.status_label->text(), QString("就绪"));
        QCOMPARE(QApplication::clipboard()->text(), QString("before"));

        // The close button only hides the overlay: the same object takes the next answer and comes
        // back on screen.
        overlay.close_btn->click();
        QVERIFY(!overlay.isVisible());
        overlay.set_answer("<b>粗体</b> 答案");
        QVERIFY(overlay.isVisible());
        // The answer was given as HTML, so the tags turn into formatting and the plain text is
        // what remains.
        QCOMPARE(overlay.answer_text->toPlainText(), QString("粗体 答案"));
        // Qt versions differ in how they write bold in toHtml(), as weight 600 or 700, so either
        // is accepted.
        QVERIFY(overlay.answer_text->toHtml().contains("font-weight:600") ||
                overlay.answer_text->toHtml().contains("font-weight:700"));
        overlay.copy_btn->click();
        // The clipboard gets the text without its markup.
        QCOMPARE(QApplication::clipboard()->text(), QString("粗体 答案"));
        QVERIFY(overlay.status_label->text().startsWith("已复制到剪贴板 | "));

        overlay.toggle_visibility();
        QVERIFY(!overlay.isVisible());
        // An empty answer still counts as an answer: it brings back the overlay that was just
        // hidden, replaces the old text and renews the time in the status line.
        overlay.set_answer("");
        QVERIFY(overlay.isVisible());
        QCOMPARE(overlay.answer_text->toPlainText(), QString());
        QVERIFY(overlay.status_label->text().startsWith("答案更新于: "));

        // From another thread the answer is forwarded to the GUI thread.
        std::thread([&overlay] { overlay.set_answer("线程答案"); }).join();
        // The GUI thread was blocked in join(), so the forwarded answer can only arrive once the
        // event loop runs again. QTRY_COMPARE runs it while it retries. Forwarding that waited for
        // the GUI thread would hang in join().
        QTRY_COMPARE(overlay.answer_text->toPlainText(), QString("线程答案"));
    }

    // A 10 MB answer is on screen at once: its beginning, with a line saying so, while 复制答案
    // copies the whole. Laid out whole, such an answer held the window for 8 to 60 s.
    void overlay_shows_a_huge_answer_at_once()
    {
        AnswerOverlay overlay;
        // One paragraph, as the service's answer repeated itself: the layout's worst case.
        const QString piece = QString("答案：第%1句，一二三四五六七八九十 abcdefghij。");
        QString text;
        // size() counts UTF-16 units, and a Chinese character takes three bytes in UTF-8, hence
        // the division: 10,485,760 / 3 gives a bound of 3,495,253 units. The running number makes
        // each sentence differ from the last.
        for (int i = 0; text.size() < (10 << 20) / 3; ++i)
            text += piece.arg(i);  // UTF-8: 10 MB
        // On screen already with an earlier answer, as after the first Shift+Q.
        overlay.set_answer("上一个答案");
        // Waiting here keeps the cost of first showing the window out of the time measured below.
        QVERIFY(QTest::qWaitForWindowExposed(&overlay));
        QElapsedTimer timer;
        timer.start();
        overlay.set_answer(text);
        // repaint() paints before it returns, while update() would only schedule it, so the layout
        // and drawing of the new text fall inside the measured time.
        overlay.answer_text->viewport()->repaint();  // laid out and drawn
        QCoreApplication::processEvents();
        const qint64 took = timer.elapsed();
        qInfo("%lld characters on screen in %lld ms", static_cast<long long>(text.size()), static_cast<long long>(took));
        QVERIFY2(took < scaled_ms(1500), qPrintable(QString("%1 ms before the answer could be seen").arg(took)));
        const QString shown = overlay.answer_text->toPlainText();
        // The limit counts UTF-16 units, as QString::left() does. For this text the cut falls
        // exactly at the limit, since it holds no surrogate pairs.
        QVERIFY(shown.startsWith(text.left(AnswerOverlay::kShownAnswerChars)));
        // Leaves fewer than 200 units for the line that says the answer was cut.
        QVERIFY(shown.size() < AnswerOverlay::kShownAnswerChars + 200);
        QVERIFY2(shown.endsWith(QString("这里只显示前 %1 字；点“复制答案”复制全文）").arg(AnswerOverlay::kShownAnswerChars)),
                 qPrintable(shown.right(100)));
        overlay.copy_btn->click();
        // The sizes are compared first, so a mismatch prints two numbers. The QVERIFY that follows
        // compares the contents without printing millions of characters.
        QCOMPARE(QApplication::clipboard()->text().size(), text.size());
        QVERIFY(QApplication::clipboard()->text() == text);

        // Up to the limit an answer is shown whole, and a cut never splits a character.
        const QString full = QString("答").repeated(AnswerOverlay::kShownAnswerChars);
        // Exactly at the limit: the text must appear unchanged, without the line about the cut.
        overlay.set_answer(full);
        QCOMPARE(overlay.answer_text->toPlainText(), full);
        overlay.copy_btn->click();
        QCOMPARE(QApplication::clipboard()->text(), full);
        // Each emoji is a surrogate pair of two UTF-16 units, and the leading "a" shifts every
        // pair to an odd offset. With a limit of 4, the units would be a, high, low, high: a cut
        // at 4 would leave half an emoji, so it has to move back to 3.
        const QString emoji = QString("a") + QString::fromUtf8("😀").repeated(AnswerOverlay::kShownAnswerChars);
        overlay.set_answer(emoji);
        // The line break straight after limit - 1 units shows that the cut moved back by one. This
        // expectation holds only while kShownAnswerChars is even, as with an odd limit the cut
        // would already fall between two pairs.
        QVERIFY(overlay.answer_text->toPlainText().startsWith(emoji.left(AnswerOverlay::kShownAnswerChars - 1) + "\n"));
    }

    // Sends press, release and double click to the overlay and expects each to be left unaccepted,
    // with the window still visible where it was.
    void overlay_ignores_clicks_on_its_background()
    {
        AnswerOverlay overlay;
        overlay.show();
        QVERIFY(QTest::qWaitForWindowExposed(&overlay));
        for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton}) {
            QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), button, button, Qt::NoModifier);
            // sendEvent() hands the event to the overlay itself, whichever child widget covers the
            // point (5, 5).
            QApplication::sendEvent(&overlay, &press);
            // A new QMouseEvent starts out accepted, so a false here means that the overlay's
            // handling ignored it.
            QVERIFY(!press.isAccepted());
            // The buttons argument lists what is still held after the event, so it is NoButton for
            // a release, while the press names its own button.
            QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), button, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(&overlay, &release);
            QVERIFY(!release.isAccepted());
        }
        QMouseEvent twice(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(&overlay, &twice);
        QVERIFY(!twice.isAccepted());
        // The overlay keeps its starting position, so the clicks did not move it.
        QCOMPARE(overlay.pos(), QPoint(100, 100));
        QVERIFY(overlay.isVisible());
    }

    // Each row types on a fresh monitor. Keys: S (left Shift), RS (right Shift), Q, q, A, L, Ctrl,
    // Caps; "+K" press, "-K" release. "#N": N requests posted so far; "!": the monitor's set of
    // pressed keys is empty; "stop": the monitor is stopped and its thread has ended. requests:
    // what was posted, "answer <page text>", "toggle" or "loop".
    void hotkey_chords_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("requests");
        const QString page = "页面上的题目";
        // The page text travels with the event; with Shift still held, Q again is nothing until
        // Shift is pressed anew.
        QTest::newRow("Shift then Q") << page << "+S +Q #1 ! -Q +Q #1 -Q -S" << QStringList{"answer " + page};
        // The chord may be completed by either key and by either Shift, and the lower-case
        // character counts as well.
        QTest::newRow("Q first, then the right Shift") << page << "+q +RS #1 -q -RS" << QStringList{"answer " + page};
        QTest::newRow("Q and A held, then Shift: only Shift+Q")
            << page << "+Q +A +S #1 -Q -A -S" << QStringList{"answer " + page};
        // Further held keys do not block a chord.
        QTest::newRow("Shift+A with Ctrl held too") << page << "+Ctrl +S +A #1 -A -S -Ctrl" << QStringList{"toggle"};
        QTest::newRow("Shift+L") << page << "+S +L #1 -L -S" << QStringList{"loop"};
        // Caps Lock changes the case of letters but must not complete a chord the way Shift does.
        QTest::newRow("Caps Lock is no Shift") << page << "+Caps +Q #0 -Q -Caps" << QStringList();
        // An empty page posts nothing but still empties the set.
        QTest::newRow("empty page") << QString() << "+S +Q #0 ! -Q -S" << QStringList();
        // The page holds text here, so the silence can only come from the stop and not from an
        // empty page.
        QTest::newRow("after stop nothing fires") << "x" << "stop +S +Q #0" << QStringList();
    }

    // Plays one row's script against a new monitor, step by step, then compares everything that
    // was posted with the expected list.
    void hotkey_chords()
    {
        QFETCH(QString, page);
        QFETCH(QString, script);
        QFETCH(QStringList, requests);
        // Ctrl and Caps Lock are both of the kind Other, so only their codes, 37 and 66, tell them
        // apart.
        platform::KeyIdentity ctrl;
        ctrl.special = platform::KeyIdentity::Special::Other;
        ctrl.code = 37;
        platform::KeyIdentity caps;
        caps.special = platform::KeyIdentity::Special::Other;
        caps.code = 66;
        const std::map<QString, platform::KeyIdentity> keys{
            {"S", shift_key()}, {"RS", shift_key(true)}, {"Q", Q_KEY},   {"q", char_key(U'q', 24)},
            {"A", A_KEY},       {"L", L_KEY},            {"Ctrl", ctrl}, {"Caps", caps}};
        MonitorRig rig;
        // The text is set before any key is pressed, because a chord posts the page text as it
        // stands at that moment.
        rig.automation->set_text(page.toStdString());
        // In the first row, +S +Q posts one request and empties the set, so "#1" and "!" pass.
        // After -Q +Q the set holds only Q, as Shift was not pressed anew, so the count stays at
        // 1.
        for (const QString &step : script.split(' ')) {
            if (step == "stop") {
                rig.monitor->stop();
                // stop() alone does not prove that the thread has ended, so the keys that follow
                // wait until it has.
                QVERIFY(wait_until([&] { return rig.monitor->finished(); }, 2000));
            } else if (step == "!") {
                QVERIFY2(rig.monitor->pressed_keys.empty(), qPrintable(step));
            } else if (step.startsWith('#')) {
                // Delivers the queue first and then compares the total so far, and a failure
                // prints the whole script with the count that was found.
                QVERIFY2(rig.events() == size_t(step.mid(1).toInt()), qPrintable(QString("%1 after %2").arg(rig.events()).arg(script)));
            } else {
                const auto key = keys.find(step.mid(1));
                // A mistyped key name or a step without a sign fails the row here, before the
                // iterator is used.
                QVERIFY2(key != keys.end() && (step.startsWith('+') || step.startsWith('-')), qPrintable(step));
                if (step.startsWith('+'))
                    rig.press(key->second);
                else
                    rig.release(key->second);
            }
        }
        // Delivers anything posted after the last "#N" step, so a request too many shows up in the
        // comparison below.
        rig.events();
        QStringList posted;
        for (const EventSink::Seen &seen : rig.sink.seen)
            posted << (seen.visibility_toggle ? QString("toggle")
                       : seen.is_loop         ? QString("loop")
                                              : "answer " + seen.content);
        QCOMPARE(posted, requests);
    }

    void unavailable_listener_warns_once_and_ends()
    {
        WindowFixture fixture;
        // Must be set before build(), since the window creates its monitor from the fixture's
        // settings.
        fixture.listener_available = false;
        fixture.save_token("t");
        fixture.http->route_json("GET /user-info", Json{{"phone", "13800000000"}, {"coins", 5}});
        std::vector<std::string> printed;
        {
            // Capturing starts before the window is built, so a warning printed during start-up is
            // caught. The inner scope ends the capture before the checks, whose own messages then
            // go to the normal output.
            FdCapture out;
            MainWindow &w = fixture.build();
            QVERIFY(w.answers().hotkey_monitor());
            // The warning comes from the monitor's run, so the output is read only after the
            // monitor has finished.
            QVERIFY(wait_until([&] { return w.answers().hotkey_monitor()->finished(); }));
            // A browser start in progress holds the console's lines until it is over; the
            // warning may be among them.
            if (const auto control = w.browser().control())
                control->finish_start();
            printed = out.lines();
        }
        // Counts matching lines instead of looking for one, so a warning printed twice fails the
        // test as a missing one does.
        int warnings = 0;
        for (const std::string &line : printed)
            if (line.rfind("警告: 全局键盘监听", 0) == 0) {
                ++warnings;
                // The reason in the brackets depends on the listener, so only the fixed beginning
                // and end are compared.
                QVERIFY2(QString::fromStdString(line).startsWith(QStringLiteral("警告: 全局键盘监听不可用（")) &&
                             QString::fromStdString(line).endsWith(QStringLiteral("），快捷键已禁用")),
                         line.c_str());
            }
        QCOMPARE(warnings, 1);
    }

    // The worker is stopped early in a 60 second pause. Sleeping through that pause would far
    // exceed the limit below.
    void loop_worker_stops_within_a_tick_during_the_pause()
    {
        std::atomic<int> passes{0};
        LoopThread worker(60, [&] { ++passes; });
        // The flag is already true before start(), so a stop() at any later moment has something
        // to clear.
        QVERIFY(worker.running);
        worker.start();
        QVERIFY(wait_until([&] { return passes == 1; }));
        // Gives the worker time to leave its first pass and enter the pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto stopped = Clock::now();
        worker.stop();
        QVERIFY(wait_until([&] { return !worker.is_alive(); }, 1000));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count();
        QVERIFY2(took < scaled_ms(200), qPrintable(QString("stop took %1 ms").arg(took)));
        // Stopping must not let another pass through on the way out.
        QCOMPARE(passes.load(), 1);
    }

    void loop_worker_finishes_the_pass_in_progress()
    {
        // Both values are written on the worker thread and read here, hence the atomics. They are
        // declared before the worker because its callback holds references to them.
        std::atomic<bool> in_pass{false};
        std::atomic<int> finished_passes{0};
        LoopThread worker(1, [&] {
            // Set before the sleep, so the stop() below lands in the middle of the pass.
            in_pass = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ++finished_passes;
        });
        worker.start();
        QVERIFY(wait_until([&] { return in_pass.load(); }));
        worker.stop();
        // stop() only asks the worker to end; the pass it is in goes on.
        QVERIFY(worker.is_alive());
        const auto stopped = Clock::now();
        // Waits with a limit before join(), which has none of its own and would hang the whole
        // test run if the worker did not end.
        finish_within([&worker] { return !worker.is_alive(); }, 5000, "the loop worker");
        worker.join();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count();
        QCOMPARE(finished_passes.load(), 1);
        // At most 300 ms of the pass are left when it is stopped. A worker that still took its one
        // second pause afterwards would need over 1000 ms and fail.
        QVERIFY2(took < scaled_ms(400), qPrintable(QString("took %1 ms; no pause after a stopped pass").arg(took)));
    }

    void loop_interval_texts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("starts");
        QTest::newRow("empty") << "" << "请输入有效的数字" << false;
        // The rows 0, 1, 60 and 61 stand on both sides of the two ends of the allowed range.
        QTest::newRow("zero") << "0" << "循环间隔必须在1-60秒之间" << false;
        QTest::newRow("one") << "1" << "已开始循环获取，间隔1秒" << true;
        QTest::newRow("sixty") << "60" << "已开始循环获取，间隔60秒" << true;
        QTest::newRow("sixty-one") << "61" << "循环间隔必须在1-60秒之间" << false;
        // Surrounding blanks are dropped before the number is read, so " 7 " runs at 7 seconds.
        QTest::newRow("blanks") << " 7 " << "已开始循环获取，间隔7秒" << true;
        // Trailing letters make the text no number at all, while "-3" below is a number out of
        // range and gets the other message.
        QTest::newRow("letters") << "5s" << "请输入有效的数字" << false;
        QTest::newRow("negative") << "-3" << "循环间隔必须在1-60秒之间" << false;
    }

    void loop_interval_texts()
    {
        QFETCH(QString, text);
        QFETCH(QString, status);
        QFETCH(bool, starts);
        WindowFixture fixture;
        MainWindow &w = fixture.build();
        ui(w).loop_interval->setText(text);
        // Taken before the attempt, so that a refused start can be shown to leave the very same
        // flag object in place.
        const auto flag_before = w.answers().loop_run_flag();
        w.toggle_loop();
        QCOMPARE(ui(w).status_label->text(), status);
        // A worker exists exactly when the text was accepted.
        QCOMPARE(w.answers().loop_thread() != nullptr, starts);
        QCOMPARE(ui(w).start_loop_btn->text(), QString(starts ? "停止循环获取" : "开始循环获取"));
        QCOMPARE(ui(w).loop_control_btn->text(),
                 QString(starts ? "停止循环获取 (或按Shift+L)" : "循环获取答案 (或按Shift+L)"));
        if (starts) {
            QCOMPARE(w.answers().loop_thread()->interval, text.trimmed().toInt());
            // The same call stops a running loop and puts both button texts back.
            w.toggle_loop();
            QCOMPARE(ui(w).status_label->text(), QString("已停止循环获取"));
            QCOMPARE(ui(w).start_loop_btn->text(), QString("开始循环获取"));
            QCOMPARE(ui(w).loop_control_btn->text(), QString("循环获取答案 (或按Shift+L)"));
        } else {
            QVERIFY(w.answers().loop_run_flag() == flag_before);  // untouched
        }
    }

    // need_deduct over the passes of a run: charged until the first success, then free with no
    // user-info request; a failed charged pass keeps charging.
    void loop_charges_until_the_first_success()
    {
        WindowFixture fixture;
        fixture.automation = std::make_shared<FakeAutomation>();
        fixture.automation->set_text("题目");
        fixture.save_token("tok");
        fixture.http->route_json("GET /user-info", Json{{"phone", "13800000000"}, {"coins", 10}});
        std::atomic<int> answers{0};
        // The handler answers requests made on the worker thread, so its counter is atomic. It
        // captures the counter by reference, and the counter outlives every request because the
        // workers are joined below.
        fixture.http->route_fn("POST /get-answer", [&](const platform::HttpRequest &) {
            // The first charged request fails; later ones succeed.
            if (answers++ == 0)
                return FakeHttp::Reply{500, R"({"message": "忙"})", "application/json"};
            return FakeHttp::Reply{200, R"({"data": "/answers/1.txt"})", "application/json"};
        });
        fixture.http->route("GET /answers/1.txt", {200, "答案", "text/plain; charset=utf-8"});
        MainWindow &w = fixture.build();
        // Drops the requests made while the window was built, so the sequence below begins with
        // the first pass.
        fixture.http->clear_requests();
        ui(w).loop_interval->setText("1");
        w.toggle_loop();
        // Four passes with one second between them need at least three seconds, well under the
        // limit of eight.
        QVERIFY(wait_until([&] { return answers >= 4; }, 8000));
        w.stop_loop();
        // The recorded requests are read only after the last pass has ended, so the list can no
        // longer change.
        w.join_workers();

        std::vector<std::string> sequence;  // "U" user info, "T"/"F" get-answer with need_deduct
        for (const auto &request : fixture.http->requests()) {
            const std::string path = FakeHttp::path_of(request.url);
            if (path == "/get-answer")
                sequence.push_back(Json::parse(request.body).at("need_deduct").get<bool>() ? "T" : "F");
            else if (path == "/user-info")
                sequence.push_back("U");
        }
        // Split by pass, the expected start reads UT, UTU, FU, F: a failed charged pass, a charged
        // success with its refresh, then free passes that skip the balance check but still refresh
        // afterwards. Only the start is compared, because another pass may begin before the loop
        // stops.
        QString joined;
        for (const auto &s : sequence)
            joined += QString::fromStdString(s);
        // failed charged pass, charged success (+ balance refresh), then free passes.
        QVERIFY2(joined.startsWith("UTUTUFUF"), qPrintable(joined));
        // The fake service reports 10 each time, so the label shows the reported balance and not
        // one worked out in the window.
        QCOMPARE(ui(w).coin_info->text(), QString("当前元宝: 10"));
    }

    // A stopped worker that finishes its charged pass late marks only its own run: the next
    // run's first pass is charged.
    void restarted_loop_is_charged_again()
    {
        WindowFixture fixture;
        fixture.automation = std::make_shared<FakeAutomation>();
        fixture.automation->set_text("题目");
        fixture.save_token("tok");
        fixture.http->route_json("GET /user-info", Json{{"phone", "13800000000"}, {"coins", 10}});
        fixture.http->route_json("POST /get-answer", Json{{"data", "/answers/1.txt"}});
        fixture.http->route("GET /answers/1.txt", {200, "答案", "text/plain"});
        MainWindow &w = fixture.build();
        // A pause of 60 seconds keeps each run to a single pass for the length of the test.
        ui(w).loop_interval->setText("60");
        w.toggle_loop();
        QVERIFY(wait_until([&] { return fixture.http->count("POST /get-answer") == 1; }));
        // Keeps the first run's flag alive past its stop, so it can be handed to the late pass
        // below.
        const auto first_run = w.answers().loop_run_flag();
        // The request is counted before its answer is handled, so the test also waits for the pass
        // to mark its success in the flag.
        QVERIFY(wait_until([&] { return first_run->load(); }));
        w.toggle_loop();
        QVERIFY(!w.answers().loop_run_flag()->load());

        // The stopped run's pass ends late, after the flag was cleared.
        w.get_answer(QString(), false, true, first_run);
        QVERIFY(settle(w));
        // The late pass was given first_run and can mark only that. A flag shared between runs
        // would now read true, and the next run would start without a charge.
        QVERIFY(!w.answers().loop_run_flag()->load());

        // Makes the count of one below refer to the new run alone.
        fixture.http->clear_requests();
        w.toggle_loop();
        QVERIFY(wait_until([&] { return fixture.http->count("POST /get-answer") == 1; }));
        w.stop_loop();
        w.join_workers();
        for (const auto &request : fixture.http->requests())
            if (FakeHttp::path_of(request.url) == "/get-answer")
                QVERIFY(Json::parse(request.body).at("need_deduct").get<bool>());
    }

    void stop_loop_without_a_worker_resets_the_controls()
    {
        WindowFixture fixture;
        MainWindow &w = fixture.build();
        // Puts the controls into a state that stop_loop() has to change, so the checks below
        // cannot pass by default.
        ui(w).get_answer_btn->setEnabled(false);
        ui(w).start_loop_btn->setText("x");
        w.stop_loop();
        QVERIFY(ui(w).get_answer_btn->isEnabled());
        QCOMPARE(ui(w).start_loop_btn->text(), QString("开始循环获取"));
    }
};

QTEST_MAIN(AnswerDeliveryTest)
#include "test_answer_delivery.moc"
