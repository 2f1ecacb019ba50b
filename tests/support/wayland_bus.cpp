/*
 * Writes a bus configuration into the object's temporary directory, runs dbus-daemon on it and
 * takes the address it prints. The configuration leaves the socket's name to the daemon, so
 * address() has a value only once start() has succeeded. The destructor ends the daemon while that
 * directory still exists.
 */
#include "wayland_bus.h"

#include <QElapsedTimer>
#include <QFile>

namespace tavrix::test {

PrivateSessionBus::~PrivateSessionBus()
{
    if (daemon_.state() != QProcess::NotRunning) {
        // SIGTERM lets the daemon tidy up; if it is still there after 3 s it is killed, so the
        // destructor takes about 6 s at worst.
        daemon_.terminate();
        if (!daemon_.waitForFinished(3000)) {
            daemon_.kill();
            daemon_.waitForFinished(3000);
        }
    }
}

bool PrivateSessionBus::start(QString *why, const QProcessEnvironment &activation)
{
    const QString config = dir_.filePath("session.conf");
    QFile file(config);
    if (!dir_.isValid() || !file.open(QIODevice::WriteOnly)) {
        *why = "cannot write the bus configuration in " + dir_.path();
        return false;
    }
    file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:dir=" + dir_.path().toUtf8() + "</listen>\n"
               "  <auth>EXTERNAL</auth>\n" +
               QByteArray(activation.isEmpty() ? "" : "  <standard_session_servicedirs/>\n") +
               "  <policy context=\"default\">\n"
               // Any account may connect: a client half that the hotkey tests run as an account
               // that cannot read the keyboards (xwayland_hotkeys.h) uses this bus too.
               "    <allow user=\"*\"/>\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n");
    file.close();
    // Others may reach the socket in it, not list or change the directory.
    QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                           QFileDevice::ExeGroup | QFileDevice::ExeOther);
    if (!activation.isEmpty())
        daemon_.setProcessEnvironment(activation);
    daemon_.setProgram("dbus-daemon");
    // --nofork keeps the daemon a direct child of this process, so the destructor's terminate()
    // reaches it. The address goes to descriptor 1, kept apart from warnings by the separate
    // channels.
    daemon_.setArguments({"--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"});
    daemon_.setProcessChannelMode(QProcess::SeparateChannels);
    daemon_.start();
    if (!daemon_.waitForStarted(5000)) {
        *why = "dbus-daemon did not start: " + daemon_.errorString();
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    QByteArray out;
    // The address may arrive in pieces, and the line feed shows that it is whole; 5 s without one,
    // or a daemon that has ended, stops the wait.
    while (!out.contains('\n') && timer.elapsed() < 5000) {
        if (!daemon_.waitForReadyRead(200) && daemon_.state() == QProcess::NotRunning)
            break;
        out += daemon_.readAllStandardOutput();
    }
    address_ = QString::fromUtf8(out).trimmed();
    if (address_.isEmpty()) {
        *why = "dbus-daemon printed no address: " + QString::fromUtf8(daemon_.readAllStandardError());
        return false;
    }
    return true;
}

} // namespace tavrix::test
