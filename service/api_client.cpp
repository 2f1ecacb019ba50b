/*
 * Turns the operations of the answer service into HTTP requests and folds their outcomes into
 * ApiResult values. The JSON operations fill an Exchange and pass it to run_json_exchange, which
 * sends it, parses the answer and applies the success rule; the answer download sends its own
 * request because its body is text. Two pieces of state link the calls: the captcha id that
 * get_captcha stores and that verification, registration and login send back, and the token that
 * login stores and the authorized requests read. Guards test for both before sending, so a call
 * made too early ends as a Local failure. mutex_ is held just long enough to copy or replace that
 * state, not across a request.
 */
#include "service/api_client.h"

#include <QByteArray>
#include <QString>
#include <QTextCodec>
#include <QTextDecoder>

#include <cctype>
#include <cstring>

#include <memory>
#include <stdexcept>
#include <vector>

#include "service/json_body.h"
#include "service/service_config.h"
#include "service/token_file.h"

namespace tavrix {

const char *const API_BASE = TAVRIX_DEFAULT_API_BASE;
const char *const API_CA_FILE = TAVRIX_DEFAULT_CA_FILE;

namespace {

using platform::HttpRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

const char *const CONTENT_TYPE_JSON = "application/json";

// The service's answers are a few levels deep; this leaves ample room.
constexpr int kMaxResponseDepth = 64;

// Leaves data as the empty object and success as false, so a caller can look up members of a
// failed result in the same way as those of an answer.
ApiResult failure(ApiFailure kind, const std::string &message)
{
    ApiResult result;
    result.failure = kind;
    result.error = message;
    return result;
}

// The guards' failures (no login, no captcha yet): nothing was sent.
ApiResult failure(const Error &error)
{
    return failure(ApiFailure::Local, error.message);
}

// What the service treats as "no value": null, "", 0, false and empty containers.
bool is_blank(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return true;
    case Json::value_t::string:
        return value.get_ref<const std::string &>().empty();
    case Json::value_t::boolean:
        return !value.get<bool>();
    // get<double> converts the integer kinds too, so 0, 0u and 0.0 all meet the same comparison.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return value.get<double>() == 0.0;
    case Json::value_t::array:
    case Json::value_t::object:
        return value.empty();
    default:
        return false;
    }
}

// A string comes back without JSON quotes, while the number 42 becomes "42". The replace handler
// swaps invalid UTF-8 inside arrays or objects for U+FFFD, where the default handler would throw.
std::string text_form(const Json &value)
{
    if (value.is_string())
        return value.get<std::string>();
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Keeps the id one path segment whatever it holds.
std::string path_segment(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters twice: std::isalnum is undefined for negative values, and c >> 4
    // has to be an index from 0 to 15. A '/' (0x2F) is written as "%2F", so "a/7" becomes "a%2F7"
    // and adds no path level.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}

bool starts_with(const std::string &s, const char *prefix)
{
    // When s is shorter than the prefix, compare sees fewer characters and returns non-zero, so no
    // length check is needed first.
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The charset parameter of a Content-Type value, without quotes; empty when none is named.
std::string charset_of(const std::string &content_type)
{
    size_t pos = 0;
    // A turn of the loop handles the parameter after the next ';', which skips the media type
    // itself. From text/html; Charset="GBK" the name is lowered to charset and the value returned
    // is GBK.
    while ((pos = content_type.find(';', pos)) != std::string::npos) {
        ++pos;
        size_t start = content_type.find_first_not_of(" \t", pos);
        if (start == std::string::npos)
            break;
        const size_t eq = content_type.find('=', start);
        const size_t end = content_type.find(';', start);
        // A parameter without its own '=' is passed over. In "text/plain; x; charset=gbk" the '='
        // found for x lies beyond the next ';', so the search goes on from there rather than
        // taking "x; charset" as a name.
        if (eq == std::string::npos || (end != std::string::npos && eq > end))
            continue;
        std::string name = content_type.substr(start, eq - start);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        for (char &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name != "charset")
            continue;
        std::string value = content_type.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
        const size_t vb = value.find_first_not_of(" \t");
        const size_t ve = value.find_last_not_of(" \t");
        // A value made of blanks alone has no first character to start from; it becomes empty,
        // which the caller treats like a missing charset.
        value = vb == std::string::npos ? std::string() : value.substr(vb, ve - vb + 1);
        // The size test keeps a lone quote, which is both front and back, from being taken for a
        // quoted pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::string();
}

} // namespace

ApiClient::ApiClient(ApiClientOptions options, std::shared_ptr<platform::HttpClient> http)
    : options_(std::move(options)), http_(std::move(http)), captcha_id_(nullptr)
{
    // Reads options_ because the parameter has already been moved from. A client passed in by the
    // caller is used as it is, and ca_file then plays no part here.
    if (!http_)
        http_ = platform::make_curl_http_client(options_.ca_file);
    // Picks up the token an earlier run left in the file, so authorized calls can work without a
    // new login.
    load_token();
}

namespace {

// What differs between the JSON operations; addresses, time-outs and the default size cap come
// from ApiClientOptions. The callers fill it by position, so the order of the members matters.
// method and prefix are bare pointers and must outlive the exchange, which the string literals
// passed here do.
struct Exchange {
    const char *method;
    std::string path;
    Headers headers;
    std::string body;
    const char *prefix;      // failure message prefix, with its ": "
    // True accepts status 200 alone; false accepts anything below 400, so a 201 passes under the
    // second rule and is refused under the first.
    bool exactly_200;        // success rule
    long long max_bytes = 0; // 0: the client's JSON cap
};

// "16 MiB", or the exact count of bytes where it is not whole mebibytes.
std::string size_text(long long bytes)
{
    // The default captcha cap of 2097152 bytes reads "2 MiB", while a cap of 1500000 is given as
    // the plain count, since rounding would misstate the limit.
    if (bytes > 0 && bytes % (1LL << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " 字节";
}

// What the user reads after the operation's prefix when the client itself stopped the request.
std::string describe_failure(const platform::HttpOutcome &outcome, long long max_bytes)
{
    // Refusals by the client's own rules get their own wording; otherwise the text the HTTP layer
    // supplied is used. max_bytes must be the cap the request really carried, or the message names
    // the wrong limit.
    switch (outcome.refusal) {
    case platform::HttpRefusal::TooLarge:
        return "响应过大（超过" + size_text(max_bytes) + "）";
    case platform::HttpRefusal::Redirect:
        return "已拒绝重定向到其他地址";
    case platform::HttpRefusal::None:
        break;
    }
    return outcome.error;
}

} // namespace

// Outcomes are sorted in a fixed order: no finished exchange is Transport, a body that is not a
// JSON object is Unusable, and only then does the status decide. The body is parsed before the
// status is looked at because a refusal carries the service's message in it. It follows that a 500
// with an HTML page is reported as Unusable, not Refused.
static ApiResult run_json_exchange(platform::HttpClient &http, const ApiClientOptions &options,
                                   const Exchange &exchange)
{
    HttpRequest request;
    request.method = exchange.method;
    request.url = options.base_url + exchange.path;
    request.headers = exchange.headers;
    request.body = exchange.body;
    request.connect_timeout_ms = options.connect_timeout_ms;
    request.stall_timeout_s = options.stall_timeout_s;
    request.total_timeout_ms = options.total_timeout_ms;
    // The effective cap is kept in the request so that the failure text below can quote it. Zero
    // in the exchange selects max_json_bytes.
    request.max_body_bytes = exchange.max_bytes > 0 ? exchange.max_bytes : options.max_json_bytes;
    // The body and the token stay with the service's own origin.
    request.redirects = platform::Redirects::SameOrigin;

    platform::HttpOutcome outcome;
    // Callers expect an ApiResult and no exception, so whatever send throws is turned into a
    // Transport failure with the operation's prefix.
    try {
        outcome = http.send(request);
    } catch (const std::exception &e) {
        return failure(ApiFailure::Transport, std::string(exchange.prefix) + e.what());
    } catch (...) {
        return failure(ApiFailure::Transport, std::string(exchange.prefix) + "unknown error");
    }
    if (!outcome.ok)
        return failure(ApiFailure::Transport, std::string(exchange.prefix) + describe_failure(outcome, request.max_body_bytes));

    Json parsed;
    try {
        // Members are read and captcha_id is sent back by recursive code; an answer nested
        // deeper than any real one is refused before it can exhaust the stack.
        parsed = Json::parse(outcome.response.body,
                             [](int depth, Json::parse_event_t event, Json &) {
                                 // The outermost container has depth 0, so 64 nested levels pass
                                 // and the 65th throws. The exception leaves the parser and ends
                                 // in the catch below, like a syntax error.
                                 if ((event == Json::parse_event_t::object_start ||
                                      event == Json::parse_event_t::array_start) &&
                                     depth >= kMaxResponseDepth)
                                     throw std::length_error("响应嵌套过深");
                                 // Keeps the element; returning false would make the parser drop
                                 // it from the result.
                                 return true;
                             });
    } catch (const std::exception &e) {
        return failure(ApiFailure::Unusable, std::string(exchange.prefix) + e.what());
    }
    // A bare array, string or number is valid JSON but has no members. Refusing it here lets
    // callers rely on data being an object.
    if (!parsed.is_object())
        return failure(ApiFailure::Unusable, std::string(exchange.prefix) + "响应不是JSON对象");

    ApiResult result;
    result.data = std::move(parsed);
    const long status = outcome.response.status;
    // A refused answer keeps its data and leaves error empty, which is how failure_message knows
    // to show the service's "message" instead of words of the client's own.
    result.success = exchange.exactly_200 ? status == 200 : status < 400;
    result.failure = result.success ? ApiFailure::None : ApiFailure::Refused;
    return result;
}

namespace {

// Registration and login send the same members in the same order.
std::string credentials_body(const std::string &phone, const std::string &password, const Json &captcha_id,
                             const std::string &captcha_code)
{
    Json body = Json::object();
    body["phone"] = phone;
    body["password"] = password;
    // Goes back with the JSON type it was received in: a numeric id stays a number and is not
    // turned into a string.
    body["captcha_id"] = captcha_id;
    body["captcha_code"] = captcha_code;
    return serialize_body(body);
}

} // namespace

ApiResult ApiClient::get_captcha()
{
    Exchange ex{"GET", "/captcha", {{"Content-Type", CONTENT_TYPE_JSON}}, "", "获取验证码失败: ", false,
                options_.max_captcha_bytes};
    ApiResult result = run_json_exchange(*http_, options_, ex);
    if (result.success) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Runs only after a success, so a failed fetch keeps the earlier id. An answer without the
        // member stores null, and required_captcha_id then stops later calls instead of letting
        // them send the id of an older picture.
        captcha_id_ = result.data.contains("captcha_id") ? result.data["captcha_id"] : Json(nullptr);
    }
    return result;
}

ApiResult ApiClient::verify_captcha(const std::string &code)
{
    // This is a copy taken under the lock, so a captcha fetched on another thread meanwhile does
    // not alter the request being built.
    const Expected<Json> id = required_captcha_id();
    if (!id)
        return failure(id.error());
    Json body = Json::object();
    body["captcha_id"] = *id;
    body["code"] = code;
    Exchange ex{"POST", "/verify-captcha", {{"Content-Type", CONTENT_TYPE_JSON}}, serialize_body(body),
                "验证验证码失败: ", false};
    return run_json_exchange(*http_, options_, ex);
}

// Needs a fetched captcha, as login does, but stores nothing from the answer: a token in it would
// not log the user in.
ApiResult ApiClient::register_user(const std::string &phone, const std::string &password,
                                   const std::string &captcha_code)
{
    const Expected<Json> id = required_captcha_id();
    if (!id)
        return failure(id.error());
    Exchange ex{"POST", "/register", {{"Content-Type", CONTENT_TYPE_JSON}},
                credentials_body(phone, password, *id, captcha_code), "网络错误: ", false};
    return run_json_exchange(*http_, options_, ex);
}

// A success whose answer has no token is returned unchanged and leaves the stored token alone.
// When there is one, its type and characters are checked before save_token, so a rejected token
// replaces neither the one in memory nor the one in the file.
ApiResult ApiClient::login(const std::string &phone, const std::string &password,
                           const std::string &captcha_code)
{
    const Expected<Json> id = required_captcha_id();
    if (!id)
        return failure(id.error());
    Exchange ex{"POST", "/login", {{"Content-Type", CONTENT_TYPE_JSON}},
                credentials_body(phone, password, *id, captcha_code), "网络错误: ", false};
    ApiResult result = run_json_exchange(*http_, options_, ex);
    if (result.success && result.data.contains("token")) {
        const Json &token = result.data["token"];
        if (!token.is_string())
            return failure(ApiFailure::Unusable, "网络错误: 登录响应中的token不是字符串");
        // The token goes into a request header: a line break in it would add headers of the
        // service's choosing to every later request.
        if (!header_safe(token.get_ref<const std::string &>()))
            return failure(ApiFailure::Unusable, "网络错误: 登录响应中的token含有控制字符");
        const Expected<void> saved = save_token(token.get<std::string>());
        // save_token sets the memory copy before it writes the file. After this failure the login
        // is reported as failed, yet authorized calls in this run already use the new token.
        if (!saved)
            return failure(ApiFailure::Local, "网络错误: " + saved.error().message);
    }
    return result;
}

ApiResult ApiClient::get_user_info()
{
    const Expected<std::string> auth = authorization();
    if (!auth)
        return failure(auth.error());
    Exchange ex{"GET", "/user-info", {{"Authorization", *auth}}, "", "网络错误: ", false};
    return run_json_exchange(*http_, options_, ex);
}

ApiResult ApiClient::create_payment(long long amount)
{
    const Expected<std::string> auth = authorization();
    if (!auth)
        return failure(auth.error());
    Json body = Json::object();
    body["amount"] = amount;
    Exchange ex{"POST",
                "/create-payment",
                {{"Content-Type", CONTENT_TYPE_JSON}, {"Authorization", *auth}},
                serialize_body(body),
                "网络错误: ",
                false};
    return run_json_exchange(*http_, options_, ex);
}

ApiResult ApiClient::check_payment_status(const Json &payment_id)
{
    const Expected<std::string> auth = authorization();
    if (!auth)
        return failure(auth.error());
    // The id may be any JSON value: the number 42 gives /payment-status/42, and the string "A/1"
    // gives /payment-status/A%2F1.
    Exchange ex{"GET", "/payment-status/" + path_segment(text_form(payment_id)),
                {{"Authorization", *auth}}, "", "网络错误: ", false};
    return run_json_exchange(*http_, options_, ex);
}

ApiResult ApiClient::get_answer(const std::string &content, bool need_deduct)
{
    const Expected<std::string> auth = authorization();
    if (!auth)
        return failure(auth.error());
    Json body = Json::object();
    body["content"] = content;
    body["need_deduct"] = need_deduct;
    Exchange ex{"POST",
                "/get-answer",
                {{"Content-Type", CONTENT_TYPE_JSON}, {"Authorization", *auth}},
                serialize_body(body),
                "获取答案失败: ",
                true};
    return run_json_exchange(*http_, options_, ex);
}

// Does not go through run_json_exchange because the body is plain text in a charset the server
// names. On success the decoded text is wrapped as the "text" member, so callers handle it like
// other results. It needs no login, and the token is not sent.
ApiResult ApiClient::download_answer_text(const Json &url)
{
    static const char *const prefix = "下载答案失败: ";
    if (!url.is_string())
        return failure(ApiFailure::Unusable, std::string(prefix) + "答案链接不是字符串");
    const std::string &link = url.get_ref<const std::string &>();

    HttpRequest request;
    request.method = "GET";
    if (starts_with(link, "http://") || starts_with(link, "https://")) {
        // In clear, anyone on the way could rewrite the answer, and the service could point the
        // client at machines on its own network: a service reached over https links over https.
        if (starts_with(link, "http://") && starts_with(options_.base_url, "https://"))
            return failure(ApiFailure::Unusable, std::string(prefix) + "答案链接不是 https 地址");
        request.url = link;
    } else {
        // Leading slashes are dropped so that exactly one joins the two parts: with a base ending
        // in /api, "//files/a.txt" becomes /api/files/a.txt. An empty link, or one of slashes
        // alone, asks for the base followed by "/".
        const size_t rest = link.find_first_not_of('/');
        request.url = options_.base_url + "/" + (rest == std::string::npos ? std::string() : link.substr(rest));
    }
    request.connect_timeout_ms = options_.connect_timeout_ms;
    request.total_timeout_ms = options_.download_timeout_ms;
    request.max_body_bytes = options_.max_answer_bytes;
    // No header of ours goes with it, so the link may lead anywhere over https.
    request.redirects = platform::Redirects::Https;

    platform::HttpOutcome outcome;
    try {
        outcome = http_->send(request);
    } catch (const std::exception &e) {
        return failure(ApiFailure::Transport, std::string(prefix) + e.what());
    } catch (...) {
        return failure(ApiFailure::Transport, std::string(prefix) + "unknown error");
    }
    if (!outcome.ok)
        return failure(ApiFailure::Transport, std::string(prefix) + describe_failure(outcome, request.max_body_bytes));
    const platform::HttpResponse &response = outcome.response;
    // Tested before decoding, so that an error page is not handed on as the answer. The body is
    // not JSON, so the message is built from the status line, such as "HTTP 404 Not Found"; the
    // reason can be empty, as HTTP/2 does not send one.
    if (response.status >= 400) {
        std::string description = "HTTP " + std::to_string(response.status);
        if (!response.reason.empty())
            description += " " + response.reason;
        return failure(ApiFailure::Refused, std::string(prefix) + description);
    }

    const std::string charset = charset_of(response.content_type);
    QTextCodec *codec = QTextCodec::codecForName(charset.empty() ? QByteArray("UTF-8")
                                                                 : QByteArray::fromStdString(charset));
    // Qt returns null for a name it does not know. Failing here is preferred to decoding with a
    // guessed charset, which would give unreadable text marked as a success.
    if (!codec)
        return failure(ApiFailure::Unusable, std::string(prefix) + "未知的字符集: " + charset);
    // A decoder of our own keeps the conversion state private to this call.
    std::unique_ptr<QTextDecoder> decoder(codec->makeDecoder());
    // QTextDecoder takes an int length; the default cap of 16 MiB on the body keeps the size well
    // inside that range, which matters if max_answer_bytes is raised.
    const QString text = decoder->toUnicode(response.body.data(), static_cast<int>(response.body.size()));

    ApiResult result;
    result.data = Json::object();
    result.data["text"] = text.toStdString();
    result.success = true;
    return result;
}

ApiResult ApiClient::get_official_site()
{
    // Sends no headers and passes no guard, so it works before login, as the tutorial and the
    // notifications do.
    Exchange ex{"GET", "/official-site", {}, "", "获取官网地址失败: ", true};
    return run_json_exchange(*http_, options_, ex);
}

ApiResult ApiClient::get_tutorial()
{
    Exchange ex{"GET", "/tutorial", {}, "", "获取教程内容失败: ", true};
    return run_json_exchange(*http_, options_, ex);
}

ApiResult ApiClient::get_notifications()
{
    Exchange ex{"GET", "/notifications", {}, "", "获取通知内容失败: ", true};
    return run_json_exchange(*http_, options_, ex);
}

void ApiClient::load_token()
{
    // The file is read before the lock is taken, so threads asking for the token do not wait for
    // the disk.
    std::string loaded = load_token_file(options_.token_path);
    std::lock_guard<std::mutex> lock(mutex_);
    token_ = std::move(loaded);
}

Expected<void> ApiClient::save_token(const std::string &token)
{
    // Lock order is token_file_mutex_ first, then mutex_, here and in clear_token; taking them the
    // other way round elsewhere could deadlock. The inner block releases mutex_ before the file is
    // written, while the outer lock stops a logout from slipping between the two steps and leaving
    // a file that disagrees with memory.
    std::lock_guard<std::mutex> file_lock(token_file_mutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        token_ = token;
    }
    return save_token_file(options_.token_path, token);
}

void ApiClient::clear_token()
{
    std::lock_guard<std::mutex> file_lock(token_file_mutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Memory goes first, so requests that start while the file is still being cleared already
        // count as not logged in.
        token_.clear();
    }
    clear_token_file(options_.token_path);
}

std::string ApiClient::token() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock; a reference would be read after the lock is gone, while
    // another thread may be replacing the string.
    return token_;
}

Expected<std::string> ApiClient::authorization() const
{
    // One snapshot serves both the test and the header value, so a logout in between cannot
    // produce a "Bearer " with nothing after it.
    const std::string current = token();
    if (current.empty())
        return unexpected("未登录");
    return "Bearer " + current;
}

Expected<Json> ApiClient::required_captcha_id() const
{
    Json id = captcha_id();
    // Tests for blank values rather than just null, so an id of "" or 0 from the service also
    // counts as no captcha.
    if (is_blank(id))
        return unexpected("请先获取验证码");
    return id;
}

Json ApiClient::captcha_id() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return captcha_id_;
}

} // namespace tavrix
