#pragma once
// Where answers appear. Normally the AnswerOverlay widget of this process. On Wayland desktops
// whose compositor offers wlr-layer-shell, the program tavrix-overlay shows the same widget on the
// compositor's overlay layer, above every window, which "stay on top" cannot do there; where the
// compositor has no layer shell but an Xwayland (GNOME), the same program shows it as an X11
// window marked "above". With Qt 5.15 the platform and shell integration are chosen for a whole
// process, so the overlay needs a process of its own; the main window stays an ordinary toplevel.
// The choice is made once, when the main window is built; a dead overlay process hands over to
// the widget for the rest of the run.

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <nlohmann/json.hpp>

namespace tavrix {

class AnswerOverlay;

struct AnswerSurfaceChoice {
    bool use_process = false;
    QString program;   // the overlay program, when use_process
    QStringList arguments;  // --x11 for an X11 window on Xwayland, else the layer-shell surface
    QString line;      // what is printed about the choice; empty on X11, which has no choice
};

// Looks at the session once: a Wayland platform, a compositor that lists zwlr_layer_shell_v1
// (asked within probe_ms) or else an Xwayland display (DISPLAY), and tavrix-overlay beside the
// running executable.
AnswerSurfaceChoice choose_answer_surface(int probe_ms = 1000);

// Prints the choice's line on standard output, once per process.
void print_answer_surface_choice(const AnswerSurfaceChoice &choice);

class AnswerSurface : public QObject {
    Q_OBJECT

public:
    // overlay stays owned by the caller; it is the surface whenever the process is not.
    AnswerSurface(AnswerOverlay *overlay, AnswerSurfaceChoice choice);
    ~AnswerSurface() override;

    // Callable from any thread: elsewhere than the GUI thread it forwards itself there.
    void set_answer(const QString &text);
    void toggle_visibility();
    void copy_to_clipboard();

    bool uses_process() const { return process_ != nullptr; }
    // What the overlay process last said about its window, or the widget's visibility.
    bool visible() const;
    qint64 process_id() const;

Q_SIGNALS:
    // Each object the overlay process wrote, as it arrived (on the GUI thread).
    void process_message(const QString &json_line);
    // The process is gone; the widget overlay is the surface from now on.
    void fell_back(const QString &why);

private:
    void send(const nlohmann::json &message);
    void expect_visible(bool visible);
    void read_messages();
    void fall_back(const QString &why);

    AnswerOverlay *overlay_;
    QProcess *process_ = nullptr;
    QTimer watchdog_;
    QByteArray pending_;
    bool remote_visible_ = false;
    bool expected_visible_ = false;
    bool has_answer_ = false;
    QString last_answer_;
    QString last_answer_status_;
};

} // namespace tavrix
