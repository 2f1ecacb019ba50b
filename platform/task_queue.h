#pragma once
// Work the window starts (service requests, page reads, browser steps) runs here, one task at a
// time in the order asked, on a thread the queue owns: a second request made while one runs waits
// its turn, as it would have if the window had waited, but the window goes on drawing and taking
// clicks meanwhile. Results come back through run_on_gui, so they are dropped when the context
// that asked is gone.

#include <QObject>
#include <QPointer>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/gui_thread.h"

namespace tavrix {

class TaskQueue {
public:
    explicit TaskQueue(std::string name);
    // Drops what is still queued and joins the thread after the task in progress.
    ~TaskQueue();
    TaskQueue(const TaskQueue &) = delete;
    TaskQueue &operator=(const TaskQueue &) = delete;

    // Runs task on the queue's thread, then then(result) on the GUI thread unless context is gone
    // by then. The task must not touch context: it runs while the GUI thread goes on. Call on the
    // GUI thread (the context's guard is taken here).
    template <typename Task, typename Then>
    void run(const QObject *context, Task task, Then then)
    {
        QPointer<const QObject> guard(context);
        post([guard, task = std::move(task), then = std::move(then)]() mutable {
            auto result = task();
            run_on_gui(guard, [result = std::move(result), then = std::move(then)]() mutable { then(result); });
        });
    }

    // A task whose effects reach the GUI thread on their own (status lines, posted events).
    void post(std::function<void()> task);

    // True when nothing is queued or running.
    bool idle() const;

    // Drops what is queued, refuses what comes later and waits at most bound for the task in
    // progress. Whoever calls it has made that task finish soon (requests cancelled, browser steps
    // bounded by their own limits); false when it did not end in time. The thread is joined by the
    // destructor in any case, so nothing the task uses may go before the queue.
    bool shut_down(std::chrono::milliseconds bound);

private:
    void work();

    const std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;  // guarded by mutex_
    bool running_task_ = false;                // guarded by mutex_
    bool closed_ = false;                      // guarded by mutex_
    std::thread thread_;
};

} // namespace tavrix
