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
};

QTEST_GUILESS_MAIN(ApiClientSafetyTest)
#include "test_api_client_safety.moc"
