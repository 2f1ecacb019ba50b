/*
 * Runs a Wayland compositor as a child process in a private runtime directory, so that tests can
 * start clients on it and read back what it shows. start() builds the environment and arguments
 * for the chosen kind, launches the program and polls until its socket accepts a connection.
 * Except for Weston and Sway it then goes on to wait_for_display(), which finds the X11 display.
 * The two client environments are built from these results, so they are of use after start() has
 * succeeded. screenshot() follows windowed_, set by start(): it grabs from the X server or asks
 * KWin over D-Bus.
 */
#include "wayland_compositor.h"

#include "x11_driver.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrix::test {

namespace {

// Tries a real connection, because the socket's file appears at bind() while clients are refused
// until listen().
bool socket_accepts(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    // sun_path is a fixed array. A path that fills it is refused too, which leaves room for the
    // final zero that the zeroed address supplies.
    if (static_cast<size_t>(bytes.size()) >= sizeof address.sun_path) {
        ::close(fd);
        return false;
    }
    std::copy(bytes.begin(), bytes.end(), address.sun_path);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The major version kwin_wayland reports ("kwin 6.3.6"), 0 when unknown.
int kwin_major(const QString &program)
{
    QProcess version;
    version.setProcessChannelMode(QProcess::MergedChannels);
    version.start(program, {"--version"});
    // A program that does not start, or hangs for 10 s, counts as version 0, which start() treats
    // like a KWin older than 6.
    if (!version.waitForFinished(10000)) {
        version.kill();
        version.waitForFinished(1000);
        return 0;
    }
    // From "kwin 6.3.6" the last word is 6.3.6 and its part before the first dot gives 6; text
    // that is no number gives 0.
    const QString text = QString::fromUtf8(version.readAll()).trimmed();
    return text.section(' ', -1).section('.', 0, 0).toInt();
}

} // namespace

HeadlessCompositor::HeadlessCompositor(Kind kind) : kind_(kind)
{
    // These kinds are told their socket's name on the command line, for example tavrix-test-4321
    // in process 4321.
    if (kind_ != Kind::Sway)
        socket_ = QString("tavrix-test-%1").arg(QCoreApplication::applicationPid());
}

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

// Reads bus_, system_bus_ and on_test_display_ while it builds the child's environment and
// arguments, so they must be set before the call. *why is filled in on each return of false.
bool HeadlessCompositor::start(QString *why)
{
    if (!dir_.isValid()) {
        *why = "no temporary directory";
        return false;
    }
    // A runtime directory is expected to be open to its owner alone (mode 0700).
    QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", dir_.path());
    // With these left in, a compositor could pick the surrounding desktop as its host. The nested
    // kinds put DISPLAY back below, read from this process's own environment.
    env.remove("WAYLAND_DISPLAY");
    env.remove("DISPLAY");
    if (!bus_.isEmpty())
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus_);
    if (kind_ == Kind::KWin) {
        // The screenshot interface asks which program calls it; a test has no desktop file.
        env.insert("KWIN_SCREENSHOT_NO_PERMISSION_CHECKS", "1");
        // KWin is a Qt program itself: a platform chosen for the tests, such as offscreen, would
        // otherwise reach it.
        env.remove("QT_QPA_PLATFORM");
        // OpenGL (Mesa's llvmpipe without a GPU): its screenshot interface needs it.
        env.insert("XDG_CONFIG_HOME", dir_.filePath("config"));  // no user configuration
        // Debian gives kwin_wayland a file capability (CAP_SYS_RESOURCE) that containers often
        // withhold, and then it cannot be run at all; a copy carries no capability.
        const QString kwin = QStandardPaths::findExecutable("kwin_wayland");
        const QString copy = dir_.filePath("kwin_wayland");
        if (kwin.isEmpty() || !QFile::copy(kwin, copy)) {
            *why = "kwin_wayland is not installed";
            return false;
        }
        process_.setProgram(copy);
        // KWin 6 renders with OpenGL only on a GPU's render node; without one its virtual
        // backend paints with QPainter, which has no screenshot interface. Its windowed backend
        // on the test's own X server shows the output in an X11 window instead: the pixels are
        // read from there, and keys and clicks sent there reach KWin as a real keyboard's.
        const QString host = qEnvironmentVariable("DISPLAY");
        // Version 6 with DISPLAY=:99 opens a window on :99; version 5, an unknown version or an
        // empty DISPLAY gets the virtual backend, and screenshot() then goes over D-Bus.
        windowed_ = kwin_major(kwin) >= 6 && !host.isEmpty();
        // The size must match the 1280x1024 rectangle that screenshot() grabs, and
        // wait_for_display() relies on --xwayland.
        QStringList arguments = {"--xwayland", "--no-lockscreen", "--width", "1280", "--height", "1024",
                                 "--socket", socket_};
        arguments += windowed_ ? QStringList{"--x11-display", host} : QStringList{"--virtual", "--no-kactivities"};
        process_.setArguments(arguments);
    } else if (kind_ == Kind::GnomeShell) {
        // GNOME Shell has no headless branch here, so a missing X server is an error rather than a
        // fallback.
        const QString host = qEnvironmentVariable("DISPLAY");
        if (host.isEmpty()) {
            *why = "GNOME Shell is shown on the tests' X server, and DISPLAY is not set";
            return false;
        }
        windowed_ = true;
        env.insert("DISPLAY", host);
        env.insert("MUTTER_DEBUG_DUMMY_MODE_SPECS", "1280x1024");
        env.insert("XDG_CONFIG_HOME", dir_.filePath("config"));
        env.insert("GSETTINGS_BACKEND", "memory");
        env.insert("XDG_CURRENT_DESKTOP", "GNOME");
        env.insert("XDG_SESSION_TYPE", "wayland");
        if (!system_bus_.isEmpty())
            env.insert("DBUS_SYSTEM_BUS_ADDRESS", system_bus_);
        process_.setProgram("gnome-shell");
        process_.setArguments({"--nested", "--wayland", "--wayland-display=" + socket_});
    } else if (kind_ == Kind::Mutter) {
        env.insert("XDG_CONFIG_HOME", dir_.filePath("config"));
        env.insert("GSETTINGS_BACKEND", "memory");  // nothing of the machine's settings
        process_.setProgram("mutter");
        const QString host = qEnvironmentVariable("DISPLAY");
        // Unlike GNOME Shell, Mutter falls back to headless when DISPLAY is empty, even if the
        // test display was asked for; screenshot() then fails with its reason.
        windowed_ = on_test_display_ && !host.isEmpty();
        if (windowed_) {
            env.insert("DISPLAY", host);
            env.insert("MUTTER_DEBUG_DUMMY_MODE_SPECS", "1280x1024");  // the nested output's size
            process_.setArguments({"--nested", "--wayland", "--wayland-display=" + socket_});
        } else {
            // Without a virtual monitor a headless Mutter has no output to place windows on.
            process_.setArguments({"--headless", "--wayland", "--wayland-display=" + socket_,
                                   "--virtual-monitor", "1280x1024"});
        }
    } else if (kind_ == Kind::Weston) {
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
        // HEADLESS-1 is the name wlroots gives the first output of its headless backend.
        file.write("output HEADLESS-1 resolution 1280x800 position 0 0\n");
        file.close();
        // No screen, input device or GPU is needed: the headless backend supplies the output, an
        // empty device list is accepted, and pixman renders in software.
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
        // Read before the state is checked, so that the last output of a program that has ended is
        // part of the message.
        log_ += QString::fromUtf8(process_.readAll());
        if (process_.state() == QProcess::NotRunning) {
            *why = process_.program() + " ended: " + log_.right(2000);
            return false;
        }
        if (kind_ == Kind::Sway) {
            // QDir::System is the filter that lists sockets. A socket wayland-1 is taken, its
            // companion wayland-1.lock is not.
            for (const QFileInfo &info : QDir(dir_.path()).entryInfoList({"wayland-*"}, QDir::System)) {
                if (!info.fileName().endsWith(".lock"))
                    socket_ = info.fileName();
            }
        }
        // Sway's name is empty until the scan above finds it, hence the first test. The 15 s limit
        // of wait_for_display() comes on top of the 10 s here.
        if (!socket_.isEmpty() && socket_accepts(dir_.filePath(socket_)))
            return kind_ == Kind::Weston || kind_ == Kind::Sway || wait_for_display(why);
        // Pauses for 50 ms at most, less when output arrives. It also lets process_ notice that
        // the child has ended, since no event loop runs in this loop.
        process_.waitForReadyRead(50);
    }
    *why = process_.program() + " opened no socket within 10 s: " + log_.right(2000);
    return false;
}

namespace {

// The X11 display whose socket the process listens on itself (":N"), or empty. KWin 6 opens the
// display's sockets at start and starts Xwayland only when the first X11 client connects.
QString listened_display(qint64 pid)
{
    // Inode numbers of the sockets the process holds, the key that ties its descriptors to the
    // rows of /proc/net/unix.
    QSet<QByteArray> held;
    const QString fds = QString("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(fds).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[64];
        // readlink() adds no final zero, so the length it returns is used; a descriptor closed
        // since the listing gives an empty link.
        const ssize_t n = ::readlink(QFile::encodeName(fds + "/" + fd).constData(), target, sizeof target - 1);
        const QByteArray link(target, n > 0 ? static_cast<int>(n) : 0);
        // "socket:[48213]" has 14 characters: skipping 8 and keeping 14 - 9 = 5 leaves 48213.
        if (link.startsWith("socket:[") && link.endsWith(']'))
            held.insert(link.mid(8, link.size() - 9));
    }
    QFile table("/proc/net/unix");
    if (held.isEmpty() || !table.open(QIODevice::ReadOnly))
        return {};
    const QByteArray prefix = "/tmp/.X11-unix/X";
    for (const QByteArray &line : table.readAll().split('\n')) {
        // Num RefCount Protocol Flags Type St Inode Path
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Inode 48213 with path /tmp/.X11-unix/X1 gives ":1". Sockets without a path have fewer
        // than 8 fields, so KWin's own client connection to a host X server is not mistaken for
        // its display. Abstract sockets, shown with a leading @, do not match the prefix.
        if (fields.size() >= 8 && fields[7].startsWith(prefix) && held.contains(fields[6]))
            return ":" + QString::fromLatin1(fields[7].mid(prefix.size()));
    }
    return {};
}

} // namespace

// The compositor starts Xwayland itself and hands its display only to the programs it starts:
// the display is read from Xwayland's command line, Xwayland found as the compositor's child, or,
// where Xwayland waits for its first client, from the socket the compositor listens on.
bool HeadlessCompositor::wait_for_display(QString *why)
{
    const QString parent = QString::number(process_.processId());
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 15000) {
        // Tried first on each pass, because an Xwayland that waits for its first client has no
        // process for the scan below to find.
        if (kind_ == Kind::KWin) {
            x11_display_ = listened_display(process_.processId());
            if (!x11_display_.isEmpty())
                return true;
        }
        for (const QString &pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat("/proc/" + pid + "/stat");
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = stat.readAll();
            // The name may itself contain parentheses, so the last one ends it. In "812 (Xwayland)
            // S 790 ..." the text two characters on is "S 790 ...", whose second field, 790, is
            // the parent.
            const int paren = text.lastIndexOf(')');
            // Fields after the name: state, then the parent's id.
            if (paren < 0 || text.mid(paren + 2).split(' ').value(1) != parent.toLatin1() ||
                !text.contains("(Xwayland)"))
                continue;
            QFile cmdline("/proc/" + pid + "/cmdline");
            if (!cmdline.open(QIODevice::ReadOnly))
                continue;
            // The kernel separates the arguments with zero bytes.
            const QList<QByteArray> arguments = cmdline.readAll().split('\0');
            for (int i = 0; i < arguments.size(); ++i) {
                if (arguments[i] == "-auth" && i + 1 < arguments.size())
                    x11_authority_ = QFile::decodeName(arguments[i + 1]);  // Mutter's: clients need it
                // An argument ":1" counts once /tmp/.X11-unix/X1 exists; until then a later pass
                // looks again.
                if (arguments[i].startsWith(':') && QFile::exists("/tmp/.X11-unix/X" + arguments[i].mid(1)))
                    x11_display_ = QString::fromLatin1(arguments[i]);
            }
            if (!x11_display_.isEmpty())
                return true;
        }
        log_ += QString::fromUtf8(process_.readAll());
        if (process_.state() == QProcess::NotRunning)
            break;
        process_.waitForReadyRead(100);
    }
    *why = process_.program() + " started no Xwayland within 15 s: " + log_.right(2000);
    return false;
}

// DISPLAY is removed so that a client cannot end up on the tests' X server instead, and
// QT_QPA_PLATFORM so that a Qt client is not held to the tests' platform.
QProcessEnvironment HeadlessCompositor::client_environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!bus_.isEmpty())
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus_);
    env.insert("XDG_RUNTIME_DIR", dir_.path());
    env.insert("WAYLAND_DISPLAY", socket_);
    env.remove("DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    return env;
}

// WAYLAND_DISPLAY stays set, so a toolkit that prefers Wayland can still choose it. After Weston
// or Sway the display is empty, as start() looks for none.
QProcessEnvironment HeadlessCompositor::x11_client_environment() const
{
    QProcessEnvironment env = client_environment();
    env.insert("DISPLAY", x11_display_);
    if (!x11_authority_.isEmpty())
        env.insert("XAUTHORITY", x11_authority_);
    return env;
}

bool HeadlessCompositor::screenshot(QImage *image, QString *why) const
{
    // The output is assumed to sit at the top left corner of the X server's screen.
    if (windowed_) {
        X11Driver x11;
        if (!x11.open(why))
            return false;
        *image = x11.grab(QRect(0, 0, 1280, 1024));
        if (image->isNull()) {
            *why = "no pixels from the X server the compositor shows its output on";
            return false;
        }
        return true;
    }
    if (kind_ != Kind::KWin || bus_.isEmpty()) {
        *why = "screenshots are read back from KWin, or from a compositor shown on the tests' X server";
        return false;
    }
    int fds[2];
    // O_CLOEXEC keeps both ends out of programs started meanwhile; a stray write end there would
    // hold back the end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        *why = "no pipe";
        return false;
    }
    QVariantMap results;
    {
        // The block matters: call owns a duplicate of the write end, and while that lives the read
        // loop below would see no end of file.
        QDBusConnection bus = QDBusConnection::connectToBus(bus_, "tavrix-test-screenshot");
        QDBusMessage call = QDBusMessage::createMethodCall("org.kde.KWin", "/org/kde/KWin/ScreenShot2",
                                                           "org.kde.KWin.ScreenShot2", "CaptureActiveScreen");
        // QDBusUnixFileDescriptor duplicates the descriptor, so this function closes its own
        // fds[1] after the call, whether or not that succeeded.
        call << QVariantMap{{"include-cursor", false}, {"native-resolution", true}}
             << QVariant::fromValue(QDBusUnixFileDescriptor(fds[1]));
        const QDBusReply<QVariantMap> reply = bus.call(call, QDBus::Block, 10000);
        ::close(fds[1]);
        if (!reply.isValid()) {
            ::close(fds[0]);
            *why = "KWin took no screenshot: " + reply.error().name() + " " + reply.error().message();
            return false;
        }
        results = reply.value();
    }
    // Done after bus has left its scope; a later screenshot then connects afresh under the same
    // name.
    QDBusConnection::disconnectFromBus("tavrix-test-screenshot");
    // KWin writes the pixels after it has answered, then closes its end.
    QByteArray pixels;
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        pollfd readable{fds[0], POLLIN, 0};
        // The 10 s cover the whole transfer: after 4 s of reading, poll() waits for 6 s at most.
        const qint64 left = 10000 - timer.elapsed();
        if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0)
            break;
        char chunk[65536];
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        // Zero is the end of the data and a negative value an error; the size check below decides
        // whether enough arrived.
        if (n <= 0)
            break;
        pixels.append(chunk, static_cast<int>(n));
    }
    ::close(fds[0]);
    // A key missing from the reply reads as 0, and a width or height of 0 is rejected below.
    const int width = results.value("width").toInt(), height = results.value("height").toInt();
    const int stride = results.value("stride").toInt();
    const auto format = static_cast<QImage::Format>(results.value("format").toInt());
    // A 1280x1024 image with a stride of 5120 needs 5242880 bytes. With fewer, QImage would read
    // past the buffer, which it only wraps; the copy() then gives the result pixels that outlive
    // it.
    if (width <= 0 || height <= 0 || pixels.size() < stride * height) {
        *why = QString("a short screenshot: %1x%2, stride %3, %4 bytes")
                   .arg(width).arg(height).arg(stride).arg(pixels.size());
        return false;
    }
    *image = QImage(reinterpret_cast<const uchar *>(pixels.constData()), width, height, stride, format).copy();
    return true;
}

} // namespace tavrix::test
