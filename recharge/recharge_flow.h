#pragma once
// Buying coins: the recharge page, the order it creates, its payment page and the poller that
// follows the order to its end.

#include <QObject>
#include <QPointer>

#include <chrono>
#include <memory>
#include <vector>

#include "service/api_result.h"

class QLabel;
class QPushButton;
class QWidget;

namespace tavrix {

class ApiClient;
class BrowserSession;
class PaymentPollingThread;
class TaskQueue;

class RechargeFlow : public QObject {
    Q_OBJECT

public:
    // The calls the user starts run on requests, behind whatever the window asked for before.
    RechargeFlow(std::shared_ptr<ApiClient> api_client, BrowserSession &browser, TaskQueue &requests,
                 std::chrono::milliseconds poll_interval, QObject *parent = nullptr);
    ~RechargeFlow() override;

    QWidget *page() const { return page_; }
    // 充值元宝, for the user page.
    QPushButton *entry_button() const { return recharge_btn_; }

    void initiate_recharge(int amount);
    // payment_id names the order the report is about.
    void on_payment_updated(const Json &data, const Json &payment_id);
    void check_payment();
    void cancel_payment();
    void reset_payment_state();
    // The client is quitting: no poller of any order outlives it.
    void stop_all_pollers();

    const Json &current_payment_id() const { return current_payment_id_; }
    PaymentPollingThread *payment_thread() const { return payment_thread_; }

Q_SIGNALS:
    void page_requested();
    void back_requested();
    // The service reported the account's balance after a payment.
    void coins_reported(const Json &coins);
    void status(const QString &text, bool is_error);

private:
    void show_status(const QString &text, bool is_error = false) { Q_EMIT status(text, is_error); }
    void show_order(int amount, const Json &created);
    void follow_order(const Json &order);

    std::shared_ptr<ApiClient> api_client_;
    BrowserSession &browser_;
    TaskQueue &requests_;
    const std::chrono::milliseconds poll_interval_;
    Json current_payment_id_;                           // null: no payment followed
    PaymentPollingThread *payment_thread_ = nullptr;
    std::vector<QPointer<PaymentPollingThread>> pollers_;  // every poller started

    QWidget *page_ = nullptr;
    QPushButton *recharge_btn_ = nullptr;
    std::vector<QPushButton *> coin_buttons_;
    QLabel *payment_info_ = nullptr;
    QPushButton *check_payment_btn_ = nullptr;
    QPushButton *cancel_payment_btn_ = nullptr;
};

} // namespace tavrix
