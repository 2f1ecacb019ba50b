#include "platform/gui_thread.h"

#include <QCoreApplication>
#include <QThread>

#include <mutex>

namespace tavrix {

const QEvent::Type PostedCall::TYPE = static_cast<QEvent::Type>(QEvent::registerEventType());

namespace {

class PostedCallReceiver : public QObject {
public:
    bool event(QEvent *event) override
    {
        if (event->type() != PostedCall::TYPE)
            return QObject::event(event);
        auto *posted = static_cast<PostedCall *>(event);
        handoff_acquire(posted);
        if (posted->context)
            posted->call();
        return true;
    }
};

// Lives on the GUI thread for the rest of the process: posted calls may still arrive while the
// application object is being torn down, and are then dropped with the queue. One receiver for
// every context keeps all calls in the order they were made.
QObject *receiver(QCoreApplication *app)
{
    static std::once_flag once;
    static PostedCallReceiver *instance = nullptr;
    std::call_once(once, [app] {
        instance = new PostedCallReceiver;
        instance->moveToThread(app->thread());
    });
    return instance;
}

} // namespace

void run_on_gui(QPointer<const QObject> context, std::function<void()> call)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || !context)
        return;
    if (QThread::currentThread() == app->thread()) {
        call();
        return;
    }
    QCoreApplication::postEvent(receiver(app), new PostedCall(std::move(context), std::move(call)));
}

} // namespace tavrix
