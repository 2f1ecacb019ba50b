#pragma once
// For detached workers, which may outlive the window: the call runs on the GUI thread and is
// dropped when the window is gone by then.

#include <QCoreApplication>
#include <QPointer>

#include <functional>

#include "app/main_window.h"

namespace tavrix {

inline void post_to_window(const QPointer<MainWindow> &guard, std::function<void(MainWindow &)> fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [guard, fn = std::move(fn)] {
            if (guard)
                fn(*guard);
        },
        Qt::QueuedConnection);
}

} // namespace tavrix
