#pragma once
// The main window: the client's face. It holds the title, the page stack and the status line;
// each operation forwards to the component that owns that state and its widgets: the account
// session, the browser session, the answer flow and the recharge flow.

#include <QMainWindow>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/browser_automation.h"
#include "platform/document_text.h"
#include "platform/keyboard_listener.h"
#include "platform/process_runner.h"
#include "platform/url_opener.h"
#include "service/api_result.h"

class QLabel;
class QStackedWidget;

namespace tavrix {

class AccountSession;
class AnswerFlow;
class ApiClient;
class BrowserSession;
class RechargeFlow;
class TaskQueue;

// The platform facilities and the service the window works with. The default is the real
// desktop and the compiled-in service; tests point it elsewhere.
struct MainWindowEnvironment {
    std::shared_ptr<ApiClient> api_client;                        // null: a client on API_BASE
    std::shared_ptr<platform::BrowserAutomation> automation;      // null: system-browser mode
    std::shared_ptr<platform::PdfText> pdf_text;                  // null: a PDF in the tab is not read
    std::shared_ptr<platform::PictureText> picture_text;          // null: pictures are not read
    std::shared_ptr<platform::ProcessRunner> process_runner;      // null: the real runner
    std::shared_ptr<platform::UrlOpener> url_opener;              // null: the desktop's opener
    std::vector<std::string> browser_executables;                 // empty: the standard list
    std::function<std::unique_ptr<platform::KeyboardListener>()> make_keyboard_listener;
    std::function<bool(std::string *)> keyboard_listener_loadable;
    std::chrono::milliseconds browser_settle_wait{1000};
    std::optional<bool> browser_as_root;                          // unset: whether we run as root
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
    // Any thread; the status line keeps only the last message.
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

    // The parts, for what looks at their state (tests, the close sequence).
    const std::shared_ptr<ApiClient> &api_client() const { return api_client_; }
    AccountSession &account() const { return *account_; }
    BrowserSession &browser() const { return *browser_; }
    AnswerFlow &answers() const { return *answers_; }
    RechargeFlow &recharge() const { return *recharge_; }
    const MainWindowEnvironment &environment() const { return environment_; }
    // The service requests, page reads and browser steps the window asked for, in order.
    TaskQueue &requests() const { return *requests_; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // Cancels what the window asked for and waits for the task in progress to end.
    void finish_requests();

    MainWindowEnvironment environment_;
    std::shared_ptr<ApiClient> api_client_;
    // Made before the parts that post to it and shut down before they go.
    std::unique_ptr<TaskQueue> requests_;
    BrowserSession *browser_ = nullptr;
    AnswerFlow *answers_ = nullptr;
    AccountSession *account_ = nullptr;
    RechargeFlow *recharge_ = nullptr;
    QStackedWidget *stacked_widget_ = nullptr;
    QLabel *status_label_ = nullptr;
};

} // namespace tavrix
