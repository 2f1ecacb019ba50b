#include "recharge/payment_polling_thread.h"

#include "platform/gui_thread.h"
#include "service/api_client.h"

namespace tavrix {

PaymentPollingThread::PaymentPollingThread(std::shared_ptr<ApiClient> api_client, Json payment_id,
                                           std::chrono::milliseconds pause, QObject *parent,
                                           std::function<void(const Json &)> on_report)
    : QThread(parent), api_client(std::move(api_client)), payment_id(std::move(payment_id)),
      pause_(pause), context_(parent), on_report_(std::move(on_report))
{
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
            run_on_gui(context_, [report = on_report_, data = result.data] { report(data); });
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
