#pragma once
// The main window: one class whose operations live with their subsystems
// (account/, browser/, answer/, recharge/); this header declares all of them.

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/browser_automation.h"
#include "platform/keyboard_listener.h"
#include "platform/process_runner.h"
#include "platform/url_opener.h"
#include "service/api_result.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QHBoxLayout;

namespace tavrix {

class AnswerOverlay;
class AnswerSurface;
class ApiClient;
class BrowserControl;
class CaptchaLabel;
class HotkeyMonitor;
class LoopThread;
class PaymentPollingThread;

// The platform facilities and the service the window works with. The default is the real
// desktop and the compiled-in service; tests point it elsewhere.
struct MainWindowEnvironment {
    std::shared_ptr<ApiClient> api_client;                        // null: a client on API_BASE
    std::shared_ptr<platform::BrowserAutomation> automation;      // null: system-browser mode
    std::shared_ptr<platform::ProcessRunner> process_runner;      // null: the real runner
    std::shared_ptr<platform::UrlOpener> url_opener;              // null: the desktop's opener
    std::vector<std::string> browser_executables;                 // empty: the standard list
    std::function<std::unique_ptr<platform::KeyboardListener>()> make_keyboard_listener;
    std::function<bool(std::string *)> keyboard_listener_loadable;
    std::chrono::milliseconds browser_settle_wait{1000};
    std::chrono::milliseconds payment_poll_interval{3000};
};

// The real desktop: the module found by the start-up probe, the X11 listener, and so on.
MainWindowEnvironment default_environment();

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(MainWindowEnvironment environment = default_environment());
    ~MainWindow() override;

    // Shell
    void init_ui();
    void show_status(const QString &text, bool is_error = false);
    void show_login_page();
    void show_user_page();
    void show_recharge_page();
    void show_url_input();
    void hide_url_input();
    void setup_linux_environment();
    void check_linux_dependencies();
    // Stops and joins every loop worker and hotkey thread the window started, stopped ones
    // still finishing included; called after the event loop has returned (and by the
    // destructor).
    void join_workers();

    // Account session
    void refresh_captcha();
    void check_login_status();
    void start_browser_and_monitor();
    void login();
    void register_user();   // "register" is a reserved word in C++
    void logout();
    void update_user_info();

    // Login-page announcements
    void load_external_data();
    void load_official_site();
    void load_tutorial();
    void load_notifications();

    // Browser
    void open_url();

    // Answer delivery. loop_run is the charge flag of the loop run that makes the call.
    void get_answer(const QString &content = QString(), bool visibility_toggle = false,
                    bool is_loop = false, std::shared_ptr<std::atomic<bool>> loop_run = nullptr);
    void toggle_loop();
    void stop_loop();

    // Recharge
    void initiate_recharge(int amount);
    // payment_id names the order the report is about.
    void on_payment_updated(const Json &data, const Json &payment_id);
    void check_payment();
    void cancel_payment();
    void reset_payment_state();

    // Runs fn on the GUI thread: at once when already there, else queued behind earlier
    // updates; dropped when the window is gone by then.
    void run_on_gui(std::function<void()> fn);

    // State
    std::shared_ptr<ApiClient> api_client;
    std::shared_ptr<BrowserControl> browser_control;
    std::shared_ptr<HotkeyMonitor> hotkey_monitor;
    PaymentPollingThread *payment_thread = nullptr;
    AnswerOverlay *answer_overlay = nullptr;          // a top-level window of its own; owned here
    // Where answers go: answer_overlay, or on Wayland layer shells the overlay program; owned here
    AnswerSurface *answer_surface = nullptr;
    LoopThread *loop_thread = nullptr;
    Json current_user;                                 // null: logged out
    // The charge flag of the current loop run. Each run gets a flag object of its own, so a
    // stopped worker that is still finishing its pass cannot mark a newer run as charged.
    std::shared_ptr<std::atomic<bool>> loop_coin_deducted;
    Json current_payment_id;                           // null: no payment followed

    // Widgets
    QWidget *url_container = nullptr;
    QHBoxLayout *url_layout = nullptr;
    QLineEdit *url_input = nullptr;
    QPushButton *open_url_btn = nullptr;
    QWidget *loop_settings = nullptr;
    QLineEdit *loop_interval = nullptr;
    QPushButton *start_loop_btn = nullptr;
    QStackedWidget *stacked_widget = nullptr;
    QWidget *login_page = nullptr;
    QGroupBox *login_group = nullptr;
    QLineEdit *phone_input = nullptr;
    QLineEdit *password_input = nullptr;
    QLineEdit *captcha_input = nullptr;
    CaptchaLabel *captcha_label = nullptr;
    QPushButton *refresh_captcha_btn = nullptr;
    QPushButton *login_btn = nullptr;
    QPushButton *register_btn = nullptr;
    QLabel *official_site_label = nullptr;
    QGroupBox *tutorial_group = nullptr;
    QLabel *tutorial_content = nullptr;
    QGroupBox *notification_group = nullptr;
    QLabel *notification_content = nullptr;
    QWidget *user_page = nullptr;
    QLabel *user_info = nullptr;
    QLabel *coin_info = nullptr;
    QPushButton *get_answer_btn = nullptr;
    QPushButton *loop_control_btn = nullptr;
    QPushButton *recharge_btn = nullptr;
    QPushButton *logout_btn = nullptr;
    QWidget *recharge_page = nullptr;
    std::vector<QPushButton *> coin_buttons;
    QLabel *payment_info = nullptr;
    QPushButton *check_payment_btn = nullptr;
    QPushButton *cancel_payment_btn = nullptr;
    QLabel *status_label = nullptr;

    const MainWindowEnvironment &environment() const { return environment_; }

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void set_loop_buttons_running(bool running);
    // Shows the picture of a captcha response, or the failure, with its status message.
    void show_captcha_result(const ApiResult &result);
    std::shared_ptr<BrowserControl> make_browser_control();
    void stop_all_pollers();
    // Fetches a tutorial-like text on a worker and puts it, or the fallback, into the label.
    void load_text_announcement(ApiResult (ApiClient::*fetch)(), QLabel *MainWindow::*label,
                                const char *fallback);

    MainWindowEnvironment environment_;
    std::vector<std::unique_ptr<LoopThread>> loop_workers_;      // every worker started
    std::vector<std::shared_ptr<HotkeyMonitor>> monitors_;       // every monitor started
    std::vector<QPointer<PaymentPollingThread>> pollers_;        // every poller started
};

} // namespace tavrix
