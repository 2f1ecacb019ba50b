// Login, registration, automatic login, logout and the announcements, through the real window
// against the local answer service over HTTPS, with the desktop's own process runner, URL opener
// and key listener (the hotkey monitor of a login listens on the test's X server).

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextDocument>
#include <QElapsedTimer>
#include <QtTest>

#include "answer/answer_flow.h"
#include "answer/hotkey_monitor.h"
#include "answer/loop_thread.h"
#include "app/main_window.h"
#include "local_service.h"
#include "service/api_client.h"
#include "support/test_run.h"
#include "window_fixture.h"

using namespace tavrix;
using namespace tavrix::test;

class AccountSessionTest : public QObject {
    Q_OBJECT

    LocalService service;

    std::shared_ptr<ApiClient> client_for(const WindowFixture &fixture)
    {
        return std::make_shared<ApiClient>(service.client_options(fixture.token_path()));
    }

    MainWindow &build(WindowFixture &fixture) { return fixture.on_real_parts().build(client_for(fixture)); }

    std::vector<RecordedRequest> requests_to(const std::string &path)
    {
        std::vector<RecordedRequest> found;
        for (const RecordedRequest &request : service.requests().value_or(std::vector<RecordedRequest>{}))
            if (request.path == "/api" + path)
                found.push_back(request);
        return found;
    }

    void type_login(MainWindow &w, const QString &phone, const QString &password, const QString &code)
    {
        ui(w).phone_input->setText(phone);
        ui(w).password_input->setText(password);
        ui(w).captcha_input->setText(code);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(service.start(&error), qPrintable(error));
    }

    void init()
    {
        service.clear_faults();
        service.clear_requests();
        service.set_announcements("https://tavrix.example/", "教程", "通知");
    }

    void login_fills_the_user_page()
    {
        WindowFixture fixture;
        MainWindow &w = build(fixture);
        const QString code = QString::fromStdString(service.last_captcha_code().value_or(""));
        QVERIFY(!code.isEmpty());
        type_login(w, DEMO_PHONE, QString("  %1　").arg(DEMO_PASSWORD), code.toLower());
        ui(w).login_btn->click();
        QVERIFY(settle(w));
        QCOMPARE(ui(w).status_label->text(), QString("登录成功"));
        QCOMPARE(ui(w).stacked_widget->currentIndex(), 1);
        QVERIFY(!ui(w).url_container->isHidden());
        QCOMPARE(ui(w).user_info->text(), QString("欢迎, %1").arg(DEMO_PHONE));
        QCOMPARE(ui(w).coin_info->text(), QString("元宝数量: %1").arg(*service.coins(DEMO_PHONE)));
        QVERIFY(ui(w).phone_input->text().isEmpty());
        QVERIFY(ui(w).password_input->text().isEmpty());
        QVERIFY(ui(w).captcha_input->text().isEmpty());
        QVERIFY(w.browser().control());
        QVERIFY(w.answers().hotkey_monitor());
        QFile token(QString::fromStdString(fixture.token_path()));
        QVERIFY(token.exists());
        QCOMPARE(token.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());

        // The password was sent without its blanks (the full-width one included).
        const auto logins = requests_to("/login");
        QCOMPARE(int(logins.size()), 1);
        QCOMPARE(Json::parse(logins[0].body).at("password"), Json(DEMO_PASSWORD));

        // Logout: token file gone, login page, rows hidden, monitor stopped.
        auto monitor = w.answers().hotkey_monitor();
        ui(w).logout_btn->click();
        QCOMPARE(ui(w).status_label->text(), QString("已退出登录"));
        QCOMPARE(ui(w).stacked_widget->currentIndex(), 0);
        QVERIFY(ui(w).url_container->isHidden());
        QVERIFY(!QFile::exists(QString::fromStdString(fixture.token_path())));
        QVERIFY(!w.answers().hotkey_monitor());
        QVERIFY(w.account().current_user().is_null());
        QTRY_VERIFY(monitor->finished());
        QVERIFY(w.browser().control());  // kept for the next login
    }

    // The window does not wait for the login; a second press meanwhile would send the same code
    // again, so 登录 and 注册 are off until the answer is in.
    void one_login_at_a_time()
    {
        WindowFixture fixture;
        MainWindow &w = build(fixture);
        Fault slow;
        slow.kind = Fault::Kind::Stall;
        slow.seconds = 0.5;
        service.set_fault("/login", slow);
        service.clear_requests();
        type_login(w, DEMO_PHONE, DEMO_PASSWORD, QString::fromStdString(service.last_captcha_code().value_or("")));
        ui(w).login_btn->click();
        QCOMPARE(ui(w).status_label->text(), QString("正在登录..."));
        QVERIFY(!ui(w).login_btn->isEnabled());
        QVERIFY(!ui(w).register_btn->isEnabled());
        ui(w).login_btn->click();
        ui(w).register_btn->click();
        QVERIFY(settle(w));
        QCOMPARE(ui(w).status_label->text(), QString("登录成功"));
        QCOMPARE(int(requests_to("/login").size()), 1);
        QVERIFY(requests_to("/register").empty());
        QVERIFY(ui(w).login_btn->isEnabled());
        QVERIFY(ui(w).register_btn->isEnabled());
    }

    // Logout while the loop runs ends the loop with the session. A loop left running would go on
    // asking for answers, its run already marked as charged, as soon as someone logs in again.
    void logout_stops_a_running_loop()
    {
        WindowFixture fixture;
        // An automated browser with a page to read: in system-browser mode a pass with nothing
        // copied asks nothing of the service.
        fixture.automation = std::make_shared<FakeAutomation>();
        fixture.automation->set_text("第1题");
        fixture.save_token(*service.issue_token(DEMO_PHONE));
        MainWindow &w = build(fixture);
        QTRY_COMPARE(ui(w).stacked_widget->currentIndex(), 1);
        service.clear_requests();
        ui(w).loop_interval->setText("1");
        ui(w).loop_control_btn->click();
        QTRY_COMPARE(ui(w).loop_control_btn->text(), QString("停止循环获取 (或按Shift+L)"));
        LoopThread *worker = w.answers().loop_thread();
        QVERIFY(worker);
        // The first pass is over (charged request, answer, balance refresh): the worker pauses.
        QTRY_VERIFY_WITH_TIMEOUT(requests_to("/get-answer").size() == 1 && requests_to("/user-info").size() == 2,
                                 int(scaled_ms(10000)));
        QVERIFY(w.answers().loop_run_flag()->load());

        ui(w).logout_btn->click();
        QTRY_COMPARE(ui(w).stacked_widget->currentIndex(), 0);
        QCOMPARE(ui(w).loop_control_btn->text(), QString("循环获取答案 (或按Shift+L)"));
        QCOMPARE(ui(w).start_loop_btn->text(), QString("开始循环获取"));
        QVERIFY(!w.answers().loop_thread());
        // Told to stop in its pause, the worker ends within a tick of it.
        QTRY_VERIFY_WITH_TIMEOUT(!worker->is_alive(), int(scaled_ms(1000)));

        // Logged in again, nothing asks for an answer until the user starts a loop, and that
        // loop's first pass is charged.
        const QString code = QString::fromStdString(service.last_captcha_code().value_or(""));
        type_login(w, DEMO_PHONE, DEMO_PASSWORD, code);
        ui(w).login_btn->click();
        QTRY_COMPARE_WITH_TIMEOUT(ui(w).status_label->text(), QString("登录成功"), int(scaled_ms(10000)));
        QCOMPARE(ui(w).loop_control_btn->text(), QString("循环获取答案 (或按Shift+L)"));
        QCOMPARE(int(requests_to("/get-answer").size()), 1);
        ui(w).start_loop_btn->click();
        QTRY_VERIFY_WITH_TIMEOUT(requests_to("/get-answer").size() == 2, int(scaled_ms(10000)));
        QCOMPARE(Json::parse(requests_to("/get-answer").back().body).at("need_deduct"), Json(true));
        w.stop_loop();
    }

    void failed_login_refreshes_the_captcha_and_shows_the_message()
    {
        WindowFixture fixture;
        MainWindow &w = build(fixture);
        const auto first_code = service.last_captcha_code();
        type_login(w, DEMO_PHONE, "wrong-password", QString::fromStdString(first_code.value_or("")));
        const int captchas = int(requests_to("/captcha").size());
        ui(w).login_btn->click();
        QVERIFY(settle(w));
        QCOMPARE(ui(w).status_label->text(), QString("手机号或密码错误"));
        QCOMPARE(ui(w).status_label->styleSheet(), QString("color: #e04545; font-size: 12px;"));
        QCOMPARE(int(requests_to("/captcha").size()), captchas + 1);
        QCOMPARE(ui(w).phone_input->text(), QString(DEMO_PHONE));
        QCOMPARE(ui(w).stacked_widget->currentIndex(), 0);
    }

    void phone_rules_data()
    {
        QTest::addColumn<QString>("phone");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("sent");
        QTest::newRow("blank password") << QString(DEMO_PHONE) << "   " << "请输入手机号、密码和验证码" << false;
        QTest::newRow("ten digits") << "1380000000" << "x" << "请输入有效的手机号" << false;
        QTest::newRow("a letter") << "1380000000a" << "x" << "请输入有效的手机号" << false;
        QTest::newRow("full-width digits") << "１３８００００００００" << "x" << "手机号或密码错误" << true;
        QTest::newRow("circled and superscript digits") << "①②³１３８０００００" << "x" << "手机号或密码错误" << true;
        QTest::newRow("ideographic numerals") << "一三八００００００００" << "x" << "请输入有效的手机号" << false;
    }

    void phone_rules()
    {
        QFETCH(QString, phone);
        QFETCH(QString, password);
        QFETCH(QString, message);
        QFETCH(bool, sent);
        WindowFixture fixture;
        MainWindow &w = build(fixture);
        service.clear_requests();
        type_login(w, phone, password, "abcd");
        ui(w).login_btn->click();
        QVERIFY(settle(w));
        const auto logins = requests_to("/login");
        QCOMPARE(!logins.empty(), sent);
        if (sent) {
            QVERIFY(ui(w).status_label->styleSheet().contains("#e04545"));
            // Sent as typed, only trimmed: non-ASCII digits travel as \u escapes.
            QCOMPARE(QString::fromStdString(Json::parse(logins[0].body).at("phone").get<std::string>()),
                     phone.trimmed());
        } else {
            QCOMPARE(ui(w).status_label->text(), message);
        }
    }

    void registration_runs_on_a_worker()
    {
        WindowFixture fixture;
        MainWindow &w = build(fixture);
        const QString code = QString::fromStdString(service.last_captcha_code().value_or(""));
        type_login(w, "13900000001", "pw123456", code);
        ui(w).register_btn->click();
        QCOMPARE(ui(w).status_label->text(), QString("正在注册..."));  // returned at once
        QTRY_COMPARE_WITH_TIMEOUT(ui(w).status_label->text(), QString("注册成功，请登录"), 10000);
        QCOMPARE(ui(w).phone_input->text(), QString("13900000001"));
        QCOMPARE(ui(w).stacked_widget->currentIndex(), 0);

        // The same phone again: the service's message.
        const QString next = QString::fromStdString(service.last_captcha_code().value_or(""));
        ui(w).captcha_input->setText(next);
        ui(w).register_btn->click();
        QTRY_COMPARE_WITH_TIMEOUT(ui(w).status_label->text(), QString("该手机号已注册"), 10000);

        // Then log in with the new account by its typed captcha.
        ui(w).captcha_input->setText(QString::fromStdString(service.last_captcha_code().value_or("")));
        ui(w).login_btn->click();
        QVERIFY(settle(w));
        QCOMPARE(ui(w).status_label->text(), QString("登录成功"));
        QCOMPARE(ui(w).user_info->text(), QString("欢迎, 13900000001"));
    }

    void automatic_login_and_rejected_tokens()
    {
        {
            WindowFixture fixture;
            fixture.save_token(*service.issue_token(DEMO_PHONE) + "\n");
            service.clear_requests();
            MainWindow &w = build(fixture);
            QCOMPARE(ui(w).stacked_widget->currentIndex(), 1);
            QCOMPARE(ui(w).user_info->text(), QString("欢迎, %1").arg(DEMO_PHONE));
            QCOMPARE(ui(w).status_label->text(), QString("验证码已刷新"));
            QCOMPARE(int(requests_to("/user-info").size()), 1);
        }
        {
            WindowFixture fixture;
            fixture.save_token("not-a-token");
            MainWindow &w = build(fixture);
            QCOMPARE(ui(w).stacked_widget->currentIndex(), 0);
            QVERIFY(ui(w).url_container->isHidden());
            QVERIFY(QFile::exists(QString::fromStdString(fixture.token_path())));
        }
    }

    void announcements()
    {
        {
            service.set_announcements("https://tavrix.example/?a=1&b=\"<x>", "<b>教程</b>内容", "今日通知");
            WindowFixture fixture;
            MainWindow &w = build(fixture);
            QTRY_COMPARE(ui(w).tutorial_content->text(), QString("<b>教程</b>内容"));
            QTRY_COMPARE(ui(w).notification_content->text(), QString("今日通知"));
            QTRY_VERIFY(ui(w).official_site_label->text() != "点我访问官网");
            // The address is escaped into the href: the markup keeps one anchor.
            QCOMPARE(ui(w).official_site_label->text(),
                     QString("<a href=\"https://tavrix.example/?a=1&amp;b=&quot;&lt;x&gt;\" class=\"link-label\">点我访问官网</a>"));
            QVERIFY(Qt::mightBeRichText(ui(w).tutorial_content->text()));
        }
        {
            // 201 is no success for announcements; an empty url keeps the link.
            Fault created;
            created.kind = Fault::Kind::Status;
            created.status = 201;
            created.json = Json{{"content", "不该显示"}, {"url", "https://x.example"}};
            service.set_announcements("https://tavrix.example/", "教程", "通知");
            service.set_fault("/tutorial", created);
            service.set_fault("/official-site", Fault{Fault::Kind::Status, 200, Json{{"url", ""}}});
            QVERIFY(service.clear_requests());
            WindowFixture fixture;
            MainWindow &w = build(fixture);
            QTRY_COMPARE(ui(w).notification_content->text(), QString("通知"));
            // The fallback reads as the default already on screen; a fetched text is shown as
            // plain or rich text, never the label's automatic guess: that change says the reply
            // has been applied.
            QTRY_COMPARE(ui(w).tutorial_content->textFormat(), Qt::PlainText);
            QCOMPARE(ui(w).tutorial_content->text(), QString("暂无教程内容"));
            // An empty url changes nothing on screen, so nothing shows that its reply was read:
            // the check waits at least until the service has had the request.
            QTRY_VERIFY(!requests_to("/official-site").empty());
            QCoreApplication::processEvents();
            QCOMPARE(ui(w).official_site_label->text(), QString("点我访问官网"));
            QCOMPARE(ui(w).official_site_label->textFormat(), Qt::PlainText);
        }
        {
            // Service down: defaults, nothing on the status line about it.
            LocalService down;
            QVERIFY(down.start());
            const ApiClientOptions options = down.client_options(QDir::temp().filePath("none.txt").toStdString());
            down.stop();
            WindowFixture fixture;
            MainWindow &w = fixture.on_real_parts().build(std::make_shared<ApiClient>(options));
            // Each failed fetch puts its fallback back as plain text.
            QTRY_COMPARE(ui(w).tutorial_content->textFormat(), Qt::PlainText);
            QTRY_COMPARE(ui(w).notification_content->textFormat(), Qt::PlainText);
            QCOMPARE(ui(w).tutorial_content->text(), QString("暂无教程内容"));
            QCOMPARE(ui(w).notification_content->text(), QString("暂无通知"));
            QVERIFY(ui(w).status_label->text().startsWith("获取验证码失败: "));
        }
    }

    void window_destroyed_while_workers_run()
    {
        // Slow announcements and registration: closing does not wait for the service. What was
        // in flight is cancelled and its updates are dropped.
        Fault stall;
        stall.kind = Fault::Kind::Stall;
        stall.seconds = 30;
        service.set_fault("/tutorial", stall);
        service.set_fault("/register", stall);
        QElapsedTimer destroying;
        {
            WindowFixture fixture;
            MainWindow &w = build(fixture);
            type_login(w, "13900000002", "pw", "abcd");
            ui(w).register_btn->click();
            QTRY_VERIFY_WITH_TIMEOUT(!requests_to("/register").empty(), 5000);
            destroying.start();
        }
        QVERIFY2(destroying.elapsed() < scaled_ms(3000), qPrintable(QString::number(destroying.elapsed())));
        service.clear_faults();
    }
};

QTEST_MAIN(AccountSessionTest)
#include "test_account_session.moc"
