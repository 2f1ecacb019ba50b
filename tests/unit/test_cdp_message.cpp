// The browser's messages with long strings decoded apart must parse exactly as the general JSON
// parser parses them, refusals included.

#include <QtTest>

#include <string>
#include <vector>

#include "platform/cdp/cdp_message.h"

using tavrix::cdp::decode_json_string;
using tavrix::cdp::MessageParseLimits;
using tavrix::cdp::parse_message;
using tavrix::cdp::Json;

namespace {

// Small limits, so that every string of a few bytes takes the fast path.
const MessageParseLimits kEveryString{0, 1};

std::string long_text(std::size_t size)
{
    std::string text;
    for (int i = 0; text.size() < size; ++i)
        text += "Line " + std::to_string(i) + " 第" + std::to_string(i) + "题 \\n\\t\\\"q\\\" \\\\ \\u00e9 \\ud83d\\ude00 😀\\n";
    return text;
}

} // namespace

class CdpMessageTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parses_as_the_general_parser_data();
    void parses_as_the_general_parser();
    void the_decoder_stops_at_the_closing_quote_data();
    void the_decoder_stops_at_the_closing_quote();
    void the_decoder_finds_special_bytes_at_every_place_in_a_word();
    void a_page_of_megabytes_comes_out_whole();
    void characters_are_counted_as_the_page_counts_them();
    void text_looking_like_a_placeholder_stays_text();
};

void CdpMessageTest::parses_as_the_general_parser_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("valid");

    const auto row = [](const char *name, const std::string &message, bool valid) {
        QTest::newRow(name) << QByteArray::fromStdString(message) << valid;
    };
    row("plain text", R"({"id": 1, "result": {"result": {"value": "hello world"}}})", true);
    row("every escape", R"({"v": "q\" b\\ s\/ \b\f\n\r\t \u0041\u00e9\u4e2d \u0000 end"})", true);
    row("surrogate pair", R"({"v": "\ud83d\ude00 and \uD834\uDD1E"})", true);
    row("raw UTF-8 of every length", "{\"v\": \"a é 中 😀 \xf4\x8f\xbf\xbf\"}", true);
    row("ends in an escaped backslash", R"({"v": "path\\", "w": "x\\\\"})", true);
    row("quotes inside, then more members", R"({"v": "say \"hi\"", "n": 3, "a": [true, null, 1.5]})", true);
    row("several strings, nested", R"({"parts": ["one", 2, "three", {"x": ["four"]}], "frames": 2})", true);
    row("keys stay keys", R"({"a long key name here": "value", "b": {"nested key": "v2"}})", true);
    row("empty strings", R"({"": "", "v": [""]})", true);
    row("a top-level string", R"("just text")", true);
    row("a reply with its session", long_text(4000).insert(0, R"({"id": 7, "result": {"result": {"type": "object", "value": {"parts": [")") + R"("], "frames": 0}}}, "sessionId": "AB12"})", true);

    row("lone low surrogate", R"({"v": "\udc00"})", false);
    row("high surrogate without its pair", R"({"v": "\ud83d x"})", false);
    row("high surrogate before a non-surrogate", R"({"v": "\ud83d\u0041"})", false);
    row("short hex escape", R"({"v": "\u12"})", false);
    row("bad hex digit", R"({"v": "\u12g4"})", false);
    row("unknown escape", R"({"v": "\x41"})", false);
    row("raw control character", "{\"v\": \"a\tb\"}", false);
    row("raw line break", "{\"v\": \"a\nb\"}", false);
    row("lone continuation byte", "{\"v\": \"a\x80z\"}", false);
    row("overlong encoding", "{\"v\": \"\xc0\xaf\"}", false);
    row("encoded surrogate", "{\"v\": \"\xed\xa0\x80\"}", false);
    row("beyond U+10FFFF", "{\"v\": \"\xf4\x90\x80\x80\"}", false);
    row("byte that is never UTF-8", "{\"v\": \"\xff\"}", false);
    row("truncated sequence at the end of the string", "{\"v\": \"\xe4\xb8\"}", false);
    row("unterminated string", R"({"v": "no end)", false);
    row("backslash at the very end", "{\"v\": \"x\\", false);
    row("broken elsewhere", R"({"v": "fine", })", false);
    row("missing value", R"({"v": })", false);
    row("trailing garbage", R"({"v": "fine"} x)", false);
    static const char raw_nul[] = "{\"v\": \"a\0b\"}";
    row("NUL in the text", std::string(raw_nul, sizeof raw_nul - 1), false);
}

void CdpMessageTest::parses_as_the_general_parser()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, valid);

    const Json general = Json::parse(message.constData(), message.constData() + message.size(), nullptr, false);
    QCOMPARE(!general.is_discarded(), valid);  // the table itself says what the general parser does
    const Json fast = parse_message(message.constData(), std::size_t(message.size()), kEveryString);
    QCOMPARE(fast.is_discarded(), general.is_discarded());
    if (!general.is_discarded())
        QVERIFY2(fast == general, fast.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());

    // And with the shipped limits, which leave small messages to the general parser.
    const Json shipped = parse_message(message.constData(), std::size_t(message.size()));
    QCOMPARE(shipped.is_discarded(), general.is_discarded());
    if (!general.is_discarded())
        QVERIFY(shipped == general);
}

void CdpMessageTest::the_decoder_stops_at_the_closing_quote_data()
{
    // A literal's body (after its opening quote) with what follows it, the decoded text, and where
    // the closing quote stands; -1: refused.
    QTest::addColumn<QByteArray>("literal");
    QTest::addColumn<QByteArray>("decoded");
    QTest::addColumn<int>("closing");

    const auto row = [](const char *name, const std::string &literal, const std::string &decoded, int closing) {
        QTest::newRow(name) << QByteArray::fromStdString(literal) << QByteArray::fromStdString(decoded) << closing;
    };
    row("plain", R"(abc", "next": 1})", "abc", 3);
    row("every escape", R"(a\\\"b\/\n\t\u0041" x)", "a\\\"b/\n\tA", 18);
    row("escaped quote is not the end", R"(x\"y" tail)", "x\"y", 4);
    row("surrogate pair to four bytes", R"(\ud83d\ude00")", "\xf0\x9f\x98\x80", 12);
    row("NUL escape", R"(a\u0000b")", std::string("a\0b", 3), 8);
    row("raw UTF-8 kept", "\xe4\xb8\xad\"", "\xe4\xb8\xad", 3);
    row("no closing quote", "abc", "", -1);
    row("lone low surrogate", R"(\udc00")", "", -1);
    row("raw control character", "a\x01z\"", "", -1);
    row("overlong UTF-8", "\xc0\xaf\"", "", -1);
}

void CdpMessageTest::the_decoder_stops_at_the_closing_quote()
{
    QFETCH(QByteArray, literal);
    QFETCH(QByteArray, decoded);
    QFETCH(int, closing);

    std::string out;
    const char *begin = literal.constData();
    const char *end = decode_json_string(begin, begin + literal.size(), &out);
    if (closing < 0) {
        QVERIFY(end == nullptr);
        return;
    }
    QVERIFY(end != nullptr);
    QCOMPARE(int(end - begin), closing);
    QCOMPARE(QByteArray::fromStdString(out), decoded);
}

void CdpMessageTest::the_decoder_finds_special_bytes_at_every_place_in_a_word()
{
    // Plain runs are taken eight bytes at a time: whatever needs a look of its own must be seen
    // wherever in those eight it stands, and the result must be the general parser's.
    const std::vector<std::string> specials = {
        "\"",         "\\n",       "\\\\",     "\\u4e2d", "\\ud83d\\ude00", "\xe4\xb8\xad",
        "\xf0\x9f\x98\x80", "\x7f",  "~",           "\x1f",     "\x01",             "\xff",
        "\xc0\xaf",     "\\x",       "\\u12g4",
        "\\u4e2d\\u6587\\n", "\\u4e2d\\ud83d\\ude00", "\\u4e2d\\udc00", "\\u4e2d\\u00"};
    for (const std::string &special : specials) {
        for (std::size_t before = 0; before <= 17; ++before) {
            const std::string literal = std::string(before, 'a') + special + std::string(9, 'z') + "\"";
            // A quote ends the literal there, and what follows it is not the decoder's business.
            const std::size_t closing = special == "\"" ? before : literal.size() - 1;
            const Json general = Json::parse("\"" + literal.substr(0, closing + 1), nullptr, false);
            std::string out = "kept:";
            const char *end = decode_json_string(literal.data(), literal.data() + literal.size(), &out);
            const QByteArray where = QByteArray::fromStdString(literal).toHex() + " at " + QByteArray::number(int(before));
            if (general.is_discarded()) {
                QVERIFY2(end == nullptr, where.constData());
                continue;
            }
            QVERIFY2(end == literal.data() + closing, where.constData());
            // Text before the literal's is kept; the literal's own follows it.
            QCOMPARE(QByteArray::fromStdString(out), "kept:" + QByteArray::fromStdString(general.get<std::string>()));
        }
    }
}

void CdpMessageTest::characters_are_counted_as_the_page_counts_them()
{
    // UTF-16 units, as in the page (and in QString): one per character of the basic plane, two
    // beyond it; at every alignment of the characters against eight-byte words.
    const std::vector<std::string> pieces = {"abc", "é", "中文", "😀", "第12题\n", "\xf4\x8f\xbf\xbf", "x"};
    std::string text;
    for (int round = 0; round < 40; ++round) {
        text += pieces[std::size_t(round) % pieces.size()];
        for (std::size_t from = 0; from < text.size(); ++from) {
            if ((static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
                continue;  // not the start of a character
            const std::string piece = text.substr(from);
            QCOMPARE(tavrix::cdp::utf16_length(piece),
                     std::size_t(QString::fromUtf8(piece.data(), int(piece.size())).size()));
        }
    }
    QCOMPARE(tavrix::cdp::utf16_length(std::string()), std::size_t(0));
}

void CdpMessageTest::a_page_of_megabytes_comes_out_whole()
{
    // A page's text as the browser sends it: megabytes of escaped lines, CJK and emoji.
    const std::string escaped = long_text(5u << 20);
    const std::string message = R"({"id": 42, "result": {"result": {"type": "object", "value": {"parts": [")" + escaped +
                                R"("], "frames": 0}}}, "sessionId": "S1"})";
    const Json general = Json::parse(message);
    const Json fast = parse_message(message.data(), message.size());
    QVERIFY(!fast.is_discarded());
    const std::string &text = fast["result"]["result"]["value"]["parts"][0].get_ref<const std::string &>();
    QCOMPARE(text.size(), general["result"]["result"]["value"]["parts"][0].get_ref<const std::string &>().size());
    QVERIFY(fast == general);
    QCOMPARE(fast["id"].get<int>(), 42);
    QCOMPARE(fast["sessionId"].get<std::string>(), std::string("S1"));
}

void CdpMessageTest::text_looking_like_a_placeholder_stays_text()
{
    // A page that holds the shape of the parser's stand-ins gets its own text back.
    const std::string message = std::string(R"({"a": ")") + std::string(20000, 'x') +
                                R"(", "b": "\u0000tavrix-long-string:1:0", "c": "\u0000tavrix-long-string:)" +
                                std::string(20000, '9') + R"(:0"})";
    const Json general = Json::parse(message);
    const Json fast = parse_message(message.data(), message.size());
    QVERIFY(!fast.is_discarded());
    QVERIFY(fast == general);
}

QTEST_APPLESS_MAIN(CdpMessageTest)
#include "test_cdp_message.moc"
