// Request bodies must match, byte for byte, what the service's reference serialiser writes.

#include <QtTest>

#include "service/json_body.h"

using tavrix::Json;
using tavrix::serialize_body;

// Registering Json with Qt's meta-type system lets QTest keep a value in a QVariant, so the table
// can have a Json column and QFETCH can take it back under the same type.
Q_DECLARE_METATYPE(tavrix::Json)

class JsonBodyTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void encodes_like_the_reference_serialiser_data();
    void encodes_like_the_reference_serialiser();
    void invalid_utf8_is_replaced_not_thrown();
    void output_is_plain_ascii();
};

void JsonBodyTest::encodes_like_the_reference_serialiser_data()
{
    QTest::addColumn<Json>("value");
    QTest::addColumn<QByteArray>("expected");

    const auto row = [](const char *name, const Json &value, const char *expected) {
        QTest::newRow(name) << value << QByteArray(expected);
    };
    row("chinese", Json{{"content", "你好，世界"}},
        R"({"content": "\u4f60\u597d\uff0c\u4e16\u754c"})");
    row("line breaks", Json{{"content", "第一行\n第二行\r\n\t缩进"}},
        R"({"content": "\u7b2c\u4e00\u884c\n\u7b2c\u4e8c\u884c\r\n\t\u7f29\u8fdb"})");
    row("quotes and backslashes", Json{{"a", "say \"hi\" \\ C:\\dir"}},
        R"({"a": "say \"hi\" \\ C:\\dir"})");
    row("slash stays", Json{{"url", "https://a.example/x/y"}}, R"({"url": "https://a.example/x/y"})");
    // The short forms win where JSON has them (\b, \f); the other control characters take four hex
    // digits. 0x7f is escaped too, although JSON would allow it raw.
    row("control chars", Json{{"c", "\x01\x1f\b\f\x7f"}}, R"({"c": "\u0001\u001f\b\f\u007f"})");
    row("emoji as surrogate pair", Json{{"e", "ok 😀"}}, R"({"e": "ok \ud83d\ude00"})");
    // U+FFFF is the last character that fits one escape, and U+10FFFF gives the highest possible
    // pair.
    row("plane edges", Json{{"e", "\u00e9\uffff\U0010ffff"}}, R"({"e": "\u00e9\uffff\udbff\udfff"})");
    row("member order kept",
        Json{{"phone", "13800000000"}, {"password", "p"}, {"captcha_id", "c1"}, {"captcha_code", "AB12"}},
        R"({"phone": "13800000000", "password": "p", "captcha_id": "c1", "captcha_code": "AB12"})");
    // An object that sorted its keys would write a before z here.
    row("reverse alphabetical order kept", Json{{"z", 1}, {"a", 2}}, R"({"z": 1, "a": 2})");
    row("numbers",
        Json{{"amount", 100}, {"neg", -5}, {"f", 1.5}, {"big", 12345678901234LL}, {"whole float", 2.0}},
        R"({"amount": 100, "neg": -5, "f": 1.5, "big": 12345678901234, "whole float": 2.0})");
    // Positional form runs up to 1e15 and down to 0.0001; beyond that an exponent of at least two
    // digits and a sign is written, so 0.00001 becomes 1e-05. Whole numbers in positional form
    // keep ".0", and negative zero keeps its sign.
    row("floats at the edges of positional form",
        Json::array({1e15, 1e16, 123456789012345.6, 0.0001, 0.00001, 1.5e-7, -2.5e20, 1e100, 5e-324, 0.1, -0.0,
                     1.7976931348623157e308}),
        "[1000000000000000.0, 1e+16, 123456789012345.6, 0.0001, 1e-05, 1.5e-07, -2.5e+20, 1e+100, 5e-324, 0.1, "
        "-0.0, 1.7976931348623157e+308]");
    row("numeric captcha id", Json{{"captcha_id", 42}, {"code", "x"}}, R"({"captcha_id": 42, "code": "x"})");
    row("bools and null", Json{{"need_deduct", true}, {"x", false}, {"n", nullptr}},
        R"({"need_deduct": true, "x": false, "n": null})");
    // Empty arrays and objects are written without inner space, at depth as well as at the top.
    row("nested", Json{{"a", Json::array({1, Json{{"b", Json::array()}}, Json::object()})}, {"c", Json{{"d", "é"}}}},
        R"({"a": [1, {"b": []}, {}], "c": {"d": "\u00e9"}})");
    row("non-ascii key", Json{{"名字", 1}}, R"({"\u540d\u5b57": 1})");
    row("empty object", Json::object(), "{}");
    row("empty string", Json{{"content", ""}}, R"({"content": ""})");
}

void JsonBodyTest::encodes_like_the_reference_serialiser()
{
    QFETCH(Json, value);
    QFETCH(QByteArray, expected);
    QCOMPARE(QByteArray::fromStdString(serialize_body(value)), expected);
}

void JsonBodyTest::invalid_utf8_is_replaced_not_thrown()
{
    // A stray continuation byte, a truncated sequence at the end, an overlong '/', an encoded
    // surrogate: each becomes U+FFFD and the rest survives.
    const struct {
        const char *name;
        // "a\xff" and "b" are separate literals because a hex escape takes every hex digit that
        // follows it, and b is one.
        std::string input;
        const char *expected;
    } cases[] = {
        {"stray byte", "a\xff" "b", R"({"s": "a\ufffdb"})"},
        {"truncated", "x\xe4\xbd", R"({"s": "x\ufffd\ufffd"})"},
        {"overlong slash", "\xc0\xaf", R"({"s": "\ufffd\ufffd"})"},
        {"encoded surrogate", "\xed\xa0\x80z", R"({"s": "\ufffd\ufffd\ufffdz"})"},
    };
    for (const auto &c : cases) {
        Json value = Json::object();
        value["s"] = c.input;
        std::string out;
        try {
            out = serialize_body(value);
        } catch (const std::exception &e) {
            // QFAIL returns from the test, so the cases after a throwing one do not run.
            QFAIL(qPrintable(QStringLiteral("%1 threw %2").arg(c.name, e.what())));
        }
        QVERIFY2(QByteArray::fromStdString(out) == QByteArray(c.expected),
                 qPrintable(QStringLiteral("%1: %2").arg(c.name, QString::fromStdString(out))));
    }
}

void JsonBodyTest::output_is_plain_ascii()
{
    const Json value{{"content", "页面：第1题\n答案？😀 ä ß"}, {"need_deduct", true}};
    const std::string out = serialize_body(value);
    // The range leaves out raw control characters as well as bytes above ASCII, so the line break
    // in the content has to appear as the two characters \n.
    for (unsigned char c : out)
        QVERIFY2(c >= 0x20 && c < 0x7f, qPrintable(QString::fromStdString(out)));
    // And it reads back as the same value.
    QCOMPARE(QString::fromStdString(Json::parse(out).dump()), QString::fromStdString(value.dump()));
}

QTEST_GUILESS_MAIN(JsonBodyTest)
#include "test_json_body.moc"
