#pragma once
// The answer flow: from a request (the button, a hotkey, a loop pass) to the answer on screen.
// Owns the answer window, the hotkey watch, the loop workers and their buttons.

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/keyboard_listener.h"

class QLineEdit;
class QPushButton;
class QWidget;

namespace tavrix {

class AnswerOverlay;
class AnswerSurface;
class ApiClient;
class BrowserSession;
class HotkeyMonitor;
class LoopThread;
class TaskQueue;

class AnswerFlow : public QObject {
    Q_OBJECT

public:
    using ListenerFactory = std::function<std::unique_ptr<platform::KeyboardListener>()>;

    // Hotkeys and finished answers reach the GUI thread as events posted to this flow. Answers
    // asked for on the GUI thread are retrieved on requests, behind whatever the window asked
    // for before.
    AnswerFlow(std::shared_ptr<ApiClient> api_client, const BrowserSession &browser, TaskQueue &requests,
               ListenerFactory make_listener, QObject *parent = nullptr);
    ~AnswerFlow() override;

    // The loop row (interval and its button), hidden until someone is logged in.
    QWidget *loop_row() const { return loop_settings_; }
    // The user page's 获取答案 and 循环 buttons.
    QPushButton *answer_button() const { return get_answer_btn_; }
    QPushButton *loop_button() const { return loop_control_btn_; }

    // GUI thread: shows or hides the answer window at once, or queues one retrieval. loop_run is
    // the charge flag of the loop run that makes the call (a loop pass asked for here);
    // from_picture: content was recognised in a picture of the page.
    void get_answer(const QString &content = QString(), bool visibility_toggle = false, bool is_loop = false,
                    std::shared_ptr<std::atomic<bool>> loop_run = nullptr, bool from_picture = false);
    void toggle_loop();
    void stop_loop();
    // GUI thread: the answer a retrieval finished with.
    void show_answer(const QString &text);

    // Watches the desktop's keys for this session's browser, unless a watch runs already.
    void start_hotkeys();
    // Ends the watch; does not wait for its thread.
    void stop_hotkeys();
    // Stops and joins every loop worker and hotkey thread started, stopped ones still finishing
    // included.
    void join_workers();

    AnswerOverlay *overlay() const { return overlay_; }
    AnswerSurface *surface() const { return surface_; }
    HotkeyMonitor *hotkey_monitor() const { return hotkey_monitor_.get(); }
    LoopThread *loop_thread() const { return loop_thread_; }
    std::shared_ptr<std::atomic<bool>> loop_run_flag() const { return loop_coin_deducted_; }

protected:
    bool event(QEvent *event) override;

Q_SIGNALS:
    // From any thread: the window's status line shows it.
    void status(const QString &text, bool is_error);
    // On the GUI thread: the balance the service reported after an answer.
    void balance_line(const QString &line);

private:
    void show_status(const QString &text, bool is_error = false) { Q_EMIT status(text, is_error); }
    // One retrieval from the balance check to the answer on screen; blocks on the service and the
    // browser, so it runs on the request queue or a loop worker, never on the GUI thread.
    void retrieve_answer(const QString &content, bool is_loop, std::shared_ptr<std::atomic<bool>> loop_run,
                         bool from_picture);
    // In system-browser mode no page can be read: the question is the text the user copied.
    // False (the reason on the status line) when there is none; in automated mode it leaves the
    // question alone and says true. Any thread.
    bool take_system_browser_question(QString &question);
    void set_loop_buttons_running(bool running);

    std::shared_ptr<ApiClient> api_client_;
    const BrowserSession &browser_;
    TaskQueue &requests_;
    ListenerFactory make_listener_;

    AnswerOverlay *overlay_ = nullptr;   // a top-level window of its own; owned here
    AnswerSurface *surface_ = nullptr;   // the overlay, or the layer-shell overlay program
    std::shared_ptr<HotkeyMonitor> hotkey_monitor_;
    LoopThread *loop_thread_ = nullptr;
    // The charge flag of the current loop run. Each run gets a flag object of its own, so a
    // stopped worker that is still finishing its pass cannot mark a newer run as charged.
    std::shared_ptr<std::atomic<bool>> loop_coin_deducted_;
    std::vector<std::unique_ptr<LoopThread>> loop_workers_;      // every worker started
    std::vector<std::shared_ptr<HotkeyMonitor>> monitors_;       // every monitor started

    // System-browser mode: the clipboard's text as last seen on the GUI thread, for loop passes,
    // which run elsewhere and may not touch the clipboard.
    mutable std::mutex copied_mutex_;
    QString copied_text_;

    QWidget *loop_settings_ = nullptr;
    QLineEdit *loop_interval_ = nullptr;
    QPushButton *start_loop_btn_ = nullptr;
    QPushButton *get_answer_btn_ = nullptr;
    QPushButton *loop_control_btn_ = nullptr;
};

} // namespace tavrix
