// Buying coins: create the order, open its payment page, follow it to its end.

#include "recharge/recharge_flow.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "browser/browser_session.h"
#include "platform/task_queue.h"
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

const int RECHARGE_AMOUNTS[] = {10, 20, 30, 40};

} // namespace

RechargeFlow::RechargeFlow(std::shared_ptr<ApiClient> api_client, BrowserSession &browser, TaskQueue &requests,
                           std::chrono::milliseconds poll_interval, QObject *parent)
    : QObject(parent), api_client_(std::move(api_client)), browser_(browser), requests_(requests),
      poll_interval_(poll_interval),
      current_payment_id_(nullptr)
{
    recharge_btn_ = new QPushButton("充值元宝");
    recharge_btn_->setObjectName("recharge_btn");

    page_ = new QWidget();
    page_->setObjectName("recharge_page");
    auto *recharge_layout = new QVBoxLayout(page_);
    recharge_layout->setSpacing(20);
    recharge_layout->setContentsMargins(20, 20, 20, 20);
    auto *recharge_label = new QLabel("选择充值金额");
    recharge_label->setStyleSheet("font-size: 16px; font-weight: bold; color: #3b82f6;");
    recharge_label->setAlignment(Qt::AlignCenter);
    recharge_layout->addWidget(recharge_label);
    auto *amount_grid = new QGridLayout();
    amount_grid->setSpacing(20);
    int index = 0;
    for (int amount : RECHARGE_AMOUNTS) {
        auto *button = new QPushButton(QString("%1元宝 (%1元)").arg(amount));
        button->setObjectName(QString("coin_button_%1").arg(amount));
        amount_grid->addWidget(button, index / 2, index % 2);
        coin_buttons_.push_back(button);
        connect(button, &QPushButton::clicked, this, [this, amount] { initiate_recharge(amount); });
        ++index;
    }
    recharge_layout->addLayout(amount_grid);
    payment_info_ = new QLabel();
    payment_info_->setObjectName("payment_info");
    payment_info_->setTextFormat(Qt::PlainText);
    payment_info_->setAlignment(Qt::AlignCenter);
    payment_info_->setWordWrap(true);
    payment_info_->setStyleSheet("color: #64748b; margin: 10px 0;");
    payment_info_->hide();
    recharge_layout->addWidget(payment_info_);
    auto *payment_buttons = new QHBoxLayout();
    payment_buttons->setSpacing(20);
    check_payment_btn_ = new QPushButton("检查支付状态");
    check_payment_btn_->setObjectName("check_payment_btn");
    check_payment_btn_->hide();
    cancel_payment_btn_ = new QPushButton("取消支付");
    cancel_payment_btn_->setObjectName("cancel_payment_btn");
    cancel_payment_btn_->hide();
    payment_buttons->addStretch();
    payment_buttons->addWidget(check_payment_btn_);
    payment_buttons->addWidget(cancel_payment_btn_);
    payment_buttons->addStretch();
    recharge_layout->addLayout(payment_buttons);
    recharge_layout->addStretch();
    auto *back_btn = new QPushButton("返回用户中心");
    back_btn->setObjectName("back_btn");
    recharge_layout->addWidget(back_btn);

    connect(recharge_btn_, &QPushButton::clicked, this, [this] { Q_EMIT page_requested(); });
    connect(check_payment_btn_, &QPushButton::clicked, this, [this] { check_payment(); });
    connect(cancel_payment_btn_, &QPushButton::clicked, this, [this] { cancel_payment(); });
    connect(back_btn, &QPushButton::clicked, this, [this] { Q_EMIT back_requested(); });
}

RechargeFlow::~RechargeFlow()
{
    stop_all_pollers();
}

void RechargeFlow::stop_all_pollers()
{
    for (auto &poller : pollers_) {
        if (poller)
            poller->stop();
    }
}

void RechargeFlow::initiate_recharge(int amount)
{
    show_status(QString("正在创建%1元宝的支付订单...").arg(amount));
    // While the order is being created its amount buttons are off, so one click makes one order.
    for (QPushButton *button : coin_buttons_)
        button->setEnabled(false);
    requests_.run(
        this, [client = api_client_, amount] { return client->create_payment(amount); },
        [this, amount](const ApiResult &created) {
            if (!created.success) {
                for (QPushButton *button : coin_buttons_)
                    button->setEnabled(true);
                show_status(failure_message(created, "创建支付失败"), true);
                return;
            }
            show_order(amount, created.data.is_object() ? created.data : Json::object());
        });
}

void RechargeFlow::show_order(int amount, const Json &data)
{
    current_payment_id_ = data.value("payment_id", Json());
    const bool known_order = has_payment_id(current_payment_id_);
    const QString order_text = known_order ? json_plain_text(current_payment_id_) : QString("未知");
    payment_info_->setText(QString("支付处理中...\n订单号: %1\n金额: %2元").arg(order_text, QString::number(amount)));
    payment_info_->show();
    check_payment_btn_->show();
    cancel_payment_btn_->show();
    for (QPushButton *button : coin_buttons_)
        button->setEnabled(false);

    auto pay_url = data.find("pay_url");
    std::string page;
    if (pay_url != data.end() && openable_payment_page(*pay_url))
        page = pay_url->get<std::string>();
    // The page opens first, then the order is followed: a browser that has to start takes a
    // while, and it takes it on the request queue.
    const Json order = known_order ? current_payment_id_ : Json();
    requests_.run(
        this,
        [session = &browser_, page] {
            if (!page.empty())
                session->open_page(page);
            return true;
        },
        [this, order](bool) {
            // Without an order number there is nothing to ask the service about.
            if (!order.is_null())
                follow_order(order);
            show_status("请在打开的页面中完成支付");
        });
}

void RechargeFlow::follow_order(const Json &order)
{
    auto *poller = new PaymentPollingThread(api_client_, order, poll_interval_, this,
                                            [this, order](const Json &report) { on_payment_updated(report, order); });
    // The panel's poller is the one of the order the panel shows.
    if (order == current_payment_id_)
        payment_thread_ = poller;
    pollers_.push_back(poller);
    poller->start();
}

void RechargeFlow::on_payment_updated(const Json &data, const Json &payment_id)
{
    // A report that was on its way when the user logged out belongs to nobody on screen now; the
    // poller goes on and reports again after the next login.
    if (api_client_->token().empty()) {
        // Its poller ended on this final report: the order is followed again, so that the next
        // login hears of it.
        const Json reported = data.is_object() ? data.value("status", Json()) : Json();
        if (reported == "paid" || reported == "failed")
            follow_order(payment_id);
        return;
    }
    const Json status = data.is_object() ? data.value("status", Json()) : Json();
    // A final report of an earlier order keeps its message and balance refresh, but the
    // panel belongs to the order it follows.
    const bool followed = payment_id == current_payment_id_;
    if (status == "paid") {
        // The success line and the new balance appear together, as one report.
        requests_.run(
            this, [client = api_client_] { return client->get_user_info(); },
            [this, followed, payment_id](const ApiResult &info) {
                show_status("支付成功，元宝已到账");
                if (info.data.is_object() && !info.data.empty() && info.data.contains("coins"))
                    Q_EMIT coins_reported(info.data.at("coins"));
                if (followed && payment_id == current_payment_id_)
                    reset_payment_state();
            });
    } else if (status == "failed") {
        show_status("支付失败或已取消", true);
        if (followed)
            reset_payment_state();
    }
}

void RechargeFlow::check_payment()
{
    if (!has_payment_id(current_payment_id_))
        return;
    const Json order = current_payment_id_;
    requests_.run(
        this, [client = api_client_, order] { return client->check_payment_status(order); },
        [this, order](const ApiResult &result) {
            if (result.success)
                on_payment_updated(result.data, order);
            else
                show_status(failure_message(result, "检查支付状态失败"), true);
        });
}

void RechargeFlow::cancel_payment()
{
    if (payment_thread_) {
        payment_thread_->stop();
        payment_thread_ = nullptr;
    }
    show_status("支付已取消");
    reset_payment_state();
}

void RechargeFlow::reset_payment_state()
{
    current_payment_id_ = nullptr;
    payment_info_->hide();
    check_payment_btn_->hide();
    cancel_payment_btn_->hide();
    for (QPushButton *button : coin_buttons_)
        button->setEnabled(true);
}

} // namespace tavrix
