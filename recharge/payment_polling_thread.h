#pragma once
// Follows one payment order: a status request at once, then one after every pause, until the
// order is paid or has failed, or until stop(). Each report goes to the GUI thread.

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>

#include "platform/repeating_worker.h"
#include "service/api_result.h"

namespace tavrix {

class ApiClient;

class PaymentPollingThread : public QObject {
    Q_OBJECT

public:
    // on_report runs on the GUI thread, while parent lives.
    PaymentPollingThread(std::shared_ptr<ApiClient> api_client, Json payment_id, std::chrono::milliseconds pause,
                         QObject *parent, std::function<void(const Json &)> on_report);
    // Stops and joins: the owner's close has cancelled the requests, so this is short.
    ~PaymentPollingThread() override;

    void start() { worker_.start(); }
    // GUI thread. Returns at once, so the window does not wait behind a status request in
    // flight; no report reaches on_report after this.
    void stop();
    bool is_alive() const { return worker_.is_alive(); }

    const std::shared_ptr<ApiClient> api_client;
    const Json payment_id;

private:
    bool poll_once();

    const QPointer<const QObject> context_;
    const std::function<void(const Json &)> on_report_;
    // Read and written on the GUI thread only: a report that was under way when stop() ran is
    // dropped there.
    std::shared_ptr<bool> stopped_ = std::make_shared<bool>(false);
    RepeatingWorker worker_;
};

} // namespace tavrix
