#pragma once
// A Wayland compositor for one test: weston (or sway) on its headless backend, with a private
// XDG_RUNTIME_DIR, gone with the object.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace tavrix::test {

class HeadlessCompositor {
public:
    enum class Kind { Weston, Sway };

    explicit HeadlessCompositor(Kind kind = Kind::Weston) : kind_(kind) {}
    ~HeadlessCompositor();
    HeadlessCompositor(const HeadlessCompositor &) = delete;
    HeadlessCompositor &operator=(const HeadlessCompositor &) = delete;

    // Starts the compositor and waits (bounded) until its socket accepts clients.
    bool start(QString *why);
    QString socket() const { return socket_; }
    QString runtime_dir() const { return dir_.path(); }
    QString log() const { return log_; }
    // An environment for a client of this compositor: WAYLAND_DISPLAY and XDG_RUNTIME_DIR set,
    // DISPLAY removed so that nothing reaches the X server the tests otherwise run under.
    QProcessEnvironment client_environment() const;

private:
    Kind kind_;
    QTemporaryDir dir_;
    QProcess process_;
    QString socket_;
    QString log_;
};

} // namespace tavrix::test
