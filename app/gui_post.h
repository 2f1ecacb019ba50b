#pragma once
// For detached workers, which may outlive the window: the call runs on the GUI thread and is
// dropped when the window is gone by then.

#include <QCoreApplication>
#include <QPointer>

#include <functional>
#include <memory>

#include "app/main_window.h"
#include "app/thread_handoff.h"

namespace tavrix {

inline void post_to_window(const QPointer<MainWindow> &guard, std::function<void(MainWindow &)> fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    auto handoff = std::make_shared<char>();
    auto call = [guard, fn = std::move(fn), handoff] {
        handoff_acquire(handoff.get());
        if (guard)
            fn(*guard);
    };
    handoff_release(handoff.get());
    QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
}

} // namespace tavrix
