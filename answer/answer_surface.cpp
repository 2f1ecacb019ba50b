#include "answer/answer_surface.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTextEdit>
#include <QLabel>
#include <QThread>
#include <QTime>

#include <atomic>

#include "answer/answer_overlay.h"
#include "ui/untrusted_text.h"
#include "platform/gui_thread.h"
#include "platform/wayland/layer_shell_probe.h"
#include "platform/console.h"

namespace tavrix {

namespace {

// How long the overlay process may take to show or hide its window once asked. A process that
// is alive but shows nothing (no layer-shell plugin, a stuck compositor connection) would
// otherwise leave the user without answers.
constexpr int kVisibilityDeadlineMs = 3000;
// A line of the overlay process larger than this is not one of its messages.
constexpr int kMaxLineBytes = 16 * 1024 * 1024;

const char *const kOverlayProgram = "tavrix-overlay";

std::atomic<bool> choice_printed{false};

} // namespace

AnswerSurfaceChoice choose_answer_surface(int probe_ms)
{
    AnswerSurfaceChoice choice;
    if (QGuiApplication::platformName() != "wayland")
        return choice;  // X11 keeps the window above others by itself

    const char *const ordinary = "，答案窗口是普通窗口，可能被浏览器等窗口遮住";
    const QString program = QDir(QCoreApplication::applicationDirPath()).filePath(kOverlayProgram);
    const QFileInfo info(program);
    if (!info.isFile() || !info.isExecutable()) {
        choice.line = "Wayland 会话: 找不到答案窗口程序 " + program + ordinary;
        return choice;
    }
    const LayerShellProbe probe = probe_layer_shell(probe_ms);
    if (!probe.answered) {
        choice.line = "Wayland 会话: 无法得知混成器是否支持 layer-shell（" +
                      QString::fromStdString(probe.why) + "）" + ordinary;
        return choice;
    }
    if (!probe.layer_shell) {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            choice.line = QString("Wayland 会话: 混成器不支持 layer-shell (zwlr_layer_shell_v1)") + ordinary;
            return choice;
        }
        // GNOME: no layer shell, but its Xwayland, whose windows marked "above" Mutter keeps over
        // the others, the browser's included.
        choice.use_process = true;
        choice.program = program;
        choice.arguments = QStringList{"--x11"};
        choice.line = "Wayland 会话: 混成器不支持 layer-shell，答案窗口由 " + QString(kOverlayProgram) +
                      " 以 X11 窗口 (Xwayland) 显示，始终在其他窗口之上";
        return choice;
    }
    choice.use_process = true;
    choice.program = program;
    choice.line = "Wayland 会话: 答案窗口由 " + QString(kOverlayProgram) +
                  " 显示在混成器的覆盖层 (layer-shell) 上，始终在其他窗口之上";
    return choice;
}

void print_answer_surface_choice(const AnswerSurfaceChoice &choice)
{
    if (choice.line.isEmpty() || choice_printed.exchange(true))
        return;
    platform::print_line(choice.line.toStdString());
}

AnswerSurface::AnswerSurface(AnswerOverlay *overlay, AnswerSurfaceChoice choice)
    : QObject(nullptr), overlay_(overlay)
{
    watchdog_.setSingleShot(true);
    watchdog_.setTimerType(Qt::PreciseTimer);
    connect(&watchdog_, &QTimer::timeout, this, [this] {
        fall_back(expected_visible_ ? "3 秒内没有显示答案窗口" : "3 秒内没有隐藏答案窗口");
    });
    if (!choice.use_process)
        return;

    process_ = new QProcess(this);
    process_->setProgram(choice.program);
    process_->setArguments(choice.arguments);
    // Its Qt warnings belong with ours; its standard output carries only its messages.
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(process_, &QProcess::readyReadStandardOutput, this, &AnswerSurface::read_messages);
    connect(process_, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this](int code, QProcess::ExitStatus status) {
                fall_back(status == QProcess::CrashExit ? QString("进程被终止")
                                                        : QString("退出码 %1").arg(code));
            });
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            fall_back("无法启动: " + process_->errorString());
    });
    process_->start();
    if (process_ && !process_->waitForStarted(3000))
        fall_back("无法启动: " + (process_ ? process_->errorString() : QString()));
}

AnswerSurface::~AnswerSurface()
{
    if (!process_)
        return;
    QProcess *process = process_;
    process_ = nullptr;
    process->disconnect(this);
    // The end of its input alone would do: that is how it notices a client that died.
    const char quit[] = "{\"quit\":true}\n";
    process->write(quit, sizeof quit - 1);
    process->closeWriteChannel();
    if (!process->waitForFinished(1000)) {
        process->kill();
        process->waitForFinished(1000);
    }
    delete process;
}

void AnswerSurface::set_answer(const QString &text)
{
    if (QThread::currentThread() != thread()) {
        run_on_gui(this, [this, text] { set_answer(text); });
        return;
    }
    if (!process_) {
        overlay_->set_answer(text);
        return;
    }
    last_answer_ = text;
    // What the overlay program's status line says now, kept for a takeover.
    last_answer_status_ = "答案更新于: " + QTime::currentTime().toString("HH:mm:ss");
    has_answer_ = true;
    send({{"answer", text.toStdString()}});
    expect_visible(true);
}

void AnswerSurface::toggle_visibility()
{
    if (!process_) {
        overlay_->toggle_visibility();
        return;
    }
    const bool target = !expected_visible_;
    send({{"toggle", true}});
    expect_visible(target);
}

void AnswerSurface::copy_to_clipboard()
{
    if (!process_) {
        overlay_->copy_to_clipboard();
        return;
    }
    send({{"copy", true}});
}

bool AnswerSurface::visible() const
{
    return process_ ? remote_visible_ : overlay_->isVisible();
}

qint64 AnswerSurface::process_id() const
{
    return process_ ? process_->processId() : 0;
}

void AnswerSurface::send(const nlohmann::json &message)
{
    if (!process_)
        return;
    // Invalid UTF-16 in an answer becomes U+FFFD rather than an exception.
    const std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    process_->write(line.data(), static_cast<qint64>(line.size()));
}

void AnswerSurface::expect_visible(bool visible)
{
    expected_visible_ = visible;
    if (remote_visible_ == visible)
        watchdog_.stop();
    else
        watchdog_.start(kVisibilityDeadlineMs);
}

void AnswerSurface::read_messages()
{
    if (!process_)
        return;
    pending_ += process_->readAllStandardOutput();
    int newline;
    while (process_ && (newline = pending_.indexOf('\n')) >= 0) {
        const QByteArray line = pending_.left(newline);
        pending_.remove(0, newline + 1);
        const nlohmann::json message = nlohmann::json::parse(line.constData(), line.constData() + line.size(),
                                                             nullptr, false);
        if (!message.is_object())
            continue;
        auto visible = message.find("visible");
        if (visible != message.end() && visible->is_boolean()) {
            remote_visible_ = visible->get<bool>();
            if (!watchdog_.isActive())
                expected_visible_ = remote_visible_;   // the user closed it with "×"
            else if (remote_visible_ == expected_visible_)
                watchdog_.stop();
        }
        Q_EMIT process_message(QString::fromUtf8(line));
    }
    if (pending_.size() > kMaxLineBytes)
        pending_.clear();
}

void AnswerSurface::fall_back(const QString &why)
{
    if (!process_)
        return;
    QProcess *process = process_;
    process_ = nullptr;
    watchdog_.stop();
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(1000);
    }
    process->deleteLater();
    platform::print_line(("警告: 答案窗口程序 " + QString(kOverlayProgram) + " 已停止（" + why +
                          "），改用普通答案窗口").toStdString());
    // The answer on screen stays on screen, now in the widget.
    if (has_answer_) {
        if (expected_visible_)
            overlay_->set_answer(last_answer_);
        else
            show_untrusted_text(overlay_->answer_text, last_answer_);
        // The answer keeps the time it came at, not the time of the takeover.
        overlay_->status_label->setText(last_answer_status_);
    } else if (expected_visible_) {
        overlay_->toggle_visibility();
    }
    Q_EMIT fell_back(why);
}

} // namespace tavrix
