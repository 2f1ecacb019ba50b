#include "app/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>

#include "answer/answer_overlay.h"
#include "answer/answer_surface.h"
#include "answer/hotkey_monitor.h"
#include "answer/loop_thread.h"
#include "app/captcha_label.h"
#include "app/startup.h"
#include "browser/browser_control.h"
#include "platform/console.h"
#include "recharge/payment_polling_thread.h"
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
const int RECHARGE_AMOUNTS[] = {10, 20, 30, 40};

} // namespace

MainWindowEnvironment default_environment()
{
    MainWindowEnvironment environment;
    environment.automation = automation_module();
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

    api_client = environment_.api_client ? environment_.api_client : std::make_shared<ApiClient>();
    browser_control.reset();
    hotkey_monitor.reset();
    payment_thread = nullptr;
    answer_overlay = new AnswerOverlay();
    {
        const AnswerSurfaceChoice choice = choose_answer_surface();
        print_answer_surface_choice(choice);
        answer_surface = new AnswerSurface(answer_overlay, choice);
    }
    loop_thread = nullptr;
    current_user = nullptr;
    init_ui();
    check_login_status();
    load_external_data();
    loop_coin_deducted = std::make_shared<std::atomic<bool>>(false);
    setup_linux_environment();
    refresh_captcha();
}

MainWindow::~MainWindow()
{
    // Normally the close sequence and join_workers() have done this already; a window that is
    // destroyed without being closed must not leave threads that still use it.
    stop_all_pollers();
    join_workers();
    delete answer_surface;
    delete answer_overlay;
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

    // Title row
    auto *title_row = new QHBoxLayout();
    auto *title_label = new QLabel("Tavrixlinux-1.2");
    title_label->setObjectName("title-label");
    auto *version_label = new QLabel("v1.1");
    version_label->setStyleSheet("color: #94a3b8; font-size: 12px;");
    title_row->addWidget(title_label);
    title_row->addWidget(version_label);
    title_row->addStretch();
    main_layout->addLayout(title_row);

    // URL row
    url_container = new QWidget();
    url_layout = new QHBoxLayout(url_container);
    url_input = new QLineEdit();
    url_input->setPlaceholderText("请输入URL地址");
    open_url_btn = new QPushButton("打开网页");
    url_layout->addWidget(url_input);
    url_layout->addWidget(open_url_btn);
    url_container->hide();
    main_layout->addWidget(url_container);

    // Loop settings row
    loop_settings = new QWidget();
    auto *loop_layout = new QHBoxLayout(loop_settings);
    loop_layout->setContentsMargins(0, 0, 0, 0);
    auto *loop_label = new QLabel("循环间隔(秒):");
    loop_interval = new QLineEdit("5");
    loop_interval->setFixedWidth(60);
    loop_interval->setValidator(new QIntValidator(1, 60, loop_interval));
    start_loop_btn = new QPushButton("开始循环获取");
    loop_layout->addWidget(loop_label);
    loop_layout->addWidget(loop_interval);
    loop_layout->addWidget(start_loop_btn);
    loop_layout->addStretch();
    loop_settings->hide();
    main_layout->addWidget(loop_settings);

    stacked_widget = new QStackedWidget();

    // Login page
    login_page = new QWidget();
    auto *login_layout = new QVBoxLayout(login_page);
    login_layout->setSpacing(15);
    login_layout->setContentsMargins(15, 15, 15, 15);

    login_group = new QGroupBox("");
    auto *form = new QFormLayout(login_group);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    form->setSpacing(12);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    phone_input = new QLineEdit();
    phone_input->setPlaceholderText("请输入手机号");
    phone_input->setMaxLength(11);
    password_input = new QLineEdit();
    password_input->setEchoMode(QLineEdit::Password);
    password_input->setPlaceholderText("请输入密码");
    captcha_input = new QLineEdit();
    captcha_input->setPlaceholderText("请输入验证码");
    captcha_input->setMaxLength(4);
    auto *captcha_row = new QHBoxLayout();
    captcha_label = new CaptchaLabel();
    captcha_label->setFixedSize(100, 40);
    captcha_label->setAlignment(Qt::AlignCenter);
    captcha_label->setStyleSheet(
        "QLabel { border: 1px solid #cccccc; border-radius: 4px; background-color: white; }");
    refresh_captcha_btn = new QPushButton("刷新");
    refresh_captcha_btn->setFixedWidth(60);
    captcha_row->addWidget(captcha_label);
    captcha_row->addWidget(refresh_captcha_btn);
    form->addRow("手机号:", phone_input);
    form->addRow("密码:", password_input);
    form->addRow("验证码:", captcha_input);
    form->addRow("", captcha_row);
    login_layout->addWidget(login_group);

    auto *button_row = new QHBoxLayout();
    login_btn = new QPushButton("登录");
    login_btn->setFixedWidth(120);
    register_btn = new QPushButton("注册");
    register_btn->setFixedWidth(120);
    button_row->addStretch();
    button_row->addWidget(login_btn);
    button_row->addSpacing(30);
    button_row->addWidget(register_btn);
    button_row->addStretch();
    login_layout->addLayout(button_row);

    official_site_label = new QLabel("<a href=\"#\" class=\"link-label\">点我访问官网</a>");
    official_site_label->setAlignment(Qt::AlignCenter);
    official_site_label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    official_site_label->setOpenExternalLinks(true);
    login_layout->addWidget(official_site_label);

    tutorial_group = new QGroupBox("");
    tutorial_group->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
    auto *tutorial_layout = new QVBoxLayout(tutorial_group);
    tutorial_layout->setContentsMargins(10, 10, 10, 10);
    tutorial_content = new QLabel("暂无教程内容");
    tutorial_content->setWordWrap(true);
    tutorial_content->setStyleSheet("font-size: 13px; color: #64748b; line-height: 1.5;");
    tutorial_layout->addWidget(tutorial_content);
    login_layout->addWidget(tutorial_group);

    notification_group = new QGroupBox("");
    notification_group->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
    auto *notification_layout = new QVBoxLayout(notification_group);
    notification_layout->setContentsMargins(10, 10, 10, 10);
    notification_content = new QLabel("暂无通知");
    notification_content->setWordWrap(true);
    notification_content->setObjectName("notification");
    notification_layout->addWidget(notification_content);
    login_layout->addWidget(notification_group);

    // User page
    user_page = new QWidget();
    auto *user_layout = new QVBoxLayout(user_page);
    user_layout->setSpacing(25);
    user_layout->setContentsMargins(20, 20, 20, 20);
    auto *account_lines = new QVBoxLayout();
    user_info = new QLabel();
    // The phone number and the balance come from the service: shown as written, never as markup.
    user_info->setTextFormat(Qt::PlainText);
    user_info->setStyleSheet("font-size: 16px; font-weight: bold; color: #3b82f6;");
    coin_info = new QLabel();
    coin_info->setTextFormat(Qt::PlainText);
    coin_info->setStyleSheet("font-size: 14px; color: #64748b; margin-top: 5px;");
    account_lines->addWidget(user_info);
    account_lines->addWidget(coin_info);
    user_layout->addLayout(account_lines);
    user_layout->addStretch();
    auto *user_buttons = new QVBoxLayout();
    user_buttons->setSpacing(15);
    get_answer_btn = new QPushButton("获取当前答案 (或按Shift+Q)");
    loop_control_btn = new QPushButton("循环获取答案 (或按Shift+L)");
    recharge_btn = new QPushButton("充值元宝");
    logout_btn = new QPushButton("退出登录");
    user_buttons->addWidget(get_answer_btn);
    user_buttons->addWidget(loop_control_btn);
    user_buttons->addWidget(recharge_btn);
    user_buttons->addWidget(logout_btn);
    user_layout->addLayout(user_buttons);
    user_layout->addStretch();

    // Recharge page
    recharge_page = new QWidget();
    auto *recharge_layout = new QVBoxLayout(recharge_page);
    recharge_layout->setSpacing(20);
    recharge_layout->setContentsMargins(20, 20, 20, 20);
    auto *recharge_label = new QLabel("选择充值金额");
    recharge_label->setStyleSheet("font-size: 16px; font-weight: bold; color: #3b82f6;");
    recharge_label->setAlignment(Qt::AlignCenter);
    recharge_layout->addWidget(recharge_label);
    auto *amount_grid = new QGridLayout();
    amount_grid->setSpacing(20);
    coin_buttons.clear();
    int index = 0;
    for (int amount : RECHARGE_AMOUNTS) {
        auto *button = new QPushButton(QString("%1元宝 (%1元)").arg(amount));
        amount_grid->addWidget(button, index / 2, index % 2);
        coin_buttons.push_back(button);
        connect(button, &QPushButton::clicked, this, [this, amount] { initiate_recharge(amount); });
        ++index;
    }
    recharge_layout->addLayout(amount_grid);
    payment_info = new QLabel();
    payment_info->setTextFormat(Qt::PlainText);
    payment_info->setAlignment(Qt::AlignCenter);
    payment_info->setWordWrap(true);
    payment_info->setStyleSheet("color: #64748b; margin: 10px 0;");
    payment_info->hide();
    recharge_layout->addWidget(payment_info);
    auto *payment_buttons = new QHBoxLayout();
    payment_buttons->setSpacing(20);
    check_payment_btn = new QPushButton("检查支付状态");
    check_payment_btn->hide();
    cancel_payment_btn = new QPushButton("取消支付");
    cancel_payment_btn->hide();
    payment_buttons->addStretch();
    payment_buttons->addWidget(check_payment_btn);
    payment_buttons->addWidget(cancel_payment_btn);
    payment_buttons->addStretch();
    recharge_layout->addLayout(payment_buttons);
    recharge_layout->addStretch();
    auto *back_btn = new QPushButton("返回用户中心");
    recharge_layout->addWidget(back_btn);

    stacked_widget->addWidget(login_page);
    stacked_widget->addWidget(user_page);
    stacked_widget->addWidget(recharge_page);
    stacked_widget->setCurrentIndex(0);
    main_layout->addWidget(stacked_widget);

    status_label = new QLabel();
    // Many messages carry the service's own words.
    status_label->setTextFormat(Qt::PlainText);
    status_label->setAlignment(Qt::AlignCenter);
    status_label->setWordWrap(true);
    status_label->setObjectName("info-label");
    main_layout->addWidget(status_label);

    connect(open_url_btn, &QPushButton::clicked, this, [this] { open_url(); });
    connect(start_loop_btn, &QPushButton::clicked, this, [this] { toggle_loop(); });
    connect(captcha_label, &CaptchaLabel::pressed, this, [this] { refresh_captcha(); });
    connect(refresh_captcha_btn, &QPushButton::clicked, this, [this] { refresh_captcha(); });
    connect(login_btn, &QPushButton::clicked, this, [this] { login(); });
    connect(register_btn, &QPushButton::clicked, this, [this] { register_user(); });
    connect(get_answer_btn, &QPushButton::clicked, this, [this] { get_answer(); });
    connect(loop_control_btn, &QPushButton::clicked, this, [this] { toggle_loop(); });
    connect(recharge_btn, &QPushButton::clicked, this, [this] { show_recharge_page(); });
    connect(logout_btn, &QPushButton::clicked, this, [this] { logout(); });
    connect(check_payment_btn, &QPushButton::clicked, this, [this] { check_payment(); });
    connect(cancel_payment_btn, &QPushButton::clicked, this, [this] { cancel_payment(); });
    connect(back_btn, &QPushButton::clicked, this, [this] { show_user_page(); });

    // The style sheet rebuilds label palettes when it polishes them; the link colour goes on
    // top of that.
    official_site_label->ensurePolished();
    QPalette link_palette = official_site_label->palette();
    link_palette.setColor(QPalette::Link, QColor(LINK_COLOR));
    link_palette.setColor(QPalette::LinkVisited, QColor(LINK_COLOR));
    official_site_label->setPalette(link_palette);

    current_payment_id = nullptr;
}

void MainWindow::run_on_gui(std::function<void()> fn)
{
    if (QThread::currentThread() == thread()) {
        fn();
        return;
    }
    // Queued to this window: Qt drops it when the window is destroyed before delivery.
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void MainWindow::show_status(const QString &text, bool is_error)
{
    run_on_gui([this, text, is_error] {
        status_label->setText(text);
        status_label->setStyleSheet(is_error ? "color: #e04545; font-size: 12px;"
                                             : "color: #45a045; font-size: 12px;");
    });
}

void MainWindow::show_login_page()
{
    stacked_widget->setCurrentIndex(0);
}

void MainWindow::show_user_page()
{
    stacked_widget->setCurrentIndex(1);
}

void MainWindow::show_recharge_page()
{
    stacked_widget->setCurrentIndex(2);
    reset_payment_state();
}

void MainWindow::show_url_input()
{
    url_container->show();
    loop_settings->show();
}

void MainWindow::hide_url_input()
{
    url_container->hide();
    loop_settings->hide();
}

void MainWindow::setup_linux_environment()
{
    check_linux_dependencies();
}

void MainWindow::check_linux_dependencies()
{
    const platform::ProcessResult which = environment_.process_runner->run(
        "which", {"xdg-open"}, platform::ProcessOutput::Discard, std::chrono::seconds(5));
    const bool xdg_missing = !which.finished_ok();
    std::string why;
    const bool listener_missing = !environment_.keyboard_listener_loadable(&why);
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
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    stop_loop();
    if (hotkey_monitor)
        hotkey_monitor->stop();
    // Pollers of earlier orders still following them are stopped as well: none may outlive
    // the window.
    stop_all_pollers();
    // Quit the browser the way its own window does, so its profile records a clean exit and
    // the next start offers no "restore pages".
    if (browser_control)
        browser_control->close_browser();
    event->accept();
}

void MainWindow::stop_all_pollers()
{
    for (auto &poller : pollers_) {
        if (poller)
            poller->stop();
    }
}

void MainWindow::join_workers()
{
    // After the close sequence these have been asked to stop already; asking again makes the
    // wait safe whichever way the event loop ended.
    for (auto &worker : loop_workers_)
        worker->stop();
    for (auto &monitor : monitors_)
        monitor->stop();
    for (auto &worker : loop_workers_)
        worker->join();
    for (auto &monitor : monitors_)
        monitor->join();
}

} // namespace tavrix
