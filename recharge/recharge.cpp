// Buying coins: create the order, open its payment page, follow it to its end.

#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include "app/main_window.h"
#include "browser/browser_control.h"
#include "recharge/payment_polling_thread.h"
#include "service/api_client.h"
#include "service/json_text.h"
#include "service/web_link.h"

namespace tavrix {

namespace {

// pay_url comes from the network and goes to xdg-open or the browser: only web pages. Parsed
// the way browsers do, since payment providers send links with unencoded blanks, |, {} or %.
bool openable_payment_page(const Json &pay_url)
{
    return pay_url.is_string() && is_web_page_url(QString::fromStdString(pay_url.get<std::string>()));
}

bool has_payment_id(const Json &id)
{
    return !id.is_null() && !(id.is_string() && id.get<std::string>().empty());
}

} // namespace

void MainWindow::initiate_recharge(int amount)
{
    show_status(QString("正在创建%1元宝的支付订单...").arg(amount));
    const ApiResult created = api_client->create_payment(amount);
    if (!created.success) {
        show_status(json_member_text(created.data, "message", "创建支付失败"), true);
        return;
    }
    const Json data = created.data.is_object() ? created.data : Json::object();
    current_payment_id = data.value("payment_id", Json());
    const bool known_order = has_payment_id(current_payment_id);
    const QString order_text = known_order ? json_plain_text(current_payment_id) : QString("未知");
    payment_info->setText(QString("支付处理中...\n订单号: %1\n金额: %2元").arg(order_text, QString::number(amount)));
    payment_info->show();
    check_payment_btn->show();
    cancel_payment_btn->show();
    for (QPushButton *button : coin_buttons)
        button->setEnabled(false);

    auto pay_url = data.find("pay_url");
    if (pay_url != data.end() && openable_payment_page(*pay_url)) {
        if (!browser_control)
            std::atomic_store(&browser_control, make_browser_control());
        browser_control->open_url(pay_url->get<std::string>());
    }

    // Without an order number there is nothing to ask the service about.
    if (known_order) {
        const Json order = current_payment_id;
        auto *poller = new PaymentPollingThread(api_client, order, environment_.payment_poll_interval, this);
        connect(poller, &PaymentPollingThread::status_updated, this,
                [this, order](const Json &report) { on_payment_updated(report, order); },
                Qt::QueuedConnection);
        payment_thread = poller;
        pollers_.push_back(poller);
        poller->start();
    }
    show_status("请在打开的页面中完成支付");
}

void MainWindow::on_payment_updated(const Json &data, const Json &payment_id)
{
    const Json status = data.is_object() ? data.value("status", Json()) : Json();
    // A final report of an earlier order keeps its message and balance refresh, but the
    // panel belongs to the order it follows.
    const bool followed = payment_id == current_payment_id;
    if (status == "paid") {
        show_status("支付成功，元宝已到账");
        const ApiResult info = api_client->get_user_info();
        if (info.data.is_object() && !info.data.empty() && info.data.contains("coins") &&
            !current_user.is_null()) {
            current_user["coins"] = info.data.at("coins");
            update_user_info();
        }
        if (followed)
            reset_payment_state();
    } else if (status == "failed") {
        show_status("支付失败或已取消", true);
        if (followed)
            reset_payment_state();
    }
}

void MainWindow::check_payment()
{
    if (!has_payment_id(current_payment_id))
        return;
    const Json order = current_payment_id;
    const ApiResult result = api_client->check_payment_status(order);
    if (result.success)
        on_payment_updated(result.data, order);
    else
        show_status(json_member_text(result.data, "message", "检查支付状态失败"), true);
}

void MainWindow::cancel_payment()
{
    if (payment_thread) {
        payment_thread->stop();
        payment_thread = nullptr;
    }
    show_status("支付已取消");
    reset_payment_state();
}

void MainWindow::reset_payment_state()
{
    current_payment_id = nullptr;
    payment_info->hide();
    check_payment_btn->hide();
    cancel_payment_btn->hide();
    for (QPushButton *button : coin_buttons)
        button->setEnabled(true);
}

} // namespace tavrix
