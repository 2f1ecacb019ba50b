// What the service client refuses to carry from a response or the token file into a header.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>

#include "fake_platform.h"
#include "platform/console.h"
#include "service/api_client.h"

using namespace tavrix;
using namespace tavrix::test;

// Builds ApiClient objects over a scripted FakeHttp, with the token file in a temporary directory
// made for the case, and checks what reaches token(), the disk and the error text. A login case
// fetches the captcha first, because the captcha_id from that answer goes back in the login body.
// The file cases put something at token_path before a client is constructed and then ask that
// client for its token. The escaping case needs no client and passes its text straight to
// escape_controls(). The cases share no state, so their order does not matter.
class ApiClientSafetyTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void tokens_with_control_characters_are_refused_data()
    {
        QTest::addColumn<QString>("token");
        QTest::newRow("line break") << "abc\r\nX-Injected: yes";
        QTest::newRow("bare line feed") << "abc\nX-Injected: yes";
        // The length is given because a plain literal would end at the NUL: 3 + 1 + 3 = 7
        // characters keep "def" in the token.
        QTest::newRow("NUL") << QString::fromLatin1("abc\0def", 7);
    }

    void tokens_with_control_characters_are_refused()
    {
        QFETCH(QString, token);
        QTemporaryDir dir;
        auto http = std::make_shared<FakeHttp>();
        http->route_json("GET /captcha", Json{{"captcha_id", "c1"}});
        // toStdString() carries the length along, so the row with the NUL reaches the JSON reply
        // whole.
        http->route_json("POST /login", Json{{"token", token.toStdString()}, {"phone", "13800000000"}});
        ApiClientOptions options;
        options.base_url = "https://service.test/api";
        options.token_path = dir.filePath("token.txt").toStdString();
        ApiClient client(options, http);
        QVERIFY(client.get_captcha().success);
        const ApiResult login = client.login("13800000000", "pw", "abcd");
        QVERIFY(!login.success);
        QCOMPARE(login.error, std::string("网络错误: 登录响应中的token含有控制字符"));
        // The refusal has its own failure kind, so a caller can tell an unusable reply from other
        // failed logins without parsing the message.
        QVERIFY(login.failure == ApiFailure::Unusable);
        QVERIFY(client.token().empty());
        // Checking memory alone would not be enough: a file left behind would be picked up by the
        // next client that uses this path.
        QVERIFY(!QFile::exists(dir.filePath("token.txt")));

        // The same text in the token file counts as no saved login.
        QFile file(dir.filePath("token.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(token.toUtf8());
        file.close();
        ApiClient reloaded(options, http);
        QVERIFY(reloaded.token().empty());
        // No route for the user info was scripted, so the expected error has to come from the
        // client's own check for a token and not from a reply.
        QCOMPARE(reloaded.get_user_info().error, std::string("未登录"));
    }

    // A token file that is not a regular file of sane size counts as no saved login, at once:
    // a named pipe nobody writes to must not hold the start, a symlink is not followed.
    void only_a_regular_token_file_is_a_saved_login_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("named pipe") << "fifo";
        QTest::newRow("symlink to a token") << "symlink";
        QTest::newRow("larger than any token") << "huge";
        QTest::newRow("directory") << "directory";
        QTest::newRow("regular file (control)") << "regular";
    }

    void only_a_regular_token_file_is_a_saved_login()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path = dir.filePath("token.txt");
        const QString elsewhere = dir.filePath("elsewhere.txt");
        QFile real(elsewhere);
        // Written for every row but used by the symlink row alone. Its text is a well-formed
        // token, so following the link would show up as a non-empty result.
        QVERIFY(real.open(QIODevice::WriteOnly));
        real.write("tok-from-elsewhere");
        real.close();
        // Opening a pipe for reading normally blocks until some process opens it for writing, and
        // nobody does so here.
        if (kind == "fifo") {
            QCOMPARE(::mkfifo(path.toLocal8Bit().constData(), 0600), 0);
        } else if (kind == "symlink") {
            QCOMPARE(::symlink(elsewhere.toLocal8Bit().constData(), path.toLocal8Bit().constData()), 0);
        } else if (kind == "directory") {
            QVERIFY(QDir(dir.path()).mkdir("token.txt"));
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // One byte over the limit, and all of it plain letters, so that the size is the one
            // reason left for refusing the content.
            file.write(kind == "huge" ? QByteArray(MAX_TOKEN_FILE_BYTES + 1, 'a') : QByteArray("tok-regular"));
            file.close();
        }
        auto http = std::make_shared<FakeHttp>();
        ApiClientOptions options;
        options.base_url = "https://service.test/api";
        options.token_path = path.toStdString();
        // Run aside, so that a client blocked on the pipe fails the test instead of hanging it.
        auto loaded = std::make_shared<std::string>();
        // Both results live in shared pointers that the lambda copies. The thread is detached and
        // may outlast this function when the test gives up, so references to locals would dangle.
        // The text is stored before the flag, and the atomic flag makes it visible to the thread
        // that sees true.
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread([=] {
            ApiClient client(options, http);
            *loaded = client.token();
            *done = true;
        }).detach();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!*done && std::chrono::steady_clock::now() < give_up)
            QTest::qWait(10);
        if (!*done) {
            // Let the blocked reader go before failing.
            const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
            // A non-blocking open for writing succeeds on a pipe only while a reader has it open
            // or is waiting to, hence the check. Opening and closing the write end lets the
            // waiting open return, after which the reader meets the end of the file.
            if (fd >= 0)
                ::close(fd);
            QFAIL("reading the token file blocked");
        }
        QCOMPARE(QString::fromStdString(*loaded), kind == "regular" ? QString("tok-regular") : QString());
    }

    // Page and browser text goes into printed lines: nothing in it may steer the terminal or
    // end the line early.
    void printed_lines_escape_control_characters_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("printed");
        // The literal is split after \x07 because a hex escape takes every hex digit that follows,
        // and "b" is one. The C1 row is split before "31mb" for the same reason.
        QTest::newRow("escape sequence") << QByteArray("a\x1b]0;title\x07" "b") << QByteArray("a\\x1b]0;title\\x07b");
        QTest::newRow("line break") << QByteArray("line\r\nfake: line") << QByteArray("line\\x0d\\x0afake: line");
        QTest::newRow("DEL and NUL") << QByteArray("x\x7f\0y", 4) << QByteArray("x\\x7f\\x00y");
        QTest::newRow("C1 CSI in UTF-8") << QByteArray("a\xc2\x9b" "31mb") << QByteArray("a\\u009b31mb");
        QTest::newRow("Chinese and tabs kept apart") << QByteArray("无法获取\t页面") << QByteArray("无法获取\\x09页面");
        QTest::newRow("plain text unchanged") << QByteArray("打开URL失败: https://a.example/?q=1") << QByteArray("打开URL失败: https://a.example/?q=1");
    }

    void printed_lines_escape_control_characters()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, printed);
        const std::string escaped = platform::escape_controls(text.toStdString());
        QCOMPARE(QByteArray::fromStdString(escaped), printed);
    }

    void a_plain_token_is_kept()
    {
        QTemporaryDir dir;
        auto http = std::make_shared<FakeHttp>();
        http->route_json("GET /captcha", Json{{"captcha_id", "c1"}});
        http->route_json("POST /login", Json{{"token", "tok-123"}});
        ApiClientOptions options;
        options.base_url = "https://service.test/api";
        options.token_path = dir.filePath("token.txt").toStdString();
        ApiClient client(options, http);
        QVERIFY(client.get_captcha().success);
        QVERIFY(client.login("13800000000", "pw", "abcd").success);
        // The counterpart of the refusals: the same captcha and login steps with an ordinary token
        // must succeed, so a client that refused everything would fail here.
        QCOMPARE(client.token(), std::string("tok-123"));
    }

    // captcha_id goes back in the login body with its JSON type, written by recursive code: a
    // deeply nested one must be refused when it arrives, not crash the client when it is sent.
    void deeply_nested_answers_are_refused_data()
    {
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("a few levels") << 8 << true;
        // The enclosing object counts as a level: 63 arrays make 64 levels and pass, while 64
        // arrays make 65 and are refused.
        QTest::newRow("just below the limit") << 63 << true;
        QTest::newRow("at the limit") << 64 << false;
        QTest::newRow("a hundred thousand levels") << 100000 << false;
    }

    void deeply_nested_answers_are_refused()
    {
        QFETCH(int, depth);
        QFETCH(bool, accepted);
        QTemporaryDir dir;
        auto http = std::make_shared<FakeHttp>();
        // {"captcha_id": [[...[1]...]]}: the object itself is one level.
        const std::string body = "{\"captcha_id\": " + std::string(depth, '[') + "1" + std::string(depth, ']') + "}";
        // The body goes in as raw text, so the test never has to build a value a hundred thousand
        // levels deep itself.
        http->route("GET /captcha", FakeHttp::Reply{200, body, "application/json"});
        http->route_json("POST /login", Json{{"token", "tok-1"}});
        ApiClientOptions options;
        options.base_url = "https://service.test/api";
        options.token_path = dir.filePath("token.txt").toStdString();
        ApiClient client(options, http);
        const ApiResult captcha = client.get_captcha();
        QCOMPARE(captcha.success, accepted);
        if (accepted) {
            QVERIFY(client.login("13800000000", "pw", "abcd").success);
            // The login is the latest request, so back() is the body that carries captcha_id.
            // Counting its arrays shows that the nesting came back unchanged.
            const Json sent = Json::parse(http->requests().back().body);
            const Json *id = &sent.at("captcha_id");
            int levels = 0;
            while (id->is_array()) {
                id = &id->at(0);
                ++levels;
            }
            QCOMPARE(levels, depth);
        } else {
            QCOMPARE(captcha.error, std::string("获取验证码失败: 响应嵌套过深"));
        }
    }
};

QTEST_GUILESS_MAIN(ApiClientSafetyTest)
#include "test_api_client_safety.moc"
