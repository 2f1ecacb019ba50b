#pragma once
// A Wayland compositor for one test: weston, sway, KWin or Mutter on its headless backend (KWin 6
// and, when asked, Mutter in a window of the tests' X server instead), with a
// private XDG_RUNTIME_DIR, gone with the object. KWin and Mutter also run Xwayland (x11_display())
// and speak D-Bus on the session bus given with set_session_bus().

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace tavrix::test {

class HeadlessCompositor {
public:
    // GnomeShell: GNOME Shell on Mutter, always shown in a window of the tests' X server.
    enum class Kind { Weston, Sway, KWin, Mutter, GnomeShell };

    explicit HeadlessCompositor(Kind kind = Kind::Weston);
    ~HeadlessCompositor();
    HeadlessCompositor(const HeadlessCompositor &) = delete;
    HeadlessCompositor &operator=(const HeadlessCompositor &) = delete;

    // The session bus the compositor and its clients use (KWin and Mutter need one); set it
    // before start().
    void set_session_bus(const QString &address) { bus_ = address; }
    // GNOME Shell's system bus (it looks for the accounts and login services there); a private
    // bus keeps it off the machine's. Set before start().
    void set_system_bus(const QString &address) { system_bus_ = address; }

    // Starts the compositor and waits (bounded) until its socket accepts clients and, for KWin
    // and Mutter, until their Xwayland display is known.
    bool start(QString *why);
    // The Xwayland display (":N") of KWin or Mutter; empty for the others.
    QString x11_display() const { return x11_display_; }
    // The X authority file a client of that display needs (Mutter's); empty when none is needed.
    QString x11_authority() const { return x11_authority_; }
    // Mutter only, before start(): its output a window of the tests' X server (--nested), as
    // KWin 6's always is. Mutter run headless has no interface to read its pixels back.
    void show_on_test_display() { on_test_display_ = true; }
    // What the compositor shows on its output: from its window at 0,0 on the tests' X server
    // where it shows it there, else (KWin) through KWin's screenshot D-Bus interface.
    bool screenshot(QImage *image, QString *why) const;
    // True when the output is a window on the tests' X server ($DISPLAY): pointer and keys sent
    // there through XTest reach the compositor's seat, at the same coordinates.
    bool takes_input() const { return windowed_; }
    QString socket() const { return socket_; }
    QString runtime_dir() const { return dir_.path(); }
    QString log() const { return log_; }
    // An environment for a client of this compositor: WAYLAND_DISPLAY and XDG_RUNTIME_DIR set,
    // DISPLAY removed so that nothing reaches the X server the tests otherwise run under. Known
    // before start() (but for sway, which names its socket itself): a session bus that starts
    // the desktop's services on demand gets it first.
    QProcessEnvironment client_environment() const;
    // The same with the compositor's Xwayland as DISPLAY (and its X authority), as programs of the
    // desktop get it.
    QProcessEnvironment x11_client_environment() const;

private:
    Kind kind_;
    QTemporaryDir dir_;
    QProcess process_;
    bool wait_for_display(QString *why);

    QString socket_;
    QString log_;
    QString bus_;
    QString system_bus_;
    QString x11_display_;
    QString x11_authority_;
    bool windowed_ = false;
    bool on_test_display_ = false;
};

} // namespace tavrix::test
