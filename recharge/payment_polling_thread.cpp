/*
 * Runs one payment's status requests on a worker thread: poll_once asks the service, hands each
 * successful answer to the GUI thread, and its return value tells the worker whether to go on.
 */
#include "recharge/payment_polling_thread.h"

#include "platform/gui_thread.h"
#include "service/api_client.h"

namespace tavrix {

PaymentPollingThread::PaymentPollingThread(std::shared_ptr<ApiClient> api_client, Json payment_id,
                                           std::chrono::milliseconds pause, QObject *parent,
                                           std::function<void(const Json &)> on_report)
    : QObject(parent), api_client(std::move(api_client)), payment_id(std::move(payment_id)), context_(parent),
      on_report_(std::move(on_report)), worker_(pause, [this] { return poll_once(); })
{
}

PaymentPollingThread::~PaymentPollingThread()
{
    // poll_once uses this object's members, so the worker must have ended before they are
    // destroyed.
    worker_.stop();
    worker_.join();
}

void PaymentPollingThread::stop()
{
    *stopped_ = true;
    worker_.stop();
}

bool PaymentPollingThread::poll_once()
{
    const ApiResult result = api_client->check_payment_status(payment_id);
    // A failed request is not reported and does not end the polling.
    if (!result.success)
        return true;
    // Captures copies, not this, so a queued report does not depend on this object still existing.
    run_on_gui(context_, [report = on_report_, stopped = stopped_, data = result.data] {
        if (!*stopped)
            report(data);
    });
    // A missing status becomes null, which counts as unfinished; "paid" returns false and ends the
    // polling.
    const Json status = result.data.is_object() ? result.data.value("status", Json()) : Json();
    return status != "paid" && status != "failed";
}

} // namespace tavrix
