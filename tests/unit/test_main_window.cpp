// The main window's widgets, status line, pages, platform rule, dependency check and captcha.

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <QtTest>

#include <atomic>
#include <memory>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "answer/answer_overlay.h"
#include "account/captcha_label.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "browser/browser_control.h"
#include "platform/cdp/cdp_connection.h"
#include "platform/cdp/cdp_page_text.h"
#include "platform/cdp/cdp_timeouts.h"
#include "service/api_client.h"
#include "support/process_memory.h"
#include "ui/untrusted_text.h"
#include "support/shim_path.h"
#include "support/test_run.h"
#include "support/watched_pipe.h"
#include "window_fixture.h"

using namespace tavrix;
using namespace tavrix::test;

namespace {
// On Linux ru_maxrss is in kilobytes and is the process's high-water mark, which does not fall
// when memory is freed. The difference of two readings is therefore what rose above the earlier
// peak, and not the memory in use at that moment.
long peak_resident_kb()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

// The cases that need a window set up a WindowFixture, give it the replies to serve by method and
// path, and call build(). What is set before build() meets the requests made at start; a route set
// afterwards meets the next request. After an action that sends requests they call settle(w), and
// only then read the widgets through ui(w). Cases that change environment variables put them back
// themselves, because all of them share one process.
class MainWindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The limits and pauses the client ships with, written out as the README gives them to its
    // users. The other cases shorten them to keep the run short, or derive their bounds from
    // them; here a changed figure fails.
    void shipped_limits()
    {
        // The window's figures come from default_environment(), the others from
        // default-constructed options and the module's constants. Some limits stand in two places,
        // such as the browser start in LaunchOptions and in kLaunchTimeout; both are listed, so
        // changing one alone fails.
        const MainWindowEnvironment window = default_environment();
        const BrowserEnvironment browser;
        const ApiClientOptions service;
        const platform::LaunchOptions launch;
        struct Row {
            const char *what;
            // Durations enter as bare counts, so a constant moved to another unit fails as well:
            // an interval of three seconds kept in seconds would give 3 and not 3000.
            long long actual;
            long long expected;
        };
        const Row rows[] = {
            {"payment status asked every (ms)", window.payment_poll_interval.count(), 3000},
            {"settle wait before a page read (ms)", window.browser_settle_wait.count(), 1000},
            {"settle wait, browser default (ms)", browser.settle_wait.count(), 1000},
            {"xdg-open in system-browser mode (ms)", browser.xdg_open_limit.count(), 10000},
            {"connecting (ms)", service.connect_timeout_ms, 10000},
            {"no byte moving (s)", service.stall_timeout_s, 60},
            {"whole exchange (ms)", service.total_timeout_ms, 120000},
            {"answer download (ms)", service.download_timeout_ms, 10000},
            {"JSON answer cap (bytes)", service.max_json_bytes, 16777216},
            {"captcha answer cap (bytes)", service.max_captcha_bytes, 2097152},
            {"answer download cap (bytes)", service.max_answer_bytes, 16777216},
            {"browser start (ms)", launch.launch_timeout.count(), 20000},
            {"browser start, module default (ms)", cdp::kLaunchTimeout.count(), 20000},
            {"page text read (ms)", launch.body_read_timeout.count(), 5000},
            {"page text read, module default (ms)", cdp::kBodyReadTimeout.count(), 5000},
            {"one frame of a read (ms)", cdp::kFrameReadBudget.count(), 1500},
            {"tab probe (ms)", cdp::kTabProbeTimeout.count(), 1500},
            {"tab attach (ms)", cdp::kTabAttachTimeout.count(), 2000},
            {"DevTools command (ms)", cdp::kCommandTimeout.count(), 5000},
            {"renderer probe before opening a URL (ms)", cdp::kRendererProbeTimeout.count(), 1000},
            {"navigation (ms)", cdp::kNavigateTimeout.count(), 30000},
            {"browser close at quit (ms)", cdp::kBrowserCloseTime.count(), 10000},
            {"frames in one read", static_cast<long long>(cdp::kMaxReadFrames), 200},
            {"characters in one read", static_cast<long long>(cdp::kMaxReadCharacters), 8388608},
            {"one DevTools message (bytes)", static_cast<long long>(cdp::kMaxMessageBytes), 67108864},
            {"nested markup elements", MAX_MARKUP_DEPTH, 512},
            {"nested markup tables", MAX_TABLE_DEPTH, 8},
            {"answer characters shown at once", AnswerOverlay::kShownAnswerChars, 20000},
        };
        // The first row that differs ends the case, and its message names the limit with both
        // figures.
        for (const Row &row : rows)
            QVERIFY2(row.actual == row.expected,
                     qPrintable(QString("%1: %2, shipped %3").arg(row.what).arg(row.actual).arg(row.expected)));
    }

    void widget_tree_after_init_ui()
    {
        WindowFixture fixture;
        MainWindow &w = fixture.build();

        struct Row {
            const char *what;
            // Texts, numbers, sizes and flags are all turned into strings, so that one table holds
            // them and a failure prints both sides.
            QString actual;
            QString expected;
        };
        auto yes = [](bool b) { return QString(b ? "yes" : "no"); };
        // isHidden() is asked, and not isVisible(): a child of a window that is not shown is never
        // visible, while isHidden() tells whether the widget itself was hidden. 32767 is
        // QLineEdit's own default for maxLength, so the rows with it say that no limit was set.
        const Row rows[] = {
            {"title", w.windowTitle(), "Tavrix-Linux版本"},
            {"geometry", QString("%1,%2 %3x%4").arg(w.geometry().x()).arg(w.geometry().y()).arg(w.width()).arg(w.height()), "100,100 550x900"},
            {"minimum size", QString("%1x%2").arg(w.minimumWidth()).arg(w.minimumHeight()), "500x800"},
            {"current page", QString::number(ui(w).stacked_widget->currentIndex()), "0"},
            {"page order", yes(ui(w).stacked_widget->widget(0) == ui(w).login_page && ui(w).stacked_widget->widget(1) == ui(w).user_page && ui(w).stacked_widget->widget(2) == ui(w).recharge_page), "yes"},
            {"url row hidden", yes(ui(w).url_container->isHidden()), "yes"},
            {"loop row hidden", yes(ui(w).loop_settings->isHidden()), "yes"},
            {"url placeholder", ui(w).url_input->placeholderText(), "请输入URL地址"},
            {"url no limit", QString::number(ui(w).url_input->maxLength()), "32767"},
            {"open url", ui(w).open_url_btn->text(), "打开网页"},
            {"loop interval", ui(w).loop_interval->text(), "5"},
            {"loop interval width", QString::number(ui(w).loop_interval->width()), "60"},
            {"start loop", ui(w).start_loop_btn->text(), "开始循环获取"},
            {"phone placeholder", ui(w).phone_input->placeholderText(), "请输入手机号"},
            {"phone limit", QString::number(ui(w).phone_input->maxLength()), "11"},
            {"password placeholder", ui(w).password_input->placeholderText(), "请输入密码"},
            {"password echo", yes(ui(w).password_input->echoMode() == QLineEdit::Password), "yes"},
            {"password no limit", QString::number(ui(w).password_input->maxLength()), "32767"},
            {"captcha placeholder", ui(w).captcha_input->placeholderText(), "请输入验证码"},
            {"captcha limit", QString::number(ui(w).captcha_input->maxLength()), "4"},
            {"captcha label size", QString("%1x%2").arg(ui(w).captcha_label->width()).arg(ui(w).captcha_label->height()), "100x40"},
            {"refresh", ui(w).refresh_captcha_btn->text(), "刷新"},
            {"refresh width", QString::number(ui(w).refresh_captcha_btn->width()), "60"},
            {"login", ui(w).login_btn->text(), "登录"},
            {"login width", QString::number(ui(w).login_btn->width()), "120"},
            {"register", ui(w).register_btn->text(), "注册"},
            {"official site", ui(w).official_site_label->text(), "点我访问官网"},
            {"official site plain until a page is named", yes(ui(w).official_site_label->textFormat() == Qt::PlainText), "yes"},
            {"official site: links go through the window", yes(ui(w).official_site_label->openExternalLinks()), "no"},
            {"tutorial", ui(w).tutorial_content->text(), "暂无教程内容"},
            {"notification", ui(w).notification_content->text(), "暂无通知"},
            {"notification name", ui(w).notification_content->objectName(), "notification"},
            {"user info empty", ui(w).user_info->text(), ""},
            {"coin info empty", ui(w).coin_info->text(), ""},
            {"get answer", ui(w).get_answer_btn->text(), "获取当前答案 (或按Shift+Q)"},
            {"loop control", ui(w).loop_control_btn->text(), "循环获取答案 (或按Shift+L)"},
            {"recharge", ui(w).recharge_btn->text(), "充值元宝"},
            {"logout", ui(w).logout_btn->text(), "退出登录"},
            {"payment info hidden", yes(ui(w).payment_info->isHidden()), "yes"},
            {"check payment", ui(w).check_payment_btn->text(), "检查支付状态"},
            {"check payment hidden", yes(ui(w).check_payment_btn->isHidden()), "yes"},
            {"cancel payment", ui(w).cancel_payment_btn->text(), "取消支付"},
            {"cancel payment hidden", yes(ui(w).cancel_payment_btn->isHidden()), "yes"},
            {"status line name", ui(w).status_label->objectName(), "info-label"},
            {"no payment followed", yes(w.recharge().current_payment_id().is_null()), "yes"},
        };
        for (const Row &row : rows)
            QVERIFY2(row.actual == row.expected,
                     qPrintable(QString("%1: got '%2', want '%3'").arg(row.what, row.actual, row.expected)));

        // The official-site placeholder is drawn in the brand colour, and nothing of it in the
        // default link blue.
        const QImage link = ui(w).official_site_label->grab().toImage();
        // Pixels of exactly these two colours are counted; the smoothed edges of the letters blend
        // with the background and fall in neither count.
        int brand = 0, default_blue = 0;
        for (int y = 0; y < link.height(); ++y)
            for (int x = 0; x < link.width(); ++x) {
                // QRgb carries alpha in its top byte. The mask drops it, so an opaque 0xff3b82f6
                // compares equal to 0x3b82f6.
                const QRgb pixel = link.pixel(x, y) & 0xffffff;
                brand += pixel == 0x3b82f6;
                default_blue += pixel == 0x0000ff;
            }
        // Twenty full-colour pixels are enough to show that the text was drawn, whatever the font,
        // while a single pixel of the default blue fails.
        QVERIFY2(brand >= 20 && default_blue == 0,
                 qPrintable(QString("link pixels: %1 in #3b82f6, %2 in #0000ff").arg(brand).arg(default_blue)));

        // The amount buttons: text, order and grid place.
        QCOMPARE(int(ui(w).coin_buttons.size()), 4);
        const int amounts[] = {10, 20, 30, 40};
        // The grid is the second item in the layout of the buttons' parent. If another kind of
        // item stands there the cast gives null, and the check below ends the case before the grid
        // is used.
        auto *grid = qobject_cast<QGridLayout *>(ui(w).coin_buttons[0]->parentWidget()->layout()->itemAt(1)->layout());
        QVERIFY(grid);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(ui(w).coin_buttons[i]->text(), QString("%1元宝 (%1元)").arg(amounts[i]));
            // The -1 values stay if the button is not in the grid, because getItemPosition()
            // writes nothing for an unknown index, and the comparisons then fail.
            int row = -1, column = -1, row_span, column_span;
            grid->getItemPosition(grid->indexOf(ui(w).coin_buttons[i]), &row, &column, &row_span, &column_span);
            // Two columns are filled row by row: the third button, 30, has i = 2 and stands in row
            // 1, column 0.
            QCOMPARE(row, i / 2);
            QCOMPARE(column, i % 2);
        }

        // The interval validator: bottom 1, top 60, letters refused, intermediate text allowed.
        auto *validator = qobject_cast<const QIntValidator *>(ui(w).loop_interval->validator());
        QVERIFY(validator);
        QCOMPARE(validator->bottom(), 1);
        QCOMPARE(validator->top(), 60);
        ui(w).loop_interval->clear();
        // The keys are sent one by one because the validator judges typing; setText() would put
        // the text in without asking it. Of "a7b" the letters are refused and 7 remains.
        QTest::keyClicks(ui(w).loop_interval, "a7b");
        QCOMPARE(ui(w).loop_interval->text(), QString("7"));

        // The limits hold against typing.
        ui(w).phone_input->clear();
        // Fifteen digits are typed and the first eleven stay: a full field ignores further keys.
        QTest::keyClicks(ui(w).phone_input, "123456789012345");
        QCOMPARE(ui(w).phone_input->text(), QString("12345678901"));
        ui(w).captcha_input->clear();
        QTest::keyClicks(ui(w).captcha_input, "abcdef");
        QCOMPARE(ui(w).captcha_input->text(), QString("abcd"));
        ui(w).password_input->setText("secret");
        // displayText() is what the echo mode puts on screen, and text() would still return the
        // password itself.
        QVERIFY(ui(w).password_input->displayText() != "secret");
    }

    void status_line_keeps_only_the_last_message()
    {
        WindowFixture fixture;
        MainWindow &w = fixture.build();
        // An error comes first, so that the plain message after it has to replace the colour along
        // with the text. The error at the end checks the change in the other direction.
        w.show_status("第一条", true);
        w.show_status("第二条");
        QCOMPARE(ui(w).status_label->text(), QString("第二条"));
        QCOMPARE(ui(w).status_label->styleSheet(), QString("color: #45a045; font-size: 12px;"));
        w.show_status("出错了", true);
        QCOMPARE(ui(w).status_label->styleSheet(), QString("color: #e04545; font-size: 12px;"));
    }

    void status_from_a_worker_thread_arrives_in_order()
    {
        WindowFixture fixture;
        MainWindow &w = fixture.build();
        // show_status is called off the GUI thread here, where widgets must not be touched, so the
        // change has to be handed over to the GUI thread.
        std::thread worker([&w] {
            w.show_status("一");
            w.show_status("二", true);
        });
        // The GUI thread is blocked in join() and runs no events meanwhile. A show_status that
        // waited for the GUI thread would hang here.
        worker.join();
        // QTRY_COMPARE runs the event loop, which is what lets the worker's messages reach the
        // label. The second text in the error colour shows that the later call had the last word.
        QTRY_COMPARE(ui(w).status_label->text(), QString("二"));
        QCOMPARE(ui(w).status_label->styleSheet(), QString("color: #e04545; font-size: 12px;"));
    }

    void pages_and_rows()
    {
        WindowFixture fixture;
        fixture.http->route_json("POST /create-payment", Json{{"payment_id", "p1"}});
        MainWindow &w = fixture.build();
        // An order being followed, so that entering the page has a payment to forget.
        const Expected<void> saved = fixture.client->save_token("tok-1");
        // The message argument can be evaluated even when the check holds, so error() is asked for
        // only if saving failed.
        QVERIFY2(saved, saved ? "" : saved.error().message.c_str());
        w.initiate_recharge(10);
        QVERIFY(settle(w));
        QCOMPARE(w.recharge().current_payment_id(), Json("p1"));
        // This text is a marker. It must still be there at the end, which shows that changing
        // pages and showing or hiding the rows writes nothing to the status line.
        w.show_status("保留");
        w.show_user_page();
        QCOMPARE(ui(w).stacked_widget->currentIndex(), 1);
        w.show_url_input();
        QVERIFY(!ui(w).url_container->isHidden());
        QVERIFY(!ui(w).loop_settings->isHidden());

        // Entering the recharge page resets the payment panel every time.
        ui(w).payment_info->show();
        ui(w).check_payment_btn->show();
        ui(w).cancel_payment_btn->show();
        // With the panel shown and the amounts disabled, the page has something to undo; on a
        // fresh window the checks below would hold without any reset.
        for (QPushButton *button : ui(w).coin_buttons)
            button->setEnabled(false);
        ui(w).recharge_btn->click();
        QCOMPARE(ui(w).stacked_widget->currentIndex(), 2);
        QVERIFY(ui(w).payment_info->isHidden());
        QVERIFY(ui(w).check_payment_btn->isHidden());
        QVERIFY(ui(w).cancel_payment_btn->isHidden());
        for (QPushButton *button : ui(w).coin_buttons)
            QVERIFY(button->isEnabled());
        // The order p1 noted above is forgotten too, not just hidden.
        QVERIFY(w.recharge().current_payment_id().is_null());

        QList<QPushButton *> buttons = ui(w).recharge_page->findChildren<QPushButton *>();
        // The back button is looked up by its text among all the descendants of the recharge page.
        // A changed label leaves the pointer null, and the check stops the case before the click.
        QPushButton *back_btn = nullptr;
        for (QPushButton *button : buttons)
            if (button->text() == "返回用户中心")
                back_btn = button;
        QVERIFY(back_btn);
        back_btn->click();
        QCOMPARE(ui(w).stacked_widget->currentIndex(), 1);
        w.hide_url_input();
        QVERIFY(ui(w).url_container->isHidden());
        QVERIFY(ui(w).loop_settings->isHidden());
        QCOMPARE(ui(w).status_label->text(), QString("保留"));
    }

    void display_platform_rule_data()
    {
        // wayland_set is a column of its own because a variable that is set but empty differs from
        // one that is unset: the rule goes by its presence, and the empty value still gives
        // wayland. In both branches the platform the user had chosen is replaced, xcb by wayland
        // and offscreen by xcb.
        QTest::addColumn<bool>("wayland_set");
        QTest::addColumn<QByteArray>("wayland_value");
        QTest::addColumn<QByteArray>("user_platform");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("wayland session") << true << QByteArray("wayland-0") << QByteArray() << QByteArray("wayland");
        QTest::newRow("empty WAYLAND_DISPLAY") << true << QByteArray("") << QByteArray("xcb") << QByteArray("wayland");
        QTest::newRow("x11 replaces offscreen") << false << QByteArray() << QByteArray("offscreen") << QByteArray("xcb");
        QTest::newRow("x11 unset") << false << QByteArray() << QByteArray() << QByteArray("xcb");
    }

    void display_platform_rule()
    {
        QFETCH(bool, wayland_set);
        QFETCH(QByteArray, wayland_value);
        QFETCH(QByteArray, user_platform);
        QFETCH(QByteArray, expected);
        const QByteArray saved_wayland = qgetenv("WAYLAND_DISPLAY");
        // qgetenv() returns an empty array both for an empty variable and for an unset one, so
        // presence is noted separately for putting it back.
        const bool had_wayland = qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
        const QByteArray saved_platform = qgetenv("QT_QPA_PLATFORM");
        if (wayland_set)
            qputenv("WAYLAND_DISPLAY", wayland_value);
        else
            qunsetenv("WAYLAND_DISPLAY");
        qputenv("QT_QPA_PLATFORM", user_platform);
        apply_display_platform();
        // The result is read and the environment put back before anything is compared. A failing
        // QCOMPARE returns at once, and the cases after it would otherwise run with this row's
        // variables.
        const QByteArray chosen = qgetenv("QT_QPA_PLATFORM");
        if (had_wayland)
            qputenv("WAYLAND_DISPLAY", saved_wayland);
        else
            qunsetenv("WAYLAND_DISPLAY");
        qputenv("QT_QPA_PLATFORM", saved_platform);
        QCOMPARE(chosen, expected);
    }

    void dependency_check_data()
    {
        // With nothing missing, not a single line is printed. Otherwise one warning names the
        // missing packages, joined by a comma, and each of them gets its own install command in
        // the same order.
        QTest::addColumn<bool>("xdg_open_present");
        QTest::addColumn<bool>("listener_loadable");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("nothing missing") << true << true << QStringList();
        QTest::newRow("xdg-open missing") << false << true
            << QStringList{"警告: 缺少以下依赖: xdg-utils", "请使用以下命令安装:", "sudo apt install xdg-utils"};
        QTest::newRow("listener missing") << true << false
            << QStringList{"警告: 缺少以下依赖: libxtst6", "请使用以下命令安装:", "sudo apt install libxtst6"};
        QTest::newRow("both missing") << false << false
            << QStringList{"警告: 缺少以下依赖: xdg-utils, libxtst6", "请使用以下命令安装:",
                           "sudo apt install xdg-utils", "sudo apt install libxtst6"};
    }

    // Runs the real `which` with a PATH that has or lacks xdg-open.
    void dependency_check()
    {
        QFETCH(bool, xdg_open_present);
        QFETCH(bool, listener_loadable);
        QFETCH(QStringList, expected);
        WindowFixture fixture;
        fixture.runner.reset();
        fixture.listener_loadable = listener_loadable;
        MainWindow &w = fixture.build();  // with the real process runner

        QTemporaryDir bin;
        // PATH will hold this directory alone, so which has to be linked into it to be found at
        // all, and xdg-open is found only if the script below is written.
        QVERIFY(QFile::link("/usr/bin/which", bin.filePath("which")));
        if (xdg_open_present) {
            QFile shim(bin.filePath("xdg-open"));
            QVERIFY(shim.open(QIODevice::WriteOnly));
            shim.write("#!/bin/sh\nexit 0\n");
            shim.close();
            // which reports only files that may be executed, so without this permission the script
            // would count as missing.
            shim.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        }
        // PATH is changed after the window is built, so the start itself still ran with the usual
        // one.
        const QByteArray saved_path = qgetenv("PATH");
        qputenv("PATH", bin.path().toUtf8());
        // The capture begins after build(), which keeps whatever the start prints out of the
        // comparison.
        FdCapture capture;
        w.check_linux_dependencies();
        // The lines are read only after the work has settled; read earlier, they could be
        // incomplete.
        QVERIFY(settle(w));
        QStringList lines;
        for (const std::string &line : capture.lines())
            lines << QString::fromStdString(line);
        // PATH goes back before the comparison, which returns at once when it fails.
        qputenv("PATH", saved_path);
        QCOMPARE(lines, expected);
    }

    void captcha_pictures_are_fitted_into_the_label_data()
    {
        // The picture keeps its proportions and is scaled by the smaller of 100/width and
        // 40/height. For 120x30 that is 100/120, which gives 100x25. A small picture is enlarged
        // as well: 50x20 doubles to 100x40.
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QSize>("shown");
        QTest::newRow("200x80") << 200 << 80 << QSize(100, 40);
        QTest::newRow("120x30") << 120 << 30 << QSize(100, 25);
        QTest::newRow("50x20") << 50 << 20 << QSize(100, 40);
    }

    void captcha_pictures_are_fitted_into_the_label()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QSize, shown);
        WindowFixture fixture;
        // The reply has to be in place before build(), because the start fetches a captcha by
        // itself and this case asks for no other.
        fixture.http->route_json("GET /captcha", Json{{"captcha_id", 7}, {"image", png_base64(width, height)}});
        MainWindow &w = fixture.build();
        // Qt::ReturnByValue picks the overload that returns a pixmap and not a pointer; a label
        // without a picture gives a null pixmap.
        QCOMPARE(ui(w).captcha_label->pixmap(Qt::ReturnByValue).size(), shown);
        QCOMPARE(ui(w).status_label->text(), QString("验证码已刷新"));
        // The id keeps the JSON type it came with: the number 7, not the text "7".
        QCOMPARE(fixture.client->captcha_id(), Json(7));
    }

    // Replies to a refresh: the status line, and whether the label keeps its picture, shows the
    // new one or is left empty. after_empty rows start from a label a refused picture emptied.
    void captcha_replies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("message");
        // Where exact is false the message goes on with a reason, and only its beginning is
        // compared.
        QTest::addColumn<bool>("exact");
        QTest::addColumn<QString>("picture");  // "kept", "shown" or "empty"
        QTest::addColumn<bool>("after_empty");
        const auto reply = [](const Json &body) { return QByteArray::fromStdString(body.dump()); };
        // The two failures have different wording: one for a reply with an error status, the other
        // for a 200 reply whose picture field is absent or is not base64. Both leave the old
        // picture in place. Once base64 has been decoded, a picture that is refused empties the
        // label, and the status line still says that the captcha was refreshed.
        QTest::newRow("503 with a message")
            << 503 << reply(Json{{"message", "服务繁忙"}}) << "获取验证码失败: 服务繁忙" << true << "kept" << false;
        // With no message in the body, a fixed text for an unknown error takes its place.
        QTest::newRow("500 without a message")
            << 500 << reply(Json::object()) << "获取验证码失败: 未知错误" << true << "kept" << false;
        QTest::newRow("image not base64")
            << 200 << reply(Json{{"captcha_id", "c2"}, {"image", "@@not base64@@"}}) << "刷新验证码失败: " << false
            << "kept" << false;
        QTest::newRow("no image") << 200 << reply(Json{{"captcha_id", "c3"}}) << "刷新验证码失败: " << false << "kept"
                                  << false;
        // A picture far larger than any captcha is not decoded into the label.
        QTest::newRow("5000x10 picture")
            << 200 << reply(Json{{"captcha_id", "c5"}, {"image", png_base64(5000, 10)}}) << "验证码已刷新" << true
            << "empty" << false;
        QTest::newRow("picture after an emptied label")
            << 200 << reply(Json{{"captcha_id", "c6"}, {"image", png_base64(120, 40)}}) << "验证码已刷新" << true
            << "shown" << true;
        // A GIF's decoder allocates its logical screen, which a 4 x 3 frame does not reveal:
        // 41 bytes declaring a 40965 x 3072 screen are refused, the same GIF with a 4 x 3 screen
        // is shown.
        QTest::newRow("GIF with a 40965x3072 screen")
            << 200 << reply(Json{{"captcha_id", "c7"}, {"image", "R0lGODlhBaAADPAAAAAA/wAAACH5BAAAAAAALAAAAAAEAAMAAAIDADs="}})
            << "验证码已刷新" << true << "empty" << false;
        QTest::newRow("GIF with a 4x3 screen after an emptied label")
            << 200 << reply(Json{{"captcha_id", "c8"}, {"image", "R0lGODlhBAADAPAAAAAA/wAAACH5BAAAAAAALAAAAAAEAAMAAAIDADs="}})
            << "验证码已刷新" << true << "shown" << true;
        // Bytes that are no picture: an empty label and the usual message.
        QTest::newRow("bytes that are no picture")
            << 200 << reply(Json{{"captcha_id", "c4"}, {"image", QByteArray("not a picture").toBase64().toStdString()}})
            << "验证码已刷新" << true << "empty" << false;
    }

    void captcha_replies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, reply);
        QFETCH(QString, message);
        QFETCH(bool, exact);
        QFETCH(QString, picture);
        QFETCH(bool, after_empty);
        WindowFixture fixture;
        MainWindow &w = fixture.build();
        // The start must have left a picture, or "kept" would have nothing to keep.
        QVERIFY(!ui(w).captcha_label->pixmap(Qt::ReturnByValue).isNull());
        if (after_empty) {
            // Proper base64 of bytes that are no picture is the way to empty the label; text that
            // is not base64 would leave the old picture standing.
            fixture.http->route_json("GET /captcha", Json{{"captcha_id", "c0"},
                                                          {"image", QByteArray("not a picture").toBase64().toStdString()}});
            w.refresh_captcha();
            QVERIFY(settle(w));
            QVERIFY(ui(w).captcha_label->pixmap(Qt::ReturnByValue).isNull());
        }
        // In rows that begin with an emptied label this image is null; it is compared only in the
        // "kept" rows.
        const QImage before = ui(w).captcha_label->pixmap(Qt::ReturnByValue).toImage();

        // This replaces the captcha reply used so far, so the next refresh gets the row's body and
        // status.
        fixture.http->route_json("GET /captcha", Json::parse(reply.toStdString()), status);
        // Read just before the refresh, so that the memory used to build the window is not charged
        // to the picture.
        const long peak_before = peak_resident_kb();
        w.refresh_captcha();
        QVERIFY(settle(w));
        const QString shown_status = ui(w).status_label->text();
        QVERIFY2(exact ? shown_status == message : shown_status.startsWith(message), qPrintable(shown_status));
        const QPixmap after = ui(w).captcha_label->pixmap(Qt::ReturnByValue);
        if (picture == "empty")
            QVERIFY(after.isNull());
        else
            QVERIFY(!after.isNull());
        // The pixels are compared, so another picture of the same size would not pass as the kept
        // one.
        if (picture == "kept")
            QVERIFY(after.toImage() == before);
        // Decoding a declared picture far beyond its bytes would take half a gigabyte and
        // seconds of the GUI thread.
        QVERIFY2(peak_resident_kb() - peak_before < 100 * 1024,
                 qPrintable(QString("peak memory grew by %1 kB").arg(peak_resident_kb() - peak_before)));
    }

    // The picture's bytes are read as PNG, JPEG or GIF, told by their first bytes, and by that
    // decoder alone: an icon around a huge PNG, or an SVG naming a named pipe, is refused at once.
    void captcha_formats_data()
    {
        // The kind is only a name, and captcha_formats() builds the bytes for it. The BMP and the
        // plain SVG are small, well-formed pictures, so they are refused for their format and not
        // for their size or for what they refer to.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("shown");
        QTest::newRow("PNG") << "png" << true;
        QTest::newRow("JPEG") << "jpeg" << true;
        QTest::newRow("GIF") << "gif" << true;
        QTest::newRow("icon wrapping an 8000x8000 PNG") << "ico" << false;
        QTest::newRow("SVG whose image names a named pipe") << "svg-pipe" << false;
        QTest::newRow("SVG drawing a picture of its own") << "svg" << false;
        QTest::newRow("BMP") << "bmp" << false;
    }

    void captcha_formats()
    {
        QFETCH(QString, kind);
        QFETCH(bool, shown);
        QTemporaryDir dir;
        // The pipe exists for every kind, although only one of them names it. Opening a named pipe
        // for reading normally waits for a writer, so a reader that followed the reference could
        // also stop the window.
        WatchedPipe pipe(dir.filePath("captcha-pipe"));
        QVERIFY(pipe.ok());
        const auto encoded = [](const QImage &image, const char *format) {
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, format);
            return bytes;
        };
        QImage small(120, 40, QImage::Format_RGB32);
        small.fill(Qt::darkCyan);
        QByteArray bytes;
        if (kind == "png") {
            bytes = encoded(small, "PNG");
        } else if (kind == "jpeg") {
            bytes = encoded(small, "JPEG");
        } else if (kind == "gif") {
            bytes = QByteArray::fromBase64("R0lGODlhBAADAPAAAAAA/wAAACH5BAAAAAAALAAAAAAEAAMAAAIDADs=");
        } else if (kind == "bmp") {
            bytes = encoded(small, "BMP");
        } else if (kind == "ico") {
            // One directory entry of 256 x 256 (written as 0 x 0) whose data is a PNG of its own size.
            QByteArray png;
            {
                // The image takes 8000 x 8000 x 4 bytes, about 244 MiB. The inner block frees it
                // as soon as it is encoded, before memory is measured.
                QImage huge(8000, 8000, QImage::Format_RGB32);
                huge.fill(Qt::darkCyan);
                png = encoded(huge, "PNG");
            }
            QByteArray entry(16, '\0');
            entry[4] = 1;   // planes
            entry[6] = 32;  // bits per pixel
            // The data begins after the 6-byte header and the single 16-byte entry, at offset 22.
            const quint32 size = quint32(png.size()), offset = 6 + 16;
            for (int i = 0; i < 4; ++i) {
                // Size and offset are written with the lowest byte first, as the icon format has
                // them: the offset 22 becomes 0x16 followed by three zero bytes.
                entry[8 + i] = char((size >> (8 * i)) & 0xff);
                entry[12 + i] = char((offset >> (8 * i)) & 0xff);
            }
            // The length is given because the header begins with a zero byte, and a QByteArray
            // made from the bare literal would end there and be empty.
            bytes = QByteArray("\0\0\1\0\1\0", 6) + entry + png;
        } else {
            const QByteArray inside = kind == "svg-pipe"
                ? "<image xlink:href=\"" + pipe.path() + "\" width=\"100\" height=\"40\"/>"
                : QByteArray("<rect width=\"100\" height=\"40\" fill=\"teal\"/>");
            bytes = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                    "width=\"100\" height=\"40\">" + inside + "</svg>";
        }
        WindowFixture fixture;
        MainWindow &w = fixture.build();
        // The route is set after build(), so the start showed its own captcha and the refresh
        // measured below is the first to meet these bytes.
        fixture.http->route_json("GET /captcha", Json{{"captcha_id", "f1"}, {"image", bytes.toBase64().toStdString()}});

        QFile clear_refs("/proc/self/clear_refs");
        // Writing 5 here makes Linux set the process's peak resident size back to its present
        // size. Without that, the peak left by encoding the large PNG would hide what the refresh
        // uses.
        QVERIFY(clear_refs.open(QIODevice::WriteOnly) && clear_refs.write("5") == 1);
        // QFile buffers the write, and closing it delivers the byte to the kernel before the
        // baseline is read.
        clear_refs.close();
        const long long rss_before = status_kib("VmRSS");
        QElapsedTimer timer;
        timer.start();
        w.refresh_captcha();
        QVERIFY(settle(w));
        const qint64 took = timer.elapsed();
        // The new peak less the resident size before the refresh, both in KiB, gives the growth in
        // MiB. Memory taken and already freed again is still counted.
        const long long grown_mib = (status_kib("VmHWM") - rss_before) / 1024;

        // A refused format is not reported as a failure: the message is the usual one and only the
        // label is left empty.
        QCOMPARE(ui(w).status_label->text(), QString("验证码已刷新"));
        QCOMPARE(!ui(w).captcha_label->pixmap(Qt::ReturnByValue).isNull(), shown);
        QVERIFY2(!pipe.opened(), "the picture's reader opened the named pipe");
        QVERIFY2(took < scaled_ms(1000), qPrintable(QString("%1 ms").arg(took)));
        // The icon's PNG decoded would take 244 MiB.
        QVERIFY2(grown_mib < peak_bound_mib(64), qPrintable(QString("peak grew by %1 MiB").arg(grown_mib)));
    }

    void any_mouse_button_on_the_captcha_refreshes_it()
    {
        WindowFixture fixture;
        MainWindow &w = fixture.build();
        w.show();
        // The window is shown and exposed first, so that the clicks reach a label that is laid out
        // on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The start has already fetched a captcha, so the requests are counted from here.
        const int before = fixture.http->count("GET /captcha");
        QTest::mouseClick(ui(w).captcha_label, Qt::LeftButton);
        QTest::mouseClick(ui(w).captcha_label, Qt::RightButton);
        QTest::mouseClick(ui(w).captcha_label, Qt::MiddleButton);
        QVERIFY(settle(w));
        // The three clicks follow one another without waiting for a reply, and each still has a
        // request of its own: none is dropped while another is under way.
        QCOMPARE(fixture.http->count("GET /captcha") - before, 3);
        ui(w).refresh_captcha_btn->click();
        QVERIFY(settle(w));
        QCOMPARE(fixture.http->count("GET /captcha") - before, 4);
    }

    void no_token_means_login_page_and_no_user_info_request()
    {
        WindowFixture fixture;
        MainWindow &w = fixture.build();
        // No token was saved before build(), and without one the account is not asked about. The
        // status line then holds the message of the captcha fetched at start.
        QCOMPARE(fixture.http->count("GET /user-info"), 0);
        QCOMPARE(ui(w).stacked_widget->currentIndex(), 0);
        QCOMPARE(ui(w).status_label->text(), QString("验证码已刷新"));
    }

    void saved_token_logs_in_at_start()
    {
        WindowFixture fixture;
        // The file ends in a line break, while the header checked below is exactly "Bearer tok-1",
        // so the break has to be taken off when the token is read.
        fixture.save_token("tok-1\n");
        fixture.http->route_json("GET /user-info", Json{{"phone", "13800000000"}, {"coins", 42}});
        MainWindow &w = fixture.build();
        QCOMPARE(ui(w).stacked_widget->currentIndex(), 1);
        QVERIFY(!ui(w).url_container->isHidden());
        QCOMPARE(ui(w).user_info->text(), QString("欢迎, 13800000000"));
        QCOMPARE(ui(w).coin_info->text(), QString("元宝数量: 42"));
        // The login at start leaves no message of its own: the captcha's is the one that remains.
        QCOMPARE(ui(w).status_label->text(), QString("验证码已刷新"));
        // Logging in also brings up the browser control and the hotkey monitor, without any
        // further action.
        QVERIFY(w.browser().control());
        QVERIFY(w.answers().hotkey_monitor());
        const auto requests = fixture.http->requests();
        bool bearer = false;
        // All the requests are searched, because the start sends several and the case does not
        // depend on which of them comes first.
        for (const auto &request : requests)
            for (const auto &header : request.headers)
                bearer = bearer || (header.first == "Authorization" && header.second == "Bearer tok-1");
        QVERIFY(bearer);
    }

    // What the service says about the account and on the login page: the account lines and the
    // status line show it as written; the link goes only to a web page; the tutorial keeps its
    // formatting without the picture it names.
    void service_text_is_shown_without_loading_or_opening_anything_data()
    {
        QTest::addColumn<QString>("site");
        // An empty target means that the address is refused and the label stays as it was.
        QTest::addColumn<QString>("target");  // the link's target afterwards
        QTest::newRow("file URL") << "file:///etc/passwd" << "";
        QTest::newRow("custom scheme") << "steam://run/1" << "";
        // The scheme is right here but the host between the slashes is empty, so checking the
        // scheme alone would let it through.
        QTest::newRow("no host") << "https:///x" << "";
        // The target is put into an HTML attribute, so & has to appear there as &amp;.
        QTest::newRow("https page") << "https://site.example/a?b=1&c=2" << "https://site.example/a?b=1&amp;c=2";
    }

    void service_text_is_shown_without_loading_or_opening_anything()
    {
        QFETCH(QString, site);
        QFETCH(QString, target);
        WindowFixture fixture;
        fixture.save_token("tok-1");
        // The same kind of markup goes into the account line and the tutorial, which treat it
        // differently: the first shows the tags as text, the second formats them and drops the
        // picture.
        const std::string markup = "<b>账号</b><img src=\"token.txt\">";
        fixture.http->route_json("GET /user-info", Json{{"phone", markup}, {"coins", "<i>9</i>"}});
        // Only a web page becomes the link, and for the others nothing changes on screen. The
        // announcements are fetched one after another, the address first, and their results reach
        // the window in that order: once the notification shows, the address has been dealt with.
        fixture.http->route_json("GET /official-site", Json{{"url", site.toStdString()}});
        fixture.http->route_json("GET /tutorial", Json{{"content", "<b>教程</b><img src=\"token.txt\">正文"}});
        fixture.http->route_json("GET /notifications", Json{{"content", "<i>通知</i>"}});
        MainWindow &w = fixture.build();
        // The format is checked along with the text, because QLabel's automatic format would
        // recognise the tags and render them while text() still returned the same string.
        QCOMPARE(ui(w).user_info->textFormat(), Qt::PlainText);
        QCOMPARE(ui(w).user_info->text(), "欢迎, " + QString::fromStdString(markup));
        QCOMPARE(ui(w).coin_info->textFormat(), Qt::PlainText);
        QCOMPARE(ui(w).status_label->textFormat(), Qt::PlainText);
        // The announcements arrive after the start, so both labels are waited for until their
        // placeholder texts are gone.
        QTRY_VERIFY(ui(w).tutorial_content->text() != "暂无教程内容");
        QTRY_VERIFY(ui(w).notification_content->text() != "暂无通知");
        QCOMPARE(ui(w).tutorial_content->textFormat(), Qt::RichText);
        QVERIFY2(ui(w).tutorial_content->text().contains("教程") && ui(w).tutorial_content->text().contains("正文") &&
                     !ui(w).tutorial_content->text().contains("token.txt"),
                 qPrintable(ui(w).tutorial_content->text()));
        // The notification keeps its tags in the text, unlike the tutorial.
        QCOMPARE(ui(w).notification_content->text(), QString("<i>通知</i>"));
        QCOMPARE(fixture.http->count("GET /official-site"), 1);
        // Updates still queued for the window are delivered now. Otherwise an unchanged link could
        // merely mean that its change had not arrived yet.
        QCoreApplication::sendPostedEvents();
        QLabel *site_label = ui(w).official_site_label;
        if (target.isEmpty()) {
            QCOMPARE(site_label->text(), QString("点我访问官网"));
            QCOMPARE(site_label->textFormat(), Qt::PlainText);
        } else {
            QCOMPARE(site_label->text(), "<a href=\"" + target + "\" class=\"link-label\">点我访问官网</a>");
        }

        // A click on the label opens the web page it links to, and nothing when there is none.
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The click goes to the middle of the label's contents, since a link answers only where
        // its text is drawn.
        QTest::mouseClick(site_label, Qt::LeftButton, Qt::NoModifier, site_label->contentsRect().center());
        QCoreApplication::processEvents();
        // The opener receives the address as the service gave it, with a plain &: the escaping
        // belongs to the label's HTML only.
        if (target.isEmpty())
            QCOMPARE(fixture.opener->opened, std::vector<std::string>{});
        else
            QCOMPARE(fixture.opener->opened, std::vector<std::string>{site.toStdString()});
    }

    // Whatever link the label would hand on, only a web page reaches the desktop's opener.
    void official_site_activation_rechecks_the_link()
    {
        WindowFixture fixture;
        MainWindow &w = fixture.build();
        QLabel *site_label = ui(w).official_site_label;
        // The signal is emitted directly, so the label's text plays no part and the slot has to
        // judge each link by itself. The list has an empty link, other schemes, an address without
        // a host and a relative one. The last is accepted because schemes are not case-sensitive,
        // and it is passed on with its letters unchanged.
        for (const char *link : {"#", "", "file:///etc/passwd", "steam://run/1", "javascript:alert(1)",
                                 "https:///x", "/relative", "HTTPS://SITE.EXAMPLE/ok"})
            Q_EMIT site_label->linkActivated(QString(link));
        QCOMPARE(fixture.opener->opened, std::vector<std::string>{"HTTPS://SITE.EXAMPLE/ok"});
    }

    // Where the system gives Chromium no sandbox, the browser is started again without it: the
    // status line says so once, in the error colour, with the reason.
    void unsandboxed_fallback_is_shown_once_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("no sandbox on this system") << true;
        QTest::newRow("sandbox works (control)") << false;
    }

    void unsandboxed_fallback_is_shown_once()
    {
        QFETCH(bool, refused);
        const QString warning = "警告: 浏览器无法在沙箱中启动，已改为以 --no-sandbox 启动（chromium 无法启用沙箱: "
                                "系统既不允许普通用户创建用户命名空间，也没有 setuid 沙箱程序）";
        WindowFixture fixture;
        fixture.automation = std::make_shared<FakeAutomation>();
        // The fake plays the system without a sandbox, so neither row depends on what the machine
        // running the test allows.
        fixture.automation->refuse_sandbox(refused);
        fixture.automation->set_text("页面");
        fixture.browser_as_root = false;
        fixture.save_token("tok-1");
        fixture.http->route_json("GET /user-info", Json{{"phone", "13800000000"}, {"coins", 42}});
        MainWindow &w = fixture.build();
        QCOMPARE(ui(w).stacked_widget->currentIndex(), 1);
        // The start runs in the background; the first page read waits for it.
        QVERIFY(w.browser().control()->get_current_page_content().has_value());
        // Two launches mean one try with the sandbox and one without it; in the control row the
        // first try succeeds and stays the only one.
        QCOMPARE(fixture.automation->launches(), refused ? 2 : 1);
        // The warning comes from the background start and waits in the event queue, so it is
        // delivered before the label is read. In the control row the same step makes the absence
        // of a warning count.
        QCoreApplication::sendPostedEvents();
        if (!refused) {
            QCOMPARE(ui(w).status_label->text(), QString("验证码已刷新"));
            return;
        }
        QCOMPARE(ui(w).status_label->text(), warning);
        QVERIFY2(ui(w).status_label->styleSheet().contains("#e04545"), qPrintable(ui(w).status_label->styleSheet()));

        // A later launch (the user closed the browser) goes without the sandbox at once: no
        // second warning.
        w.show_status("之后的消息");
        QVERIFY(w.browser().control()->start_browser());
        QCoreApplication::sendPostedEvents();
        // One launch was added and not two: the sandbox is not tried again after it has failed
        // once.
        QCOMPARE(fixture.automation->launches(), 3);
        QCOMPARE(ui(w).status_label->text(), QString("之后的消息"));
    }

    void saved_token_counts_only_when_it_is_the_users_own_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("logged_in");
        QTest::addColumn<QString>("printed");  // the one console line, by its end
        QTest::newRow("owner-only file (control)") << "own" << true << "";
        // The mode is the only thing wrong with this file, as with the next one: owner and content
        // are the same as in the control row. Write permission for others alone, without the
        // group's, is enough to refuse it.
        QTest::newRow("group may write") << "group-writable" << false << "组或其他用户可写 (权限 0660)";
        QTest::newRow("others may write") << "world-writable" << false << "组或其他用户可写 (权限 0606)";
        // Only root may give a file to another user, so the row exists only when the tests run as
        // root.
        if (::geteuid() == 0)
            QTest::newRow("another user's file") << "other-owner" << false << "属于其他用户 (uid 65534)";
        QTest::newRow("symlink to the user's own token") << "symlink" << false << "是符号链接";
    }

    // A token planted in the working directory by someone else must not log the user in under
    // their account: only the user's own file, which nobody else may write, is a saved login.
    void saved_token_counts_only_when_it_is_the_users_own()
    {
        QFETCH(QString, kind);
        QFETCH(bool, logged_in);
        QFETCH(QString, printed);
        WindowFixture fixture;
        const QByteArray path = QByteArray::fromStdString(fixture.token_path());
        // The file the link leads to is the user's own with mode 0600, so the link itself is the
        // only reason to refuse it.
        if (kind == "symlink") {
            const QString real = fixture.dir.filePath("real-token");
            QFile file(real);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("tok-1") == 5);
            file.close();
            QVERIFY(::chmod(real.toLocal8Bit().constData(), 0600) == 0);
            QVERIFY(::symlink(real.toLocal8Bit().constData(), path.constData()) == 0);
        } else {
            fixture.save_token("tok-1");
            if (kind == "group-writable")
                QVERIFY(::chmod(path.constData(), 0660) == 0);
            else if (kind == "world-writable")
                QVERIFY(::chmod(path.constData(), 0606) == 0);
            else if (kind == "other-owner")
                QVERIFY(::chown(path.constData(), 65534, 65534) == 0);
        }
        // The service would accept the token, so a window that stays on the login page can only
        // have left the saved one unused.
        fixture.http->route_json("GET /user-info", Json{{"phone", "13800000000"}, {"coins", 42}});
        // The token is read while the window is being built, so the capture has to begin before
        // that.
        FdCapture capture;
        MainWindow &w = fixture.build();
        QStringList lines;
        // The start may print other lines; only those that name the token file are compared.
        for (const std::string &line : capture.lines())
            if (QString::fromStdString(line).contains("token.txt"))
                lines << QString::fromStdString(line);

        QCOMPARE(ui(w).stacked_widget->currentIndex(), logged_in ? 1 : 0);
        // An ignored token is not even tried: no request for the account goes out.
        QCOMPARE(fixture.http->count("GET /user-info"), logged_in ? 1 : 0);
        QCOMPARE(fixture.client->token().empty(), !logged_in);
        if (printed.isEmpty()) {
            QCOMPARE(lines, QStringList{});
        } else {
            // The reason is printed once, and the line names the file's full path.
            QCOMPARE(lines.size(), 1);
            QCOMPARE(lines.front(), "已忽略保存的登录 " + QString::fromLocal8Bit(path) + ": " + printed);
        }
    }

    // A login whose write was cut short (the client killed between writing and renaming) left a
    // copy of its token next to token.txt: the next start removes it, and only ours.
    void temporary_token_files_left_behind_are_removed()
    {
        WindowFixture fixture;
        const QString path = QString::fromStdString(fixture.token_path());
        const auto plant = [](const QString &name, const QByteArray &content) {
            QFile file(name);
            const bool ok = file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
            // Each planted file gets the owner-only mode of a real token, so a file that stays was
            // kept for its name or owner and not for its mode.
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            return ok;
        };
        // A leftover has the token file's name, a dot and six characters. The next two miss that
        // pattern in one way each: the first has a shorter ending, the second an X before the dot.
        QVERIFY(plant(path + ".Ab12Cd", "tok-left-behind"));
        QVERIFY(plant(path + ".tmp", "not one of ours: another name"));
        QVERIFY(plant(path + "X.Zz99Yy", "not one of ours: another file's"));
        const bool root = ::geteuid() == 0;
        // Giving a file away needs root, so otherwise the file of another user is left out.
        if (root) {
            QVERIFY(plant(path + ".Q1w2E3", "another user's"));
            QVERIFY(::chown((path + ".Q1w2E3").toLocal8Bit().constData(), 65534, 65534) == 0);
        }
        // The link's name fits the pattern, but it is no regular file of ours, so it must be left
        // alone.
        QVERIFY(::symlink("/etc/hostname", (path + ".Sy3mLk").toLocal8Bit().constData()) == 0);
        // The removal is part of the start, so building the window is all that is needed.
        fixture.build();
        QVERIFY(!QFile::exists(path + ".Ab12Cd"));
        QVERIFY(QFile::exists(path + ".tmp"));
        QVERIFY(QFile::exists(path + "X.Zz99Yy"));
        // As root the foreign file was planted and must remain. Otherwise it never existed, and
        // both sides are false.
        QCOMPARE(QFile::exists(path + ".Q1w2E3"), root);
        // The link itself is examined, because exists() would follow it and answer for the file it
        // points to.
        QVERIFY(QFileInfo(path + ".Sy3mLk").isSymLink());
    }

    void rejected_token_keeps_the_file()
    {
        WindowFixture fixture;
        fixture.save_token("stale");
        // The service refuses the token with 401, unlike the cases above where the client itself
        // ignores the file.
        fixture.http->route_json("GET /user-info", Json{{"message", "登录已过期"}}, 401);
        MainWindow &w = fixture.build();
        QCOMPARE(ui(w).stacked_widget->currentIndex(), 0);
        QVERIFY(ui(w).url_container->isHidden());
        // The refusal is final for this start: the account is not asked about a second time.
        QCOMPARE(fixture.http->count("GET /user-info"), 1);
        // A refused token is not deleted, so the file is still there for the next start.
        QVERIFY(QFile::exists(QString::fromStdString(fixture.token_path())));
        // Without a login no browser control is created, and the row for web addresses stays
        // hidden.
        QVERIFY(!w.browser().control());
    }
};

// This main creates a QApplication, which the widgets need before the first window is built.
QTEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
