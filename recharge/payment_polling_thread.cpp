#include "recharge/payment_polling_thread.h"

#include "service/api_client.h"

namespace tavrix {

PaymentPollingThread::PaymentPollingThread(std::shared_ptr<ApiClient> api_client, Json payment_id,
                                           std::chrono::milliseconds pause, QObject *parent)
    : QThread(parent), api_client(std::move(api_client)), payment_id(std::move(payment_id)),
      pause_(pause)
{
    static const int registered = qRegisterMetaType<tavrix::Json>("tavrix::Json");
    Q_UNUSED(registered);
}

PaymentPollingThread::~PaymentPollingThread()
{
    stop();
}

void PaymentPollingThread::stop()
{
    {
        std::lock_guard<std::mutex> lock(pause_mutex_);
        stop_requested_ = true;
        running = false;
    }
    pause_ended_.notify_all();
    wait();
}

void PaymentPollingThread::run()
{
    while (running) {
        const ApiResult result = api_client->check_payment_status(payment_id);
        if (result.success) {
            Q_EMIT status_updated(result.data);
            const Json status = result.data.is_object() ? result.data.value("status", Json()) : Json();
            if (status == "paid" || status == "failed")
                running = false;
        }
        // The pause follows every pass, the last one too; stop() cuts it short so that the
        // window does not freeze while the poller sleeps.
        std::unique_lock<std::mutex> lock(pause_mutex_);
        pause_ended_.wait_for(lock, pause_, [this] { return stop_requested_; });
    }
}

} // namespace tavrix
