/*
 * Resolves the widgets once and hands them to tests as typed pointers. ui() builds a WindowUi,
 * whose constructor runs named() for each widget, so a missing one ends the test program right
 * there instead of surfacing later as a null pointer. The pointers own nothing and are valid only
 * as long as the window's widgets; a test that builds another window needs a new WindowUi.
 */
#pragma once
// The main window's widgets as a user sees them, found by object name: the parts keep their
// widgets to themselves, tests look them up the way an accessibility tool would.

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>

#include <vector>

#include "account/captcha_label.h"
#include "app/main_window.h"

namespace tavrix::test {

// The result is not null, so callers use it unchecked. T must be a QObject class with its own
// meta-object, which both the search and the failure message use.
template <typename T>
T *named(const QObject &root, const char *name)
{
    // The search goes through all levels of children and matches type as well as name: a QLabel
    // called "login_btn" is not found when a QPushButton is asked for.
    T *found = root.findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("the window has no %s named '%s'", T::staticMetaObject.className(), name);
    return found;
}

// Members are initialised in the order they are declared below, not in the order of the
// constructor's list; keep the two alike when adding a widget, or compilers warn.
struct WindowUi {
    explicit WindowUi(const MainWindow &w)
        : url_container(named<QWidget>(w, "url_container")), url_input(named<QLineEdit>(w, "url_input")),
          open_url_btn(named<QPushButton>(w, "open_url_btn")), loop_settings(named<QWidget>(w, "loop_settings")),
          loop_interval(named<QLineEdit>(w, "loop_interval")), start_loop_btn(named<QPushButton>(w, "start_loop_btn")),
          stacked_widget(named<QStackedWidget>(w, "stacked_widget")), login_page(named<QWidget>(w, "login_page")),
          login_group(named<QGroupBox>(w, "login_group")), phone_input(named<QLineEdit>(w, "phone_input")),
          password_input(named<QLineEdit>(w, "password_input")), captcha_input(named<QLineEdit>(w, "captcha_input")),
          captcha_label(named<CaptchaLabel>(w, "captcha_label")),
          refresh_captcha_btn(named<QPushButton>(w, "refresh_captcha_btn")), login_btn(named<QPushButton>(w, "login_btn")),
          register_btn(named<QPushButton>(w, "register_btn")), official_site_label(named<QLabel>(w, "official_site_label")),
          tutorial_group(named<QGroupBox>(w, "tutorial_group")), tutorial_content(named<QLabel>(w, "tutorial_content")),
          notification_group(named<QGroupBox>(w, "notification_group")),
          notification_content(named<QLabel>(w, "notification")), user_page(named<QWidget>(w, "user_page")),
          user_info(named<QLabel>(w, "user_info")), coin_info(named<QLabel>(w, "coin_info")),
          get_answer_btn(named<QPushButton>(w, "get_answer_btn")), loop_control_btn(named<QPushButton>(w, "loop_control_btn")),
          recharge_btn(named<QPushButton>(w, "recharge_btn")), logout_btn(named<QPushButton>(w, "logout_btn")),
          recharge_page(named<QWidget>(w, "recharge_page")),
          coin_buttons{named<QPushButton>(w, "coin_button_10"), named<QPushButton>(w, "coin_button_20"),
                       named<QPushButton>(w, "coin_button_30"), named<QPushButton>(w, "coin_button_40")},
          payment_info(named<QLabel>(w, "payment_info")), check_payment_btn(named<QPushButton>(w, "check_payment_btn")),
          cancel_payment_btn(named<QPushButton>(w, "cancel_payment_btn")), status_label(named<QLabel>(w, "info-label"))
    {
    }

    QWidget *url_container;
    QLineEdit *url_input;
    QPushButton *open_url_btn;
    QWidget *loop_settings;
    QLineEdit *loop_interval;
    QPushButton *start_loop_btn;
    QStackedWidget *stacked_widget;
    QWidget *login_page;
    QGroupBox *login_group;
    QLineEdit *phone_input;
    QLineEdit *password_input;
    QLineEdit *captcha_input;
    CaptchaLabel *captcha_label;
    QPushButton *refresh_captcha_btn;
    QPushButton *login_btn;
    QPushButton *register_btn;
    QLabel *official_site_label;
    QGroupBox *tutorial_group;
    QLabel *tutorial_content;
    QGroupBox *notification_group;
    // The object name is "notification", without the member's suffix.
    QLabel *notification_content;
    QWidget *user_page;
    QLabel *user_info;
    QLabel *coin_info;
    QPushButton *get_answer_btn;
    QPushButton *loop_control_btn;
    QPushButton *recharge_btn;
    QPushButton *logout_btn;
    QWidget *recharge_page;
    // In rising order of the number in the object name: index 0 is coin_button_10, index 3 is
    // coin_button_40.
    std::vector<QPushButton *> coin_buttons;
    QLabel *payment_info;
    QPushButton *check_payment_btn;
    QPushButton *cancel_payment_btn;
    // Found under "info-label", written with a hyphen.
    QLabel *status_label;
};

// A const window is enough, yet the widgets come back non-const, so tests can click and type into
// them.
inline WindowUi ui(const MainWindow &w)
{
    return WindowUi(w);
}

} // namespace tavrix::test
