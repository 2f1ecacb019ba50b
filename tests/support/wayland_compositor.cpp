#include "wayland_compositor.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QCoreApplication>
#include <QDir>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrix::test {

namespace {

bool socket_accepts(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    if (static_cast<size_t>(bytes.size()) >= sizeof address.sun_path) {
        ::close(fd);
        return false;
    }
    std::copy(bytes.begin(), bytes.end(), address.sun_path);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

} // namespace

HeadlessCompositor::~HeadlessCompositor()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }
}

bool HeadlessCompositor::start(QString *why)
{
    if (!dir_.isValid()) {
        *why = "no temporary directory";
        return false;
    }
    QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    socket_ = QString("tavrix-test-%1").arg(QCoreApplication::applicationPid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", dir_.path());
    env.remove("WAYLAND_DISPLAY");
    env.remove("DISPLAY");
    if (kind_ == Kind::Weston) {
        process_.setProgram("weston");
        process_.setArguments({"--backend=headless-backend.so", "--socket=" + socket_, "--idle-time=0",
                               "--width=1280", "--height=800"});
    } else {
        const QString config = dir_.filePath("sway.conf");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly)) {
            *why = "cannot write the sway configuration";
            return false;
        }
        file.write("output HEADLESS-1 resolution 1280x800 position 0 0\n");
        file.close();
        env.insert("WLR_BACKENDS", "headless");
        env.insert("WLR_LIBINPUT_NO_DEVICES", "1");
        env.insert("WLR_RENDERER", "pixman");
        process_.setProgram("sway");
        process_.setArguments({"--config", config});
        socket_.clear();  // sway names its socket itself (wayland-N): found in the runtime directory
    }
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start();
    if (!process_.waitForStarted(5000)) {
        *why = process_.program() + " did not start: " + process_.errorString();
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        log_ += QString::fromUtf8(process_.readAll());
        if (process_.state() == QProcess::NotRunning) {
            *why = process_.program() + " ended: " + log_.right(2000);
            return false;
        }
        if (kind_ == Kind::Sway) {
            for (const QFileInfo &info : QDir(dir_.path()).entryInfoList({"wayland-*"}, QDir::System)) {
                if (!info.fileName().endsWith(".lock"))
                    socket_ = info.fileName();
            }
        }
        if (!socket_.isEmpty() && socket_accepts(dir_.filePath(socket_)))
            return true;
        process_.waitForReadyRead(50);
    }
    *why = process_.program() + " opened no socket within 10 s: " + log_.right(2000);
    return false;
}

QProcessEnvironment HeadlessCompositor::client_environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", dir_.path());
    env.insert("WAYLAND_DISPLAY", socket_);
    env.remove("DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    return env;
}

} // namespace tavrix::test
