#include "app/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "account/account_session.h"
#include "answer/answer_flow.h"
#include "app/startup.h"
#include "browser/browser_session.h"
#include "platform/console.h"
#include "platform/gui_thread.h"
#include "platform/task_queue.h"
#include "recharge/recharge_flow.h"
#include "service/api_client.h"

namespace tavrix {

namespace {

// The four rules named after single widgets select them by object name; the official-site
// anchor gets its colour from the label's link palette.
const char *const WINDOW_STYLE_SHEET = R"(
QMainWindow { background-color: #f5f7fa; }
QWidget { font-size: 14px; }
QLabel { color: #333333; }
QLineEdit { padding: 8px; border: 1px solid #cccccc; border-radius: 4px; background-color: white; }
QLineEdit:focus { border-color: #3b82f6; outline: none; }
QPushButton { background-color: #3b82f6; color: white; padding: 8px 16px; border-radius: 4px; border: none; }
QPushButton:hover { background-color: #2563eb; }
QPushButton:pressed { background-color: #1d4ed8; }
QPushButton:disabled { background-color: #94a3b8; }
QGroupBox { border: 1px solid #e2e8f0; border-radius: 6px; margin-top: 10px; padding: 15px; }
QGroupBox::title { subcontrol-origin: margin; left: 10px; top: -10px; background-color: #f5f7fa; padding: 0 5px; color: #3b82f6; font-weight: bold; }
#title-label { font-size: 18px; font-weight: bold; color: #3b82f6; }
#info-label { color: #64748b; font-size: 12px; }
#notification { background-color: #fff3cd; color: #856404; padding: 8px; border-radius: 4px; border: 1px solid #ffeeba; margin: 5px 0; }
)";

const char *const LINK_COLOR = "#3b82f6";

} // namespace

MainWindowEnvironment default_environment()
{
    MainWindowEnvironment environment;
    environment.automation = automation_module();
    environment.pdf_text = pdf_text_module();
    environment.picture_text = picture_text_module();
    return environment;
}

MainWindow::MainWindow(MainWindowEnvironment environment)
    : QMainWindow(nullptr), environment_(std::move(environment))
{
    if (!environment_.process_runner)
        environment_.process_runner = platform::make_process_runner();
    if (!environment_.url_opener)
        environment_.url_opener = platform::make_desktop_url_opener();
    if (environment_.browser_executables.empty())
        environment_.browser_executables = BROWSER_EXECUTABLES;
    if (!environment_.make_keyboard_listener)
        environment_.make_keyboard_listener = [] { return platform::make_session_keyboard_listener(); };
    if (!environment_.keyboard_listener_loadable)
        environment_.keyboard_listener_loadable = platform::session_keyboard_listener_loadable;
    api_client_ = environment_.api_client ? environment_.api_client : std::make_shared<ApiClient>();
    // Rich text colours an anchor from the application's palette when the text is parsed; a
    // label's own palette never reaches it. So the brand colour goes there before the first
    // link is parsed.
    QPalette palette = QGuiApplication::palette();
    palette.setColor(QPalette::Link, QColor(LINK_COLOR));
    palette.setColor(QPalette::LinkVisited, QColor(LINK_COLOR));
    QApplication::setPalette(palette);

    BrowserEnvironment browser;
    browser.automation = environment_.automation;
    browser.pdf_text = environment_.pdf_text;
    browser.picture_text = environment_.picture_text;
    browser.runner = environment_.process_runner;
    browser.opener = environment_.url_opener;
    browser.executables = environment_.browser_executables;
    browser.settle_wait = environment_.browser_settle_wait;
    if (environment_.browser_as_root)
        browser.as_root = *environment_.browser_as_root;
    requests_ = std::make_unique<TaskQueue>("requests");
    browser_ = new BrowserSession(std::move(browser), *requests_, this);
    // The answer window's choice is printed first, before anything a login starts.
    answers_ = new AnswerFlow(api_client_, *browser_, *requests_, environment_.make_keyboard_listener, this);
    account_ = new AccountSession(api_client_, *requests_, environment_.url_opener, this);
    recharge_ = new RechargeFlow(api_client_, *browser_, *requests_, environment_.payment_poll_interval, this);

    // Status lines come from worker threads too; show_status itself hands them over.
    const auto status = [this](const QString &text, bool is_error) { show_status(text, is_error); };
    connect(browser_, &BrowserSession::status, this, status, Qt::DirectConnection);
    connect(answers_, &AnswerFlow::status, this, status, Qt::DirectConnection);
    connect(account_, &AccountSession::status, this, status, Qt::DirectConnection);
    connect(recharge_, &RechargeFlow::status, this, status, Qt::DirectConnection);
    connect(browser_, &BrowserSession::start_requested, this, [this] { start_browser_and_monitor(); });
    connect(account_, &AccountSession::logged_in, this, [this] {
        show_user_page();
        show_url_input();
        start_browser_and_monitor();
    });
    connect(account_, &AccountSession::login_needed, this, [this] {
        hide_url_input();
        show_login_page();
    });
    connect(account_, &AccountSession::logged_out, this, [this] {
        stop_loop();
        answers_->stop_hotkeys();
        show_login_page();
        hide_url_input();
    });
    connect(answers_, &AnswerFlow::balance_line, account_, &AccountSession::show_coin_line);
    connect(recharge_, &RechargeFlow::coins_reported, account_, &AccountSession::update_coins);
    connect(recharge_, &RechargeFlow::page_requested, this, [this] { show_recharge_page(); });
    connect(recharge_, &RechargeFlow::back_requested, this, [this] { show_user_page(); });

    init_ui();
    check_login_status();
    load_external_data();
    setup_linux_environment();
    refresh_captcha();
}

MainWindow::~MainWindow()
{
    // Normally the close sequence and join_workers() have done this already; a window that is
    // destroyed without being closed must not leave threads that still use it.
    recharge_->stop_all_pollers();
    finish_requests();
    join_workers();
    // Its tasks use the parts, which go after this body.
    requests_.reset();
}

void MainWindow::finish_requests()
{
    // Nothing the window waits for here is the network: requests in flight fail within about a
    // second, and a page read or browser step ends by its own limit.
    api_client_->cancel_requests();
    if (!requests_->shut_down(std::chrono::seconds(10)))
        platform::print_line("警告: 后台请求未能及时结束");
}

void MainWindow::init_ui()
{
    setFont(QFont("Microsoft YaHei"));
    setWindowTitle("Tavrix-Linux版本");
    setGeometry(100, 100, 550, 900);
    setMinimumSize(500, 800);
    // The fixed place assumes room below it; on a short screen, or at a large desktop scale,
    // the window moves up so that the status line and buttons stay on the screen.
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        if (geometry().bottom() > area.bottom())
            move(x(), std::max(area.top(), area.bottom() + 1 - height()));
    }
    setStyleSheet(WINDOW_STYLE_SHEET);

    auto *central = new QWidget(this);
    setCentralWidget(central);
    auto *main_layout = new QVBoxLayout(central);
    main_layout->setContentsMargins(20, 20, 20, 20);
    main_layout->setSpacing(10);

    auto *title_row = new QHBoxLayout();
    auto *title_label = new QLabel("Tavrixlinux-1.2");
    title_label->setObjectName("title-label");
    auto *version_label = new QLabel("v1.1");
    version_label->setStyleSheet("color: #94a3b8; font-size: 12px;");
    title_row->addWidget(title_label);
    title_row->addWidget(version_label);
    title_row->addStretch();
    main_layout->addLayout(title_row);

    main_layout->addWidget(browser_->url_row());
    main_layout->addWidget(answers_->loop_row());

    account_->add_user_actions({answers_->answer_button(), answers_->loop_button(), recharge_->entry_button()});
    stacked_widget_ = new QStackedWidget();
    stacked_widget_->setObjectName("stacked_widget");
    stacked_widget_->addWidget(account_->login_page());
    stacked_widget_->addWidget(account_->user_page());
    stacked_widget_->addWidget(recharge_->page());
    stacked_widget_->setCurrentIndex(0);
    main_layout->addWidget(stacked_widget_);

    status_label_ = new QLabel();
    // Many messages carry the service's own words.
    status_label_->setTextFormat(Qt::PlainText);
    status_label_->setAlignment(Qt::AlignCenter);
    status_label_->setWordWrap(true);
    // The style sheet's status rule selects it by this name.
    status_label_->setObjectName("info-label");
    main_layout->addWidget(status_label_);
}

void MainWindow::show_status(const QString &text, bool is_error)
{
    run_on_gui(this, [this, text, is_error] {
        status_label_->setText(text);
        status_label_->setStyleSheet(is_error ? "color: #e04545; font-size: 12px;"
                                              : "color: #45a045; font-size: 12px;");
    });
}

void MainWindow::show_login_page()
{
    stacked_widget_->setCurrentIndex(0);
}

void MainWindow::show_user_page()
{
    stacked_widget_->setCurrentIndex(1);
}

void MainWindow::show_recharge_page()
{
    stacked_widget_->setCurrentIndex(2);
    reset_payment_state();
}

void MainWindow::show_url_input()
{
    browser_->url_row()->show();
    answers_->loop_row()->show();
}

void MainWindow::hide_url_input()
{
    browser_->url_row()->hide();
    answers_->loop_row()->hide();
}

void MainWindow::setup_linux_environment()
{
    check_linux_dependencies();
}

void MainWindow::check_linux_dependencies()
{
    // Only the console hears of it; the window does not wait for the programs it runs.
    requests_->post([runner = environment_.process_runner, loadable = environment_.keyboard_listener_loadable] {
        const platform::ProcessResult which =
            runner->run("which", {"xdg-open"}, platform::ProcessOutput::Discard, std::chrono::seconds(5));
        const bool xdg_missing = !which.finished_ok();
        std::string why;
        const bool listener_missing = !loadable(&why);
        if (!xdg_missing && !listener_missing)
            return;

        const platform::KeyboardListenerAdvice listener = platform::session_keyboard_listener_advice();
        std::string labels;
        if (xdg_missing)
            labels = "xdg-utils";
        if (listener_missing)
            labels += std::string(labels.empty() ? "" : ", ") + listener.label;
        platform::print_line("警告: 缺少以下依赖: " + labels);
        platform::print_line("请使用以下命令安装:");
        if (xdg_missing)
            platform::print_line("sudo apt install xdg-utils");
        if (listener_missing) {
            platform::print_line(listener.install);
            for (const std::string &note : listener.notes)
                platform::print_line(note);
        }
    });
}

void MainWindow::join_workers()
{
    answers_->join_workers();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    stop_loop();
    answers_->stop_hotkeys();
    // Pollers of earlier orders still following them are stopped as well: none may outlive
    // the window.
    recharge_->stop_all_pollers();
    finish_requests();
    // Quit the browser the way its own window does, so its profile records a clean exit and
    // the next start offers no "restore pages".
    browser_->close_browser();
    event->accept();
}

// The operations of the parts, under the names the rest of the client knows them by.

void MainWindow::refresh_captcha() { account_->refresh_captcha(); }
void MainWindow::check_login_status() { account_->check_login_status(); }
void MainWindow::login() { account_->login(); }
void MainWindow::register_user() { account_->register_user(); }
void MainWindow::logout() { account_->logout(); }
void MainWindow::update_user_info() { account_->update_user_info(); }
void MainWindow::load_external_data() { account_->load_external_data(); }
void MainWindow::load_official_site() { account_->load_official_site(); }
void MainWindow::load_tutorial() { account_->load_tutorial(); }
void MainWindow::load_notifications() { account_->load_notifications(); }

void MainWindow::start_browser_and_monitor()
{
    browser_->ensure_control();
    answers_->start_hotkeys();
}

void MainWindow::open_url() { browser_->open_url(); }

void MainWindow::get_answer(const QString &content, bool visibility_toggle, bool is_loop,
                            std::shared_ptr<std::atomic<bool>> loop_run)
{
    answers_->get_answer(content, visibility_toggle, is_loop, std::move(loop_run));
}

void MainWindow::toggle_loop() { answers_->toggle_loop(); }
void MainWindow::stop_loop() { answers_->stop_loop(); }

void MainWindow::initiate_recharge(int amount) { recharge_->initiate_recharge(amount); }
void MainWindow::on_payment_updated(const Json &data, const Json &payment_id)
{
    recharge_->on_payment_updated(data, payment_id);
}
void MainWindow::check_payment() { recharge_->check_payment(); }
void MainWindow::cancel_payment() { recharge_->cancel_payment(); }
void MainWindow::reset_payment_state() { recharge_->reset_payment_state(); }

} // namespace tavrix
