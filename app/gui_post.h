#pragma once
// For detached workers, which may outlive the window: the call runs on the GUI thread and is
// dropped when the window is gone by then.

#include <QEvent>
#include <QPointer>

#include <functional>

#include "app/main_window.h"
#include "app/thread_handoff.h"

namespace tavrix {

// A call carried to the GUI thread as an event: it is complete when constructed and the queue
// takes it as it is, so nothing of it is written after the hand-off.
class PostedCall : public QEvent {
public:
    static const QEvent::Type TYPE;

    explicit PostedCall(std::function<void()> call) : QEvent(TYPE), call(std::move(call))
    {
        handoff_release(this);
    }

    const std::function<void()> call;
};

// Queues a posted call to the GUI thread; false when there is no application (any more).
bool post_to_gui_thread(std::function<void()> call);

inline void post_to_window(const QPointer<MainWindow> &guard, std::function<void(MainWindow &)> fn)
{
    post_to_gui_thread([guard, fn = std::move(fn)] {
        if (guard)
            fn(*guard);
    });
}

} // namespace tavrix
