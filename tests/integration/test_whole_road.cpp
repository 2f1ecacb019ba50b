// The whole road in one process with every real part: the local answer service over HTTPS, the
// automation module driving Debian's Chromium, the X11 key listener, and keys injected with XTest
// while the browser has the focus.

#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QStackedWidget>
#include <QTextEdit>
#include <QtTest>

#include "answer/answer_overlay.h"
#include "app/main_window.h"
#include "browser/browser_control.h"
#include "local_service.h"
#include "page_server.h"
#include "service/api_client.h"
#include "support/test_run.h"
#include "window_fixture.h"

using namespace tavrix;
using namespace tavrix::test;

class WholeRoadTest : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    LocalService service;
    PageServer pages;
    PageServer other_site;
    std::unique_ptr<WindowFixture> fixture;

    MainWindow &window() { return *fixture->window; }

    // The content of the last get-answer request the service saw.
    std::optional<Json> last_answer_request()
    {
        std::optional<Json> last;
        for (const RecordedRequest &request : service.requests().value_or(std::vector<RecordedRequest>{}))
            if (request.path == "/api/get-answer")
                last = Json::parse(request.body);
        return last;
    }

    void focus_browser()
    {
        const QStringList windows =
            tool_output("xdotool", {"search", "--onlyvisible", "--class", "chromium"}).split('\n', Qt::SkipEmptyParts);
        QVERIFY2(!windows.isEmpty(), "no visible Chromium window");
        QCOMPARE(QProcess::execute("xdotool", {"windowfocus", "--sync", windows.last()}), 0);
    }

    // Opens the URL through the URL row, as the user does.
    void open_in_browser(const QString &typed)
    {
        ui(window()).url_input->setText(typed);
        ui(window()).open_url_btn->click();
        QVERIFY(settle(window()));
        QVERIFY2(ui(window()).status_label->text().startsWith("已打开 "), qPrintable(ui(window()).status_label->text()));
    }

    // Shift+Q typed on the desktop; returns ms from the key to the overlay showing `expected`.
    qint64 shift_q_until_overlay_shows(const QString &expected)
    {
        window().answers().overlay()->hide();
        QElapsedTimer timer;
        timer.start();
        if (QProcess::execute("xdotool", {"key", "--clearmodifiers", "shift+q"}) != 0)
            return -1;
        while (timer.elapsed() < 20000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (window().answers().overlay()->isVisible() &&
                window().answers().overlay()->answer_text->toPlainText().startsWith(expected))
                return timer.elapsed();
        }
        return -1;
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
        // Chromium reads trusted CAs from $HOME/.pki/nssdb: trust the local service's CA there,
        // as a user of the demo does, so its payment page opens.
        qputenv("HOME", home.path().toUtf8());
        QString error;
        QVERIFY2(service.start(&error), qPrintable(error));
        QVERIFY2(!QStandardPaths::findExecutable("certutil").isEmpty(), "certutil is not installed (libnss3-tools)");
        const QString nssdb = "sql:" + home.filePath(".pki/nssdb");
        QDir().mkpath(home.filePath(".pki/nssdb"));
        QCOMPARE(QProcess::execute("certutil", {"-d", nssdb, "-N", "--empty-password"}), 0);
        QCOMPARE(QProcess::execute("certutil", {"-d", nssdb, "-A", "-t", "C,,", "-n", "tavrix-local",
                                                "-i", QString::fromStdString(service.ca_file())}),
                 0);
        std::string server_error;
        QVERIFY2(pages.start("127.0.0.1", &server_error), server_error.c_str());
        QVERIFY2(other_site.start("localhost", &server_error), server_error.c_str());
        pages.set_page("/q1", "<html><body><h1>第3题</h1><p>中国的首都是哪里？</p></body></html>");
        other_site.set_page("/frame", "<html><body><p>框架里的题目：水的沸点是多少度？</p></body></html>");
        pages.set_page("/framed", "<html><body><p>课程菜单</p><iframe src=\"" + other_site.url("/frame") +
                                      "\" width=\"400\" height=\"100\"></iframe><p>页脚</p></body></html>");

        fixture = std::make_unique<WindowFixture>();
        std::string module_error;
        QVERIFY2(fixture->on_real_browser(&module_error), module_error.c_str());
        fixture->settle_wait = std::chrono::milliseconds(1000);
        fixture->save_token(*service.issue_token(DEMO_PHONE));
        fixture->build(std::make_shared<ApiClient>(service.client_options(fixture->token_path())));
        QCOMPARE(ui(window()).stacked_widget->currentIndex(), 1);
        QVERIFY(window().browser().control() && window().browser().control()->automated());
        window().show();
        QVERIFY(QTest::qWaitForWindowExposed(&window()));
    }

    void cleanupTestCase() { fixture.reset(); }

    void url_row_opens_the_page_in_the_browser()
    {
        open_in_browser(QString("  127.0.0.1:%1/q1 ").arg(pages.port()));
        QCOMPARE(ui(window()).status_label->text(), QString("已打开 http://127.0.0.1:%1/q1").arg(pages.port()));
        QTRY_VERIFY(pages.hits("/q1") >= 1);
        const auto text = window().browser().control()->get_current_page_content();
        QVERIFY(text && text->find("中国的首都是哪里？") != std::string::npos);
    }

    void shift_q_in_the_browser_shows_the_answer()
    {
        service.set_coins(DEMO_PHONE, 30);
        service.clear_requests();
        focus_browser();
        const qint64 took = shift_q_until_overlay_shows("答案：第3题");
        QVERIFY2(took >= 0, "the overlay did not show the answer");
        qInfo("Shift+Q to overlay: %lld ms, %lld ms without the fixed 1 s wait", took, took - 1000);
        const auto request = last_answer_request();
        QVERIFY(request);
        QVERIFY(request->at("content").get<std::string>().find("中国的首都是哪里？") != std::string::npos);
        QCOMPARE(request->at("need_deduct"), Json(true));
        QCOMPARE(*service.coins(DEMO_PHONE), 29LL);
        QTRY_COMPARE(ui(window()).coin_info->text(), QString("当前元宝: 29"));
        const QByteArray shots = qgetenv("TAVRIX_E2E_SCREENSHOTS");
        if (!shots.isEmpty())
            QProcess::execute("import", {"-window", "root", QString(shots) + "/overlay-over-browser.png"});
    }

    void shift_q_on_a_framed_page_sends_the_frame_question()
    {
        open_in_browser(pages.url("/framed").c_str());
        focus_browser();
        service.clear_requests();
        QVERIFY(shift_q_until_overlay_shows("答案：") >= 0);
        const auto request = last_answer_request();
        QVERIFY(request);
        const std::string content = request->at("content").get<std::string>();
        QVERIFY2(content.find("水的沸点是多少度？") != std::string::npos, content.c_str());
        QVERIFY(content.find("课程菜单") < content.find("水的沸点") && content.find("水的沸点") < content.find("页脚"));
    }

    // Ten coins bought on the service's payment page in the real browser.
    void recharge_through_the_payment_page()
    {
        service.set_coins(DEMO_PHONE, 5);
        window().answers().overlay()->hide();
        window().show_user_page();
        ui(window()).recharge_btn->click();
        ui(window()).coin_buttons[0]->click();
        QVERIFY(settle(window()));
        QCOMPARE(ui(window()).status_label->text(), QString("请在打开的页面中完成支付"));
        const std::string order = window().recharge().current_payment_id().get<std::string>();
        QTRY_VERIFY_WITH_TIMEOUT(window().browser().control()->get_current_page_content().value_or("").find("确认支付") != std::string::npos, 10000);
        const QByteArray shots = qgetenv("TAVRIX_E2E_SCREENSHOTS");
        if (!shots.isEmpty())
            QProcess::execute("import", {"-window", "root", QString(shots) + "/payment-page.png"});
        // The user clicks into the page, away from the overlay, and presses its first button,
        // "确认支付", from the keyboard.
        focus_browser();
        const QString browser_window =
            tool_output("xdotool", {"search", "--onlyvisible", "--class", "chromium"}).split('\n').last();
        QCOMPARE(QProcess::execute("xdotool", {"mousemove", "--window", browser_window, "880", "800",
                                               "click", "1", "key", "Tab", "Return"}),
                 0);
        QTRY_COMPARE_WITH_TIMEOUT(ui(window()).status_label->text(), QString("支付成功，元宝已到账"), 10000);
        QCOMPARE(ui(window()).coin_info->text(), QString("元宝数量: 15"));
        QTRY_VERIFY(ui(window()).payment_info->isHidden());
        for (const PaymentInfo &payment : service.payments().value_or(std::vector<PaymentInfo>{}))
            if (payment.id == Json(order))
                QCOMPARE(payment.status, std::string("paid"));
        if (!shots.isEmpty()) {
            window().answers().overlay()->hide();
            window().raise();
            QTest::qWait(500);
            QProcess::execute("import", {"-window", "root", QString(shots) + "/paid.png"});
        }
    }

    // After logout Shift+Q does nothing. The client is handed a valid token again and the
    // account has coins, so a hotkey watch left running would go through the balance check to
    // the answer request: the service would see it.
    void after_logout_hotkeys_do_nothing()
    {
        window().logout();
        QTRY_COMPARE(ui(window()).stacked_widget->currentIndex(), 0);
        service.set_coins(DEMO_PHONE, 30);
        QVERIFY(fixture->client->save_token(*service.issue_token(DEMO_PHONE)));
        focus_browser();
        service.clear_requests();
        QCOMPARE(QProcess::execute("xdotool", {"key", "--clearmodifiers", "shift+q"}), 0);
        // The settle wait before the page read, the read and three requests, with room to spare.
        QTest::qWait(int(scaled_ms(3000)));
        QVERIFY(!last_answer_request());
        const auto requests = service.requests().value_or(std::vector<RecordedRequest>{});
        for (const RecordedRequest &request : requests)
            QVERIFY2(request.path != "/api/user-info", "Shift+Q after logout asked for the balance");
    }
};

QTEST_MAIN(WholeRoadTest)
#include "test_whole_road.moc"
