#pragma once
// The one way work reaches the GUI thread from elsewhere: a call tied to a context object.

#include <QEvent>
#include <QObject>
#include <QPointer>

#include <functional>
#include <thread>
#include <utility>

#include "platform/thread_handoff.h"

namespace tavrix {

// A call carried to the GUI thread as an event: it is complete when constructed and the queue
// takes it as it is, so nothing of it is written after the hand-off.
class PostedCall : public QEvent {
public:
    static const QEvent::Type TYPE;

    PostedCall(QPointer<const QObject> context, std::function<void()> call)
        : QEvent(TYPE), context(std::move(context)), call(std::move(call))
    {
        handoff_release(this);
    }

    const QPointer<const QObject> context;
    const std::function<void()> call;
};

// Runs call on the GUI thread while context lives: at once when the caller is on the GUI
// thread, else queued behind every earlier call and event posted there, and dropped when
// context is gone by the time it would run (or there is no application any more). A worker
// that may outlive context passes a guard taken on the GUI thread: a QPointer made from a raw
// pointer on another thread while the object dies is a race.
void run_on_gui(QPointer<const QObject> context, std::function<void()> call);

// Runs task on a thread of its own and then(result) on the GUI thread, unless context is gone
// by then. The task must not touch context: it may outlive it.
template <typename Task, typename Then>
void run_in_background(const QObject *context, Task task, Then then)
{
    QPointer<const QObject> guard(context);
    std::thread([guard, task = std::move(task), then = std::move(then)]() mutable {
        auto result = task();
        run_on_gui(guard, [result = std::move(result), then = std::move(then)]() mutable { then(result); });
    }).detach();
}

} // namespace tavrix
