#pragma once
// Follows one payment order: a status request at once, then one after every pause, until the
// order is paid or has failed, or until stop(). Each report goes to the GUI thread.

#include <QPointer>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "service/api_result.h"

namespace tavrix {

class ApiClient;

class PaymentPollingThread : public QThread {
    Q_OBJECT

public:
    // on_report runs on the GUI thread, while parent lives.
    PaymentPollingThread(std::shared_ptr<ApiClient> api_client, Json payment_id, std::chrono::milliseconds pause,
                         QObject *parent, std::function<void(const Json &)> on_report);
    ~PaymentPollingThread() override;

    // Clears running, cuts a pause short and waits until the thread has ended.
    void stop();

    const std::shared_ptr<ApiClient> api_client;
    const Json payment_id;
    std::atomic<bool> running{true};

protected:
    void run() override;

private:
    const std::chrono::milliseconds pause_;
    const QPointer<const QObject> context_;
    const std::function<void(const Json &)> on_report_;
    std::mutex pause_mutex_;
    bool stop_requested_ = false;  // guarded by pause_mutex_
    std::condition_variable pause_ended_;
};

} // namespace tavrix
