// What the service client refuses to carry from a response or the token file into a header.

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "fake_platform.h"
#include "service/api_client.h"

using namespace tavrix;
using namespace tavrix::test;

class ApiClientSafetyTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void tokens_with_control_characters_are_refused_data()
    {
        QTest::addColumn<QString>("token");
        QTest::newRow("line break") << "abc\r\nX-Injected: yes";
        QTest::newRow("bare line feed") << "abc\nX-Injected: yes";
        QTest::newRow("NUL") << QString::fromLatin1("abc\0def", 7);
    }

    void tokens_with_control_characters_are_refused()
    {
        QFETCH(QString, token);
        QTemporaryDir dir;
        auto http = std::make_shared<FakeHttp>();
        http->route_json("GET /captcha", Json{{"captcha_id", "c1"}});
        http->route_json("POST /login", Json{{"token", token.toStdString()}, {"phone", "13800000000"}});
        ApiClientOptions options;
        options.base_url = "https://service.test/api";
        options.token_path = dir.filePath("token.txt").toStdString();
        ApiClient client(options, http);
        QVERIFY(client.get_captcha().success);
        const ApiResult login = client.login("13800000000", "pw", "abcd");
        QVERIFY(!login.success);
        QCOMPARE(login.data.at("message"), Json("网络错误: 登录响应中的token含有控制字符"));
        QVERIFY(client.token().empty());
        QVERIFY(!QFile::exists(dir.filePath("token.txt")));

        // The same text in the token file counts as no saved login.
        QFile file(dir.filePath("token.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(token.toUtf8());
        file.close();
        ApiClient reloaded(options, http);
        QVERIFY(reloaded.token().empty());
        QCOMPARE(reloaded.get_user_info().data.at("message"), Json("未登录"));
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
        QCOMPARE(client.token(), std::string("tok-123"));
    }

    // captcha_id goes back in the login body with its JSON type, written by recursive code: a
    // deeply nested one must be refused when it arrives, not crash the client when it is sent.
    void deeply_nested_answers_are_refused_data()
    {
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("a few levels") << 8 << true;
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
            const Json sent = Json::parse(http->requests().back().body);
            const Json *id = &sent.at("captcha_id");
            int levels = 0;
            while (id->is_array()) {
                id = &id->at(0);
                ++levels;
            }
            QCOMPARE(levels, depth);
        } else {
            QCOMPARE(captcha.data.at("message"), Json("获取验证码失败: 响应嵌套过深"));
        }
    }
};

QTEST_GUILESS_MAIN(ApiClientSafetyTest)
#include "test_api_client_safety.moc"
