#pragma once
// The account session: the login page (captcha, login, registration, the announcements), the
// automatic login with a saved token, logout, and the account lines of the user page.

#include <QObject>
#include <QString>

#include <initializer_list>
#include <memory>
#include <optional>

#include "platform/task_queue.h"
#include "platform/url_opener.h"
#include "service/api_result.h"

class QBoxLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace tavrix {

class ApiClient;
class CaptchaLabel;

// The official-site label's text until the service has named a web page to link to.
inline constexpr const char *OFFICIAL_SITE_PLACEHOLDER = "点我访问官网";

class AccountSession : public QObject {
    Q_OBJECT

public:
    // Captcha, login and registration run on requests, behind whatever the window asked for
    // before; the announcements on a queue of the session's own, beside them. opener takes the
    // official-site link to the desktop's browser.
    AccountSession(std::shared_ptr<ApiClient> api_client, TaskQueue &requests,
                   std::shared_ptr<platform::UrlOpener> opener, QObject *parent = nullptr);

    // The two pages this session owns; the window stacks them.
    QWidget *login_page() const { return login_page_; }
    QWidget *user_page() const { return user_page_; }
    // Buttons of other parts go on the user page, in this order, above 退出登录.
    void add_user_actions(std::initializer_list<QWidget *> actions);

    void refresh_captcha();
    void check_login_status();
    void login();
    void register_user();
    void logout();
    void update_user_info();
    void load_external_data();
    void load_official_site();
    void load_tutorial();
    void load_notifications();
    // The official-site link was activated: only a web page is handed on.
    void open_official_site(const QString &link);

    // The account as the service last described it; null when logged out.
    const Json &current_user() const { return current_user_; }
    // A balance the service reported elsewhere (after a payment), kept and shown.
    void update_coins(const Json &coins);
    // A balance line written as is (after an answer), without touching the account.
    void show_coin_line(const QString &line);

Q_SIGNALS:
    // Someone is logged in (typed or saved): the user page and the browser follow.
    void logged_in();
    void logged_out();
    // The start found no valid saved login.
    void login_needed();
    void status(const QString &text, bool is_error);

private:
    struct Credentials {
        QString phone;
        QString password;
        QString captcha;
    };
    // The three login fields, checked; nothing (and the reason on the status line) when they fail.
    std::optional<Credentials> read_credentials();
    void show_captcha_result(const ApiResult &result);
    // 登录 and 注册 are off while a login or registration is under way.
    void set_sending(bool sending);
    void show_status(const QString &text, bool is_error = false) { Q_EMIT status(text, is_error); }
    void load_text_announcement(ApiResult (ApiClient::*fetch)(), QLabel *label, const char *fallback);

    std::shared_ptr<ApiClient> api_client_;
    TaskQueue &requests_;
    // Joined when the session goes, after the window's close has cancelled the requests.
    TaskQueue announcements_{"announcements"};
    std::shared_ptr<platform::UrlOpener> opener_;
    Json current_user_;

    QWidget *login_page_ = nullptr;
    QLineEdit *phone_input_ = nullptr;
    QLineEdit *password_input_ = nullptr;
    QLineEdit *captcha_input_ = nullptr;
    CaptchaLabel *captcha_label_ = nullptr;
    QPushButton *login_btn_ = nullptr;
    QPushButton *register_btn_ = nullptr;
    QLabel *official_site_label_ = nullptr;
    QLabel *tutorial_content_ = nullptr;
    QLabel *notification_content_ = nullptr;
    QWidget *user_page_ = nullptr;
    QLabel *user_info_ = nullptr;
    QLabel *coin_info_ = nullptr;
    QBoxLayout *user_buttons_ = nullptr;
};

} // namespace tavrix
