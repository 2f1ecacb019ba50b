// tavrix-overlay: the answer window of a client on a Wayland desktop. With Qt 5.15 the platform
// and its shell integration are chosen for a whole process, so the answer window lives here,
// alone, while the client's main window stays an ordinary Wayland toplevel:
//   - with wlr-layer-shell, as a surface on the compositor's overlay layer, above everything;
//   - with --x11, where the compositor has no layer shell (GNOME), as an X11 window on the
//     desktop's Xwayland marked "above" (_NET_WM_STATE_ABOVE), which the compositor keeps over
//     its ordinary windows, Wayland ones included. It never takes the keyboard: the user keeps
//     typing in the browser.
//
// The client writes one JSON object a line to our standard input:
//   {"answer": text}   show the answer (AnswerOverlay::set_answer)
//   {"toggle": true}   show or hide the window
//   {"copy": true}     copy the answer, as "复制答案" does
//   {"query": true}    report {"state": {...}} (what the window shows, for diagnostics)
//   {"quit": true}     end
// and reads ours: {"visible": bool} after every change of the window's visibility (true once the
// compositor has mapped it), and
// {"ready": true, ...} with the layer surface's settings once the window is first mapped.
// The end of standard input means the client is gone: we end with it.

#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QWindow>

#ifdef TAVRIX_OVERLAY_LAYER_SHELL
#include <LayerShellQt/Shell>
#include <LayerShellQt/Window>
#endif

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "answer/answer_overlay.h"
#include "ui/high_dpi.h"
#include "platform/wayland/layer_shell_probe.h"

namespace {

using nlohmann::json;

// Bigger lines are not messages of the client; they are dropped rather than grown without end.
constexpr size_t kMaxLineBytes = 64 * 1024 * 1024;

void write_message(const json &message)
{
    const std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// A flag of the client's message: true only when it is the JSON value true.
bool flag(const json &message, const char *name)
{
    auto found = message.find(name);
    return found != message.end() && found->is_boolean() && found->get<bool>();
}

#ifdef TAVRIX_OVERLAY_LAYER_SHELL
const char *layer_name(LayerShellQt::Window::Layer layer)
{
    switch (layer) {
    case LayerShellQt::Window::LayerBackground: return "background";
    case LayerShellQt::Window::LayerBottom: return "bottom";
    case LayerShellQt::Window::LayerTop: return "top";
    case LayerShellQt::Window::LayerOverlay: return "overlay";
    }
    return "unknown";
}

const char *keyboard_name(LayerShellQt::Window::KeyboardInteractivity keyboard)
{
    switch (keyboard) {
    case LayerShellQt::Window::KeyboardInteractivityNone: return "none";
    case LayerShellQt::Window::KeyboardInteractivityExclusive: return "exclusive";
    case LayerShellQt::Window::KeyboardInteractivityOnDemand: return "on-demand";
    }
    return "unknown";
}
#endif

class OverlayProcess : public QObject {
public:
    explicit OverlayProcess(bool x11) : x11_(x11)
    {
        if (x11_) {
            // Shown without taking the keyboard from the window the user types in.
            overlay_.setAttribute(Qt::WA_ShowWithoutActivating, true);
            overlay_.setWindowFlags(overlay_.windowFlags() | Qt::WindowDoesNotAcceptFocus);
        }
        // The platform window exists from here on; the layer surface is made from these
        // settings each time the window is shown.
        overlay_.winId();
        window_ = overlay_.windowHandle();
#ifdef TAVRIX_OVERLAY_LAYER_SHELL
        if (!x11_)
            make_layer_surface();
#endif
        overlay_.installEventFilter(this);
        window_->installEventFilter(this);

        ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
        input_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(input_, &QSocketNotifier::activated, this, [this] { read_input(); });
    }

private:
#ifdef TAVRIX_OVERLAY_LAYER_SHELL
    void make_layer_surface()
    {
        layer_ = LayerShellQt::Window::get(window_);
        layer_->setLayer(LayerShellQt::Window::LayerOverlay);
        layer_->setAnchors(LayerShellQt::Window::Anchors(LayerShellQt::Window::AnchorTop) |
                           LayerShellQt::Window::AnchorLeft);
        // The widget overlay's place, x 100 and y 100, measured from the output's corner.
        layer_->setMargins(QMargins(overlay_.x(), overlay_.y(), 0, 0));
        // The user keeps typing in the browser; the buttons still take the mouse.
        layer_->setKeyboardInteractivity(LayerShellQt::Window::KeyboardInteractivityNone);
        layer_->setExclusiveZone(0);
        layer_->setScope("tavrix-answer");
    }
#endif

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Shown counts once the compositor has mapped the surface, not when Qt was asked to
        // show it: a window the compositor never maps is no answer on screen, and the client
        // must hear so (by silence) to use its own window instead.
        if (watched == &overlay_ && event->type() == QEvent::Hide)
            report_visible(false);
        if (watched == window_ && event->type() == QEvent::Expose && window_->isExposed() &&
            overlay_.isVisible()) {
            report_visible(true);
            if (!ready_) {
                ready_ = true;
                json ready = layer_state();
                ready["ready"] = true;
                write_message(ready);
            }
        }
        return false;
    }

private:
    void report_visible(bool visible)
    {
        if (visible == reported_visible_)
            return;
        reported_visible_ = visible;
        write_message({{"visible", visible}});
    }

    json layer_state() const
    {
        if (!layer_)
            return {{"platform", QGuiApplication::platformName().toStdString()},
                    {"shell", "x11"},
                    {"layer", "above"},
                    {"keyboard", "none"},
                    {"width", window_->width()},
                    {"height", window_->height()}};
#ifdef TAVRIX_OVERLAY_LAYER_SHELL
        json anchors = json::array();
        if (layer_->anchors() & LayerShellQt::Window::AnchorTop)
            anchors.push_back("top");
        if (layer_->anchors() & LayerShellQt::Window::AnchorBottom)
            anchors.push_back("bottom");
        if (layer_->anchors() & LayerShellQt::Window::AnchorLeft)
            anchors.push_back("left");
        if (layer_->anchors() & LayerShellQt::Window::AnchorRight)
            anchors.push_back("right");
        const QMargins margins = layer_->margins();
        return {{"platform", QGuiApplication::platformName().toStdString()},
                {"shell", qgetenv("QT_WAYLAND_SHELL_INTEGRATION").toStdString()},
                {"layer", layer_name(layer_->layer())},
                {"anchors", anchors},
                {"margins", {margins.left(), margins.top(), margins.right(), margins.bottom()}},
                {"keyboard", keyboard_name(layer_->keyboardInteractivity())},
                {"width", window_->width()},
                {"height", window_->height()}};
#else
        return {};
#endif
    }

    void read_input()
    {
        char chunk[65536];
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (got > 0) {
                buffer_.append(chunk, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            // End of input (or a broken pipe): the client is gone.
            input_->setEnabled(false);
            handle_lines();
            QCoreApplication::quit();
            return;
        }
        handle_lines();
    }

    void handle_lines()
    {
        size_t newline;
        while ((newline = buffer_.find('\n')) != std::string::npos) {
            const json message = json::parse(buffer_.begin(), buffer_.begin() + static_cast<long>(newline),
                                             nullptr, false);
            buffer_.erase(0, newline + 1);
            if (message.is_object())
                handle(message);
        }
        if (buffer_.size() > kMaxLineBytes)
            buffer_.clear();
    }

    void handle(const json &message)
    {
        auto answer = message.find("answer");
        if (answer != message.end() && answer->is_string())
            overlay_.set_answer(QString::fromStdString(answer->get<std::string>()));
        if (flag(message, "toggle"))
            overlay_.toggle_visibility();
        if (flag(message, "copy"))
            overlay_.copy_to_clipboard();
        if (flag(message, "query")) {
            json state = layer_state();
            state["visible"] = overlay_.isVisible();
            state["text"] = overlay_.answer_text->toPlainText().toStdString();
            state["status"] = overlay_.status_label->text().toStdString();
            write_message({{"state", state}});
        }
        if (flag(message, "quit"))
            QCoreApplication::quit();
    }

    const bool x11_;
    tavrix::AnswerOverlay overlay_;
    QWindow *window_ = nullptr;
#ifdef TAVRIX_OVERLAY_LAYER_SHELL
    LayerShellQt::Window *layer_ = nullptr;
#else
    void *layer_ = nullptr;
#endif
    QSocketNotifier *input_ = nullptr;
    std::string buffer_;
    bool reported_visible_ = false;
    bool ready_ = false;
};

} // namespace

int main(int argc, char *argv[])
{
    // Should the client die without closing our input, we go too.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::signal(SIGPIPE, SIG_IGN);

    const bool x11 = argc > 1 && std::string(argv[1]) == "--x11";
#ifndef TAVRIX_OVERLAY_LAYER_SHELL
    if (!x11) {
        std::fprintf(stderr, "tavrix-overlay: 构建时没有 layer-shell-qt，只能以 --x11 运行\n");
        return 2;
    }
#endif
    // On Wayland only a layer-shell surface can stay above the other windows; elsewhere an X11
    // window on the desktop's Xwayland, which the compositor stacks with its own windows.
    qputenv("QT_QPA_PLATFORM", x11 ? "xcb" : "wayland");
#ifdef TAVRIX_OVERLAY_LAYER_SHELL
    if (!x11)
        LayerShellQt::Shell::useLayerShell();
#endif
    // Drawn as the client draws its windows.
    tavrix::apply_qt_high_dpi_policy(true);

    if (!x11) {
        // Without the plugin Qt would make a window no compositor ever shows.
        bool plugin_found = false;
        for (const QString &directory : QCoreApplication::libraryPaths())
            plugin_found = plugin_found || QFileInfo::exists(directory + "/wayland-shell-integration/liblayer-shell.so");
        if (!plugin_found) {
            std::fprintf(stderr, "tavrix-overlay: 找不到 layer-shell-qt 的 Qt 插件 "
                                 "(wayland-shell-integration/liblayer-shell.so)，请安装 layer-shell-qt\n");
            return 2;
        }
        // Nor would a compositor without layer shell; Qt 5 would even report that window as
        // exposed, and Qt 6 aborts while the application is made. So both are asked before it is.
        const tavrix::LayerShellProbe probe = tavrix::probe_layer_shell(2000);
        if (!probe.answered || !probe.layer_shell) {
            const std::string why = probe.answered ? "混成器不支持 layer-shell (zwlr_layer_shell_v1)" : probe.why;
            std::fprintf(stderr, "tavrix-overlay: %s\n", why.c_str());
            return 3;
        }
    }
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    OverlayProcess overlay(x11);
    return app.exec();
}
