#pragma once
// The one way work reaches the GUI thread from elsewhere: a call tied to a context object.

#include <QEvent>
#include <QObject>
#include <QPointer>

#include <functional>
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

} // namespace tavrix
