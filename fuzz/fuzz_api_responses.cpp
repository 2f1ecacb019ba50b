// Every JSON endpoint of the client answers with the same response, and each result is then read
// the way the window reads it (captcha id, token, coins, payment order and status, answer links,
// announcements).
//
// Input: "<status>[ reason]\n<body>". Status 0 stands for a transport failure whose error text
// is the body.

#include <QString>
#include <QUrl>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include <memory>

#include "fuzz_support.h"
#include "service/json_text.h"

using namespace tavrix;
using namespace tavrix::fuzz;

namespace {

const std::string TOKEN = "fuzz-token";
// Nesting above this lets the client refuse an answer in place of the result otherwise expected.
// At exactly 32 the normal rules still bind. CHECKED_DEPTH is a separate limit: it decides whether
// values are compared, not whether a refusal is accepted.
constexpr size_t REFUSABLE_DEPTH = 32;
const std::string PAGE_TEXT = "page 题目";

// One directory serves the whole process. Its token file outlives a single input, so the entry
// point writes the token again each time.
TokenDir &token_dir()
{
    static TokenDir dir;
    return dir;
}

// How run_json_exchange must have ended, worked out from the input alone.
struct Exchange {
    long status = 0;
    std::string body;
    bool parse_failed = false;
    std::string parse_error;
    bool object = false;
    Json value;
    // Stays 0 for a transport failure or a body that does not parse, so the depth allowances based
    // on it apply only to parsed values. Unparsed text is measured by text_depth instead.
    size_t depth = 0;
};

// The deepest nesting of brackets in a JSON text, strings skipped.
size_t text_depth(const std::string &text)
{
    // Works on text that may not be valid JSON, so bracket kinds are not matched against each
    // other. For [{"a":"]"}] the count goes 1, 2, skips the bracket inside the string, then falls
    // to 0, and the result is 2.
    size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 test above keeps a stray closing bracket from wrapping the unsigned
            // counter round to a huge depth.
            --depth;
        }
    }
    return deepest;
}

// Works out the expected outcome without the client. With status 0 the body is error text, so it
// is left unparsed and the other fields keep their defaults.
Exchange expect_from(long status, const std::string &body)
{
    Exchange ex;
    ex.status = status;
    ex.body = body;
    if (status == 0)
        return ex;
    try {
        ex.value = Json::parse(body);
    } catch (const std::exception &e) {
        // The parser's own message is kept because check_exchange demands it word for word after
        // the operation's prefix.
        ex.parse_failed = true;
        ex.parse_error = e.what();
        return ex;
    }
    ex.object = ex.value.is_object();
    ex.depth = json_depth(ex.value);
    return ex;
}

// The replace handler matters here: a strict dump throws on invalid UTF-8, which would hide the
// failure being reported. The cut at 400 counts bytes and may split a character.
std::string shown(const Json &value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 400);
}

// Tests the cases in the order in which an exchange can fail: transport, parsing, not an object,
// and last the status. Each earlier case returns, so the status rule is applied only to a parsed
// object.
void check_exchange(const ApiResult &result, const Exchange &ex, bool exactly_200, const std::string &prefix,
                    const char *operation)
{
    expect_object(result, operation);
    if (ex.status == 0) {
        expect(is_client_failure(result, prefix) && result.error == prefix + ex.body &&
                   result.failure == ApiFailure::Transport,
               operation, "transport failure must read prefix + error: " + shown(result.data));
        return;
    }
    if (ex.parse_failed) {
        // Text that opens too many containers may be refused for its depth before the parser
        // reaches its syntax error.
        if (text_depth(ex.body) > REFUSABLE_DEPTH && is_client_failure(result, prefix))
            return;
        expect(is_client_failure(result, prefix) && result.error == prefix + ex.parse_error &&
                   result.failure == ApiFailure::Unusable,
               operation, "parse failure must read prefix + parser message: " + shown(result.data));
        return;
    }
    if (!ex.object) {
        expect(is_client_failure(result, prefix) && result.error == prefix + "响应不是JSON对象" &&
                   result.failure == ApiFailure::Unusable,
               operation, "non-object answer: " + shown(result.data));
        return;
    }
    // No endpoint's answer nests this deep; refusing such an answer is as good as taking it.
    if (ex.depth > REFUSABLE_DEPTH && is_client_failure(result, prefix))
        return;
    // With exactly_200 a 201 or 302 counts as refused; without it, anything below 400 succeeds.
    // The caller picks the rule that belongs to its endpoint.
    const bool success = exactly_200 ? ex.status == 200 : ex.status < 400;
    expect(result.success == success, operation, "success rule for status " + std::to_string(ex.status));
    expect(result.failure == (success ? ApiFailure::None : ApiFailure::Refused) && result.error.empty(), operation,
           "a failure status is the service's refusal, in its own words");
    if (ex.depth <= CHECKED_DEPTH)
        expect(result.data == ex.value, operation, "the service's object must come through unchanged");
}

// Null, "", false, 0, [] and {} are blank, while "0" and [0] are not. Each type test comes before
// its get, which would throw on another type.
bool blank(const Json &v)
{
    return v.is_null() || (v.is_string() && v.get_ref<const std::string &>().empty()) ||
           (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0) ||
           (v.is_structured() && v.empty());
}

// Returns null when the call sent nothing. The pointer refers to the last recorded request, so use
// it before another operation adds one.
const platform::HttpRequest *request_since(const ScriptedHttp &http, size_t before)
{
    expect(http.requests.size() <= before + 1, "at most one request per operation");
    return http.requests.size() == before + 1 ? &http.requests.back() : nullptr;
}

// Names are compared exactly, case included, and the first match wins. A missing header reads as
// empty, which fails the callers' comparisons with non-empty values.
std::string header(const platform::HttpRequest &request, const std::string &name)
{
    for (const auto &[key, value] : request.headers) {
        if (key == name)
            return value;
    }
    return std::string();
}

// The captcha id goes back to the service as it came: the request body names it unchanged.
void check_captcha_body(const platform::HttpRequest &request, const Json &id, const char *operation)
{
    expect(request.method == "POST" && header(request, "Content-Type") == "application/json", operation,
           "POST with a JSON body");
    Json sent;
    try {
        sent = Json::parse(request.body);
    } catch (const std::exception &e) {
        fail(operation, std::string("request body does not parse: ") + e.what());
    }
    // A body without captcha_id reads as null here. The caller has already ruled out a blank id,
    // so a missing member cannot pass as equal.
    if (json_depth(id) <= CHECKED_DEPTH)
        expect(sent.value("captcha_id", Json()) == id, operation, "captcha id changed on the way: " + request.body);
}

// Operations needing a captcha id: no request without one.
template <typename Call>
void captcha_operation(ApiClient &client, ScriptedHttp &http, const Exchange &ex, const char *path,
                       const std::string &prefix, const char *operation, Call call, ApiResult *out = nullptr)
{
    // Taken before the call, so the request is compared with the id the client held when it was
    // asked to send.
    const Json id = client.captcha_id();
    const size_t before = http.requests.size();
    ApiResult result = call();
    const platform::HttpRequest *request = request_since(http, before);
    if (blank(id)) {
        expect(!request && is_client_failure(result, "请先获取验证码") && result.error == "请先获取验证码",
               operation, "a blank captcha id must stop the request");
    } else {
        expect(request && request->url == std::string(FUZZ_BASE) + path, operation, "one request to its path");
        check_captcha_body(*request, id, operation);
        // A caller that passes out judges the result itself. Login does so because a token in the
        // answer adds rules that check_exchange does not know; the request checks above still
        // apply to it.
        if (!out)
            check_exchange(result, ex, false, prefix, operation);
    }
    if (out)
        *out = std::move(result);
}

// Operations needing the token: no request without one, the token as bearer otherwise.
template <typename Call>
ApiResult bearer_operation(ApiClient &client, ScriptedHttp &http, const char *path, const char *operation, Call call)
{
    // Read before the call, as the header must carry the token held at that moment. It may be
    // empty: a login answered with "token": "" leaves the client without one.
    const std::string bearer = client.token();
    const size_t before = http.requests.size();
    ApiResult result = call();
    const platform::HttpRequest *request = request_since(http, before);
    if (bearer.empty()) {
        expect(!request && is_client_failure(result, "未登录") && result.error == "未登录", operation,
               "no token, no request");
        return result;
    }
    expect(request != nullptr, operation, "one request");
    expect(header(*request, "Authorization") == "Bearer " + bearer, operation, "bearer header");
    // A null path skips this check, for an operation whose path depends on its argument.
    // check_payment_path then does the work for the payment status.
    if (path)
        expect(request->url == std::string(FUZZ_BASE) + path, operation, "request path " + request->url);
    // Only the request side has been checked. Callers run check_exchange themselves, and only with
    // a token, since without one the scripted response was not used.
    return result;
}

// Lower-case digits give -1 on purpose of the check that uses it: %2F is accepted as an escape and
// %2f is not.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The payment id travels as exactly one path segment that decodes back to its text form.
void check_payment_path(const platform::HttpRequest &request, const Json &id)
{
    const std::string stem = std::string(FUZZ_BASE) + "/payment-status/";
    expect(request.url.compare(0, stem.size(), stem) == 0, "payment status path", request.url);
    const std::string segment = request.url.substr(stem.size());
    std::string decoded;
    // An id a/b must travel as a%2Fb: the escape gives 2 * 16 + 15 = 47, the slash, and i skips
    // its two digits. A raw slash would fail the unreserved test, which is what holds the id to
    // one segment.
    for (size_t i = 0; i < segment.size(); ++i) {
        const char c = segment[i];
        if (c == '%') {
            // The length test comes first so that a cut-off escape such as a final %2 fails before
            // its missing digit is read.
            expect(i + 2 < segment.size() && hex_value(segment[i + 1]) >= 0 && hex_value(segment[i + 2]) >= 0,
                   "payment id escape", segment);
            decoded += static_cast<char>(hex_value(segment[i + 1]) * 16 + hex_value(segment[i + 2]));
            i += 2;
        } else {
            expect(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~',
                   "payment id segment holds only unreserved characters", segment);
            decoded += c;
        }
    }
    if (json_depth(id) <= CHECKED_DEPTH) {
        // A string id is compared without JSON quotes, any other by its compact JSON text, so both
        // 42 and "42" decode to 42.
        const std::string text = id.is_string() ? id.get<std::string>() : id.dump(-1, ' ', false, Json::error_handler_t::replace);
        expect(decoded == text, "payment id round trip", segment);
    }
}

} // namespace

// A single client runs through the blocks in order, and each block depends on the state left
// before it: the captcha call sets the id that the next three need, and login may replace the
// token that the account, payment and answer calls send. Reordering them changes which
// expectations hold.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Split input = split_lines(data, size, 1);
    long status = 0;
    std::string reason;
    parse_status(input.lines[0], &status, &reason);

    auto http = std::make_shared<ScriptedHttp>();
    http->post.status = http->get.status = status;
    http->post.reason = http->get.reason = reason;
    http->post.content_type = http->get.content_type = "application/json";
    http->post.body = http->get.body = input.rest;
    const Exchange ex = expect_from(status, input.rest);

    // An earlier input's login may have left another token in the file, so it is reset before this
    // input's client is made. The check of the fresh client below relies on it.
    token_dir().write_token(TOKEN);
    ApiClientOptions options;
    options.base_url = FUZZ_BASE;
    options.token_path = token_dir().token_path();
    ApiClient client(options, http);
    expect(client.token() == TOKEN && client.captcha_id().is_null(), "fresh client state");

    // Captcha: the id is kept for the next three calls.
    {
        const ApiResult captcha = client.get_captcha();
        check_exchange(captcha, ex, false, "获取验证码失败: ", "get_captcha");
        // Counting from 0 is right only because this is the first operation on a new ScriptedHttp.
        expect(request_since(*http, 0) != nullptr, "get_captcha sends one request");
        if (captcha.success && ex.depth <= CHECKED_DEPTH) {
            // The contains test is needed because ex is const, and the const operator[] must not
            // be given a missing key. An answer without the member must leave a null id, which
            // then blocks the next three operations.
            const Json expected = ex.value.contains("captcha_id") ? ex.value["captcha_id"] : Json(nullptr);
            expect(client.captcha_id() == expected, "captcha id kept as received");
        }
        // The window's reads of the captcha answer.
        (void)json_member_text(captcha.data, "message", "未知错误");
        auto image = captcha.data.find("image");
        if (image != captcha.data.end() && image->is_string())
            (void)QByteArray::fromBase64Encoding(QByteArray::fromStdString(image->get<std::string>()),
                                                 QByteArray::AbortOnBase64DecodingErrors);
    }
    captcha_operation(client, *http, ex, "/verify-captcha", "验证验证码失败: ", "verify_captcha",
                      [&] { return client.verify_captcha("Ab12"); });
    captcha_operation(client, *http, ex, "/register", "网络错误: ", "register_user",
                      [&] { return client.register_user("13800000000", "pw 密码", "Ab12"); });

    // Login: a string token is kept and written owner-only; anything else fails.
    {
        ApiResult login;
        captcha_operation(client, *http, ex, "/login", "网络错误: ", "login",
                          [&] { return client.login("13800000000", "pw 密码", "Ab12"); }, &login);
        expect_object(login, "login");
        // An over-deep answer may be refused before its token is looked at. The token rules are
        // then skipped, and check_exchange further down accepts the refusal.
        const bool refused = ex.depth > REFUSABLE_DEPTH && is_client_failure(login, "网络错误: ");
        if (!refused && !blank(client.captcha_id()) && ex.object && ex.status != 0 && ex.status < 400 &&
            ex.value.contains("token")) {
            const Json &token = ex.value["token"];
            // The cast keeps bytes from 0x80 up, as in UTF-8 text, from turning negative where
            // char is signed and being taken for control characters. A token holding a line feed
            // is unsafe; an empty one passes.
            const bool header_safe = token.is_string() &&
                std::none_of(token.get_ref<const std::string &>().begin(), token.get_ref<const std::string &>().end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
            if (token.is_string() && !header_safe) {
                // It would go into the Authorization header of every later request.
                expect(is_client_failure(login, "网络错误: ") && client.token() == TOKEN &&
                           token_dir().read_token() == TOKEN,
                       "a token with control characters is refused and not kept");
            } else if (token.is_string()) {
                expect(login.success && client.token() == token.get<std::string>(), "login keeps the token");
                expect(token_dir().read_token() == token.get<std::string>(), "token file holds the token");
                struct stat st {};
                // The mask drops the file type bits, leaving the permissions to be compared with
                // 0600.
                expect(stat(token_dir().token_path().c_str(), &st) == 0 && (st.st_mode & 0777) == 0600,
                       "token file is owner-only");
            } else {
                expect(is_client_failure(login, "网络错误: 登录响应中的token不是字符串"),
                       "a token that is no string fails the login");
            }
        } else if (!blank(client.captcha_id())) {
            // Reached when the answer has no token to judge, such as a failure status, a body that
            // is no object or an object without the member. The ordinary rules then decide; a
            // blank captcha id was already dealt with in captcha_operation.
            check_exchange(login, ex, false, "网络错误: ", "login");
        }
        (void)json_member_text(login.data, "message", "登录失败");
    }

    // Account lines and the balance check of the answer flow.
    {
        const ApiResult info = bearer_operation(client, *http, "/user-info", "get_user_info",
                                                [&] { return client.get_user_info(); });
        if (!client.token().empty())
            check_exchange(info, ex, false, "网络错误: ", "get_user_info");
        if (info.success) {
            const Json current_user = info.data;  // as check_login_status keeps it
            (void)json_plain_text(current_user.value("phone", Json("")));
            (void)json_plain_text(current_user.value("coins", Json(0)));
        }
        auto coins = info.data.find("coins");
        if (coins != info.data.end()) {
            // The type is tested first because get<double> throws on a string, and the service's
            // coins may be any JSON value.
            if (coins->is_number())
                (void)(coins->get<double>() < 3);
            else
                (void)coins->dump(-1, ' ', false, Json::error_handler_t::replace);
        }
    }

    // Recharge: the order, its page and its status reports.
    {
        const ApiResult created = bearer_operation(client, *http, "/create-payment", "create_payment",
                                                   [&] { return client.create_payment(10); });
        if (!client.token().empty()) {
            check_exchange(created, ex, false, "网络错误: ", "create_payment");
            // Must stay inside the token test: without a token nothing was sent, and back() would
            // be an earlier operation's request. The space after the colon is part of the expected
            // bytes.
            expect(http->requests.back().body == R"({"amount": 10})", "payment request body",
                   http->requests.back().body);
        }
        if (created.success) {
            const Json order = created.data.value("payment_id", Json());
            (void)json_plain_text(order);
            auto pay_url = created.data.find("pay_url");
            if (pay_url != created.data.end() && pay_url->is_string()) {
                // The calls the window makes to decide whether the page may be opened.
                const QUrl url(QString::fromStdString(pay_url->get<std::string>()), QUrl::StrictMode);
                (void)(url.isValid() && url.scheme().toLower() == "https" && !url.host().isEmpty());
            }
            // Only a missing, null or empty-string id skips the status report. This is narrower
            // than blank(): 0, false or {} still goes out and must survive the path encoding.
            if (!order.is_null() && !(order.is_string() && order.get<std::string>().empty())) {
                const ApiResult report = bearer_operation(client, *http, nullptr, "check_payment_status",
                                                          [&] { return client.check_payment_status(order); });
                // Success above implies a token, so bearer_operation has confirmed that a request
                // went out and back() is the status request.
                check_payment_path(http->requests.back(), order);
                check_exchange(report, ex, false, "网络错误: ", "check_payment_status");
                const Json state = report.data.value("status", Json());
                (void)(state == "paid" || state == "failed");
            }
        }
    }

    // The answer and its links.
    {
        const ApiResult answer = bearer_operation(client, *http, "/get-answer", "get_answer",
                                                  [&] { return client.get_answer(PAGE_TEXT, true); });
        if (!client.token().empty()) {
            // This endpoint demands exactly 200, so a 201 that made create_payment succeed is a
            // refusal here.
            check_exchange(answer, ex, true, "获取答案失败: ", "get_answer");
            expect(http->requests.back().body == R"({"content": "page \u9898\u76ee", "need_deduct": true})",
                   "answer request body", http->requests.back().body);
        }
        if (answer.success) {
            for (const char *member : {"data", "download_url"}) {
                auto link = answer.data.find(member);
                if (link != answer.data.end())
                    check_download(client, *http, *link);
            }
        }
        (void)json_member_text(answer.data, "message", "获取答案失败");
    }

    // Announcements of the login page.
    {
        // The three requests are sent while this list is built, in the order written. Their
        // results are checked whatever token login left, even an empty one, so these calls must
        // not depend on being logged in.
        const std::pair<const char *, ApiResult> announced[] = {
            {"url", client.get_official_site()},
            {"content", client.get_tutorial()},
            {"content", client.get_notifications()},
        };
        // Matched to announced by index, so both lists must keep the same order and length as the
        // loop's count.
        const char *prefixes[] = {"获取官网地址失败: ", "获取教程内容失败: ", "获取通知内容失败: "};
        for (size_t i = 0; i < 3; ++i) {
            check_exchange(announced[i].second, ex, true, prefixes[i], "announcement");
            if (announced[i].second.success)
                (void)json_member_text(announced[i].second.data, announced[i].first, QString());
        }
    }
    return 0;
}
