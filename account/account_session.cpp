// The account session: captcha, login, registration, automatic login, logout, account lines.

#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>

#include <algorithm>
#include <optional>
#include <thread>

#include "account/captcha_picture.h"
#include "answer/hotkey_monitor.h"
#include "app/captcha_label.h"
#include "app/gui_post.h"
#include "app/main_window.h"
#include "browser/browser_control.h"
#include "service/api_client.h"
#include "service/json_text.h"

namespace tavrix {

namespace {

struct Credentials {
    QString phone;
    QString password;
    QString captcha;
};

// Every character must have Numeric_Type Decimal or Digit: full-width, superscript and circled
// digits pass, ideographic numerals do not. Length counts characters, not UTF-16 units.
bool valid_phone(const QString &phone)
{
    const QVector<uint> characters = phone.toUcs4();
    if (characters.size() != 11)
        return false;
    for (uint character : characters) {
        if (QChar::digitValue(character) < 0)
            return false;
    }
    return true;
}

// Reads and checks the three login fields; shows the error and gives nothing when they fail.
std::optional<Credentials> read_credentials(MainWindow &window)
{
    // trimmed() removes every Unicode blank, the full-width one included.
    Credentials credentials{window.phone_input->text().trimmed(),
                            window.password_input->text().trimmed(),
                            window.captcha_input->text().trimmed()};
    if (credentials.phone.isEmpty() || credentials.password.isEmpty() || credentials.captcha.isEmpty()) {
        window.show_status("请输入手机号、密码和验证码", true);
        return std::nullopt;
    }
    if (!valid_phone(credentials.phone)) {
        window.show_status("请输入有效的手机号", true);
        return std::nullopt;
    }
    return credentials;
}

} // namespace

void MainWindow::show_captcha_result(const ApiResult &result)
{
    if (!result.success) {
        show_status("获取验证码失败: " + json_member_text(result.data, "message", "未知错误"), true);
        return;
    }
    auto image = result.data.find("image");
    if (image == result.data.end()) {
        show_status("刷新验证码失败: 响应中没有 image", true);
        return;
    }
    if (!image->is_string()) {
        show_status("刷新验证码失败: image 不是文本", true);
        return;
    }
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromStdString(image->get<std::string>()), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        show_status("刷新验证码失败: 无效的Base64数据", true);
        return;
    }
    QPixmap picture;
    const QImage drawn = read_captcha_picture(*decoded);
    if (!drawn.isNull())
        picture = QPixmap::fromImage(drawn).scaled(100, 40, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    captcha_label->setPixmap(picture);
    show_status("验证码已刷新");
}

void MainWindow::refresh_captcha()
{
    show_captcha_result(api_client->get_captcha());
}

void MainWindow::check_login_status()
{
    if (!api_client->token().empty()) {
        const ApiResult info = api_client->get_user_info();
        if (info.success) {
            current_user = info.data;
            update_user_info();
            show_user_page();
            show_url_input();
            start_browser_and_monitor();
            return;
        }
    }
    hide_url_input();
    show_login_page();
}

std::shared_ptr<BrowserControl> MainWindow::make_browser_control()
{
    BrowserEnvironment browser;
    browser.automation = environment_.automation;
    browser.runner = environment_.process_runner;
    browser.opener = environment_.url_opener;
    browser.executables = environment_.browser_executables;
    browser.settle_wait = environment_.browser_settle_wait;
    // The window does not wait for the browser: its first use does.
    browser.start_in_background = true;
    return std::make_shared<BrowserControl>(std::move(browser));
}

void MainWindow::start_browser_and_monitor()
{
    if (!browser_control)
        std::atomic_store(&browser_control, make_browser_control());
    if (!hotkey_monitor) {
        // Monitors that logout stopped and whose threads have ended are done with.
        monitors_.erase(std::remove_if(monitors_.begin(), monitors_.end(),
                                       [](const std::shared_ptr<HotkeyMonitor> &monitor) {
                                           if (!monitor->finished())
                                               return false;
                                           monitor->join();
                                           return true;
                                       }),
                        monitors_.end());
        hotkey_monitor = std::make_shared<HotkeyMonitor>(browser_control, this,
                                                         environment_.make_keyboard_listener());
        monitors_.push_back(hotkey_monitor);
        hotkey_monitor->start();
    }
}

void MainWindow::login()
{
    const std::optional<Credentials> credentials = read_credentials(*this);
    if (!credentials)
        return;
    show_status("正在登录...");
    const ApiResult result = api_client->login(credentials->phone.toStdString(),
                                               credentials->password.toStdString(),
                                               credentials->captcha.toStdString());
    if (result.success) {
        current_user = result.data;
        update_user_info();
        phone_input->clear();
        password_input->clear();
        captcha_input->clear();
        show_user_page();
        show_url_input();
        start_browser_and_monitor();
        refresh_captcha();
        show_status("登录成功");
        return;
    }
    refresh_captcha();
    show_status(json_member_text(result.data, "message", "登录失败"), true);
}

void MainWindow::register_user()
{
    const std::optional<Credentials> credentials = read_credentials(*this);
    if (!credentials)
        return;
    show_status("正在注册...");
    // The worker may outlive the window: it holds the client itself and reaches the window
    // only through guarded posts.
    std::thread([client = api_client, guard = QPointer<MainWindow>(this),
                 phone = credentials->phone.toStdString(),
                 password = credentials->password.toStdString(),
                 captcha = credentials->captcha.toStdString()] {
        const ApiResult registered = client->register_user(phone, password, captcha);
        const ApiResult captcha_result = client->get_captcha();
        post_to_window(guard, [captcha_result](MainWindow &window) {
            window.show_captcha_result(captcha_result);
        });
        post_to_window(guard, [registered](MainWindow &window) {
            if (registered.success)
                window.show_status("注册成功，请登录");
            else
                window.show_status(json_member_text(registered.data, "message", "注册失败"), true);
        });
    }).detach();
}

void MainWindow::logout()
{
    api_client->clear_token();
    current_user = nullptr;
    stop_loop();
    if (hotkey_monitor) {
        hotkey_monitor->stop();
        hotkey_monitor.reset();
    }
    show_login_page();
    hide_url_input();
    show_status("已退出登录");
}

void MainWindow::update_user_info()
{
    if (!current_user.is_object() || current_user.empty())
        return;
    const QString phone = json_plain_text(current_user.value("phone", Json("")));
    const QString coins = json_plain_text(current_user.value("coins", Json(0)));
    user_info->setText("欢迎, " + phone);
    coin_info->setText("元宝数量: " + coins);
}

} // namespace tavrix
