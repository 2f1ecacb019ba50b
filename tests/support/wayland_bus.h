#pragma once
// A private D-Bus session bus for one test: its own dbus-daemon, gone with the object.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

namespace tavrix::test {

class PrivateSessionBus {
public:
    PrivateSessionBus() = default;
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus &) = delete;
    PrivateSessionBus &operator=(const PrivateSessionBus &) = delete;

    // Starts a dbus-daemon with a session-bus policy but no service directories (nothing on the
    // machine is started by activation, a real desktop portal included) and reads its address (bounded wait). False with *why set.
    // With an activation environment, the machine's session services are started on demand, as
    // on a desktop, in that environment (the desktop's display, its session type).
    bool start(QString *why, const QProcessEnvironment &activation = QProcessEnvironment());
    QString address() const { return address_; }

private:
    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
};

} // namespace tavrix::test
