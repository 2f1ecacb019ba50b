// Answer retrieval through the real window against the local answer service over HTTPS, with a
// stand-in browser whose pages each case scripts and whose reads it counts. What it proves is the
// window's own logic, so it sits with the other tests built on stand-ins. The road through a real
// Chromium is the whole road's and the journeys' to prove.

#include <QElapsedTimer>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QStackedWidget>
#include <QTextEdit>
#include <QtTest>

#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "answer/answer_events.h"
#include "answer/answer_overlay.h"
#include "app/main_window.h"
#include "browser/browser_control.h"
#include "local_service.h"
#include "service/api_client.h"
#include "support/shim_path.h"
#include "support/test_run.h"
#include "window_fixture.h"

using namespace tavrix;
using namespace tavrix::test;

// A loopback port that listens and never answers: connect attempts queue up to be counted.
struct Listener {
    // Both fields keep these values when a set-up step fails, so a port of 0 tells initTestCase
    // that there is no listener.
    int fd = -1;
    int port = 0;
    Listener()
    {
        // The non-blocking flag lets connections() stop at an empty queue instead of waiting for a
        // client.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // The zeroed address leaves the port at 0, which asks the system for any free one.
        // getsockname() below reads back which it chose.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && ::listen(fd, 8) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~Listener()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Takes every waiting connection off the queue and returns how many there were, so each is
    // counted once. The kernel completes a connection to a listening socket before accept4() is
    // called, which is why a client shows up here although nobody served it.
    int connections()
    {
        int n = 0;
        for (int client; (client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n)
            ::close(client);
        return n;
    }
};

class AnswerFlowTest : public QObject {
    Q_OBJECT

    LocalService service;
    Listener listener;
    // Built in initTestCase, once the service runs and can issue a token, and released in
    // cleanupTestCase, while the service is still there. All slots that use window() share this
    // one window.
    std::unique_ptr<WindowFixture> fixture;

    MainWindow &window() { return *fixture->window; }

    // Counts since the last clear_requests(). Recorded paths carry the "/api" prefix, while the
    // paths given to set_fault() are written without it.
    int get_answer_requests()
    {
        int n = 0;
        for (const RecordedRequest &request : service.requests().value_or(std::vector<RecordedRequest>{}))
            n += request.path == "/api/get-answer";
        return n;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(service.start(&error), qPrintable(error));
        QVERIFY(listener.port > 0);
        fixture = std::make_unique<WindowFixture>();
        fixture->automation = std::make_shared<FakeAutomation>();
        // The token is stored before build(), so the window finds it at start and opens on page 1
        // with no login step in between.
        fixture->save_token(*service.issue_token(DEMO_PHONE));
        fixture->build(std::make_shared<ApiClient>(service.client_options(fixture->token_path())));
        QCOMPARE(ui(window()).stacked_widget->currentIndex(), 1);
    }

    void cleanupTestCase() { fixture.reset(); }

    // QtTest calls this before every test function and every data row, so a fault or balance set
    // by one case does not reach the next.
    void init()
    {
        service.clear_faults();
        service.set_answer_mode(AnswerMode{});
        service.set_coins(DEMO_PHONE, 50);
        fixture->automation->set_text("第1题：1+1等于几？");
        // The old answer and the old balance are markers: a case that must not deliver an answer
        // has to leave both texts as they are.
        window().answers().overlay()->answer_text->setText("旧答案");
        ui(window()).coin_info->setText("旧余额");
        // Comes last, so that the case counts from zero whatever the steps above sent.
        service.clear_requests();
    }

    void cases_data()
    {
        QTest::addColumn<QString>("name");
        // The rows carry only names, and cases() picks set-up and expectation by the same text. A
        // name added here without a branch there runs with the default expectation, an empty
        // status.
        for (const char *name : {"balance 3 passes", "balance 2 refused", "coins missing", "coins a string",
                                 "user info fails", "user info empty", "empty page", "request fails with message",
                                 "request fails without message", "download_url fallback", "absolute link",
                                 "link not text", "download fails", "empty answer file", "gbk answer",
                                 "plain http link to loopback", "plain http link to the LAN"})
            QTest::newRow(name) << QString(name);
    }

    void cases()
    {
        QFETCH(QString, name);
        // Filled in order by the braces below, and members left out keep their defaults. So
        // {"答案获取成功", false, true, answer} also expects a get-answer request, because charged stays
        // true.
        struct Expect {
            QString status;
            bool status_prefix = false;   // status is only the start of the message
            bool answered = false;
            QString answer;
            bool charged = true;          // a get-answer request was made
        };
        Expect expect;
        // The service answers with "答案：" followed by the question, here the page text set in
        // init().
        const QString answer = "答案：第1题：1+1等于几？";
        if (name == "balance 3 passes") {
            // With the next case this fixes the smallest balance that passes: 3 is enough, 2 is
            // not.
            service.set_coins(DEMO_PHONE, 3);
            expect = {"答案获取成功", false, true, answer};
        } else if (name == "balance 2 refused") {
            service.set_coins(DEMO_PHONE, 2);
            expect = {"元宝不足，无法获取答案", false, false, {}, false};
        } else if (name == "coins missing") {
            // A successful reply without a coins member is treated like too small a balance, not
            // like an error.
            service.set_fault("/user-info", Fault{Fault::Kind::Status, 200, Json{{"phone", DEMO_PHONE}}});
            expect = {"元宝不足，无法获取答案", false, false, {}, false};
        } else if (name == "coins a string") {
            // Text where a number is expected raises an error during the request, which gives a
            // different message and the detailed output checked below.
            service.set_fault("/user-info", Fault{Fault::Kind::Status, 200, Json{{"coins", "很多"}}});
            expect = {"获取答案过程中出错: ", true, false, {}, false};
        } else if (name == "user info fails") {
            service.set_fault("/user-info", Fault{Fault::Kind::HtmlError});
            expect = {"无法获取用户信息", false, false, {}, false};
        } else if (name == "user info empty") {
            // An empty object counts as no user information, although the request itself
            // succeeded.
            service.set_fault("/user-info", Fault{Fault::Kind::Status, 200, Json::object()});
            expect = {"无法获取用户信息", false, false, {}, false};
        } else if (name == "empty page") {
            fixture->automation->set_text("");
            expect = {"无法获取页面内容，请确保网页已加载", false, false, {}, false};
        } else if (name == "request fails with message") {
            // The service's own message goes to the status line unchanged. The next case, without
            // a message, gets a fixed text.
            service.set_fault("/get-answer", Fault{Fault::Kind::Status, 429, Json{{"message", "请求太频繁"}}});
            expect = {"请求太频繁", false, false, {}, true};
        } else if (name == "request fails without message") {
            service.set_fault("/get-answer", Fault{Fault::Kind::Status, 500, Json::object()});
            expect = {"获取答案失败", false, false, {}, true};
        } else if (name == "download_url fallback") {
            AnswerMode mode;
            // The link arrives in another member of the reply and must be found there too.
            mode.member = AnswerMode::Member::DownloadUrl;
            service.set_answer_mode(mode);
            expect = {"答案获取成功", false, true, answer};
        } else if (name == "absolute link") {
            AnswerMode mode;
            mode.link = AnswerMode::Link::Absolute;
            service.set_answer_mode(mode);
            expect = {"答案获取成功", false, true, answer};
        } else if (name == "link not text") {
            AnswerMode mode;
            // The request for an answer succeeds and is counted. Only the step that needs the link
            // fails, so the status speaks of the download.
            mode.link = AnswerMode::Link::NonString;
            service.set_answer_mode(mode);
            expect = {"下载答案失败: ", true, false, {}, true};
        } else if (name == "download fails") {
            service.set_fault("/answers/*", Fault{Fault::Kind::Status, 404, Json{{"message", "no"}}});
            expect = {"下载答案失败: ", true, false, {}, true};
        } else if (name == "empty answer file") {
            // A file with nothing in it is still a delivered answer, so the overlay's old text has
            // to be replaced by an empty one.
            service.set_fault("/answers/*", Fault{Fault::Kind::EmptyBody});
            expect = {"答案获取成功", false, true, QString()};
        } else if (name.startsWith("plain http link")) {
            // In clear the answer could be rewritten on the way, and the service could make the
            // client fetch from machines it reaches: refused before anything is sent.
            const std::string link = name.endsWith("loopback")
                                         ? "http://127.0.0.1:" + std::to_string(listener.port) + "/answers/1.txt"
                                         : "http://192.168.1.1/answers/1.txt";
            service.set_fault("/get-answer", Fault{Fault::Kind::Status, 200, Json{{"data", link}}});
            expect = {"下载答案失败: 答案链接不是 https 地址", false, false, {}, true};
        } else if (name == "gbk answer") {
            AnswerMode mode;
            // The file is sent in GBK, and the expected text is the same as in UTF-8, so the
            // client has to decode it by its charset.
            mode.charset = AnswerMode::Charset::Gbk;
            service.set_answer_mode(mode);
            expect = {"答案获取成功", false, true, answer};
        }

        // Starts before the request so that the error details it prints are caught.
        FdCapture capture;
        window().get_answer();
        // get_answer() returns before the work is done, so the results are read only after the
        // window has settled.
        QVERIFY(settle(window()));
        QStringList printed;
        for (const std::string &line : capture.lines())
            printed << QString::fromStdString(line);
        QCoreApplication::sendPostedEvents();
        const QString status = ui(window()).status_label->text();
        if (expect.status_prefix)
            QVERIFY2(status.startsWith(expect.status), qPrintable(status));
        else
            QCOMPARE(status, expect.status);
        // Cases refused by the balance check or for want of page text must not reach the request
        // that costs a coin.
        QCOMPARE(get_answer_requests(), expect.charged ? 1 : 0);
        if (expect.answered) {
            QCOMPARE(window().answers().overlay()->answer_text->toPlainText(), expect.answer);
            // Compared with the balance the service holds now, after the charge, so a label from
            // the earlier check would fail.
            QCOMPARE(ui(window()).coin_info->text(), QString("当前元宝: %1").arg(*service.coins(DEMO_PHONE)));
        } else {
            QCOMPARE(window().answers().overlay()->answer_text->toPlainText(), QString("旧答案"));
            QCOMPARE(ui(window()).coin_info->text(), QString("旧余额"));
        }
        // The details are printed only when an error was thrown on the way, which of these cases
        // only the textual balance causes. Ordinary refusals stay with the status line.
        const bool trace = !printed.filter(QRegularExpression("^详细错误: ")).isEmpty();
        QCOMPARE(trace, name == "coins a string");
        // Checked in every case, though only the loopback link points at this port. An attempt to
        // fetch it would be waiting in the queue.
        QCOMPARE(listener.connections(), 0);
    }

    void balance_drops_by_one_per_answer()
    {
        // init() set the balance to 50, so the service and the label must both show 49 afterwards.
        const long long before = *service.coins(DEMO_PHONE);
        window().get_answer();
        QVERIFY(settle(window()));
        QCOMPARE(*service.coins(DEMO_PHONE), before - 1);
        QCOMPARE(ui(window()).coin_info->text(), QString("当前元宝: %1").arg(before - 1));
    }

    // Shift+Q brings the text along: no second page read.
    void hotkey_request_uses_the_text_it_carries()
    {
        // The counter runs on across cases, so it is compared with its value before the request.
        const int reads = fixture->automation->reads();
        // postEvent() takes ownership of the event, which therefore has to be allocated with new.
        QCoreApplication::postEvent(&window().answers(), new GetAnswerEvent("热键读到的题目"));
        // Delivers the request at once and leaves events of other types in the queue for later.
        QCoreApplication::sendPostedEvents(&window().answers(), GetAnswerEvent::TYPE);
        QVERIFY(settle(window()));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(fixture->automation->reads(), reads);
        QCOMPARE(window().answers().overlay()->answer_text->toPlainText(), QString("答案：热键读到的题目"));
        const auto requests = service.requests().value_or(std::vector<RecordedRequest>{});
        bool found = false;
        for (const RecordedRequest &request : requests)
            if (request.path == "/api/get-answer") {
                const Json body = Json::parse(request.body);
                // The text must be the event's own and not the page text from init(), and a hotkey
                // request is charged.
                found = body.at("content") == "热键读到的题目" && body.at("need_deduct") == true;
            }
        QVERIFY(found);
    }

    // The button returns at once; a second request made while the first waits on the service
    // runs after it, whole, as it would have if the window had waited: the two never overlap.
    void requests_run_one_at_a_time_in_order()
    {
        Fault slow;
        slow.kind = Fault::Kind::Stall;
        // The stall keeps the first request waiting at the service long enough for the second one
        // to be made meanwhile.
        slow.seconds = 0.5;
        service.set_fault("/get-answer", slow);
        fixture->automation->set_text("第一题");
        QElapsedTimer clicked;
        clicked.start();
        ui(window()).get_answer_btn->click();
        // A click that waited for the reply would take at least the 500 ms of the stall.
        QVERIFY2(clicked.elapsed() < scaled_ms(100), qPrintable(QString("the click took %1 ms").arg(clicked.elapsed())));
        QCoreApplication::postEvent(&window().answers(), new GetAnswerEvent("第二题"));
        QVERIFY(settle(window()));
        // The second request finishes last, so its answer is the one left on screen.
        QCOMPARE(window().answers().overlay()->answer_text->toPlainText(), QString("答案：第二题"));

        std::vector<std::string> paths;
        for (const RecordedRequest &request : service.requests().value_or(std::vector<RecordedRequest>{}))
            paths.push_back(request.path);
        // The four steps of one answer: balance check, question, download and balance refresh.
        // Entries are compared as prefixes because the download path goes on with a file name.
        const std::vector<std::string> one = {"/api/user-info", "/api/get-answer", "/api/answers/", "/api/user-info"};
        QCOMPARE(int(paths.size()), 8);
        // The pattern repeats every four entries, so entry 5 is compared with one[1], the second
        // question. If the two requests overlapped, their steps would mix and some entry would not
        // match.
        for (size_t i = 0; i < paths.size(); ++i)
            QVERIFY2(paths[i].rfind(one[i % 4], 0) == 0, paths[i].c_str());
        // Counts the questions as they come, so the first must carry the page text and the second
        // the event's text.
        int asked = 0;
        for (const RecordedRequest &request : service.requests().value_or(std::vector<RecordedRequest>{}))
            if (request.path == "/api/get-answer")
                QCOMPARE(Json::parse(request.body).at("content"), Json(asked++ == 0 ? "第一题" : "第二题"));
    }

    // Without the automation module no page can be read: the question is what the user copied,
    // and with nothing copied nothing is sent, not even the balance check. The desktop browser's
    // fixed text, which Shift+Q carries in this mode, is never sent.
    void system_browser_mode_asks_with_what_was_copied_data()
    {
        QTest::addColumn<QString>("copied");
        QTest::addColumn<bool>("hotkey");
        QTest::newRow("copied question, button") << "第2题：2+2等于几？" << false;
        QTest::newRow("copied question, Shift+Q") << "第2题：2+2等于几？" << true;
        QTest::newRow("empty clipboard, button") << "" << false;
        QTest::newRow("empty clipboard, Shift+Q") << "" << true;
        // Blanks alone count as nothing copied, the same as an empty clipboard.
        QTest::newRow("only blanks copied, Shift+Q") << " \n\t" << true;
    }

    void system_browser_mode_asks_with_what_was_copied()
    {
        QFETCH(QString, copied);
        QFETCH(bool, hotkey);
        WindowFixture system_browser;  // no automation module
        system_browser.save_token(*service.issue_token(DEMO_PHONE));
        MainWindow &w = system_browser.build(std::make_shared<ApiClient>(service.client_options(system_browser.token_path())));
        QCOMPARE(ui(w).stacked_widget->currentIndex(), 1);
        QVERIFY(!w.browser().automated());
        w.answers().overlay()->answer_text->setText("旧答案");
        QGuiApplication::clipboard()->setText(copied, QClipboard::Clipboard);
        // Lets the window receive the clipboard's change notice before the request is made.
        QCoreApplication::processEvents();
        const long long coins = *service.coins(DEMO_PHONE);
        service.clear_requests();

        if (hotkey) {
            // Posts the fixed text as the hotkey would in this mode. The checks below show that it
            // reaches neither the service nor the overlay.
            QCoreApplication::postEvent(&w.answers(), new GetAnswerEvent(QString::fromUtf8(SYSTEM_BROWSER_PAGE_TEXT)));
            QCoreApplication::sendPostedEvents(&w.answers(), GetAnswerEvent::TYPE);
        } else {
            ui(w).get_answer_btn->click();
        }
        QVERIFY(settle(w));
        QCoreApplication::sendPostedEvents();

        const auto requests = service.requests().value_or(std::vector<RecordedRequest>{});
        // With nothing usable copied, the user gets an instruction, and the request list, the
        // balance and the old answer stay untouched.
        if (copied.trimmed().isEmpty()) {
            QCOMPARE(ui(w).status_label->text(), QString("系统浏览器模式：请手动复制页面内容"));
            QVERIFY(ui(w).status_label->styleSheet().contains("#e04545"));
            QCOMPARE(int(requests.size()), 0);
            QCOMPARE(*service.coins(DEMO_PHONE), coins);
            QCOMPARE(w.answers().overlay()->answer_text->toPlainText(), QString("旧答案"));
            return;
        }
        QCOMPARE(ui(w).status_label->text(), QString("答案获取成功"));
        QCOMPARE(w.answers().overlay()->answer_text->toPlainText(), "答案：" + copied);
        QCOMPARE(*service.coins(DEMO_PHONE), coins - 1);
        int asked = 0;
        for (const RecordedRequest &request : requests)
            if (request.path == "/api/get-answer") {
                ++asked;
                // The question is sent exactly as it was copied.
                QCOMPARE(QString::fromStdString(Json::parse(request.body).at("content").get<std::string>()), copied);
            }
        QCOMPARE(asked, 1);
    }

    // A loop pass runs off the GUI thread, where the clipboard may not be read: it asks with the
    // copy the window saw last.
    void system_browser_loop_asks_with_the_latest_copy()
    {
        WindowFixture system_browser;
        system_browser.save_token(*service.issue_token(DEMO_PHONE));
        MainWindow &w = system_browser.build(std::make_shared<ApiClient>(service.client_options(system_browser.token_path())));
        QGuiApplication::clipboard()->setText("循环第1题", QClipboard::Clipboard);
        // The window has to see the copy before the loop starts, since the first pass may begin at
        // once.
        QCoreApplication::processEvents();
        ui(w).loop_interval->setText("1");
        w.toggle_loop();
        // Retrying runs the event loop, which the worker's answer needs in order to reach the
        // overlay.
        QTRY_COMPARE_WITH_TIMEOUT(w.answers().overlay()->answer_text->toPlainText(), QString("答案：循环第1题"),
                                  int(scaled_ms(10000)));
        // No restart is needed: the notice of the new copy arrives while the next check runs the
        // event loop, and a later pass asks with it.
        QGuiApplication::clipboard()->setText("循环第2题", QClipboard::Clipboard);
        QTRY_COMPARE_WITH_TIMEOUT(w.answers().overlay()->answer_text->toPlainText(), QString("答案：循环第2题"),
                                  int(scaled_ms(10000)));
        w.toggle_loop();
        // Waits for the stopped worker before the window and its fixture are destroyed at the end
        // of the test.
        w.join_workers();
    }

    void visibility_toggle_makes_no_request()
    {
        // Earlier cases may have left the overlay shown or hidden, so the test compares with the
        // present state and assumes neither.
        const bool visible = window().answers().overlay()->isVisible();
        // The second argument marks the event as a visibility toggle, so its empty text is not
        // taken as a question.
        QCoreApplication::postEvent(&window().answers(), new GetAnswerEvent(QString(), true));
        QCoreApplication::sendPostedEvents(&window().answers(), GetAnswerEvent::TYPE);
        QCOMPARE(window().answers().overlay()->isVisible(), !visible);
        QCOMPARE(int(service.requests().value_or(std::vector<RecordedRequest>{}).size()), 0);
    }
};

// The QApplication is created here before the test object, whose fixture builds real widgets.
QTEST_MAIN(AnswerFlowTest)
#include "test_answer_flow.moc"
