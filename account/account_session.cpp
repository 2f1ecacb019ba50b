// The account session: captcha, login, registration, automatic login, logout, account lines,
// and the announcements of the login page.

#include "account/account_session.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>
#include <utility>

#include "account/captcha_label.h"
#include "account/captcha_picture.h"
#include "ui/untrusted_text.h"
#include "platform/console.h"
#include "platform/gui_thread.h"
#include "service/api_client.h"
#include "service/json_text.h"
#include "service/web_link.h"

namespace tavrix {

namespace {

// Every character must have Numeric_Type Decimal or Digit: full-width, superscript and circled
// digits pass, ideographic numerals do not. Length counts characters, not UTF-16 units.
bool valid_phone(const QString &phone)
{
    // Eleven digits pass. "1380013800a" has the right length but fails at its last character,
    // where digitValue returns -1.
    const QVector<uint> characters = phone.toUcs4();
    if (characters.size() != 11)
        return false;
    for (uint character : characters) {
        if (QChar::digitValue(character) < 0)
            return false;
    }
    return true;
}

// The member's text when the fetch succeeded and it is present and non-empty.
QString announced_text(const ApiResult &result, const char *member)
{
    // A failed fetch and an absent member both come out as an empty string, so callers need to
    // test nothing but isEmpty(): the link loader then leaves its label alone, and the text loader
    // puts in its fallback.
    return result.success ? json_member_text(result.data, member, QString()) : QString();
}

// The button is returned without a parent; the layout it is added to hands it to the widget that
// layout belongs to, which then owns it.
QPushButton *fixed_width_button(const char *text, const char *name, int width)
{
    auto *button = new QPushButton(text);
    button->setObjectName(name);
    button->setFixedWidth(width);
    return button;
}

// An announcement of the login page: its label in a titleless group box that grows with the text.
QGroupBox *announcement_box(const char *name, QLabel *content)
{
    // The box starts without a parent and becomes a child of the login page when added to its
    // layout. In the same way content becomes a child of the box, so deleting the page deletes
    // both.
    auto *group = new QGroupBox("");
    group->setObjectName(name);
    group->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
    auto *layout = new QVBoxLayout(group);
    layout->setContentsMargins(10, 10, 10, 10);
    content->setWordWrap(true);
    layout->addWidget(content);
    return group;
}

} // namespace

// Builds both pages completely before connecting a signal, so no slot can meet a widget pointer
// that is still null. The session keeps a reference to requests, which must therefore outlive it.
// current_user_ starts as JSON null, the value that stands for logged out.
AccountSession::AccountSession(std::shared_ptr<ApiClient> api_client, TaskQueue &requests,
                               std::shared_ptr<platform::UrlOpener> opener, QObject *parent)
    : QObject(parent), api_client_(std::move(api_client)), requests_(requests), opener_(std::move(opener)),
      current_user_(nullptr)
{
    login_page_ = new QWidget();
    login_page_->setObjectName("login_page");
    auto *login_layout = new QVBoxLayout(login_page_);
    login_layout->setSpacing(15);
    login_layout->setContentsMargins(15, 15, 15, 15);

    auto *login_group = new QGroupBox("");
    login_group->setObjectName("login_group");
    auto *form = new QFormLayout(login_group);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    form->setSpacing(12);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    phone_input_ = new QLineEdit();
    phone_input_->setObjectName("phone_input");
    phone_input_->setPlaceholderText("请输入手机号");
    // Limits the length but not the kind of character, and a shorter entry is still possible, so
    // valid_phone has to check again.
    phone_input_->setMaxLength(11);
    password_input_ = new QLineEdit();
    password_input_->setObjectName("password_input");
    password_input_->setEchoMode(QLineEdit::Password);
    password_input_->setPlaceholderText("请输入密码");
    captcha_input_ = new QLineEdit();
    captcha_input_->setObjectName("captcha_input");
    captcha_input_->setPlaceholderText("请输入验证码");
    // An upper limit only: read_credentials asks no more of the code than that it is not empty, so
    // a shorter one goes to the service.
    captcha_input_->setMaxLength(4);
    auto *captcha_row = new QHBoxLayout();
    captcha_label_ = new CaptchaLabel();
    captcha_label_->setObjectName("captcha_label");
    // The same 100 x 40 bounds that show_captcha_result scales the picture to; change the two
    // together.
    captcha_label_->setFixedSize(100, 40);
    captcha_label_->setAlignment(Qt::AlignCenter);
    captcha_label_->setStyleSheet(
        "QLabel { border: 1px solid #cccccc; border-radius: 4px; background-color: white; }");
    QPushButton *refresh_captcha_btn = fixed_width_button("刷新", "refresh_captcha_btn", 60);
    captcha_row->addWidget(captcha_label_);
    captcha_row->addWidget(refresh_captcha_btn);
    form->addRow("手机号:", phone_input_);
    form->addRow("密码:", password_input_);
    form->addRow("验证码:", captcha_input_);
    // The empty label keeps the picture and its refresh button in the field column, under the
    // captcha field.
    form->addRow("", captcha_row);
    login_layout->addWidget(login_group);

    auto *button_row = new QHBoxLayout();
    // These two are kept as members, unlike the refresh button, because set_sending switches them
    // off during a request.
    login_btn_ = fixed_width_button("登录", "login_btn", 120);
    register_btn_ = fixed_width_button("注册", "register_btn", 120);
    button_row->addStretch();
    button_row->addWidget(login_btn_);
    button_row->addSpacing(30);
    button_row->addWidget(register_btn_);
    button_row->addStretch();
    login_layout->addLayout(button_row);

    // No link until the service names a page: a live "#" would go to the desktop's opener as it is.
    official_site_label_ = new QLabel(OFFICIAL_SITE_PLACEHOLDER);
    official_site_label_->setObjectName("official_site_label");
    // Plain text holds until load_official_site has a checked address and switches the label to
    // rich text; a link needs the latter.
    official_site_label_->setTextFormat(Qt::PlainText);
    official_site_label_->setStyleSheet("color: #3b82f6;");
    official_site_label_->setAlignment(Qt::AlignCenter);
    official_site_label_->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // With this off the label emits linkActivated instead of opening the address itself, which is
    // what routes a click through the check in open_official_site.
    official_site_label_->setOpenExternalLinks(false);
    login_layout->addWidget(official_site_label_);

    // The same words load_tutorial passes as its fallback, so the box reads alike before the fetch
    // ends and after an empty answer.
    tutorial_content_ = new QLabel("暂无教程内容");
    tutorial_content_->setObjectName("tutorial_content");
    tutorial_content_->setStyleSheet("font-size: 13px; color: #64748b; line-height: 1.5;");
    login_layout->addWidget(announcement_box("tutorial_group", tutorial_content_));

    notification_content_ = new QLabel("暂无通知");
    // The style sheet's notification rule selects it by this name.
    notification_content_->setObjectName("notification");
    login_layout->addWidget(announcement_box("notification_group", notification_content_));

    user_page_ = new QWidget();
    user_page_->setObjectName("user_page");
    auto *user_layout = new QVBoxLayout(user_page_);
    user_layout->setSpacing(25);
    user_layout->setContentsMargins(20, 20, 20, 20);
    auto *account_lines = new QVBoxLayout();
    user_info_ = new QLabel();
    user_info_->setObjectName("user_info");
    // The phone number and the balance come from the service: shown as written, never as markup.
    user_info_->setTextFormat(Qt::PlainText);
    user_info_->setStyleSheet("font-size: 16px; font-weight: bold; color: #3b82f6;");
    coin_info_ = new QLabel();
    coin_info_->setObjectName("coin_info");
    coin_info_->setTextFormat(Qt::PlainText);
    coin_info_->setStyleSheet("font-size: 14px; color: #64748b; margin-top: 5px;");
    account_lines->addWidget(user_info_);
    account_lines->addWidget(coin_info_);
    user_layout->addLayout(account_lines);
    user_layout->addStretch();
    // The logout button must stay the last item of this layout: add_user_actions works out its
    // insertion point from that.
    user_buttons_ = new QVBoxLayout();
    user_buttons_->setSpacing(15);
    auto *logout_btn = new QPushButton("退出登录");
    logout_btn->setObjectName("logout_btn");
    user_buttons_->addWidget(logout_btn);
    user_layout->addLayout(user_buttons_);
    user_layout->addStretch();

    // Each connection names this as its context object, so it ends with the session and no lambda
    // runs on a destroyed one.
    connect(captcha_label_, &CaptchaLabel::pressed, this, [this] { refresh_captcha(); });
    connect(refresh_captcha_btn, &QPushButton::clicked, this, [this] { refresh_captcha(); });
    connect(login_btn_, &QPushButton::clicked, this, [this] { login(); });
    connect(register_btn_, &QPushButton::clicked, this, [this] { register_user(); });
    connect(logout_btn, &QPushButton::clicked, this, [this] { logout(); });
    connect(official_site_label_, &QLabel::linkActivated, this, [this](const QString &link) { open_official_site(link); });
}

void AccountSession::add_user_actions(std::initializer_list<QWidget *> actions)
{
    // With the logout button alone, count() is 1 and place is 0: two actions go in at 0 and 1, and
    // logout moves to 2. Counting place up keeps the order of the list; a fixed index would
    // reverse it.
    int place = user_buttons_->count() - 1;  // above 退出登录
    for (QWidget *action : actions)
        user_buttons_->insertWidget(place++, action);
}

// Goes from the reply to the picture in steps, each of which the next one relies on: success,
// member present, text, valid Base64. A failure in one of them reports its reason and returns with
// the previous picture still on the label. Whatever the outcome, it writes a status line, so
// callers with a message of their own must send it afterwards.
void AccountSession::show_captcha_result(const ApiResult &result)
{
    if (!result.success) {
        show_status(failure_message(result, "未知错误", "获取验证码失败: "), true);
        return;
    }
    // On JSON that is not an object find() returns end(), so a list or a bare value as reply ends
    // in the same message as a missing member.
    auto image = result.data.find("image");
    if (image == result.data.end()) {
        show_status("刷新验证码失败: 响应中没有 image", true);
        return;
    }
    // Tested first because get<std::string>() throws on another JSON type.
    if (!image->is_string()) {
        show_status("刷新验证码失败: image 不是文本", true);
        return;
    }
    // Without the abort option the decoder skips illegal characters and returns whatever is left,
    // and the test below could not tell a damaged text from a good one.
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromStdString(image->get<std::string>()), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        show_status("刷新验证码失败: 无效的Base64数据", true);
        return;
    }
    QPixmap picture;
    const QImage drawn = read_captcha_picture(*decoded);
    // Bytes that are no readable picture leave the pixmap null, and setting that empties the
    // label, so an outdated captcha does not stay on view. Otherwise the picture is fitted into
    // the bounds with its proportions kept: 200 x 60 becomes 100 x 30.
    if (!drawn.isNull())
        picture = QPixmap::fromImage(drawn).scaled(100, 40, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    captcha_label_->setPixmap(picture);
    show_status("验证码已刷新");
}

// Shared by login and registration, so both send the same trimmed values: a password registered
// with a blank at its end is sent without it both times.
std::optional<AccountSession::Credentials> AccountSession::read_credentials()
{
    // trimmed() removes every Unicode blank, the full-width one included.
    Credentials credentials{phone_input_->text().trimmed(), password_input_->text().trimmed(),
                            captcha_input_->text().trimmed()};
    // Comes before the phone check, so that an empty phone field asks for the missing input
    // instead of calling the number invalid.
    if (credentials.phone.isEmpty() || credentials.password.isEmpty() || credentials.captcha.isEmpty()) {
        show_status("请输入手机号、密码和验证码", true);
        return std::nullopt;
    }
    if (!valid_phone(credentials.phone)) {
        show_status("请输入有效的手机号", true);
        return std::nullopt;
    }
    return credentials;
}

void AccountSession::refresh_captcha()
{
    // The first lambda holds the shared client and not the session, so it keeps the client alive
    // and touches no widget. Work with widgets belongs in the second one, which receives the
    // result.
    requests_.run(
        this, [client = api_client_] { return client->get_captcha(); },
        [this](const ApiResult &result) { show_captcha_result(result); });
}

void AccountSession::check_login_status()
{
    // Without a saved token there is nothing to ask the service, so the answer comes at once and
    // no request is queued.
    if (api_client_->token().empty()) {
        Q_EMIT login_needed();
        return;
    }
    requests_.run(
        this, [client = api_client_] { return client->get_user_info(); },
        [this](const ApiResult &info) {
            // Every failure counts as not logged in, a lost connection as much as a refused token.
            // The token itself is left in place here.
            if (!info.success) {
                Q_EMIT login_needed();
                return;
            }
            // Stored before the signal goes out, because receivers of logged_in may read
            // current_user() straight away.
            current_user_ = info.data;
            update_user_info();
            Q_EMIT logged_in();
        });
}

void AccountSession::login()
{
    const std::optional<Credentials> credentials = read_credentials();
    if (!credentials)
        return;
    // Comes after the checks, whose own message would otherwise be overwritten, and before the
    // request is queued.
    show_status("正在登录...");
    set_sending(true);
    // Either way a used captcha is replaced; the new one is fetched in the same turn, so nothing
    // the window asks for meanwhile comes between the two.
    requests_.run(
        this,
        [client = api_client_, phone = credentials->phone.toStdString(),
         password = credentials->password.toStdString(), captcha = credentials->captcha.toStdString()] {
            // A statement of its own because the order matters: as two arguments of make_pair, the
            // login and the captcha fetch could run in either order.
            ApiResult result = client->login(phone, password, captcha);
            return std::make_pair(std::move(result), client->get_captcha());
        },
        [this](const std::pair<ApiResult, ApiResult> &done) {
            // Done before the outcome is looked at, so the buttons come back after a failure as
            // well as after a success.
            set_sending(false);
            const ApiResult &result = done.first;
            if (result.success) {
                current_user_ = result.data;
                update_user_info();
                // Cleared after a success only; after a refusal the user can correct the entry
                // without typing everything again.
                phone_input_->clear();
                password_input_->clear();
                captcha_input_->clear();
                Q_EMIT logged_in();
                // show_captcha_result writes a status line too, so the login message has to follow
                // it to be the one that stays. The failure branch below keeps the same order.
                show_captcha_result(done.second);
                show_status("登录成功");
                return;
            }
            show_captcha_result(done.second);
            show_status(failure_message(result, "登录失败"), true);
        });
}

void AccountSession::register_user()
{
    const std::optional<Credentials> credentials = read_credentials();
    if (!credentials)
        return;
    show_status("正在注册...");
    set_sending(true);
    requests_.run(
        this,
        [client = api_client_, phone = credentials->phone.toStdString(),
         password = credentials->password.toStdString(), captcha = credentials->captcha.toStdString()] {
            // Registration does not log anyone in: no account is stored and logged_in is not
            // emitted. The fields keep their text, so the user needs to enter just the code of the
            // new captcha before pressing login.
            ApiResult registered = client->register_user(phone, password, captcha);
            return std::make_pair(std::move(registered), client->get_captcha());
        },
        [this](const std::pair<ApiResult, ApiResult> &done) {
            set_sending(false);
            show_captcha_result(done.second);
            if (done.first.success)
                show_status("注册成功，请登录");
            else
                show_status(failure_message(done.first, "注册失败"), true);
        });
}

void AccountSession::set_sending(bool sending)
{
    // The fields are read when the button is pressed: a second press while the first is under
    // way would send the same code again, after the first answer has used it up.
    login_btn_->setEnabled(!sending);
    register_btn_->setEnabled(!sending);
}

void AccountSession::logout()
{
    // Token and account are gone before logged_out is emitted, so a receiver that asks for either
    // finds the logged-out state.
    api_client_->clear_token();
    current_user_ = nullptr;
    Q_EMIT logged_out();
    show_status("已退出登录");
}

void AccountSession::update_user_info()
{
    // value() below throws on anything but an object. An empty or null account leaves the labels
    // as they were instead of showing a nameless user with 0 coins.
    if (!current_user_.is_object() || current_user_.empty())
        return;
    // The defaults apply to missing members: without a phone the line is the greeting alone,
    // without coins the balance reads 0.
    const QString phone = json_plain_text(current_user_.value("phone", Json("")));
    const QString coins = json_plain_text(current_user_.value("coins", Json(0)));
    user_info_->setText("欢迎, " + phone);
    coin_info_->setText("元宝数量: " + coins);
}

void AccountSession::update_coins(const Json &coins)
{
    // A balance can arrive after logout. Writing a member into a null Json would turn it into an
    // object, and the session would then look logged in with coins but no phone.
    if (current_user_.is_null())
        return;
    current_user_["coins"] = coins;
    update_user_info();
}

void AccountSession::show_coin_line(const QString &line)
{
    // The stored account keeps its old balance, so the next update_user_info replaces this line
    // with that value.
    coin_info_->setText(line);
}

void AccountSession::load_external_data()
{
    // These fetches go to the session's own queue, so a slow announcement does not hold up a
    // captcha or a login waiting on requests_.
    load_official_site();
    load_tutorial();
    load_notifications();
}

void AccountSession::load_official_site()
{
    announcements_.run(
        this, [client = api_client_] { return announced_text(client->get_official_site(), "url"); },
        [this](const QString &url) {
            // The label hands its link to the desktop's opener, which would as well start a
            // program for a file: or custom-scheme target: only web pages become the link.
            if (url.isEmpty() || !is_web_page_url(url))
                return;
            // The address comes from the network: escaped, it cannot change the label's markup.
            official_site_label_->setTextFormat(Qt::RichText);
            // The visible text stays the placeholder; the address sits in the link target, which
            // linkActivated passes to open_official_site.
            official_site_label_->setText("<a href=\"" + url.toHtmlEscaped() + "\" class=\"link-label\">" +
                                          OFFICIAL_SITE_PLACEHOLDER + "</a>");
        });
}

void AccountSession::open_official_site(const QString &link)
{
    // Checked again here, whatever the label holds by now: the desktop's opener would as well
    // start a program for a file: or custom-scheme target.
    if (!is_web_page_url(link))
        return;
    // A failure to open goes to the console and not to the status line.
    const Expected<void> opened = opener_->open(link.toStdString());
    if (!opened)
        platform::print_line("打开官网失败: " + opened.error().message);
}

void AccountSession::load_tutorial()
{
    load_text_announcement(&ApiClient::get_tutorial, tutorial_content_, "暂无教程内容");
}

void AccountSession::load_notifications()
{
    load_text_announcement(&ApiClient::get_notifications, notification_content_, "暂无通知");
}

// fallback is captured as a bare pointer and read later by the queued work, so it must outlive the
// call; the string literals passed here do. fetch selects the request, which lets one body serve
// both the tutorial and the notification.
void AccountSession::load_text_announcement(ApiResult (ApiClient::*fetch)(), QLabel *label, const char *fallback)
{
    announcements_.run(
        this,
        [client = api_client_, fetch, fallback] {
            // The fallback is chosen in the work step, so the second lambda receives text that is
            // ready to show, whether the fetch failed, came back empty or succeeded.
            QString text = announced_text(((*client).*fetch)(), "content");
            return text.isEmpty() ? QString(fallback) : text;
        },
        [label](const QString &text) { show_untrusted_text(label, text); });
}

} // namespace tavrix
