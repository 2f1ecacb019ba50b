// The floor of the hotkey road: the client's own X RECORD listener, and a frameless always-on-top
// window that is shown the moment Shift+Q is seen (Shift+A hides it again). No page is read and
// no request is made, so its key-to-mapped time is what the client's road costs at the least.

#include <QApplication>
#include <QLabel>
#include <QMetaObject>

#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "platform/keyboard_listener.h"
#include "platform/x11/x11_threads.h"

using tavrix::platform::KeyIdentity;

int main(int argc, char *argv[])
{
    tavrix::platform::prepare_x11_threads();
    QApplication app(argc, argv);

    QLabel overlay(QStringLiteral("答案：bench"));
    overlay.setWindowTitle(QStringLiteral("tavrix-bench-key-peer"));
    overlay.setWindowFlags(Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint | Qt::Tool);
    overlay.setGeometry(1200, 100, 400, 300);

    auto listener = tavrix::platform::make_x11_record_listener();
    std::string why;
    if (!listener->available(&why)) {
        std::fprintf(stderr, "no keyboard listener: %s\n", why.c_str());
        return 1;
    }
    std::set<unsigned> held;
    bool shift = false;
    auto on_press = [&](const KeyIdentity &key) {
        if (key.special == KeyIdentity::Special::LeftShift || key.special == KeyIdentity::Special::RightShift)
            shift = true;
        held.insert(key.code);
        if (!shift || !key.is_character())
            return;
        if (key.character == U'q' || key.character == U'Q')
            QMetaObject::invokeMethod(&overlay, [&overlay] { overlay.show(); overlay.raise(); }, Qt::QueuedConnection);
        else if (key.character == U'a' || key.character == U'A')
            QMetaObject::invokeMethod(&overlay, [&overlay] { overlay.hide(); }, Qt::QueuedConnection);
    };
    auto on_release = [&](const KeyIdentity &key) {
        held.erase(key.code);
        if (key.special == KeyIdentity::Special::LeftShift || key.special == KeyIdentity::Special::RightShift)
            shift = false;
    };
    if (!listener->start(on_press, on_release, &why)) {
        std::fprintf(stderr, "keyboard listener failed: %s\n", why.c_str());
        return 1;
    }
    std::thread waiter([&listener] { listener->wait(); });
    std::printf("READY\n");
    std::fflush(stdout);
    const int status = app.exec();
    listener->stop();
    waiter.join();
    return status;
}
