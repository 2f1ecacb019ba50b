#include "app/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace tavrix {

namespace {

// Written by the handler, read by the GUI thread. Both ends non-blocking: a handler must never
// wait, and a burst of signals that fills the pipe loses nothing that matters.
int wake_pipe[2] = {-1, -1};

const int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void on_quit_signal(int)
{
    const int saved = errno;
    const char byte = 1;
    ssize_t ignored = ::write(wake_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

} // namespace

bool route_quit_signals(std::function<void()> on_signal, std::string *error)
{
    if (wake_pipe[0] < 0 && ::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("无法创建信号管道: ") + std::strerror(errno);
        return false;
    }
    auto *notifier = new QSocketNotifier(wake_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [on_signal = std::move(on_signal)] {
        char buffer[64];
        while (::read(wake_pipe[0], buffer, sizeof buffer) > 0) {
        }
        on_signal();
    });

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : kQuitSignals) {
        if (::sigaction(signal_number, &action, nullptr) != 0) {
            *error = std::string("无法安装信号处理: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

} // namespace tavrix
