#pragma once
// Follows one payment order: a status request at once, then one after every pause, until the
// order is paid or has failed, or until stop().

#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "service/api_result.h"

Q_DECLARE_METATYPE(tavrix::Json)

namespace tavrix {

class ApiClient;

class PaymentPollingThread : public QThread {
    Q_OBJECT

public:
    PaymentPollingThread(std::shared_ptr<ApiClient> api_client, Json payment_id,
                         std::chrono::milliseconds pause = std::chrono::seconds(3),
                         QObject *parent = nullptr);
    ~PaymentPollingThread() override;

    // Clears running, cuts a pause short and waits until the thread has ended.
    void stop();

    const std::shared_ptr<ApiClient> api_client;
    const Json payment_id;
    std::atomic<bool> running{true};

Q_SIGNALS:
    void status_updated(const tavrix::Json &data);

protected:
    void run() override;

private:
    const std::chrono::milliseconds pause_;
    std::mutex pause_mutex_;
    bool stop_requested_ = false;  // guarded by pause_mutex_
    std::condition_variable pause_ended_;
};

} // namespace tavrix
