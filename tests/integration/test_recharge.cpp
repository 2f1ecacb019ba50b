// Buying coins through the real window against the local answer service over HTTPS.

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>

#include "app/main_window.h"
#include "local_service.h"
#include "recharge/payment_polling_thread.h"
#include "service/api_client.h"
#include "window_fixture.h"

using namespace tavrix;
using namespace tavrix::test;

class RechargeTest : public QObject {
    Q_OBJECT

    LocalService service;

    struct Rig {
        WindowFixture fixture;
        MainWindow *w = nullptr;
    };

    std::unique_ptr<Rig> logged_in()
    {
        auto rig = std::make_unique<Rig>();
        rig->fixture.save_token(*service.issue_token(DEMO_PHONE));
        rig->w = &rig->fixture.build(
            std::make_shared<ApiClient>(service.client_options(rig->fixture.token_path())));
        rig->w->show_recharge_page();
        return rig;
    }

    std::vector<std::string> opened_urls(const Rig &rig)
    {
        std::vector<std::string> urls;
        for (const auto &call : rig.fixture.runner->calls)
            if (call.program == "xdg-open")
                urls.push_back(call.args.at(0));
        return urls;
    }

    std::string order_of(const MainWindow &w) { return w.current_payment_id.is_string() ? w.current_payment_id.get<std::string>() : w.current_payment_id.dump(); }

    bool panel_idle(const MainWindow &w)
    {
        bool enabled = true;
        for (QPushButton *button : w.coin_buttons)
            enabled = enabled && button->isEnabled();
        return w.current_payment_id.is_null() && w.payment_info->isHidden() &&
               w.check_payment_btn->isHidden() && w.cancel_payment_btn->isHidden() && enabled;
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
        service.set_coins(DEMO_PHONE, 20);
    }

    void each_button_orders_its_amount()
    {
        auto rig = logged_in();
        const int amounts[] = {10, 20, 30, 40};
        for (int i = 0; i < 4; ++i) {
            rig->w->show_recharge_page();
            rig->w->coin_buttons[i]->click();
            QCOMPARE(rig->w->status_label->text(), QString("请在打开的页面中完成支付"));
            QVERIFY(!panel_idle(*rig->w));
            const QString info = rig->w->payment_info->text();
            QCOMPARE(info, QString("支付处理中...\n订单号: %1\n金额: %2元")
                               .arg(QString::fromStdString(order_of(*rig->w))).arg(amounts[i]));
            const auto payments = service.payments().value_or(std::vector<PaymentInfo>{});
            QCOMPARE(payments.back().amount, (long long)amounts[i]);
            QCOMPARE(opened_urls(*rig).back(), service.pay_url_for(order_of(*rig->w)));
            for (QPushButton *button : rig->w->coin_buttons)
                QVERIFY(!button->isEnabled());
            rig->w->cancel_payment();
        }
    }

    void pending_paid_and_failed()
    {
        auto rig = logged_in();
        MainWindow &w = *rig->w;
        w.coin_buttons[0]->click();
        const std::string order = order_of(w);

        // Pending: a check by hand says nothing and leaves the panel.
        w.show_status("之前");
        w.check_payment_btn->click();
        QCOMPARE(w.status_label->text(), QString("之前"));
        QVERIFY(!panel_idle(w));

        QVERIFY(service.set_payment_status(order, "paid"));
        QTRY_COMPARE(w.status_label->text(), QString("支付成功，元宝已到账"));
        QTRY_VERIFY(panel_idle(w));
        QCOMPARE(w.coin_info->text(), QString("元宝数量: %1").arg(*service.coins(DEMO_PHONE)));
        QCOMPARE(w.current_user.at("coins").get<long long>(), *service.coins(DEMO_PHONE));

        w.coin_buttons[1]->click();
        QVERIFY(service.set_payment_status(order_of(w), "failed"));
        QTRY_COMPARE(w.status_label->text(), QString("支付失败或已取消"));
        QVERIFY(panel_idle(w));
    }

    void cancel_ends_the_poller_before_returning()
    {
        auto rig = logged_in();
        MainWindow &w = *rig->w;
        w.coin_buttons[0]->click();
        QPointer<PaymentPollingThread> poller = w.payment_thread;
        QVERIFY(poller);
        QTest::qWait(50);  // inside the pause
        w.cancel_payment_btn->click();
        QVERIFY(poller->isFinished());
        QVERIFY(!w.payment_thread);
        QCOMPARE(w.status_label->text(), QString("支付已取消"));
        QVERIFY(panel_idle(w));
    }

    void leaving_the_page_keeps_the_poller()
    {
        auto rig = logged_in();
        MainWindow &w = *rig->w;
        w.coin_buttons[2]->click();
        const std::string order = order_of(w);
        w.show_user_page();
        w.show_recharge_page();
        QVERIFY(panel_idle(w));
        QVERIFY(w.payment_thread && w.payment_thread->isRunning());
        QVERIFY(service.set_payment_status(order, "paid"));
        QTRY_COMPARE(w.status_label->text(), QString("支付成功，元宝已到账"));
        QCOMPARE(w.coin_info->text(), QString("元宝数量: %1").arg(*service.coins(DEMO_PHONE)));
    }

    // The first order's late success refreshes the balance but leaves the second order's panel.
    void earlier_order_does_not_reset_a_newer_panel()
    {
        auto rig = logged_in();
        MainWindow &w = *rig->w;
        w.coin_buttons[0]->click();
        const std::string first = order_of(w);
        w.show_recharge_page();
        w.coin_buttons[1]->click();
        const std::string second = order_of(w);
        QVERIFY(first != second);
        QVERIFY(service.set_payment_status(first, "paid"));
        QTRY_COMPARE(w.status_label->text(), QString("支付成功，元宝已到账"));
        QCOMPARE(w.coin_info->text(), QString("元宝数量: %1").arg(*service.coins(DEMO_PHONE)));
        QCOMPARE(order_of(w), second);
        QVERIFY(!w.payment_info->isHidden());
        QVERIFY(!w.coin_buttons[0]->isEnabled());
    }

    void creation_failures_and_odd_responses()
    {
        auto rig = logged_in();
        MainWindow &w = *rig->w;
        service.clear_faults();
        service.set_fault("/create-payment", Fault{Fault::Kind::Status, 400, Json{{"message", "金额无效"}}});
        w.coin_buttons[0]->click();
        QCOMPARE(w.status_label->text(), QString("金额无效"));
        QVERIFY(panel_idle(w));
        service.clear_faults();
        service.set_fault("/create-payment", Fault{Fault::Kind::HtmlError});
        w.coin_buttons[0]->click();
        QVERIFY2(w.status_label->text().startsWith("网络错误: "), qPrintable(w.status_label->text()));
        service.clear_faults();
        service.set_fault("/create-payment", Fault{Fault::Kind::Status, 500, Json::object()});
        w.coin_buttons[0]->click();
        QCOMPARE(w.status_label->text(), QString("创建支付失败"));
        QVERIFY(panel_idle(w));

        // No pay_url: nothing opened, the poller still follows the order.
        const size_t opened = opened_urls(*rig).size();
        service.clear_faults();
        service.set_fault("/create-payment", Fault{Fault::Kind::Status, 200, Json{{"payment_id", "manual-1"}}});
        w.coin_buttons[0]->click();
        QCOMPARE(w.status_label->text(), QString("请在打开的页面中完成支付"));
        QCOMPARE(opened_urls(*rig).size(), opened);
        QVERIFY(w.payment_thread && w.payment_thread->payment_id == Json("manual-1"));
        w.cancel_payment();

        // A pay_url that is no web page is not handed to the desktop.
        service.clear_faults();
        service.set_fault("/create-payment", Fault{Fault::Kind::Status, 200,
                                                   Json{{"payment_id", "odd-1"}, {"pay_url", "file:///etc/passwd"}}});
        w.coin_buttons[0]->click();
        QCOMPARE(opened_urls(*rig).size(), opened);
        QVERIFY(!panel_idle(w));
        w.cancel_payment();

        // No payment_id: the panel waits, no poller, and a check does nothing.
        service.clear_faults();
        service.set_fault("/create-payment", Fault{Fault::Kind::Status, 200, Json{{"pay_url", service.pay_url_for("x")}}});
        w.coin_buttons[3]->click();
        QCOMPARE(w.payment_info->text(), QString("支付处理中...\n订单号: 未知\n金额: 40元"));
        QVERIFY(!w.payment_thread);
        w.show_status("检查前");
        w.check_payment();
        QCOMPARE(w.status_label->text(), QString("检查前"));
    }

    // Links as payment providers send them, with characters a strict parser refuses; only
    // http(s) pages with a host reach the desktop.
    void payment_links_as_sent_data()
    {
        QTest::addColumn<QString>("pay_url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("plain") << "https://pay.example.com/checkout?order=1" << true;
        QTest::newRow("blank and bar") << "https://pay.example.com/checkout?subject=10 元宝|tavrix" << true;
        QTest::newRow("braces and caret") << "http://pay.example.com/c?sign={a^b}" << true;
        QTest::newRow("lone percent") << "https://pay.example.com/c?discount=5%&x=%zz" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("script") << "javascript:alert(1)" << false;
        QTest::newRow("no host") << "https:///checkout" << false;
        QTest::newRow("command line switch") << "--proxy-server=evil" << false;
    }

    void payment_links_as_sent()
    {
        QFETCH(QString, pay_url);
        QFETCH(bool, opened);
        auto rig = logged_in();
        MainWindow &w = *rig->w;
        service.set_fault("/create-payment", Fault{Fault::Kind::Status, 200,
                                                   Json{{"payment_id", "odd-%1-%2"}, {"pay_url", pay_url.toStdString()}}});
        const size_t before = opened_urls(*rig).size();
        w.coin_buttons[1]->click();
        const std::vector<std::string> urls = opened_urls(*rig);
        QCOMPARE(urls.size(), before + (opened ? 1 : 0));
        if (opened)
            QCOMPARE(QString::fromStdString(urls.back()), pay_url);
        // An order number is shown as sent, also when it holds what looks like a placeholder.
        QCOMPARE(w.payment_info->text(), QString("支付处理中...\n订单号: odd-%1-%2\n金额: 20元"));
        w.cancel_payment();
    }

    void paid_after_logout_stores_no_balance()
    {
        auto rig = logged_in();
        MainWindow &w = *rig->w;
        w.show_user_page();
        w.recharge_btn->click();
        w.coin_buttons[0]->click();
        const std::string order = order_of(w);
        w.logout();
        QVERIFY(service.set_payment_status(order, "paid"));
        QTest::qWait(400);  // polls fail without a token, silently
        QCOMPARE(w.status_label->text(), QString("已退出登录"));
        // A new login lets the poller through again.
        rig->fixture.client->save_token(*service.issue_token(DEMO_PHONE), nullptr);
        QTRY_COMPARE(w.status_label->text(), QString("支付成功，元宝已到账"));
        QVERIFY(w.current_user.is_null());
        QVERIFY(panel_idle(w));
    }

    void close_stops_every_poller()
    {
        auto rig = logged_in();
        MainWindow &w = *rig->w;
        w.coin_buttons[0]->click();
        QPointer<PaymentPollingThread> first = w.payment_thread;
        w.show_recharge_page();
        w.coin_buttons[1]->click();
        QPointer<PaymentPollingThread> second = w.payment_thread;
        QVERIFY(first != second);
        w.close();
        QVERIFY(first->isFinished());
        QVERIFY(second->isFinished());
    }
};

QTEST_MAIN(RechargeTest)
#include "test_recharge.moc"
