/*
 * Serves a small answer service over HTTP with its state in memory: captchas, accounts, tokens,
 * payments and numbered answers. handle() is the entry. Test-control requests go straight to
 * handle_test(); others are recorded first, and API requests then pass apply_fault(), which can
 * replace, delay or reshape what handle_api() answers. One non-recursive mutex guards the shared
 * state: request handlers take it themselves, while phone_for(), next_id() and captcha_matches()
 * expect it to be held. Body providers run after handle() has returned, so they own or share the
 * data they send.
 */
#include "answer_service.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

#include "captcha.h"

namespace local_service {
namespace {

constexpr size_t MAX_CAPTCHAS = 1000;     // older captchas are forgotten
constexpr size_t MAX_RECORDED = 10000;    // older requests are forgotten
constexpr long long MAX_FAULT_BYTES = 256LL << 20;  // a "large" fault body, at most
constexpr long long MAX_STREAM_BYTES = 4LL << 30;   // a "stream" fault body, made up as it is sent
// Upper limit of one write in a "stream" body, and the size of the filler buffer those writes
// share.
constexpr size_t STREAM_PIECE = 64 * 1024;
constexpr int ANSWER_PREFIX_CHARS = 60;

const char *const DEFAULT_TUTORIAL =
    "使用教程：登录后在上方地址栏打开题目页面，按 Shift+Q 或点击“获取当前答案”即可获取答案。";
const char *const DEFAULT_NOTIFICATION = "欢迎使用 Tavrix 本地答案服务，本服务仅用于开发和测试。";

// compare() clamps the count to the length of s, so a text shorter than the prefix is simply
// unequal. An empty prefix matches everything, which a fault rule for "*" relies on.
bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The cast to unsigned char matters for UTF-8 text: std::tolower is undefined for negative values
// other than EOF.
std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Text from a client can hold invalid UTF-8. The replace handler writes a replacement character
// for it, where the default one would throw and turn the answer into a 500.
void send_json(httplib::Response &res, int status, const Json &body)
{
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void send_message(httplib::Response &res, int status, const std::string &message)
{
    send_json(res, status, Json{{"message", message}});
}

void send_bad_request(httplib::Response &res)
{
    send_message(res, 400, "请求参数错误");
}

// Works in a single pass, so the ampersands it adds are not escaped again. Quotes are covered as
// well because the payment page puts an id inside an attribute.
std::string html_escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// The title is escaped here but inner goes in as it is, so callers escape whatever comes from a
// request or an account before they pass it.
void send_html(httplib::Response &res, int status, const std::string &title, const std::string &inner)
{
    res.status = status;
    res.set_content("<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" +
                        html_escape(title) +
                        "</title><style>body{font-family:sans-serif;margin:40px;}"
                        "button{font-size:18px;padding:8px 24px;margin-right:16px;}</style></head>"
                        "<body>" + inner + "</body></html>\n",
                    "text/html; charset=utf-8");
}

// A JSON object body, or nothing when the body is not one.
// Takes the answer already made out of res, so that a fault can send it its own way.
std::shared_ptr<std::string> take_body(httplib::Response &res, std::string *content_type)
{
    *content_type = res.get_header_value("Content-Type");
    if (content_type->empty())
        *content_type = "application/octet-stream";
    // Shared ownership lets the content provider, a copyable callback that runs after the handler
    // has returned, keep the text alive.
    auto body = std::make_shared<std::string>(std::move(res.body));
    // A moved-from string has unspecified contents, so it is emptied explicitly.
    res.body.clear();
    // Response headers are a multimap and setting a provider adds its own Content-Type; the old
    // entry would go out as a second one.
    res.headers.erase("Content-Type");
    return body;
}

// Parsing with exceptions off gives a discarded value on bad input. An empty body, an array or a
// bare number fails too, and out is written only on success.
bool parse_object(const std::string &text, Json *out)
{
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return false;
    *out = std::move(parsed);
    return true;
}

// Gives ids one spelling for use as keys: the string "7" and the number 7 both become 7. A client
// may thus send a numeric id back in either form.
std::string text_form(const Json &value)
{
    if (value.is_string())
        return value.get<std::string>();
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The contains() check has to come first, since operator[] on a const object must not be asked for
// a missing key.
bool is_string_member(const Json &body, const char *name)
{
    return body.contains(name) && body[name].is_string();
}

// Writes two digits per byte, so random_hex(16) is 32 characters long. The engine is seeded once
// and shared by the server's threads, hence the lock around its use.
std::string random_hex(size_t bytes)
{
    static std::mutex mutex;
    static std::random_device device;
    static std::mt19937_64 engine(device());
    std::lock_guard<std::mutex> lock(mutex);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        const auto b = static_cast<unsigned>(engine() & 0xff);
        out += hex[b >> 4];
        out += hex[b & 0xf];
    }
    return out;
}

// Makes four characters, each from one random byte. The alphabet leaves out I, O, 0 and 1, which
// are easy to confuse, and is upper case only, as captcha_matches() needs.
std::string random_code()
{
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    const std::string raw = random_hex(4);
    std::string code;
    for (size_t i = 0; i < 4; ++i) {
        const unsigned v = static_cast<unsigned>(std::stoul(raw.substr(i * 2, 2), nullptr, 16));
        // sizeof counts the terminating null, so the divisor is 32. Byte 0x1f picks the last
        // character, 9, and 0x20 wraps round to A; 256 is a multiple of 32, so no character is
        // favoured.
        code += alphabet[v % (sizeof alphabet - 1)];
    }
    return code;
}

bool valid_phone(const std::string &phone)
{
    return phone.size() == 11 &&
           std::all_of(phone.begin(), phone.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// The origin is still empty at this point. set_origin() has to run before requests come in, or
// payment links and absolute answer links lack their host.
AnswerService::AnswerService(bool test_control)
    : test_control_(test_control), tutorial_(DEFAULT_TUTORIAL), notification_(DEFAULT_NOTIFICATION)
{
}

// Takes the origin without a trailing slash, as paths are appended to it directly. A later call
// changes the origin but keeps an official URL that is already set.
void AnswerService::set_origin(const std::string &origin)
{
    std::lock_guard<std::mutex> lock(mutex_);
    origin_ = origin;
    if (official_url_.empty())
        official_url_ = origin + "/";
}

// An account that exists already is replaced, password and coins alike. The phone number is not
// checked here, unlike in register_account().
void AnswerService::add_account(const std::string &phone, const std::string &password, long long coins)
{
    std::lock_guard<std::mutex> lock(mutex_);
    accounts_[phone] = Account{password, coins};
}

void AnswerService::shut_down()
{
    {
        // The flag changes under the lock so that a sleeper cannot test it, find it false and then
        // miss the notification before it starts to wait.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

// Returns true when the whole time has passed and false when the service is stopping, at once if
// it already was. It takes the mutex itself, so a caller must not hold it. The time is cut to
// whole milliseconds: 1.5 becomes 1500.
bool AnswerService::sleep_interruptibly(double seconds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    // With a predicate, wait_until goes back to sleep on spurious wake-ups and returns the
    // predicate's value, so true here means stopping.
    return !wake_.wait_until(lock, until, [this] { return stopping_; });
}

void AnswerService::handle(const httplib::Request &req, httplib::Response &res)
{
    try {
        const std::string &path = req.path;
        // Without test control such a path falls through: it is recorded and ends as a 404 like
        // any unknown one.
        if (test_control_ && starts_with(path, "/_test/")) {
            // The cut keeps the slash, so "/_test/fault" becomes "/fault"; the API branch does the
            // same, while the payment branch drops it and passes "p2/confirm".
            handle_test(path.substr(6), req, res);
            return;
        }
        // Comes before the faults, so a request that is answered by a fault still shows up in the
        // list of requests.
        record(req);
        if (starts_with(path, "/api/")) {
            const std::string sub = path.substr(4);
            if (apply_fault(sub, req, res))
                return;
            handle_api(sub, req, res);
        } else if (starts_with(path, "/pay/")) {
            handle_pay(path.substr(5), req, res);
        } else if (path == "/" && req.method == "GET") {
            send_html(res, 200, "Tavrix 本地答案服务",
                      "<h1>Tavrix 本地答案服务</h1><p>接口地址：" + html_escape(origin_) + "/api</p>");
        } else {
            send_message(res, 404, "接口不存在");
        }
    } catch (const std::exception &e) {
        // Also catches JSON type errors, such as a fault rule whose "seconds" is a string, so a
        // bad body costs one 500 and not the server thread.
        send_message(res, 500, std::string("服务器内部错误: ") + e.what());
    } catch (...) {
        send_message(res, 500, "服务器内部错误");
    }
}

// Keeps the target with its query string where there is one. Header names are lower-cased because
// HTTP ignores their case and tests look them up by name.
void AnswerService::record(const httplib::Request &req)
{
    Recorded r;
    r.method = req.method;
    r.path = req.target.empty() ? req.path : req.target;
    r.body = req.body;
    for (const auto &[name, value] : req.headers)
        r.headers.emplace_back(lower(name), value);
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes room before adding, so the list never grows past MAX_RECORDED and the oldest request
    // is the one that goes.
    if (recorded_.size() >= MAX_RECORDED)
        recorded_.erase(recorded_.begin());
    recorded_.push_back(std::move(r));
}

// Returns true when res holds the complete answer, and false when the caller should still answer
// as usual. The first rule in the order of adding that matches and is not used up wins.
bool AnswerService::apply_fault(const std::string &sub, const httplib::Request &req, httplib::Response &res)
{
    FaultRule rule;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(faults_.begin(), faults_.end(), [&](const FaultRule &f) {
            // A rule with times 0 is used up: it stays in the list but is passed over, so a later
            // rule for the same path gets its turn.
            return f.times != 0 && (f.prefix ? starts_with(sub, f.path) : sub == f.path);
        });
        if (it == faults_.end())
            return false;
        // Only positive counts go down; a negative one means no limit. A rule with times 2 serves
        // two requests and is then skipped.
        if (it->times > 0)
            --it->times;
        // Works on a copy from here on, since the lock is released before the slow kinds sleep and
        // the list may be cleared meanwhile.
        rule = *it;
    }

    if (rule.kind == "status") {
        send_json(res, rule.status, rule.json);
    } else if (rule.kind == "html") {
        send_html(res, 500, "500 Internal Server Error",
                  "<h1>500 Internal Server Error</h1><p>The server encountered an internal error.</p>");
    } else if (rule.kind == "empty") {
        res.status = 200;
        res.set_content("", "application/json");
    } else if (rule.kind == "nonjson") {
        res.status = 200;
        res.set_content("this is not json", "text/plain; charset=utf-8");
    } else if (rule.kind == "array") {
        res.status = 200;
        res.set_content("[1, 2, 3]", "application/json");
    } else if (rule.kind == "stall") {
        // The result is ignored on purpose of flow: when the service stops, the sleep ends early
        // and the request is still answered.
        sleep_interruptibly(rule.seconds);
        return false;  // then answer as usual
    } else if (rule.kind == "slowbody") {
        // The real handler runs first, with its real effects: a slow answer to get-answer still
        // costs a coin.
        handle_api(sub, req, res);
        std::string content_type;
        auto body = take_body(res, &content_type);
        // The first half is rounded up, so 5 bytes go out as 3 and then 2. A one-byte body leaves
        // nothing for the second step.
        const size_t split = body->size() / 2 + (body->size() % 2);
        const double seconds = rule.seconds;
        // The provider is called again and again with the number of bytes sent so far. Offset 0
        // sends the first half; the next call waits, sends the rest and calls done(). Returning
        // false breaks the connection off, as at shutdown. An empty body skips straight to the
        // wait. The callback uses this, so the service has to outlive its connections.
        res.set_chunked_content_provider(
            content_type, [this, body, split, seconds](size_t offset, httplib::DataSink &sink) {
                if (offset == 0 && split > 0)
                    return sink.write(body->data(), split);
                if (!sleep_interruptibly(seconds))
                    return false;
                if (body->size() > offset && !sink.write(body->data() + offset, body->size() - offset))
                    return false;
                sink.done();
                return true;
            });
    } else if (rule.kind == "large") {
        // The usual answer, only bigger: a JSON object gains a "padding" member, anything else
        // repeats itself. What a client does with the size is then all that differs.
        handle_api(sub, req, res);
        const std::string content_type = res.get_header_value("Content-Type");
        const size_t wanted = rule.bytes > 0 ? static_cast<size_t>(rule.bytes) : 0;
        std::string body = std::move(res.body);
        Json object;
        if (starts_with(content_type, "application/json") && parse_object(body, &object)) {
            // The object is measured with an empty padding first. If that takes 40 bytes and 100
            // are wanted, 60 x's follow, one byte each, and the length is exact. When the object
            // is already long enough the padding stays empty.
            object["padding"] = "";
            const size_t bare = object.dump(-1, ' ', false, Json::error_handler_t::replace).size();
            object["padding"] = std::string(wanted > bare ? wanted - bare : 0, 'x');
            body = object.dump(-1, ' ', false, Json::error_handler_t::replace);
        } else if (!body.empty()) {
            // Needs its own copy, as body grows while the unit is appended. Only whole units are
            // added, so 10 bytes with 25 wanted end up as 30.
            const std::string unit = body;
            body.reserve(wanted + unit.size());
            while (body.size() < wanted)
                body += unit;
        } else {
            body.assign(wanted, 'x');
        }
        res.set_content(std::move(body), content_type.empty() ? "application/octet-stream" : content_type);
    } else if (rule.kind == "stream") {
        // A JSON object that never ends in time: its text is made up as it goes out, so a body of
        // gigabytes costs the service nothing.
        const size_t total = static_cast<size_t>(rule.bytes);
        const std::string head = "{\"padding\": \"";
        auto piece = std::make_shared<std::string>(STREAM_PIECE, 'x');
        // Writes the given range of a body that exists only as a rule: the head once, then x's
        // from the shared buffer, cut off at total. The first 65536-byte range thus sends the 13
        // bytes of the head and then 65523 x's.
        auto write_from = [head, piece, total](size_t offset, size_t length, httplib::DataSink &sink) {
            const size_t end = std::min(total, offset + length);
            while (offset < end) {
                const char *data;
                size_t n;
                if (offset < head.size()) {
                    data = head.data() + offset;
                    n = head.size() - offset;
                } else {
                    data = piece->data();
                    n = piece->size();
                }
                n = std::min(n, end - offset);
                if (!sink.write(data, n))
                    return false;
                offset += n;
            }
            return true;
        };
        res.status = rule.status;
        // A chunked body does not tell the client its size beforehand; the other form announces
        // total as the Content-Length.
        if (rule.chunked) {
            res.set_chunked_content_provider("application/json", [write_from, total](size_t offset, httplib::DataSink &sink) {
                if (offset >= total) {
                    sink.done();
                    return true;
                }
                return write_from(offset, std::min(total - offset, STREAM_PIECE), sink);
            });
        } else {
            // Each call writes one piece at most, even when a longer range is asked for; the
            // library calls again with the new offset until total is reached.
            res.set_content_provider(total, "application/json",
                                     [write_from](size_t offset, size_t length, httplib::DataSink &sink) {
                                         return write_from(offset, std::min(length, STREAM_PIECE), sink);
                                     });
        }
    } else if (rule.kind == "trickle") {
        // The usual answer, after `seconds` of white space (which JSON allows before a value)
        // sent `bytes` bytes a second: the connection never goes quiet.
        handle_api(sub, req, res);
        std::string content_type;
        auto body = take_body(res, &content_type);
        // A rate of 0 counts as 1 byte a second. With bytes 4 and seconds 2 the interval is 0.25 s
        // and the padding 8 spaces.
        const double interval = 1.0 / static_cast<double>(std::max(1LL, rule.bytes));
        const size_t padding = static_cast<size_t>(rule.seconds / interval);
        res.set_chunked_content_provider(
            content_type, [this, body, padding, interval](size_t offset, httplib::DataSink &sink) {
                if (offset < padding) {
                    // The first space goes out without a wait, so the client sees data at once;
                    // after that one interval passes before each further space. The body follows
                    // the last space directly.
                    if (offset > 0 && !sleep_interruptibly(interval))
                        return false;
                    return sink.write(" ", 1);
                }
                if (!body->empty() && !sink.write(body->data(), body->size()))
                    return false;
                sink.done();
                return true;
            });
    } else if (rule.kind == "redirect") {
        // "{path}" stands for the request's own path, so a redirect can lead to the same resource
        // elsewhere.
        std::string location = rule.location;
        // Only the first "{path}" is replaced, and req.path carries no query: "/moved{path}" on a
        // login request becomes "/moved/api/login".
        const size_t at = location.find("{path}");
        if (at != std::string::npos)
            location.replace(at, 6, req.path);
        res.status = rule.status;
        res.set_header("Location", location);
        res.set_content("{}", "application/json");
    } else {
        // handle_test() accepts only the kinds handled above, so a new kind has to be added in
        // both places.
        return false;
    }
    return true;
}

// ----------------------------------------------------------------------------------------------
// The API.

void AnswerService::handle_api(const std::string &sub, const httplib::Request &req, httplib::Response &res)
{
    const bool get = req.method == "GET";
    const bool post = req.method == "POST";
    Json body = Json::object();
    // Checked ahead of the routing, so a POST with a bad body gets 400 even on an unknown path.
    // The handlers below can then rely on body being an object.
    if (post && !parse_object(req.body, &body)) {
        send_message(res, 400, "请求体不是JSON对象");
        return;
    }

    if (get && sub == "/captcha")
        return captcha(res);
    if (post && sub == "/verify-captcha")
        return verify_captcha(body, res);
    if (post && sub == "/register")
        return register_account(body, res);
    if (post && sub == "/login")
        return login(body, res);
    if (get && starts_with(sub, "/answers/"))
        return answer_text(sub.substr(9), res);
    if (get && sub == "/official-site") {
        // Holding the lock while answering is cheap, as send_json() only fills in res and does not
        // write to the network.
        std::lock_guard<std::mutex> lock(mutex_);
        return send_json(res, 200, Json{{"url", official_url_}});
    }
    if (get && sub == "/tutorial") {
        std::lock_guard<std::mutex> lock(mutex_);
        return send_json(res, 200, Json{{"content", tutorial_}});
    }
    if (get && sub == "/notifications") {
        std::lock_guard<std::mutex> lock(mutex_);
        return send_json(res, 200, Json{{"content", notification_}});
    }

    // Unknown paths are sorted out before the token is looked at, so they get 404 and not 401 when
    // nobody is logged in.
    const bool needs_login = (get && sub == "/user-info") || (post && sub == "/create-payment") ||
                             (get && starts_with(sub, "/payment-status/")) ||
                             (post && sub == "/get-answer");
    if (!needs_login)
        return send_message(res, 404, "接口不存在");

    std::string phone;
    {
        // The lock covers only the token lookup. Each handler below locks the same mutex again,
        // which would deadlock if it were still held here.
        std::lock_guard<std::mutex> lock(mutex_);
        phone = phone_for(req);
    }
    if (phone.empty())
        return send_message(res, 401, "登录已过期，请重新登录");
    if (sub == "/user-info")
        return user_info(phone, res);
    if (sub == "/create-payment")
        return create_payment(phone, body, res);
    if (sub == "/get-answer")
        return get_answer(phone, body, res);
    // The only path of the needs_login list that is left; 16 is the length of "/payment-status/",
    // so the id alone is passed on.
    return payment_status(phone, sub.substr(16), res);
}

// The caller holds the mutex. A missing header, another scheme and an unknown token all give an
// empty string, which handle_api() answers with 401.
std::string AnswerService::phone_for(const httplib::Request &req) const
{
    const std::string auth = req.get_header_value("Authorization");
    if (!starts_with(auth, "Bearer "))
        return std::string();
    const auto it = tokens_.find(auth.substr(7));
    return it == tokens_.end() ? std::string() : it->second;
}

// The caller holds the mutex. Captchas and payments share one counter: after captcha "c1" the next
// payment is "p2", or 1 and 2 with numeric ids. /reset leaves the counter alone, so ids do not
// come round again.
Json AnswerService::next_id(const char *letter)
{
    ++counter_;
    return numeric_ids_ ? Json(counter_) : Json(letter + std::to_string(counter_));
}

// The caller holds the mutex. Ids are compared as text, newest captcha first, and codes without
// regard to case because the stored one is upper case. A match does not use the captcha up, so the
// same one can pass verify_captcha() and then a login.
bool AnswerService::captcha_matches(const Json &id, const Json &code) const
{
    if (!(id.is_string() || id.is_number()) || !code.is_string())
        return false;
    const std::string key = text_form(id);
    const auto it = std::find_if(captchas_.rbegin(), captchas_.rend(),
                                 [&](const Captcha &c) { return c.id == key; });
    return it != captchas_.rend() && upper(code.get<std::string>()) == it->code;
}

void AnswerService::captcha(httplib::Response &res)
{
    std::string code = random_code();
    Json id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!fixed_captcha_code_.empty())
            code = fixed_captcha_code_;
        id = next_id("c");
        // Stored under the text form of the id, the same form captcha_matches() looks for, whether
        // ids are numeric or not.
        captchas_.push_back(Captcha{text_form(id), code});
        if (captchas_.size() > MAX_CAPTCHAS)
            captchas_.pop_front();
    }
    // Drawn from the local copy of the code, so other requests need not wait for the image.
    const std::string image = captcha_png_base64(code);
    send_json(res, 200, Json{{"captcha_id", id}, {"image", image}});
}

void AnswerService::verify_captcha(const Json &body, httplib::Response &res)
{
    // The id may be a string or a number, so only its presence is checked here; any other type
    // fails in captcha_matches() as a wrong code.
    if (!body.contains("captcha_id") || !is_string_member(body, "code"))
        return send_bad_request(res);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!captcha_matches(body["captcha_id"], body["code"]))
        return send_message(res, 400, "验证码错误");
    send_json(res, 200, Json{{"message", "验证码正确"}, {"valid", true}});
}

void AnswerService::register_account(const Json &body, httplib::Response &res)
{
    if (!is_string_member(body, "phone") || !is_string_member(body, "password") ||
        !body.contains("captcha_id") || !is_string_member(body, "captcha_code"))
        return send_bad_request(res);
    const std::string phone = body["phone"];
    const std::string password = body["password"];
    std::lock_guard<std::mutex> lock(mutex_);
    // The order of the checks decides which message a request with several mistakes gets: captcha,
    // phone, password length, then duplicate.
    if (!captcha_matches(body["captcha_id"], body["captcha_code"]))
        return send_message(res, 400, "验证码错误");
    if (!valid_phone(phone))
        return send_message(res, 400, "请输入11位手机号");
    // Counts bytes, not characters: two Chinese characters are six bytes in UTF-8 and pass.
    if (password.size() < 6)
        return send_message(res, 400, "密码至少6位");
    if (accounts_.count(phone))
        return send_message(res, 400, "该手机号已注册");
    // A new account starts with no coins and gets no token; the client has to log in separately.
    accounts_[phone] = Account{password, 0};
    send_json(res, 200, Json{{"message", "注册成功"}});
}

void AnswerService::login(const Json &body, httplib::Response &res)
{
    if (!is_string_member(body, "phone") || !is_string_member(body, "password") ||
        !body.contains("captcha_id") || !is_string_member(body, "captcha_code"))
        return send_bad_request(res);
    const std::string phone = body["phone"];
    std::lock_guard<std::mutex> lock(mutex_);
    if (!captcha_matches(body["captcha_id"], body["captcha_code"]))
        return send_message(res, 400, "验证码错误");
    const auto it = accounts_.find(phone);
    // An unknown phone and a wrong password get the same answer, so the reply does not tell which
    // it was.
    if (it == accounts_.end() || it->second.password != body["password"].get<std::string>())
        return send_message(res, 401, "手机号或密码错误");
    const std::string token = random_hex(16);
    // Adds a token and leaves earlier ones in place, so several clients can be logged in to one
    // account.
    tokens_[token] = phone;
    send_json(res, 200, Json{{"token", token}, {"phone", phone}, {"coins", it->second.coins}});
}

void AnswerService::user_info(const std::string &phone, httplib::Response &res)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = accounts_.find(phone);
    // A token can be valid while its phone has no account; the client is then told to log in
    // again.
    if (it == accounts_.end())
        return send_message(res, 401, "登录已过期，请重新登录");
    send_json(res, 200, Json{{"phone", phone}, {"coins", it->second.coins}});
}

void AnswerService::create_payment(const std::string &phone, const Json &body, httplib::Response &res)
{
    // Only whole numbers above zero pass; 5.0 is refused because JSON stores it as a
    // floating-point value.
    if (!body.contains("amount") || !body["amount"].is_number_integer() || body["amount"].get<long long>() <= 0)
        return send_message(res, 400, "充值金额无效");
    std::lock_guard<std::mutex> lock(mutex_);
    Payment payment;
    payment.id = next_id("p");
    payment.phone = phone;
    payment.amount = body["amount"].get<long long>();
    const std::string key = text_form(payment.id);
    payments_[key] = payment;
    // The map serves lookups by id; this list keeps the order of creation for the test listing.
    // The two must be filled together, as that listing looks each key up in the map.
    payment_order_.push_back(key);
    send_json(res, 200, Json{{"payment_id", payment.id}, {"pay_url", origin_ + "/pay/" + key}});
}

void AnswerService::payment_status(const std::string &phone, const std::string &id, httplib::Response &res)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = payments_.find(id);
    // Somebody else's order is answered exactly like one that does not exist.
    if (it == payments_.end() || it->second.phone != phone)
        return send_message(res, 404, "订单不存在");
    send_json(res, 200, Json{{"payment_id", it->second.id}, {"status", it->second.status},
                             {"amount", it->second.amount}});
}

void AnswerService::get_answer(const std::string &phone, const Json &body, httplib::Response &res)
{
    // need_deduct may be left out and then counts as true, but if present it has to be a boolean.
    if (!is_string_member(body, "content") || (body.contains("need_deduct") && !body["need_deduct"].is_boolean()))
        return send_bad_request(res);
    const bool deduct = body.value("need_deduct", true);
    const std::string text = "答案：" + trimmed_prefix(body["content"].get<std::string>(), ANSWER_PREFIX_CHARS);

    std::lock_guard<std::mutex> lock(mutex_);
    auto account = accounts_.find(phone);
    if (account == accounts_.end())
        return send_message(res, 401, "登录已过期，请重新登录");
    if (deduct) {
        // Checked before the answer is stored, so a refused request uses up no answer number.
        // Check and deduction share one lock, so two requests cannot spend the same last coin.
        if (account->second.coins <= 0)
            return send_message(res, 402, "元宝不足");
        --account->second.coins;
    }
    answers_.push_back(text);
    // The number is the position counted from 1, taken after the push: the first answer is
    // "/answers/1.txt", and answer_text() subtracts the 1 again.
    const size_t n = answers_.size();
    const std::string relative = "/answers/" + std::to_string(n) + ".txt";
    Json link;
    // The link's form follows the test settings: a full address, a bare number to try a client on
    // a wrong type, or else a path relative to the API root.
    if (answer_link_ == "absolute")
        link = origin_ + "/api" + relative;
    else if (answer_link_ == "nonstring")
        link = n;
    else
        link = relative;

    Json out = Json::object();
    if (answer_member_ == "download_url") {
        // "data" stays in the answer but empty, so a client has to turn to the other member for
        // the link.
        out["data"] = "";
        out["download_url"] = link;
    } else {
        out["data"] = link;
    }
    out["coins"] = account->second.coins;
    send_json(res, 200, out);
}

// Needs no login. "12.txt" gives 12; a name of any other form leaves n at 0, which ends in the
// same 404 as a number beyond the last answer.
void AnswerService::answer_text(const std::string &name, httplib::Response &res)
{
    size_t n = 0;
    const size_t dot = name.find(".txt");
    // The suffix has to end the name and follow one to nine digits. That bound keeps stoul from
    // ever seeing a number too large for it.
    if (dot != std::string::npos && dot + 4 == name.size() && dot > 0 && dot < 10 &&
        std::all_of(name.begin(), name.begin() + static_cast<long>(dot), [](char c) { return c >= '0' && c <= '9'; }))
        n = std::stoul(name.substr(0, dot));
    std::string text;
    std::string charset;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (n == 0 || n > answers_.size())
            return send_message(res, 404, "答案不存在");
        text = answers_[n - 1];
        charset = answer_charset_;
    }
    res.status = 200;
    // Only "gbk" changes the bytes. The others send the stored text as it is and differ in the
    // label: none at all, a name no decoder knows, or UTF-8.
    if (charset == "gbk")
        res.set_content(encode_text(text, "GBK"), "text/plain; charset=gbk");
    else if (charset == "none")
        res.set_content(text, "text/plain");
    else if (charset == "unknown")
        res.set_content(text, "text/plain; charset=x-no-such-charset");
    else
        res.set_content(text, "text/plain; charset=utf-8");
}

// ----------------------------------------------------------------------------------------------
// The payment page, where a user pays or cancels an order in the browser.

void AnswerService::handle_pay(const std::string &rest, const httplib::Request &req, httplib::Response &res)
{
    // "p2/confirm" splits into the id "p2" and the action "confirm"; a plain "p2" leaves the
    // action empty, which means the page itself.
    std::string id = rest;
    std::string action;
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        id = rest.substr(0, slash);
        action = rest.substr(slash + 1);
    }
    // Held to the end of the function, because payment refers into the map and its status changes
    // together with the account's coins.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = payments_.find(id);
    if (it == payments_.end())
        return send_html(res, 404, "订单不存在", "<h1>订单不存在</h1>");
    Payment &payment = it->second;

    if (req.method == "GET" && action.empty()) {
        if (payment.status == "paid")
            return send_html(res, 200, "支付成功", "<h1 id=\"result\">支付成功</h1>");
        if (payment.status == "failed")
            return send_html(res, 200, "支付已取消", "<h1 id=\"result\">支付已取消</h1>");
        // The id comes from the request path and is used both as text and inside the form actions,
        // so it is escaped once for both.
        const std::string escaped = html_escape(id);
        return send_html(
            res, 200, "Tavrix 支付",
            "<h1>订单支付</h1><p>订单号：" + escaped + "</p><p>账号：" + html_escape(payment.phone) +
                "</p><p>金额：" + std::to_string(payment.amount) + "元（" + std::to_string(payment.amount) +
                "元宝）</p>"
                "<form method=\"post\" action=\"/pay/" + escaped + "/confirm\" style=\"display:inline\">"
                "<button id=\"confirm\" type=\"submit\">确认支付</button></form>"
                "<form method=\"post\" action=\"/pay/" + escaped + "/cancel\" style=\"display:inline\">"
                "<button id=\"cancel\" type=\"submit\">取消支付</button></form>");
    }
    if (req.method == "POST" && action == "confirm") {
        // On this page paid and cancelled are both final: confirming a cancelled order and
        // cancelling a paid one each give 409 and change nothing.
        if (payment.status == "failed")
            return send_html(res, 409, "支付已取消", "<h1 id=\"result\">支付已取消</h1><p>订单已取消，无法支付。</p>");
        // Confirming twice, say by reloading the page, shows success again but credits the coins
        // only the first time.
        if (payment.status != "paid") {
            payment.status = "paid";
            auto account = accounts_.find(payment.phone);
            if (account != accounts_.end())
                account->second.coins += payment.amount;
        }
        return send_html(res, 200, "支付成功", "<h1 id=\"result\">支付成功</h1>");
    }
    if (req.method == "POST" && action == "cancel") {
        if (payment.status == "paid")
            return send_html(res, 409, "支付成功", "<h1 id=\"result\">支付成功</h1><p>订单已支付，无法取消。</p>");
        payment.status = "failed";
        return send_html(res, 200, "支付已取消", "<h1 id=\"result\">支付已取消</h1>");
    }
    send_html(res, 404, "页面不存在", "<h1>页面不存在</h1>");
}

// ----------------------------------------------------------------------------------------------
// Test control: only with --test-control.

void AnswerService::handle_test(const std::string &sub, const httplib::Request &req, httplib::Response &res)
{
    Json body = Json::object();
    if (req.method == "POST" && !parse_object(req.body, &body))
        return send_message(res, 400, "请求体不是JSON对象");
    const auto ok = [&res] { send_json(res, 200, Json{{"ok", true}}); };
    const bool get = req.method == "GET";
    // Held for every branch below, so none of them may call a method that locks the mutex itself,
    // such as add_account().
    std::lock_guard<std::mutex> lock(mutex_);

    if (get && sub == "/requests") {
        Json list = Json::array();
        for (const Recorded &r : recorded_) {
            Json headers = Json::object();
            // A JSON object has one value per name, so repeated headers are joined with a comma in
            // the order they were recorded.
            for (const auto &[name, value] : r.headers)
                headers[name] = headers.contains(name) ? headers[name].get<std::string>() + ", " + value : value;
            // A body can be any bytes, while JSON text has to be valid UTF-8; Base64 carries it
            // over unchanged.
            const QByteArray raw = QByteArray::fromStdString(r.body);
            list.push_back(Json{{"method", r.method}, {"path", r.path}, {"headers", headers},
                                {"body_base64", raw.toBase64().toStdString()}});
        }
        return send_json(res, 200, Json{{"requests", list}});
    }
    if (!get && sub == "/requests/clear") {
        recorded_.clear();
        return ok();
    }
    if (!get && sub == "/fault") {
        // Must list the same kinds as the branches of apply_fault(); a kind missing here is
        // refused with 400.
        static const std::vector<std::string> kinds = {"status", "html",     "empty",  "nonjson",
                                                       "array",  "stall",    "slowbody", "large",
                                                       "stream", "trickle",  "redirect"};
        if (!is_string_member(body, "path") || !is_string_member(body, "kind") ||
            std::find(kinds.begin(), kinds.end(), body["kind"].get<std::string>()) == kinds.end())
            return send_bad_request(res);
        FaultRule rule;
        rule.path = body["path"];
        if (!rule.path.empty() && rule.path.back() == '*') {
            rule.prefix = true;
            rule.path.pop_back();
        }
        rule.kind = body["kind"];
        // Used by the kinds "status", "stream" and "redirect", which therefore answer with 500
        // unless the rule says otherwise.
        rule.status = body.value("status", 500);
        rule.json = body.value("json", Json::object());
        rule.seconds = body.value("seconds", 0.0);
        rule.bytes = body.value("bytes", 0LL);
        // A "large" body is built in memory and gets the lower limit; a "stream" body is made up
        // while it is sent and may be far bigger. For "trickle" the value is a rate, not a size.
        if (rule.bytes < 0 || rule.bytes > (rule.kind == "stream" ? MAX_STREAM_BYTES : MAX_FAULT_BYTES))
            return send_bad_request(res);
        rule.chunked = body.value("chunked", false);
        rule.location = body.value("location", std::string());
        // The default of -1 never runs out, and 0 makes a rule that never applies.
        rule.times = body.value("times", -1);
        faults_.push_back(rule);
        return ok();
    }
    if (!get && sub == "/faults/clear") {
        faults_.clear();
        return ok();
    }
    if (get && sub == "/captcha") {
        const std::string id = req.get_param_value("id");
        for (auto it = captchas_.rbegin(); it != captchas_.rend(); ++it)
            if (it->id == id)
                return send_json(res, 200, Json{{"id", it->id}, {"code", it->code}});
        return send_message(res, 404, "验证码不存在");
    }
    if (get && sub == "/captcha/last") {
        if (captchas_.empty())
            return send_message(res, 404, "验证码不存在");
        return send_json(res, 200, Json{{"id", captchas_.back().id}, {"code", captchas_.back().code}});
    }
    if (!get && sub == "/coins") {
        if (!is_string_member(body, "phone") || !body.contains("coins") || !body["coins"].is_number_integer())
            return send_bad_request(res);
        const auto it = accounts_.find(body["phone"].get<std::string>());
        if (it == accounts_.end())
            return send_message(res, 404, "账号不存在");
        // Sets the balance and does not add to it. Zero or less makes the next deducting
        // get-answer fail with 402.
        it->second.coins = body["coins"].get<long long>();
        return ok();
    }
    if (get && sub == "/coins") {
        const auto it = accounts_.find(req.get_param_value("phone"));
        if (it == accounts_.end())
            return send_message(res, 404, "账号不存在");
        return send_json(res, 200, Json{{"coins", it->second.coins}});
    }
    if (!get && sub == "/account") {
        if (!is_string_member(body, "phone") || !is_string_member(body, "password") ||
            (body.contains("coins") && !body["coins"].is_number_integer()))
            return send_bad_request(res);
        // Replaces an existing account whole: without "coins" its balance goes back to 0.
        accounts_[body["phone"].get<std::string>()] =
            Account{body["password"].get<std::string>(), body.value("coins", 0LL)};
        return ok();
    }
    if (!get && sub == "/token") {
        // Hands out a token without captcha or password, but only for an existing account, so
        // user_info() finds one. A missing phone gets the same 404 as an unknown one.
        if (!is_string_member(body, "phone") || !accounts_.count(body["phone"].get<std::string>()))
            return send_message(res, 404, "账号不存在");
        const std::string token = random_hex(16);
        tokens_[token] = body["phone"].get<std::string>();
        return send_json(res, 200, Json{{"token", token}});
    }
    if (!get && sub == "/answer-mode") {
        const std::string member = body.value("member", std::string("data"));
        const std::string link = body.value("link", std::string("relative"));
        const std::string charset = body.value("charset", std::string("utf-8"));
        // All three values are checked before the first is stored, so a refused request leaves the
        // mode as it was. A member left out returns to its default and does not keep its last
        // value.
        if ((member != "data" && member != "download_url") ||
            (link != "relative" && link != "absolute" && link != "nonstring") ||
            (charset != "utf-8" && charset != "gbk" && charset != "none" && charset != "unknown"))
            return send_bad_request(res);
        answer_member_ = member;
        answer_link_ = link;
        answer_charset_ = charset;
        return ok();
    }
    if (!get && sub == "/reset") {
        // Puts back the settings, faults and recorded requests only. Accounts, tokens, captchas,
        // payments, answers and the id counter stay, so links and ids handed out earlier still
        // work.
        recorded_.clear();
        faults_.clear();
        answer_member_ = "data";
        answer_link_ = "relative";
        answer_charset_ = "utf-8";
        fixed_captcha_code_.clear();
        numeric_ids_ = false;
        official_url_ = origin_ + "/";
        tutorial_ = DEFAULT_TUTORIAL;
        notification_ = DEFAULT_NOTIFICATION;
        return ok();
    }
    if (!get && sub == "/captcha-code") {
        if (!is_string_member(body, "code"))
            return send_bad_request(res);
        // captcha_matches() upper-cases what the user typed and compares it with the stored code,
        // so a code kept in lower case could never match. An empty code brings the random ones
        // back.
        fixed_captcha_code_ = upper(body["code"].get<std::string>());
        return ok();
    }
    if (!get && sub == "/numeric-ids") {
        if (!body.contains("numeric") || !body["numeric"].is_boolean())
            return send_bad_request(res);
        // Affects only ids made from now on; those already stored keep their form and can still be
        // looked up.
        numeric_ids_ = body["numeric"].get<bool>();
        return ok();
    }
    if (!get && sub == "/announcements") {
        if (!is_string_member(body, "url") || !is_string_member(body, "tutorial") ||
            !is_string_member(body, "notification"))
            return send_bad_request(res);
        official_url_ = body["url"];
        tutorial_ = body["tutorial"];
        notification_ = body["notification"];
        return ok();
    }
    if (!get && sub == "/payment-status") {
        if (!body.contains("payment_id") || !is_string_member(body, "status"))
            return send_bad_request(res);
        const auto it = payments_.find(text_form(body["payment_id"]));
        if (it == payments_.end())
            return send_message(res, 404, "订单不存在");
        Payment &payment = it->second;
        const std::string status = body["status"];
        // Coins are credited on the step to "paid", not when it is set again. Any other status is
        // stored as given, and leaving "paid" takes no coins back.
        if (status == "paid" && payment.status != "paid") {
            auto account = accounts_.find(payment.phone);
            if (account != accounts_.end())
                account->second.coins += payment.amount;
        }
        payment.status = status;
        return ok();
    }
    if (get && sub == "/payments") {
        Json list = Json::array();
        for (const std::string &key : payment_order_) {
            // at() throws for an unknown key; create_payment() fills map and list under one lock,
            // so each key in the list has its payment.
            const Payment &p = payments_.at(key);
            list.push_back(Json{{"payment_id", p.id}, {"phone", p.phone}, {"amount", p.amount},
                                {"status", p.status}});
        }
        return send_json(res, 200, Json{{"payments", list}});
    }
    send_message(res, 404, "接口不存在");
}

} // namespace local_service
