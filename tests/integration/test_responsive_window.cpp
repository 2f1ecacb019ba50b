// The window keeps answering while the service is slow: every response of the local service is
// held back 2 s, and a timer on the GUI thread records the longest gap between its ticks while
// the real window goes through start, captcha, login, Shift+Q in the real browser, the loop, a
// recharge and its cancel, logout and close.

#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <algorithm>

#include "answer/answer_overlay.h"
#include "app/main_window.h"
#include "browser/browser_control.h"
#include "local_service.h"
#include "page_server.h"
#include "service/api_client.h"
#include "window_fixture.h"

using namespace tavrix;
using namespace tavrix::test;

namespace {

constexpr double kServiceDelaySeconds = 2.0;
constexpr qint64 kLongestGapMs = 100;

// What the kernel counts for this thread, in ns (/proc/thread-self/schedstat): the time it ran,
// and the time it waited for a processor while it could have run; -1 where the kernel does not say.
qint64 schedstat_ns(int field)
{
    QFile file("/proc/thread-self/schedstat");
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = file.readAll().simplified().split(' ');
    return fields.size() > field ? fields[field].toLongLong() : -1;
}
qint64 runqueue_wait_ns() { return schedstat_ns(1); }
qint64 run_ns() { return schedstat_ns(0); }

// Ticks every 5 ms on the GUI thread; the longest time between two ticks is how long the window
// did not take events. Two kinds of time are left out: what the test itself spends blocked (a
// tool it runs, a control request to the service), which is the test's waiting, not the window's;
// and what the GUI thread spent ready to run while the processors were busy elsewhere (the
// browser starting, other tests), which no code of the window can shorten. The raw gap is
// reported beside it.
class GapMeter : public QObject {
public:
    GapMeter()
    {
        timer_.setInterval(5);
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        timer_.start();
        since_.start();
    }

    void phase(const char *name) { phase_ = name; }
    // Forgets what was measured so far.
    void restart()
    {
        longest_ = 0;
        longest_raw_ = 0;
        where_.clear();
        since_.restart();
        waited_ns_ = runqueue_wait_ns();
        ran_ns_ = run_ns();
    }

    template <typename Call>
    auto untimed(Call call)
    {
        struct Resume {
            GapMeter *meter;
            ~Resume()
            {
                meter->since_.restart();
                meter->waited_ns_ = runqueue_wait_ns();
                meter->ran_ns_ = run_ns();
            }
        } resume{this};
        return call();
    }

    qint64 longest() const { return longest_; }
    qint64 longest_raw() const { return longest_raw_; }
    // Of the longest gap, the ms the thread spent running its own code (drawing, layout).
    qint64 longest_ran() const { return longest_ran_; }
    QString where() const { return where_; }

private:
    void tick()
    {
        const qint64 gap = since_.restart();
        const qint64 waited_ns = runqueue_wait_ns();
        const qint64 ran_ns = run_ns();
        const qint64 not_scheduled = waited_ns >= 0 && waited_ns_ >= 0 ? (waited_ns - waited_ns_) / 1000000 : 0;
        const qint64 ran = ran_ns >= 0 && ran_ns_ >= 0 ? (ran_ns - ran_ns_) / 1000000 : -1;
        waited_ns_ = waited_ns;
        ran_ns_ = ran_ns;
        longest_raw_ = std::max(longest_raw_, gap);
        const qint64 held = gap - not_scheduled;
        if (held > longest_) {
            longest_ = held;
            longest_ran_ = ran;
            where_ = phase_;
        }
    }

    QTimer timer_;
    QElapsedTimer since_;
    qint64 waited_ns_ = runqueue_wait_ns();
    qint64 ran_ns_ = run_ns();
    qint64 longest_ran_ = -1;
    qint64 longest_ = 0;
    qint64 longest_raw_ = 0;
    QString phase_ = "start";
    QString where_;
};

} // namespace

class ResponsiveWindowTest : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    LocalService service;
    PageServer pages;

    int count(const std::string &path)
    {
        int found = 0;
        for (const RecordedRequest &request : service.requests().value_or(std::vector<RecordedRequest>{}))
            found += request.path == "/api" + path;
        return found;
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
        qputenv("HOME", home.path().toUtf8());
        QString error;
        QVERIFY2(service.start(&error), qPrintable(error));
        std::string server_error;
        QVERIFY2(pages.start("127.0.0.1", &server_error), server_error.c_str());
        pages.set_page("/q", "<html><body><h1>第5题</h1><p>光在真空中的速度是多少？</p></body></html>");
    }

    void the_window_never_waits_on_a_slow_service()
    {
        WindowFixture fixture;
        std::string module_error;
        QVERIFY2(fixture.on_real_browser(&module_error), module_error.c_str());
        fixture.settle_wait = std::chrono::milliseconds(1000);

        Fault slow;
        slow.kind = Fault::Kind::Stall;
        slow.seconds = kServiceDelaySeconds;
        QVERIFY(service.set_fault("/*", slow));
        const qint64 answer_wait = scaled_ms(30000);

        GapMeter meter;
        QElapsedTimer building;
        building.start();
        MainWindow &w = fixture.build(std::make_shared<ApiClient>(service.client_options(fixture.token_path())),
                                      false);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Building the widgets (and loading the Chinese font the first time) is the window's own
        // work before there is a window to answer for; from here on it must keep answering.
        qInfo("window built and shown in %lld ms", building.elapsed());
        meter.restart();
        meter.phase("start");
        // The window is up before the captcha: the service has not answered yet.
        QVERIFY(ui(w).captcha_label->pixmap(Qt::ReturnByValue).isNull());

        meter.phase("captcha");
        QTRY_VERIFY_WITH_TIMEOUT(!ui(w).captcha_label->pixmap(Qt::ReturnByValue).isNull(), answer_wait);
        QCOMPARE(ui(w).status_label->text(), QString("验证码已刷新"));

        meter.phase("login");
        const std::string code = meter.untimed([&] { return service.last_captcha_code().value_or(""); });
        ui(w).phone_input->setText(DEMO_PHONE);
        ui(w).password_input->setText(DEMO_PASSWORD);
        ui(w).captcha_input->setText(QString::fromStdString(code));
        ui(w).login_btn->click();
        QCOMPARE(ui(w).status_label->text(), QString("正在登录..."));
        QTRY_COMPARE_WITH_TIMEOUT(ui(w).status_label->text(), QString("登录成功"), answer_wait);
        QCOMPARE(ui(w).stacked_widget->currentIndex(), 1);

        meter.phase("open page");
        const QString url = QString::fromStdString(pages.url("/q"));
        ui(w).url_input->setText(url);
        ui(w).open_url_btn->click();
        QTRY_COMPARE_WITH_TIMEOUT(ui(w).status_label->text(), "已打开 " + url, answer_wait);

        meter.phase("Shift+Q");
        w.answers().overlay()->hide();
        const QStringList browsers = meter.untimed(
            [] { return tool_output("xdotool", {"search", "--onlyvisible", "--class", "chromium"}).split('\n', Qt::SkipEmptyParts); });
        QVERIFY2(!browsers.isEmpty(), "no visible Chromium window");
        QCOMPARE(meter.untimed([&] { return QProcess::execute("xdotool", {"windowfocus", "--sync", browsers.last()}); }), 0);
        QCOMPARE(meter.untimed([] { return QProcess::execute("xdotool", {"key", "--clearmodifiers", "shift+q"}); }), 0);
        QTRY_VERIFY_WITH_TIMEOUT(w.answers().overlay()->isVisible() &&
                                     w.answers().overlay()->answer_text->toPlainText().startsWith("答案：第5题"),
                                 answer_wait);

        meter.phase("loop");
        const int asked = meter.untimed([&] { return count("/get-answer"); });
        ui(w).loop_interval->setText("1");
        ui(w).start_loop_btn->click();
        QTRY_VERIFY_WITH_TIMEOUT(meter.untimed([&] { return count("/get-answer"); }) > asked, answer_wait);
        ui(w).start_loop_btn->click();
        QCOMPARE(ui(w).status_label->text(), QString("已停止循环获取"));

        meter.phase("recharge");
        ui(w).recharge_btn->click();
        ui(w).coin_buttons[0]->click();
        QCOMPARE(ui(w).status_label->text(), QString("正在创建10元宝的支付订单..."));
        QTRY_COMPARE_WITH_TIMEOUT(ui(w).status_label->text(), QString("请在打开的页面中完成支付"), answer_wait);
        ui(w).cancel_payment_btn->click();
        QCOMPARE(ui(w).status_label->text(), QString("支付已取消"));
        w.show_user_page();

        meter.phase("logout");
        // The last loop pass may still be waiting on the service; the logout does not.
        ui(w).logout_btn->click();
        QCOMPARE(ui(w).status_label->text(), QString("已退出登录"));
        QCOMPARE(ui(w).stacked_widget->currentIndex(), 0);

        meter.phase("close");
        // A request is under way when the window closes: the close does not wait for the service.
        ui(w).refresh_captcha_btn->click();
        QTRY_VERIFY_WITH_TIMEOUT(meter.untimed([&] { return count("/captcha"); }) >= 3, answer_wait);
        // The close itself ends the window's work (the browser quits): it is timed as a whole.
        const qint64 longest = meter.longest();
        const qint64 longest_raw = meter.longest_raw();
        const qint64 longest_ran = meter.longest_ran();
        const QString where = meter.where();
        QElapsedTimer closing;
        closing.start();
        w.close();
        const qint64 close_ms = closing.elapsed();

        qInfo("longest GUI-thread gap: %lld ms without the time it waited for a processor (during %s; of it %lld ms "
              "running), %lld ms in all; close took %lld ms",
              longest, qPrintable(where), longest_ran, longest_raw, close_ms);
        QVERIFY2(longest <= scaled_ms(kLongestGapMs),
                 qPrintable(QString("the window did not take events for %1 ms during %2").arg(longest).arg(where)));
        QVERIFY2(close_ms <= scaled_ms(3000), qPrintable(QString("close took %1 ms").arg(close_ms)));
        QVERIFY(service.clear_faults());
    }
};

QTEST_MAIN(ResponsiveWindowTest)
#include "test_responsive_window.moc"
