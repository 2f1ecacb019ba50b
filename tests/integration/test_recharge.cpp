// Buying coins through the real window against the local answer service over HTTPS, on the
// desktop's own parts: the payment page goes to the real process runner's xdg-open, a stand-in on
// PATH that records what it was given.

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>

#include "app/main_window.h"
#include "local_service.h"
#include "recharge/payment_polling_thread.h"
#include "service/api_client.h"
#include "support/shim_path.h"
#include "support/test_run.h"
#include "window_fixture.h"

using namespace tavrix;
using namespace tavrix::test;

// What the service answers to an order, and what the window must make of it.
struct CreationReply {
    Fault fault;
    int button = 0;           // which amount is clicked
    QString status;           // the status line after the click
    bool status_prefix = false;
    bool waiting = false;     // the order panel is up, the amount buttons are off
    QString info;             // the panel's text, when waiting
    bool page_opened = false; // xdg-open was given the pay_url
    QString followed;         // the order the poller follows; empty: no poller
};
Q_DECLARE_METATYPE(CreationReply)

class RechargeTest : public QObject {
    Q_OBJECT

    LocalService service;
    std::unique_ptr<ShimPath> shims;

    struct Rig {
        WindowFixture fixture;
        MainWindow *w = nullptr;
    };

    std::unique_ptr<Rig> logged_in()
    {
        auto rig = std::make_unique<Rig>();
        rig->fixture.on_real_parts();
        rig->fixture.save_token(*service.issue_token(DEMO_PHONE));
        rig->w = &rig->fixture.build(
            std::make_shared<ApiClient>(service.client_options(rig->fixture.token_path())));
        rig->w->show_recharge_page();
        return rig;
    }

    // What the desktop was asked to open, in order; each call carries one URL.
    std::vector<std::string> opened_urls()
    {
        std::vector<std::string> urls;
        for (const ShimCall &call : shims->calls_of("xdg-open")) {
            if (call.args.size() != 1)
                return {"xdg-open called with " + std::to_string(call.args.size()) + " arguments"};
            urls.push_back(call.args.front());
        }
        return urls;
    }

    std::string order_of(const MainWindow &w) { return w.recharge().current_payment_id().is_string() ? w.recharge().current_payment_id().get<std::string>() : w.recharge().current_payment_id().dump(); }

    bool panel_idle(const MainWindow &w)
    {
        bool enabled = true;
        for (QPushButton *button : ui(w).coin_buttons)
            enabled = enabled && button->isEnabled();
        return w.recharge().current_payment_id().is_null() && ui(w).payment_info->isHidden() &&
               ui(w).check_payment_btn->isHidden() && ui(w).cancel_payment_btn->isHidden() && enabled;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(service.start(&error), qPrintable(error));
        // Only xdg-open is stood in; everything else on PATH is the system's.
        shims = std::make_unique<ShimPath>(ShimPath::Mode::Prepend);
        QVERIFY(shims->valid());
        QVERIFY(shims->add("xdg-open", ShimBehaviour::exiting(0)));
    }

    void cleanupTestCase() { shims.reset(); }

    void init()
    {
        service.clear_faults();
        service.set_coins(DEMO_PHONE, 20);
        shims->clear_calls();
    }

    void each_button_orders_its_amount()
    {
        auto rig = logged_in();
        const int amounts[] = {10, 20, 30, 40};
        for (int i = 0; i < 4; ++i) {
            rig->w->show_recharge_page();
            ui(*rig->w).coin_buttons[i]->click();
            QVERIFY(settle(*rig->w));
            QCOMPARE(ui(*rig->w).status_label->text(), QString("请在打开的页面中完成支付"));
            QVERIFY(!panel_idle(*rig->w));
            const QString info = ui(*rig->w).payment_info->text();
            QCOMPARE(info, QString("支付处理中...\n订单号: %1\n金额: %2元")
                               .arg(QString::fromStdString(order_of(*rig->w))).arg(amounts[i]));
            const auto payments = service.payments().value_or(std::vector<PaymentInfo>{});
            QCOMPARE(payments.back().amount, (long long)amounts[i]);
            // Each order's own page, once: the real runner ran xdg-open with it.
            const std::vector<std::string> urls = opened_urls();
            QCOMPARE(int(urls.size()), i + 1);
            QCOMPARE(urls.back(), service.pay_url_for(order_of(*rig->w)));
            for (QPushButton *button : ui(*rig->w).coin_buttons)
                QVERIFY(!button->isEnabled());
            rig->w->cancel_payment();
        }
    }

    void pending_paid_and_failed()
    {
        auto rig = logged_in();
        MainWindow &w = *rig->w;
        ui(w).coin_buttons[0]->click();
        QVERIFY(settle(w));
        const std::string order = order_of(w);

        // Pending: a check by hand says nothing and leaves the panel.
        w.show_status("之前");
        ui(w).check_payment_btn->click();
        QVERIFY(settle(w));
        QCOMPARE(ui(w).status_label->text(), QString("之前"));
        QVERIFY(!panel_idle(w));

        QVERIFY(service.set_payment_status(order, "paid"));
        QTRY_COMPARE(ui(w).status_label->text(), QString("支付成功，元宝已到账"));
        QTRY_VERIFY(panel_idle(w));
        QCOMPARE(ui(w).coin_info->text(), QString("元宝数量: %1").arg(*service.coins(DEMO_PHONE)));
        QCOMPARE(w.account().current_user().at("coins").get<long long>(), *service.coins(DEMO_PHONE));

        ui(w).coin_buttons[1]->click();
        QVERIFY(settle(w));
        QVERIFY(service.set_payment_status(order_of(w), "failed"));
        QTRY_COMPARE(ui(w).status_label->text(), QString("支付失败或已取消"));
        QVERIFY(panel_idle(w));
    }

    int status_requests(const std::string &order)
    {
        int count = 0;
        for (const RecordedRequest &request : service.requests().value_or(std::vector<RecordedRequest>{}))
            if (request.path == "/api/payment-status/" + order)
                ++count;
        return count;
    }

    // The poller asks once a pause while the order is pending, and its final report ends it:
    // no request after it, and the message it brought is not written again.
    void final_report_ends_the_polling_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("paid") << "paid" << "支付成功，元宝已到账";
        QTest::newRow("failed") << "failed" << "支付失败或已取消";
    }

    void final_report_ends_the_polling()
    {
        QFETCH(QString, status);
        QFETCH(QString, message);
        auto rig = logged_in();
        MainWindow &w = *rig->w;
        const qint64 pause_ms = rig->fixture.poll_interval.count();
        QElapsedTimer since_order;
        since_order.start();
        ui(w).coin_buttons[0]->click();
        QTRY_VERIFY(w.recharge().payment_thread());
        const std::string order = order_of(w);
        QPointer<PaymentPollingThread> poller = w.recharge().payment_thread();

        // Pending: a request at once, then one after each pause, never faster.
        QTRY_VERIFY(status_requests(order) >= 3);
        const int pending_requests = status_requests(order);
        QVERIFY2(pending_requests <= since_order.elapsed() / pause_ms + 1,
                 qPrintable(QString("%1 status requests in %2 ms").arg(pending_requests).arg(since_order.elapsed())));

        QVERIFY(service.set_payment_status(order, status.toStdString()));
        QTRY_COMPARE(ui(w).status_label->text(), message);
        QTRY_VERIFY_WITH_TIMEOUT(!poller || !poller->is_alive(), int(scaled_ms(pause_ms + 2000)));
        const int asked = status_requests(order);
        w.show_status("之后");
        QTest::qWait(int(5 * pause_ms));  // five more passes, had the poller gone on
        QCOMPARE(status_requests(order), asked);
        QCOMPARE(ui(w).status_label->text(), QString("之后"));
        QVERIFY(panel_idle(w));
    }

    // Cancelled inside the pause after the first request, the poller ends at once: the window
    // does not sit out the rest of the shipped pause.
    void cancel_ends_the_poller_before_returning()
    {
        auto rig = std::make_unique<Rig>();
        rig->fixture.poll_interval = std::chrono::milliseconds(3000);
        rig->fixture.on_real_parts();
        rig->fixture.save_token(*service.issue_token(DEMO_PHONE));
        rig->w = &rig->fixture.build(std::make_shared<ApiClient>(service.client_options(rig->fixture.token_path())));
        MainWindow &w = *rig->w;
        w.show_recharge_page();
        service.clear_requests();
        ui(w).coin_buttons[0]->click();
        QTRY_VERIFY(w.recharge().payment_thread());
        QPointer<PaymentPollingThread> poller = w.recharge().payment_thread();
        // The first request has reached the service; its answer comes back in a moment, well
        // inside the three seconds of pause that follow it.
        QTRY_COMPARE(status_requests(order_of(w)), 1);
        QElapsedTimer cancel;
        cancel.start();
        ui(w).cancel_payment_btn->click();
        QVERIFY2(cancel.elapsed() < scaled_ms(1000), qPrintable(QString("cancel took %1 ms").arg(cancel.elapsed())));
        // Gone (its destructor joins it) or no longer running.
        QTRY_VERIFY_WITH_TIMEOUT(!poller || !poller->is_alive(), int(scaled_ms(1000)));
        QVERIFY(!w.recharge().payment_thread());
        QCOMPARE(ui(w).status_label->text(), QString("支付已取消"));
        QVERIFY(panel_idle(w));
    }

    void leaving_the_page_keeps_the_poller()
    {
        auto rig = logged_in();
        MainWindow &w = *rig->w;
        ui(w).coin_buttons[2]->click();
        QVERIFY(settle(w));
        const std::string order = order_of(w);
        w.show_user_page();
        w.show_recharge_page();
        QVERIFY(panel_idle(w));
        QVERIFY(w.recharge().payment_thread() && w.recharge().payment_thread()->is_alive());
        QVERIFY(service.set_payment_status(order, "paid"));
        QTRY_COMPARE(ui(w).status_label->text(), QString("支付成功，元宝已到账"));
        QCOMPARE(ui(w).coin_info->text(), QString("元宝数量: %1").arg(*service.coins(DEMO_PHONE)));
    }

    // The first order's late success refreshes the balance but leaves the second order's panel.
    void earlier_order_does_not_reset_a_newer_panel()
    {
        auto rig = logged_in();
        MainWindow &w = *rig->w;
        ui(w).coin_buttons[0]->click();
        QVERIFY(settle(w));
        const std::string first = order_of(w);
        w.show_recharge_page();
        ui(w).coin_buttons[1]->click();
        QVERIFY(settle(w));
        const std::string second = order_of(w);
        QVERIFY(first != second);
        QVERIFY(service.set_payment_status(first, "paid"));
        QTRY_COMPARE(ui(w).status_label->text(), QString("支付成功，元宝已到账"));
        QCOMPARE(ui(w).coin_info->text(), QString("元宝数量: %1").arg(*service.coins(DEMO_PHONE)));
        QCOMPARE(order_of(w), second);
        QVERIFY(!ui(w).payment_info->isHidden());
        QVERIFY(!ui(w).coin_buttons[0]->isEnabled());
    }

    // Refusals and odd answers to an order. A refusal leaves the panel as it was; an order
    // without pay_url is still followed; one without payment_id waits, with no poller, and a
    // check by hand does nothing.
    void creation_replies_data()
    {
        QTest::addColumn<CreationReply>("reply");
        const QString unknown_order = "支付处理中...\n订单号: 未知\n金额: 40元";
        auto add = [](const char *name, CreationReply reply) { QTest::newRow(name) << reply; };
        {
            CreationReply r;
            r.fault = Fault{Fault::Kind::Status, 400, Json{{"message", "金额无效"}}};
            r.status = "金额无效";
            add("refused with message", r);
        }
        {
            CreationReply r;
            r.fault = Fault{Fault::Kind::HtmlError};
            r.status = "网络错误: ";
            r.status_prefix = true;
            add("html error page", r);
        }
        {
            CreationReply r;
            r.fault = Fault{Fault::Kind::Status, 500, Json::object()};
            r.status = "创建支付失败";
            add("refused without message", r);
        }
        {
            CreationReply r;
            r.fault = Fault{Fault::Kind::Status, 200, Json{{"payment_id", "manual-1"}}};
            r.status = "请在打开的页面中完成支付";
            r.waiting = true;
            r.info = "支付处理中...\n订单号: manual-1\n金额: 10元";
            r.followed = "manual-1";
            add("no pay_url", r);
        }
        {
            CreationReply r;
            r.fault = Fault{Fault::Kind::Status, 200, Json{{"pay_url", service.pay_url_for("x")}}};
            r.button = 3;
            r.status = "请在打开的页面中完成支付";
            r.waiting = true;
            r.info = unknown_order;
            r.page_opened = true;
            add("no payment_id", r);
        }
    }

    void creation_replies()
    {
        QFETCH(CreationReply, reply);
        auto rig = logged_in();
        MainWindow &w = *rig->w;
        service.set_fault("/create-payment", reply.fault);
        ui(w).coin_buttons[reply.button]->click();
        QVERIFY(settle(w));
        const QString status = ui(w).status_label->text();
        if (reply.status_prefix)
            QVERIFY2(status.startsWith(reply.status), qPrintable(status));
        else
            QCOMPARE(status, reply.status);
        QCOMPARE(!panel_idle(w), reply.waiting);
        const std::vector<std::string> urls = opened_urls();
        if (reply.page_opened)
            QCOMPARE(urls, std::vector<std::string>{reply.fault.json.at("pay_url").get<std::string>()});
        else
            QVERIFY(urls.empty());
        if (!reply.waiting)
            return;
        QCOMPARE(ui(w).payment_info->text(), reply.info);
        if (reply.followed.isEmpty()) {
            QVERIFY(!w.recharge().payment_thread());
            w.show_status("检查前");
            w.check_payment();
            QVERIFY(settle(w));
            QCOMPARE(ui(w).status_label->text(), QString("检查前"));
        } else {
            QVERIFY(w.recharge().payment_thread() && w.recharge().payment_thread()->payment_id == Json(reply.followed.toStdString()));
        }
        w.cancel_payment();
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
        ui(w).coin_buttons[1]->click();
        QVERIFY(settle(w));
        const std::vector<std::string> urls = opened_urls();
        QCOMPARE(int(urls.size()), opened ? 1 : 0);
        if (opened)
            QCOMPARE(QString::fromStdString(urls.back()), pay_url);
        // Opened or not, the order waits for its payment.
        QVERIFY(!panel_idle(w));
        // An order number is shown as sent, also when it holds what looks like a placeholder.
        QCOMPARE(ui(w).payment_info->text(), QString("支付处理中...\n订单号: odd-%1-%2\n金额: 20元"));
        w.cancel_payment();
    }

    void paid_after_logout_stores_no_balance()
    {
        auto rig = logged_in();
        MainWindow &w = *rig->w;
        w.show_user_page();
        ui(w).recharge_btn->click();
        ui(w).coin_buttons[0]->click();
        QVERIFY(settle(w));
        const std::string order = order_of(w);
        w.logout();
        QVERIFY(service.set_payment_status(order, "paid"));
        QTest::qWait(400);  // polls fail without a token, silently
        QCOMPARE(ui(w).status_label->text(), QString("已退出登录"));
        // A new login lets the poller through again.
        QVERIFY(rig->fixture.client->save_token(*service.issue_token(DEMO_PHONE)));
        QTRY_COMPARE(ui(w).status_label->text(), QString("支付成功，元宝已到账"));
        QVERIFY(w.account().current_user().is_null());
        QVERIFY(panel_idle(w));
    }

    void close_stops_every_poller()
    {
        auto rig = logged_in();
        MainWindow &w = *rig->w;
        ui(w).coin_buttons[0]->click();
        QVERIFY(settle(w));
        QPointer<PaymentPollingThread> first = w.recharge().payment_thread();
        w.show_recharge_page();
        ui(w).coin_buttons[1]->click();
        QVERIFY(settle(w));
        QPointer<PaymentPollingThread> second = w.recharge().payment_thread();
        QVERIFY(first != second);
        w.close();
        QTRY_VERIFY(!first || !first->is_alive());
        QTRY_VERIFY(!second || !second->is_alive());
    }
};

QTEST_MAIN(RechargeTest)
#include "test_recharge.moc"
