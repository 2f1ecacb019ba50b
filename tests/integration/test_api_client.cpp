// The answer-service client against the real local service over HTTPS on loopback.

#include <QtTest>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <QImage>

#include "local_service.h"
#include "support/test_run.h"
#include "platform/http_client.h"
#include "service/api_client.h"

using tavrix::ApiClient;
using tavrix::ApiClientOptions;
using tavrix::ApiResult;
using tavrix::Expected;
using tavrix::Json;
using namespace tavrix::test;

namespace {

// Reads the bytes as UTF-8, which the service's Chinese messages need. Bytes that are not valid
// UTF-8 would turn into replacement characters, so tests that care about exact bytes compare a
// QByteArray instead.
QString q(const std::string &s)
{
    return QString::fromStdString(s);
}

// A member of a result object, or null: a wrong answer must fail a check, not abort the test.
Json member(const Json &object, const char *name)
{
    // A null Json answers false to is_string() and is_number() and differs from any expected text.
    // get<std::string>() on it throws, however, so a check on the type has to come before reading
    // a value whose presence is in doubt.
    return object.is_object() && object.contains(name) ? object.at(name) : Json();
}

// The client's own words when it failed by itself, else the service's message.
std::string message_of(const ApiResult &r)
{
    // r.error wins over the body. When both are empty, or "message" is not text, the result is an
    // empty string, so a prefix check on it fails with nothing to show instead of throwing.
    if (!r.error.empty())
        return r.error;
    return r.data.is_object() && r.data.contains("message") && member(r.data, "message").is_string()
               ? member(r.data, "message").get<std::string>()
               : std::string();
}

// Changes ASCII letters for captcha codes. The cast to unsigned char is needed because
// std::tolower is undefined for negative values, which a plain char above 0x7f can be.
std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool starts_with(const std::string &s, const std::string &prefix)
{
    // Only the first prefix.size() characters take part. If s is shorter than the prefix,
    // compare() sees a shorter string and gives a non-zero result, so the answer is false and
    // nothing is read past the end.
    return s.compare(0, prefix.size(), prefix) == 0;
}

// A file that cannot be opened gives a marker text rather than an empty array, so a missing token
// file is never mistaken for an empty one in a comparison.
QByteArray read_all(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return f.readAll();
}

// True only if every byte was accepted, so a short write fails the calling test's set-up. The mode
// of a new file depends on the umask, which is why tests that care about permissions call chmod
// afterwards.
bool write_file(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// One client with its own token file, bound to one service.
struct Ctx {
    // A reference only: the service has to outlive the Ctx. Tests pass the shared svc_, whose
    // settings a Ctx can change for whatever else runs in the same test.
    LocalService &svc;
    // Declared before the client, so it is destroyed after it: the folder is still there for as
    // long as the client may touch its token file.
    QTemporaryDir dir;
    std::unique_ptr<ApiClient> client;
    std::string token;   // what the client holds after prepare
    Json remembered;     // ids and links made while preparing

    // The client is made in the body, when dir already exists, because its options need the token
    // path. The folder is new and empty, so the client starts without a token.
    explicit Ctx(LocalService &service) : svc(service)
    {
        client = std::make_unique<ApiClient>(svc.client_options(token_path()));
    }
    std::string token_path() const { return dir.filePath(QStringLiteral("token.txt")).toStdString(); }

    // Insists on a textual id, since the expected bodies put it between quotes. With numeric ids
    // switched on this returns false, so such a test calls get_captcha() itself.
    bool with_captcha()
    {
        return client->get_captcha().success && client->captcha_id().is_string();
    }
    // Gets a token for the demo account straight from the service, with no captcha or login
    // through the client, and stores it in the client and its file. The copy in token is what
    // operations() expects behind "Bearer ".
    bool with_token()
    {
        const auto issued = svc.issue_token(DEMO_PHONE);
        if (!issued)
            return false;
        token = *issued;
        return client->save_token(token).has_value();
    }
    // Valid only after with_captcha() has succeeded: get<std::string>() throws on a null or
    // numeric id.
    std::string captcha_id_text() const { return client->captcha_id().get<std::string>(); }
    std::string code(bool lower_case = false)
    {
        const auto c = svc.captcha_code(client->captcha_id());
        return c ? (lower_case ? lower(*c) : *c) : std::string("????");
    }
};

// What an operation should put on the wire and get back.
struct OpCase {
    // Also the name of the data row, so a single case can be run by it from the command line.
    const char *name;
    // Brings the client into the state the operation needs. Requests sent here do not count, as
    // operations() clears the record afterwards; false fails the row before the call is made.
    std::function<bool(Ctx &)> prepare;
    // Runs the operation; sets the request target and body it must have sent.
    std::function<ApiResult(Ctx &, std::string &path, std::string &body)> call;
    const char *method;  // nullptr: answered by the guard, nothing may reach the service
    // Works in both directions: a watched header named here must be sent, and one left out must be
    // absent. An empty list therefore says that none of the four watched headers may appear.
    std::vector<std::string> present;  // "content-type", "authorization"
    bool success;
    const char *message;  // expected words (the client's own, else the service's message), or nullptr
    // Runs last, after the recorded request has been checked, and may look at the client, its file
    // and the service. The default lets rows without further checks leave it out.
    std::function<bool(Ctx &, const ApiResult &)> verify = nullptr;
};

// For operations that must work, or be refused, on a new client with neither captcha nor token.
bool no_prep(Ctx &) { return true; }

// Built once, on first use, and then constant, so the index handed out by operations_data() means
// the same row in operations(). The lambdas hold no state of a test: whatever passes from prepare
// to call travels in Ctx.
const std::vector<OpCase> &op_cases()
{
    static const std::vector<OpCase> cases = {
        {"captcha", no_prep,
         [](Ctx &c, std::string &path, std::string &) {
             // The expected target contains "/api" because the service records the whole request
             // path. This is the only GET in the table that carries a content-type; the other GET
             // rows must go out without one.
             path = "/api/captcha";
             return c.client->get_captcha();
         },
         "GET", {"content-type"}, true, nullptr,
         [](Ctx &c, const ApiResult &r) {
             // The image has to be there and not empty, and the client must have kept the id of
             // this very reply, since later calls send captcha_id() back.
             return member(r.data, "image").is_string() && !member(r.data, "image").get<std::string>().empty() &&
                    c.client->captcha_id() == member(r.data, "captcha_id");
         }},
        {"verify-captcha, wrong code", [](Ctx &c) { return c.with_captcha(); },
         [](Ctx &c, std::string &path, std::string &body) {
             path = "/api/verify-captcha";
             // The expected body is written out by hand because operations() compares bytes, not
             // parsed JSON. Member order and the blanks after ':' and ',' are part of the check,
             // so a client that sent the same object in compact form would fail.
             body = R"({"captcha_id": ")" + c.captcha_id_text() + R"(", "code": "0000"})";
             return c.client->verify_captcha("0000");
         },
         "POST", {"content-type"}, false, "验证码错误"},
        {"verify-captcha, right code in lower case", [](Ctx &c) { return c.with_captcha(); },
         [](Ctx &c, std::string &path, std::string &body) {
             // The lower-case code must appear in the body just as it was passed in, which shows
             // that the client does not change case and that the service accepts either.
             const std::string code = c.code(true);
             path = "/api/verify-captcha";
             body = R"({"captcha_id": ")" + c.captcha_id_text() + R"(", "code": ")" + code + R"("})";
             return c.client->verify_captcha(code);
         },
         "POST", {"content-type"}, true, nullptr},
        {"register", [](Ctx &c) { return c.with_captcha(); },
         [](Ctx &c, std::string &path, std::string &body) {
             // Gives each run of this row a phone not used before, as a registered one is refused.
             // The first is "1391234" + "1000" = 13912341000; the number keeps its 11 digits for
             // 9000 runs, up to 1000 + 8999 = 9999.
             static std::atomic<int> serial{0};
             const std::string phone = "1391234" + std::to_string(1000 + serial++);
             const std::string code = c.code();
             path = "/api/register";
             body = R"({"phone": ")" + phone + R"(", "password": "p\u00e4ss/1", "captcha_id": ")" +
                    c.captcha_id_text() + R"(", "captcha_code": ")" + code + R"("})";
             return c.client->register_user(phone, "päss/1", code);
         },
         "POST", {"content-type"}, true, "注册成功"},
        {"register, phone taken", [](Ctx &c) { return c.with_captcha(); },
         [](Ctx &c, std::string &path, std::string &body) {
             const std::string code = c.code();
             path = "/api/register";
             body = R"({"phone": "13800000000", "password": "demo1234", "captcha_id": ")" +
                    c.captcha_id_text() + R"(", "captcha_code": ")" + code + R"("})";
             // The captcha and its code are right here, so the refusal can only come from the
             // phone, which belongs to the demo account already.
             return c.client->register_user(DEMO_PHONE, DEMO_PASSWORD, code);
         },
         "POST", {"content-type"}, false, "该手机号已注册"},
        {"login", [](Ctx &c) { return c.with_captcha(); },
         [](Ctx &c, std::string &path, std::string &body) {
             const std::string code = c.code();
             path = "/api/login";
             body = R"({"phone": "13800000000", "password": "demo1234", "captcha_id": ")" +
                    c.captcha_id_text() + R"(", "captcha_code": ")" + code + R"("})";
             return c.client->login(DEMO_PHONE, DEMO_PASSWORD, code);
         },
         "POST", {"content-type"}, true, nullptr,
         [](Ctx &c, const ApiResult &r) {
             // One token has to be in three places after a login: the reply, the client's memory
             // and the token file, the last without a line end or any other addition. value()
             // would throw on something that is no object, but operations() has checked that
             // before.
             const std::string token = r.data.value("token", std::string());
             return !token.empty() && c.client->token() == token && member(r.data, "phone") == DEMO_PHONE &&
                    member(r.data, "coins").is_number() &&
                    read_all(q(c.token_path())) == QByteArray::fromStdString(token);
         }},
        {"login, wrong password gives the service's 401 object", [](Ctx &c) { return c.with_captcha(); },
         [](Ctx &c, std::string &path, std::string &body) {
             const std::string code = c.code();
             path = "/api/login";
             body = R"({"phone": "13800000000", "password": "nope", "captcha_id": ")" +
                    c.captcha_id_text() + R"(", "captcha_code": ")" + code + R"("})";
             return c.client->login(DEMO_PHONE, "nope", code);
         },
         "POST", {"content-type"}, false, "手机号或密码错误",
         [](Ctx &c, const ApiResult &r) {
             // The whole object is compared, so the service's reply must come through with nothing
             // added. A refused login must leave neither a token in memory nor a file on disk.
             return r.data == Json{{"message", "手机号或密码错误"}} && c.client->token().empty() &&
                    !QFile::exists(q(c.token_path()));
         }},
        {"login, wrong captcha", [](Ctx &c) { return c.with_captcha(); },
         [](Ctx &c, std::string &path, std::string &body) {
             // Phone and password are correct, so the message shows that a wrong captcha alone is
             // enough to refuse the login.
             path = "/api/login";
             body = R"({"phone": "13800000000", "password": "demo1234", "captcha_id": ")" +
                    c.captcha_id_text() + R"(", "captcha_code": "0000"})";
             return c.client->login(DEMO_PHONE, DEMO_PASSWORD, "0000");
         },
         "POST", {"content-type"}, false, "验证码错误"},
        {"user-info", [](Ctx &c) { return c.with_token(); },
         [](Ctx &c, std::string &path, std::string &) {
             path = "/api/user-info";
             return c.client->get_user_info();
         },
         "GET", {"authorization"}, true, nullptr,
         [](Ctx &, const ApiResult &r) { return member(r.data, "phone") == DEMO_PHONE && member(r.data, "coins") == DEMO_COINS; }},
        {"user-info, expired token gives the service's 401 object",
         [](Ctx &c) {
             // A text the service never issued takes the place of a real token. It is kept in
             // c.token as well, because the header check still expects "Bearer expired" to be
             // sent.
             c.token = "expired";
             return c.client->save_token(c.token).has_value();
         },
         [](Ctx &c, std::string &path, std::string &) {
             path = "/api/user-info";
             return c.client->get_user_info();
         },
         "GET", {"authorization"}, false, "登录已过期，请重新登录",
         [](Ctx &, const ApiResult &r) { return r.data.size() == 1; }},
        {"user-info, 201 counts as success",
         [](Ctx &c) {
             // An unusual success status with a made-up user. For this operation 201 counts as
             // success, unlike for get-answer, official-site and tutorial further down. The odd
             // values 7 and "x" prove that the data came from this reply and not from the demo
             // account.
             Fault f;
             f.status = 201;
             f.json = Json{{"phone", "x"}, {"coins", 7}};
             f.times = 1;
             return c.with_token() && c.svc.set_fault("/user-info", f);
         },
         [](Ctx &c, std::string &path, std::string &) {
             path = "/api/user-info";
             return c.client->get_user_info();
         },
         "GET", {"authorization"}, true, nullptr,
         [](Ctx &, const ApiResult &r) { return r.data == Json{{"phone", "x"}, {"coins", 7}}; }},
        {"create-payment", [](Ctx &c) { return c.with_token(); },
         [](Ctx &c, std::string &path, std::string &body) {
             path = "/api/create-payment";
             body = R"({"amount": 30})";
             return c.client->create_payment(30);
         },
         "POST", {"content-type", "authorization"}, true, nullptr,
         [](Ctx &c, const ApiResult &r) {
             // The payment link must be the one the service itself builds for the returned id, so
             // id and link cannot belong to different payments.
             return member(r.data, "payment_id").is_string() &&
                    member(r.data, "pay_url") == c.svc.pay_url_for(member(r.data, "payment_id").get<std::string>());
         }},
        {"payment-status",
         [](Ctx &c) {
             // A real payment is made first, because the request path contains its id. The id goes
             // into c.remembered, from which both the expected path and the argument of the call
             // are taken.
             if (!c.with_token())
                 return false;
             const ApiResult created = c.client->create_payment(12);
             c.remembered = member(created.data, "payment_id");
             return created.success;
         },
         [](Ctx &c, std::string &path, std::string &) {
             path = "/api/payment-status/" + c.remembered.get<std::string>();
             return c.client->check_payment_status(c.remembered);
         },
         "GET", {"authorization"}, true, nullptr,
         [](Ctx &, const ApiResult &r) { return member(r.data, "status") == "pending"; }},
        {"payment-status, numeric id as its text",
         [](Ctx &c) {
             // Same steps with ids as JSON numbers. The setting belongs to the shared service, and
             // later rows that call with_captcha() need textual ids, so it must not outlive the
             // reset() in init().
             if (!c.with_token() || !c.svc.set_numeric_ids(true))
                 return false;
             const ApiResult created = c.client->create_payment(12);
             c.remembered = member(created.data, "payment_id");
             return created.success && c.remembered.is_number_integer();
         },
         [](Ctx &c, std::string &path, std::string &) {
             // dump() of a number gives its bare digits, for example 7 becomes
             // ".../payment-status/7". For a textual id it would add quotes, which is why the row
             // above uses get<std::string>().
             path = "/api/payment-status/" + c.remembered.dump();
             return c.client->check_payment_status(c.remembered);
         },
         "GET", {"authorization"}, true, nullptr},
        {"get-answer, charged", [](Ctx &c) { return c.with_token(); },
         [](Ctx &c, std::string &path, std::string &body) {
             path = "/api/get-answer";
             body = R"({"content": "\u7b2c1\u9898\n\u9009\u201cA\u201d", "need_deduct": true})";
             return c.client->get_answer("第1题\n选“A”");
         },
         "POST", {"content-type", "authorization"}, true, nullptr,
         [](Ctx &c, const ApiResult &r) {
             // init() sets the balance to DEMO_COINS before each row, so one charged answer must
             // leave exactly one less. If the service did not know the account, the empty optional
             // would compare unequal and fail the row.
             return member(r.data, "data").is_string() && c.svc.coins(DEMO_PHONE) == DEMO_COINS - 1;
         }},
        {"get-answer, free", [](Ctx &c) { return c.with_token(); },
         [](Ctx &c, std::string &path, std::string &body) {
             path = "/api/get-answer";
             body = R"({"content": "q", "need_deduct": false})";
             return c.client->get_answer("q", false);
         },
         "POST", {"content-type", "authorization"}, true, nullptr,
         [](Ctx &c, const ApiResult &) { return c.svc.coins(DEMO_PHONE) == DEMO_COINS; }},
        {"get-answer, 201 is a failure with the service's object",
         [](Ctx &c) {
             // A made-up link under status 201. The call must fail although the body looks usable,
             // and that body must still reach the caller unchanged.
             Fault f;
             f.status = 201;
             f.json = Json{{"data", "/answers/1.txt"}};
             return c.with_token() && c.svc.set_fault("/get-answer", f);
         },
         [](Ctx &c, std::string &path, std::string &body) {
             path = "/api/get-answer";
             body = R"({"content": "q", "need_deduct": true})";
             return c.client->get_answer("q");
         },
         "POST", {"content-type", "authorization"}, false, nullptr,
         [](Ctx &, const ApiResult &r) { return r.data == Json{{"data", "/answers/1.txt"}}; }},
        {"get-answer, no coins left",
         [](Ctx &c) { return c.with_token() && c.svc.set_coins(DEMO_PHONE, 0); },
         [](Ctx &c, std::string &path, std::string &body) {
             // The account is empty but the request is still sent: the client does not judge the
             // balance, the service does. The coins are put back by init() before the next row.
             path = "/api/get-answer";
             body = R"({"content": "q", "need_deduct": true})";
             return c.client->get_answer("q");
         },
         "POST", {"content-type", "authorization"}, false, "元宝不足"},
        {"download",
         [](Ctx &c) {
             if (!c.with_token())
                 return false;
             // Asked without charge, only to get a link. The blanks around the question do not
             // reach the text: "  第2题 " is asked and "答案：第2题" comes back.
             const ApiResult answer = c.client->get_answer("  第2题 ", false);
             c.remembered = member(answer.data, "data");
             return answer.success && c.remembered.is_string();
         },
         [](Ctx &c, std::string &path, std::string &) {
             // The link already begins with '/', for instance "/answers/1.txt", so "/api" is put
             // in front without another slash. The row also demands that neither token nor
             // content-type is sent with a download.
             path = "/api" + c.remembered.get<std::string>();
             return c.client->download_answer_text(c.remembered);
         },
         "GET", {}, true, nullptr,
         [](Ctx &, const ApiResult &r) { return r.data == Json{{"text", "答案：第2题"}}; }},
        {"official-site", no_prep,
         [](Ctx &c, std::string &path, std::string &) {
             path = "/api/official-site";
             return c.client->get_official_site();
         },
         "GET", {}, true, nullptr, [](Ctx &, const ApiResult &r) { return member(r.data, "url").is_string(); }},
        {"official-site, 201 is a failure",
         [](Ctx &c) {
             // The reply has a proper url member, so only the status can make this call fail; the
             // data is still handed on as received.
             Fault f;
             f.status = 201;
             f.json = Json{{"url", "https://x.example/"}};
             return c.svc.set_fault("/official-site", f);
         },
         [](Ctx &c, std::string &path, std::string &) {
             path = "/api/official-site";
             return c.client->get_official_site();
         },
         "GET", {}, false, nullptr,
         [](Ctx &, const ApiResult &r) { return r.data == Json{{"url", "https://x.example/"}}; }},
        {"tutorial", no_prep,
         [](Ctx &c, std::string &path, std::string &) {
             path = "/api/tutorial";
             return c.client->get_tutorial();
         },
         "GET", {}, true, nullptr, [](Ctx &, const ApiResult &r) { return member(r.data, "content").is_string(); }},
        {"tutorial, 201 is a failure",
         [](Ctx &c) {
             Fault f;
             f.status = 201;
             f.json = Json{{"content", "t"}};
             return c.svc.set_fault("/tutorial", f);
         },
         [](Ctx &c, std::string &path, std::string &) {
             path = "/api/tutorial";
             return c.client->get_tutorial();
         },
         "GET", {}, false, nullptr},
        {"notifications", no_prep,
         [](Ctx &c, std::string &path, std::string &) {
             path = "/api/notifications";
             return c.client->get_notifications();
         },
         "GET", {}, true, nullptr, [](Ctx &, const ApiResult &r) { return member(r.data, "content").is_string(); }},
        {"notifications, 202 is a failure",
         [](Ctx &c) {
             // A different status from the rows above: it is not 201 in particular that is refused
             // here, 202 is as well.
             Fault f;
             f.status = 202;
             f.json = Json{{"content", "n"}};
             return c.svc.set_fault("/notifications", f);
         },
         [](Ctx &c, std::string &path, std::string &) {
             path = "/api/notifications";
             return c.client->get_notifications();
         },
         "GET", {}, false, nullptr},
        // Guards: answered locally.
        {"verify-captcha without captcha", no_prep,
         [](Ctx &c, std::string &, std::string &) { return c.client->verify_captcha("abcd"); },
         nullptr, {}, false, "请先获取验证码"},
        {"register without captcha", no_prep,
         [](Ctx &c, std::string &, std::string &) { return c.client->register_user("13900000000", "secret", "abcd"); },
         nullptr, {}, false, "请先获取验证码"},
        {"login without captcha, even with a token", [](Ctx &c) { return c.with_token(); },
         [](Ctx &c, std::string &, std::string &) { return c.client->login(DEMO_PHONE, DEMO_PASSWORD, "abcd"); },
         nullptr, {}, false, "请先获取验证码"},
        {"user-info without token, even with a captcha", [](Ctx &c) { return c.with_captcha(); },
         [](Ctx &c, std::string &, std::string &) { return c.client->get_user_info(); },
         nullptr, {}, false, "未登录"},
        {"create-payment without token", no_prep,
         [](Ctx &c, std::string &, std::string &) { return c.client->create_payment(10); },
         nullptr, {}, false, "未登录"},
        {"payment-status without token", no_prep,
         [](Ctx &c, std::string &, std::string &) { return c.client->check_payment_status(Json("p1")); },
         nullptr, {}, false, "未登录"},
        {"get-answer without token", no_prep,
         [](Ctx &c, std::string &, std::string &) { return c.client->get_answer("q"); },
         nullptr, {}, false, "未登录"},
    };
    return cases;
}

// Names are in lower case, as the recorded headers are looked up that way. No row lists "cookie"
// or "expect", so each request in the table must go without them; libcurl can add Expect:
// 100-continue to a POST by itself.
const std::vector<std::string> &watched_headers()
{
    static const std::vector<std::string> names = {"content-type", "authorization", "cookie", "expect"};
    return names;
}

} // namespace

// Qt Test runs the private slots in the order declared and feeds each test the rows of the slot
// with the same name plus "_data". init() runs before every row, not just once per test, and the
// tests rely on that for a service without leftover faults or settings.
class ApiClientTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void default_options();
    void operations_data();
    void operations();
    void blank_captcha_ids_guard_data();
    void blank_captcha_ids_guard();
    void numeric_captcha_id_goes_back_as_number();
    void failed_captcha_keeps_previous_id();
    void login_without_token_member_leaves_file_alone();

    void connection_refused();
    void certificate_from_unknown_ca();
    void local_service_ca_is_constrained_and_keyless_data();
    void local_service_ca_is_constrained_and_keyless();
    void bodies_that_are_not_objects_data();
    void bodies_that_are_not_objects();
    void stall_past_time_out();
    void download_stall_past_limit();
    void download_stall_at_default_limit();

    void link_joining_data();
    void link_joining();
    void link_member_forms();
    void charsets_data();
    void charsets();
    void empty_answer_body();

    void token_file_reading_data();
    void token_file_reading();
    void token_file_rewritten_owner_only();
    void token_file_rewritten_in_place_owner_only_data();
    void token_file_rewritten_in_place_owner_only();
    void token_file_relative_to_working_directory();
    void clear_token_twice();
    void unwritable_token_location_data();
    void unwritable_token_location();

    void shared_client_across_threads();

    void service_rejects_bad_requests_data();
    void service_rejects_bad_requests();
    void service_captcha_picture();
    void service_payment_page_data();
    void service_payment_page();

private:
    // One service for the whole run, since starting it is costlier than resetting it. Tests that
    // stop a service, or need one with another CA or state folder, start their own and leave this
    // one alone.
    LocalService svc_;
};

void ApiClientTest::initTestCase()
{
    // A failed check in initTestCase() makes Qt Test skip the tests, so none of them runs against
    // a service that did not start.
    QString error;
    QVERIFY2(svc_.start(&error), qPrintable(error));
}

void ApiClientTest::init()
{
    // Takes away what the previous row left behind, such as faults, answer modes or numeric ids.
    // Without it a fault set without a limit of uses could hit the next test.
    QVERIFY2(svc_.reset(), svc_.last_error().c_str());
    // The balance is set explicitly because charged answers, paid payments and the empty-account
    // row change it, while several checks count from DEMO_COINS.
    QVERIFY2(svc_.set_coins(DEMO_PHONE, DEMO_COINS), svc_.last_error().c_str());
}

void ApiClientTest::cleanupTestCase()
{
    svc_.stop();
}

void ApiClientTest::default_options()
{
    // Built without any argument: these are the values in force wherever the program sets nothing
    // itself. The sizes are in bytes, so 16LL << 20 is 16777216 and 2LL << 20 is 2097152.
    const ApiClientOptions options;
    QCOMPARE(options.connect_timeout_ms, 10000L);
    QCOMPARE(options.stall_timeout_s, 60L);
    QCOMPARE(options.download_timeout_ms, 10000L);
    QCOMPARE(options.total_timeout_ms, 120000L);
    QCOMPARE(options.max_json_bytes, 16LL << 20);
    QCOMPARE(options.max_captcha_bytes, 2LL << 20);
    QCOMPARE(options.max_answer_bytes, 16LL << 20);
    // A relative path, so the file in use depends on the working directory at the time of access;
    // token_file_relative_to_working_directory() shows the effect.
    QCOMPARE(options.token_path, std::string("token.txt"));
    QCOMPARE(options.base_url, std::string(tavrix::API_BASE));
    QCOMPARE(options.ca_file, std::string(tavrix::API_CA_FILE));
    QVERIFY(starts_with(options.base_url, "https://"));
    // The length is checked first because size() - 4 is unsigned and would wrap round for a
    // shorter text, making compare() throw.
    QVERIFY(options.base_url.size() > 4 && options.base_url.compare(options.base_url.size() - 4, 4, "/api") == 0);
}

void ApiClientTest::operations_data()
{
    // Only the index goes through the Qt Test table, as an OpCase with its functions is no type
    // QFETCH knows.
    QTest::addColumn<int>("index");
    for (size_t i = 0; i < op_cases().size(); ++i)
        QTest::newRow(op_cases()[i].name) << static_cast<int>(i);
}

void ApiClientTest::operations()
{
    QFETCH(int, index);
    const OpCase &c = op_cases()[static_cast<size_t>(index)];
    Ctx ctx(svc_);
    // The order matters: prepare may fetch a captcha, a token or a payment, and the record is
    // cleared only after that. What is left after the call is then the operation's own traffic.
    QVERIFY2(c.prepare(ctx), svc_.last_error().c_str());
    QVERIFY(svc_.clear_requests());

    // Filled in by call with what should have been sent. For a GET the body stays empty, so the
    // check further down also proves that no body went out.
    std::string path;
    std::string body;
    const ApiResult result = c.call(ctx, path, body);

    QCOMPARE(result.success, c.success);
    QVERIFY(result.data.is_object());
    if (c.message)
        QCOMPARE(q(message_of(result)), QString::fromUtf8(c.message));

    const auto recorded = svc_.requests();
    QVERIFY2(recorded, svc_.last_error().c_str());
    // Rows without a method are the guards. An empty record proves that the refusal came from the
    // client, and ApiFailure::Local sets it apart from a connection that failed.
    if (!c.method) {
        QCOMPARE(recorded->size(), size_t(0));
        // Refused before anything was sent: the client's own words, no service object.
        QVERIFY(result.data.empty());
        QVERIFY(result.failure == tavrix::ApiFailure::Local);
        return;
    }
    // Exactly one: a retry, a redirect that is followed or an extra token check would show up here
    // as a second request.
    QCOMPARE(recorded->size(), size_t(1));
    const RecordedRequest &r = recorded->front();
    QCOMPARE(q(r.method), QString::fromLatin1(c.method));
    QCOMPARE(q(r.path), q(path));
    // Compared as bytes, so that spacing, member order and escapes count.
    QCOMPARE(QByteArray::fromStdString(r.body), QByteArray::fromStdString(body));
    for (const std::string &name : watched_headers()) {
        const bool wanted = std::find(c.present.begin(), c.present.end(), name) != c.present.end();
        const auto it = r.headers.find(name);
        // Fails both for a missing header and for one too many, and the message says which. For
        // "user-info", a content-type would be reported as "content-type must not be sent".
        QVERIFY2(wanted == (it != r.headers.end()), (name + (wanted ? " missing" : " must not be sent")).c_str());
        if (name == "content-type" && wanted)
            QCOMPARE(q(it->second), QStringLiteral("application/json"));
        // ctx.token is the token put in place by prepare, so this also catches a client that sends
        // an older or changed one.
        if (name == "authorization" && wanted)
            QCOMPARE(q(it->second), q("Bearer " + ctx.token));
    }
    if (c.verify)
        QVERIFY2(c.verify(ctx, result), q(result.data.dump()).toUtf8().constData());
}

void ApiClientTest::blank_captcha_ids_guard_data()
{
    // Each row is a reply with status 200 whose id amounts to "no captcha": null, empty, zero in
    // either number form, false, or not there at all. The guard has to judge the value and not
    // merely whether the member exists.
    QTest::addColumn<QString>("captcha_json");
    QTest::newRow("null") << R"({"captcha_id": null, "image": ""})";
    QTest::newRow("empty text") << R"({"captcha_id": "", "image": ""})";
    QTest::newRow("zero") << R"({"captcha_id": 0, "image": ""})";
    QTest::newRow("zero float") << R"({"captcha_id": 0.0, "image": ""})";
    QTest::newRow("false") << R"({"captcha_id": false, "image": ""})";
    QTest::newRow("missing") << R"({"image": ""})";
}

void ApiClientTest::blank_captcha_ids_guard()
{
    QFETCH(QString, captcha_json);
    Ctx ctx(svc_);
    // A real captcha first: the blank one must replace it.
    QVERIFY(ctx.with_captcha());
    // Lasts for one reply, which the get_captcha() below uses up. That call still reports success,
    // since the reply is a proper object; the useless id is noticed only when an operation wants
    // to send it.
    Fault f;
    f.status = 200;
    f.json = Json::parse(captcha_json.toStdString());
    f.times = 1;
    QVERIFY(svc_.set_fault("/captcha", f));
    QVERIFY(ctx.client->get_captcha().success);
    QVERIFY(svc_.clear_requests());

    // All three calls are made before the first result is looked at, because the list is built
    // first. The record checked after the loop therefore covers all of them, and nothing may have
    // been sent.
    for (const ApiResult &r : {ctx.client->login(DEMO_PHONE, DEMO_PASSWORD, "abcd"),
                               ctx.client->register_user("13900000001", "secret", "abcd"),
                               ctx.client->verify_captcha("abcd")}) {
        QVERIFY(!r.success);
        QCOMPARE(q(message_of(r)), QStringLiteral("请先获取验证码"));
    }
    const auto recorded = svc_.requests();
    QVERIFY(recorded);
    QCOMPARE(recorded->size(), size_t(0));
}

void ApiClientTest::numeric_captcha_id_goes_back_as_number()
{
    QVERIFY(svc_.set_numeric_ids(true));
    Ctx ctx(svc_);
    // Called directly, as with_captcha() accepts only textual ids.
    QVERIFY(ctx.client->get_captcha().success);
    const Json id = ctx.client->captcha_id();
    QVERIFY(id.is_number_integer());
    QVERIFY(svc_.clear_requests());
    const std::string code = ctx.code();
    const ApiResult r = ctx.client->login(DEMO_PHONE, DEMO_PASSWORD, code);
    QVERIFY2(r.success, r.data.dump().c_str());
    const auto recorded = svc_.requests();
    QVERIFY(recorded && recorded->size() == 1);
    // The id has to keep its JSON type on the way back: an id of 7 must be sent as "captcha_id": 7
    // and not as "7". The body is again compared as text.
    QCOMPARE(q(recorded->front().body),
             q(R"({"phone": "13800000000", "password": "demo1234", "captcha_id": )" + id.dump() +
               R"(, "captcha_code": ")" + code + R"("})"));
}

void ApiClientTest::failed_captcha_keeps_previous_id()
{
    Ctx ctx(svc_);
    QVERIFY(ctx.with_captcha());
    const Json old_id = ctx.client->captcha_id();
    // Read while the first captcha is still the current one. The login at the end uses this code,
    // so it passes only if the client has kept the id that belongs to it.
    const std::string code = ctx.code();
    Fault f;
    // First failure: the reply is an HTML page, which cannot be parsed, so the message has the
    // client's own prefix followed by the parser's words.
    f.kind = Fault::Kind::HtmlError;
    f.times = 1;
    QVERIFY(svc_.set_fault("/captcha", f));
    const ApiResult failed = ctx.client->get_captcha();
    QVERIFY(!failed.success);
    QVERIFY(starts_with(message_of(failed), "获取验证码失败: "));
    QCOMPARE(ctx.client->captcha_id(), old_id);
    // 4xx with a JSON object is also a failed fetch that keeps the id.
    f.kind = Fault::Kind::Status;
    f.status = 429;
    // Second failure: a proper object that even brings an id of its own. With status 429 the id
    // "other" must not be taken over, and the service's message is shown without a prefix. The
    // limit of one use still stands from above.
    f.json = Json{{"captcha_id", "other"}, {"message", "请求过于频繁"}};
    QVERIFY(svc_.set_fault("/captcha", f));
    const ApiResult refused = ctx.client->get_captcha();
    QVERIFY(!refused.success);
    QCOMPARE(q(message_of(refused)), QStringLiteral("请求过于频繁"));
    QCOMPARE(ctx.client->captcha_id(), old_id);

    QVERIFY(svc_.clear_requests());
    // The proof that the old captcha is still usable, and not just remembered: id and code fetched
    // before the two failures log in.
    QVERIFY(ctx.client->login(DEMO_PHONE, DEMO_PASSWORD, code).success);
    const auto recorded = svc_.requests();
    QVERIFY(recorded && recorded->size() == 1);
    // dump() puts quotes around a textual id, so the search finds it in the form in which it
    // stands in the body.
    QVERIFY(recorded->front().body.find(R"("captcha_id": )" + old_id.dump()) != std::string::npos);
}

void ApiClientTest::login_without_token_member_leaves_file_alone()
{
    Ctx ctx(svc_);
    // Written past the client, so load_token() is needed to bring it into memory. Memory and file
    // then both hold "old-token" before the login.
    QVERIFY(write_file(q(ctx.token_path()), "old-token"));
    ctx.client->load_token();
    QVERIFY(ctx.with_captcha());
    Fault f;
    f.status = 200;
    // A success reply without a "token" member. The login counts as successful, but there is
    // nothing to store, so the old token must stay both in memory and on disk instead of being
    // replaced by an empty one.
    f.json = Json{{"phone", DEMO_PHONE}, {"coins", 5}};
    f.times = 1;
    QVERIFY(svc_.set_fault("/login", f));
    const ApiResult r = ctx.client->login(DEMO_PHONE, DEMO_PASSWORD, ctx.code());
    QVERIFY(r.success);
    QCOMPARE(q(ctx.client->token()), QStringLiteral("old-token"));
    QCOMPARE(read_all(q(ctx.token_path())), QByteArray("old-token"));
}

// ------------------------------------------------------------------------------------------
// Transport failures.

void ApiClientTest::connection_refused()
{
    // A second service gives this client a captcha id and a token; once it is gone its port is
    // closed and every operation must fail with its own prefix.
    LocalService gone;
    QString error;
    QVERIFY2(gone.start(&error), qPrintable(error));
    QTemporaryDir dir;
    ApiClient client(gone.client_options(dir.filePath("token.txt").toStdString()));
    // Captcha id and token have to be in place before the service stops. Without them the guards
    // would answer most of the calls below with their own messages, and no connection would be
    // tried.
    QVERIFY(client.get_captcha().success);
    QVERIFY(client.save_token("t"));
    // Kept for the download row, whose absolute link must point at the port that is about to
    // close.
    const std::string base = gone.base_url();
    gone.stop();

    // Pairs each operation with the prefix it puts before a transport error. The lambdas refer to
    // client and base, which live until the end of the test.
    const struct {
        const char *prefix;
        std::function<ApiResult()> call;
    } cases[] = {
        {"获取验证码失败: ", [&] { return client.get_captcha(); }},
        {"验证验证码失败: ", [&] { return client.verify_captcha("abcd"); }},
        {"网络错误: ", [&] { return client.register_user("13900000002", "secret", "abcd"); }},
        {"网络错误: ", [&] { return client.login(DEMO_PHONE, DEMO_PASSWORD, "abcd"); }},
        {"网络错误: ", [&] { return client.get_user_info(); }},
        {"网络错误: ", [&] { return client.create_payment(10); }},
        {"网络错误: ", [&] { return client.check_payment_status(Json("p1")); }},
        {"获取答案失败: ", [&] { return client.get_answer("q"); }},
        {"下载答案失败: ", [&] { return client.download_answer_text(Json(base + "/answers/1.txt")); }},
        {"获取官网地址失败: ", [&] { return client.get_official_site(); }},
        {"获取教程内容失败: ", [&] { return client.get_tutorial(); }},
        {"获取通知内容失败: ", [&] { return client.get_notifications(); }},
    };
    // No reply has arrived, so data is empty and the failure is Transport, not Local. The message
    // consists of the operation's prefix and libcurl's reason.
    for (const auto &c : cases) {
        const ApiResult r = c.call();
        const std::string message = message_of(r);
        QVERIFY(!r.success);
        QVERIFY(r.data.empty());
        QVERIFY(r.failure == tavrix::ApiFailure::Transport);
        // libcurl's own words, which curl 8 reworded ("Couldn't" before).
        const bool refused = message.find("Couldn't connect to server") != std::string::npos ||
                             message.find("Could not connect to server") != std::string::npos;
        QVERIFY2(starts_with(message, c.prefix) && refused, message.c_str());
    }
    // Failing to reach the service says nothing about the token, so none of the calls may have
    // dropped it.
    QCOMPARE(q(client.token()), QStringLiteral("t"));
}

void ApiClientTest::certificate_from_unknown_ca()
{
    // A second service with a CA of its own. Its certificate is fine in itself, but unknown to a
    // client that trusts only svc_'s CA or, with an empty ca_file, only the system's store.
    LocalService other;
    QString error;
    QVERIFY2(other.start(&error), qPrintable(error));
    QTemporaryDir dir;
    const struct {
        const char *name;
        std::string ca;
    } cases[] = {
        {"another service's CA", svc_.ca_file()},
        {"system store only", std::string()},
    };
    for (const auto &c : cases) {
        ApiClientOptions options = other.client_options(dir.filePath("token.txt").toStdString());
        options.ca_file = c.ca;
        ApiClient client(options);
        const ApiResult r = client.get_official_site();
        QVERIFY2(!r.success, c.name);
        const std::string message = message_of(r);
        // After the prefix come libcurl's words for a failed certificate check, which tells this
        // failure apart from a refused connection or a time-out.
        QVERIFY2(starts_with(message, "获取官网地址失败: SSL certificate problem"), message.c_str());
    }
    const auto recorded = other.requests();
    QVERIFY(recorded);
    // The handshake fails before HTTP begins, so the service must not have seen a request, let
    // alone a token in one.
    QCOMPARE(recorded->size(), size_t(0));

    // The same service with its own CA is fine: the failure above is the certificate.
    ApiClient trusting(other.client_options(dir.filePath("token.txt").toStdString()));
    QVERIFY(trusting.get_official_site().success);
}

namespace {

// openssl's words on a certificate, or nothing when it failed.
QString openssl_says(const QStringList &arguments, const QString &directory = QString())
{
    // Runs the openssl command in the given folder, or in the current one if none is given. A null
    // string means it failed, did not start or took longer than 30 seconds; an empty one means it
    // worked and said nothing. Callers test isNull() or isEmpty() accordingly.
    QProcess openssl;
    if (!directory.isEmpty())
        openssl.setWorkingDirectory(directory);
    openssl.start("openssl", arguments);
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        qWarning("openssl %s: %s", qPrintable(arguments.join(' ')), openssl.readAllStandardError().constData());
        return QString();
    }
    const QString said = QString::fromUtf8(openssl.readAllStandardOutput());
    return said.isNull() ? QString("") : said;  // empty, not null: it worked
}

} // namespace

// Whoever trusts the local service's CA trusts it for its loopback names only, and its key is not
// kept on disk. A state folder of an earlier version (an unconstrained CA and its key) is replaced.
void ApiClientTest::local_service_ca_is_constrained_and_keyless_data()
{
    QTest::addColumn<bool>("earlier_state");
    QTest::newRow("fresh state folder") << false;
    QTest::newRow("an earlier version's CA and key") << true;
}

void ApiClientTest::local_service_ca_is_constrained_and_keyless()
{
    QFETCH(bool, earlier_state);
    QTemporaryDir state;
    QString old_ca;
    if (earlier_state) {
        const QString dir = state.path();
        // Shared by both key-making calls. -nodes leaves the key unencrypted, as openssl would
        // otherwise ask for a pass phrase that nobody types here.
        const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
        // Three steps make the earlier state, each needing the files of the one before: a
        // self-signed CA with its key, then a server key and request, then the server certificate
        // signed by that CA. The file names are relative and land in the state folder, since
        // openssl runs there.
        QVERIFY(!openssl_says(QStringList{"req", "-x509"} + ec + QStringList{"-keyout", "ca-key.pem", "-out", "ca.pem",
                                                                          "-days", "30", "-subj", "/CN=old"}, dir)
                     .isNull());
        QVERIFY(!openssl_says(QStringList{"req"} + ec + QStringList{"-keyout", "server-key.pem", "-out", "server.csr",
                                                                 "-subj", "/CN=127.0.0.1"}, dir)
                     .isNull());
        QVERIFY(!openssl_says({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem",
                               "-CAcreateserial", "-out", "server.pem", "-days", "30"}, dir)
                     .isNull());
        // The fingerprint identifies the old CA. After the start it must have changed, which shows
        // that the certificate was really replaced and not just found acceptable.
        old_ca = openssl_says({"x509", "-in", dir + "/ca.pem", "-noout", "-fingerprint"});
        QVERIFY(!old_ca.isEmpty());
    }
    LocalService service;
    QString error;
    QVERIFY2(service.start_at(0, state.path(), &error), qPrintable(error));
    const QString ca = QString::fromStdString(service.ca_file());
    // Makes sure that the CA examined below is the one in the prepared folder; otherwise the
    // checks could pass without the old files ever being met.
    QCOMPARE(QFileInfo(ca).absolutePath(), QFileInfo(state.path()).absoluteFilePath());
    QVERIFY2(!QFile::exists(state.filePath("ca-key.pem")), "the CA's key is kept on disk");
    if (earlier_state)
        QVERIFY(openssl_says({"x509", "-in", ca, "-noout", "-fingerprint"}) != old_ca);
    const QString constraints = openssl_says({"x509", "-in", ca, "-noout", "-ext", "nameConstraints"});
    // "critical" obliges whoever checks the certificate to reject it if it cannot process the
    // constraint, so the limit cannot be silently ignored.
    QVERIFY2(constraints.contains("critical"), qPrintable(constraints));
    QVERIFY2(constraints.contains("IP:127.0.0.1/255.255.255.255") && constraints.contains("DNS:localhost"),
             qPrintable(constraints));
    QVERIFY2(!constraints.contains("Excluded"), qPrintable(constraints));
    // The service's own certificate still passes under those constraints.
    QTemporaryDir dir;
    // Too tight a constraint would make the service's own certificate fail, so a real request has
    // to pass as well.
    ApiClient client(service.client_options(dir.filePath("token.txt").toStdString()));
    QVERIFY(client.get_official_site().success);
}

void ApiClientTest::bodies_that_are_not_objects_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("endpoint");
    // The whole message, or its start when ending in "…"; a row may accept more than one wording
    // where nlohmann::json versions word the same fault differently.
    QTest::addColumn<QStringList>("expected");
    // The accepted wordings go into a list, so a row needs a second one only where the library's
    // versions differ. The kind is stored as an int because the enum is not registered as a Qt
    // type.
    const auto row = [](const char *name, Fault::Kind kind, const char *endpoint, const char *expected,
                        const char *other_wording = nullptr) {
        QStringList accepted{QString::fromUtf8(expected)};
        if (other_wording)
            accepted << QString::fromUtf8(other_wording);
        QTest::newRow(name) << static_cast<int>(kind) << QString::fromUtf8(endpoint) << accepted;
    };
    row("captcha, HTML error page", Fault::Kind::HtmlError, "/captcha",
        "获取验证码失败: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
        "parsing value - invalid literal; last read: '<'…");
    row("login, HTML error page", Fault::Kind::HtmlError, "/login", "网络错误: [json.exception.parse_error.101]…");
    row("get-answer, empty body", Fault::Kind::EmptyBody, "/get-answer",
        "获取答案失败: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
        "parsing value - unexpected end of input; expected '[', '{', or a literal",
        // nlohmann::json 3.11.3 and later
        "获取答案失败: [json.exception.parse_error.101] parse error at line 1, column 1: attempting to parse an "
        "empty input; check that your input string or stream contains the expected JSON");
    row("user-info, not JSON", Fault::Kind::NonJson, "/user-info", "网络错误: [json.exception.parse_error.101]…");
    // An array is valid JSON, so the parser has no complaint; the client refuses it in its own
    // words. These rows have no "…" and must match in full.
    row("official-site, array", Fault::Kind::JsonArray, "/official-site", "获取官网地址失败: 响应不是JSON对象");
    row("tutorial, array", Fault::Kind::JsonArray, "/tutorial", "获取教程内容失败: 响应不是JSON对象");
    row("notifications, HTML", Fault::Kind::HtmlError, "/notifications", "获取通知内容失败: [json.exception.parse_error.101]…");
    row("verify-captcha, empty", Fault::Kind::EmptyBody, "/verify-captcha", "验证验证码失败: [json.exception.parse_error.101]…");
}

void ApiClientTest::bodies_that_are_not_objects()
{
    QFETCH(int, kind);
    QFETCH(QString, endpoint);
    QFETCH(QStringList, expected);
    Ctx ctx(svc_);
    // Captcha and token together satisfy the guard of every operation tried here, so each request
    // really goes out and meets the fault.
    QVERIFY(ctx.with_captcha() && ctx.with_token());
    Fault f;
    f.kind = static_cast<Fault::Kind>(kind);
    QVERIFY(svc_.set_fault(endpoint.toStdString(), f));

    ApiResult r;
    // The endpoint picks the matching call, and whatever is not named ends at verify_captcha(). A
    // new row for another endpoint needs its own branch, or the wrong operation would be run.
    if (endpoint == "/captcha")
        r = ctx.client->get_captcha();
    else if (endpoint == "/login")
        r = ctx.client->login(DEMO_PHONE, DEMO_PASSWORD, ctx.code());
    else if (endpoint == "/get-answer")
        r = ctx.client->get_answer("q");
    else if (endpoint == "/user-info")
        r = ctx.client->get_user_info();
    else if (endpoint == "/official-site")
        r = ctx.client->get_official_site();
    else if (endpoint == "/tutorial")
        r = ctx.client->get_tutorial();
    else if (endpoint == "/notifications")
        r = ctx.client->get_notifications();
    else
        r = ctx.client->verify_captcha("abcd");

    QVERIFY(!r.success);
    // An answer that is no JSON object is the client's failure, in its own words.
    QVERIFY(r.data.empty());
    // Unusable means that a reply did arrive but could not be used, as opposed to Transport, where
    // there was none, and Local, where the client stopped by itself.
    QVERIFY(r.failure == tavrix::ApiFailure::Unusable);
    const QString message = q(message_of(r));
    const auto matches = [&message](const QString &wording) {
        // 0x2026 is the "…" character. "网络错误: [json.exception.parse_error.101]…" loses its last
        // character and then accepts any message that begins that way; without the mark the whole
        // text must agree.
        return wording.endsWith(QChar(0x2026)) ? message.startsWith(wording.chopped(1)) : message == wording;
    };
    QVERIFY2(std::any_of(expected.cbegin(), expected.cend(), matches),
             qPrintable(QStringLiteral("%1\nnot one of:\n%2").arg(message, expected.join('\n'))));
}

void ApiClientTest::stall_past_time_out()
{
    Ctx ctx(svc_);
    QVERIFY(ctx.with_token());
    ApiClientOptions options = svc_.client_options(ctx.token_path());
    // Shortened from the default of 60 seconds, to keep the test quick. The second client uses the
    // same token file as ctx.client and reads the token from it when constructed, so it needs no
    // login of its own.
    options.stall_timeout_s = 2;
    ApiClient client(options);
    QCOMPARE(q(client.token()), q(ctx.token));

    // Shorter than the limit: fine.
    Fault f;
    // One second of silence is below the limit of two and must do no harm. The same Fault object
    // is then used again with six seconds.
    f.kind = Fault::Kind::Stall;
    f.seconds = 1;
    f.times = 1;
    QVERIFY(svc_.set_fault("/user-info", f));
    QVERIFY(client.get_user_info().success);

    f.seconds = 6;
    QVERIFY(svc_.set_fault("/user-info", f));
    QElapsedTimer timer;
    timer.start();
    const ApiResult r = client.get_user_info();
    const qint64 elapsed = timer.elapsed();
    QVERIFY(!r.success);
    const std::string message = message_of(r);
    // "Operation too slow" is libcurl's wording for its low-speed limit. It shows that the stall
    // limit ended the request and not the limit on the total time.
    QVERIFY2(starts_with(message, "网络错误: Operation too slow"), message.c_str());
    // The lower bound leaves 200 ms for coarse timers. The upper one, before scaling, is below the
    // six seconds of the stall, so the client must have given up by itself rather than waited for
    // the reply.
    QVERIFY2(elapsed >= 1800 && elapsed < scaled_ms(4500), qPrintable(QString::number(elapsed)));
}

void ApiClientTest::download_stall_past_limit()
{
    Ctx ctx(svc_);
    QVERIFY(ctx.with_token());
    ApiClientOptions options = svc_.client_options(ctx.token_path());
    // Limits the whole download, where stall_timeout_s limits only the silence within a transfer.
    // Two seconds stand in for the default of ten, which the next test measures.
    options.download_timeout_ms = 2000;
    ApiClient client(options);
    const ApiResult answer = client.get_answer("第3题 内容足够长，让正文能分成两半发送", false);
    QVERIFY(answer.success);
    const Json link = member(answer.data, "data");

    Fault f;
    f.kind = Fault::Kind::SlowBody;
    f.seconds = 6;
    f.times = 1;
    // Faults are keyed by the path without "/api", which is just how the link looks:
    // "/answers/<n>.txt".
    QVERIFY(svc_.set_fault(link.get<std::string>(), f));
    QElapsedTimer timer;
    timer.start();
    const ApiResult r = client.download_answer_text(link);
    const qint64 elapsed = timer.elapsed();
    const std::string message = message_of(r);
    QVERIFY(!r.success);
    // This wording belongs to libcurl's limit on the total time, in contrast to "Operation too
    // slow" in the stall test.
    QVERIFY2(starts_with(message, "下载答案失败: Operation timed out after"), message.c_str());
    QVERIFY2(elapsed >= 1900 && elapsed < scaled_ms(4000), qPrintable(QString::number(elapsed)));

    // The fault was used up: the same link now downloads whole.
    const ApiResult again = client.download_answer_text(link);
    // Nothing of the broken-off half may remain: the second download has to return the complete
    // text.
    QCOMPARE(q(again.data.value("text", std::string())), QStringLiteral("答案：第3题 内容足够长，让正文能分成两半发送"));
}

void ApiClientTest::download_stall_at_default_limit()
{
    TAVRIX_PLAIN_TIMING_ONLY();
    Ctx ctx(svc_);
    QVERIFY(ctx.with_token());
    const ApiResult answer = ctx.client->get_answer("第4题", false);
    QVERIFY(answer.success);
    const Json link = member(answer.data, "data");
    Fault f;
    f.kind = Fault::Kind::SlowBody;
    // Longer than the default download limit of 10000 ms, which is left unchanged here. The client
    // should therefore give up after about ten seconds, and the bounds below accept 9.8 up to 12.5
    // before scaling.
    f.seconds = 14;
    f.times = 1;
    QVERIFY(svc_.set_fault(link.get<std::string>(), f));
    QElapsedTimer timer;
    timer.start();
    const ApiResult r = ctx.client->download_answer_text(link);
    const qint64 elapsed = timer.elapsed();
    QVERIFY(!r.success);
    QVERIFY2(starts_with(message_of(r), "下载答案失败: "), message_of(r).c_str());
    QVERIFY2(elapsed >= 9800 && elapsed < scaled_ms(12500), qPrintable(QString::number(elapsed)));
}

// ------------------------------------------------------------------------------------------
// The answer link.

void ApiClientTest::link_joining_data()
{
    QTest::addColumn<QString>("form");          // {n}: answer number, {origin}: https://127.0.0.1:port
    QTest::addColumn<QString>("expected_path");
    QTest::addColumn<bool>("success");
    QTest::newRow("no slash") << "answers/{n}.txt" << "/api/answers/{n}.txt" << true;
    QTest::newRow("one slash") << "/answers/{n}.txt" << "/api/answers/{n}.txt" << true;
    // However many slashes the link begins with, exactly one must stand between "/api" and
    // "answers" in the request.
    QTest::newRow("two slashes") << "//answers/{n}.txt" << "/api/answers/{n}.txt" << true;
    // The query is there to show that nothing is cut off or rebuilt when the link is already
    // absolute.
    QTest::newRow("absolute, used unchanged") << "{origin}/api/answers/{n}.txt?from=link"
                                             << "/api/answers/{n}.txt?from=link" << true;
    QTest::newRow("capital scheme is relative") << "HTTPS://127.0.0.1/api/answers/{n}.txt"
                                               << "/api/HTTPS://127.0.0.1/api/answers/{n}.txt" << false;
    QTest::newRow("unknown answer") << "/answers/999999.txt" << "/api/answers/999999.txt" << false;
}

void ApiClientTest::link_joining()
{
    QFETCH(QString, form);
    QFETCH(QString, expected_path);
    QFETCH(bool, success);
    Ctx ctx(svc_);
    QVERIFY(ctx.with_token());
    const ApiResult answer = ctx.client->get_answer("链接", false);
    QVERIFY(answer.success);
    const QString link = q(member(answer.data, "data").get<std::string>());  // "/answers/<n>.txt"
    // Takes the number out of the link: for "/answers/7.txt" the part from the second slash on is
    // "7.txt", and what stands before its dot is "7".
    const QString n = link.section('/', 2).section('.', 0, 0);
    // Cuts the four characters of "/api" off the base address, leaving scheme, host and port for
    // the absolute form.
    const QString origin = q(svc_.base_url()).chopped(4);
    form.replace("{n}", n).replace("{origin}", origin);
    expected_path.replace("{n}", n);

    QVERIFY(svc_.clear_requests());
    const ApiResult r = ctx.client->download_answer_text(Json(form.toStdString()));
    QCOMPARE(r.success, success);
    if (success)
        QCOMPARE(q(member(r.data, "text").get<std::string>()), QStringLiteral("答案：链接"));
    else
        QCOMPARE(q(message_of(r)), QStringLiteral("下载答案失败: HTTP 404 Not Found"));
    const auto recorded = svc_.requests();
    QVERIFY(recorded && recorded->size() == 1);
    QCOMPARE(q(recorded->front().path), expected_path);
    QCOMPARE(q(recorded->front().method), QStringLiteral("GET"));
    // The token must not go along with a download, whichever form the link had.
    QVERIFY(recorded->front().headers.count("authorization") == 0);
}

void ApiClientTest::link_member_forms()
{
    Ctx ctx(svc_);
    QVERIFY(ctx.with_token());

    AnswerMode mode;
    // In this mode "data" is an empty text and the link is in "download_url", in absolute form.
    // Both places and both forms have to lead to the same kind of download.
    mode.member = AnswerMode::Member::DownloadUrl;
    mode.link = AnswerMode::Link::Absolute;
    QVERIFY(svc_.set_answer_mode(mode));
    ApiResult answer = ctx.client->get_answer("绝对链接", false);
    QVERIFY(answer.success);
    QCOMPARE(member(answer.data, "data"), Json(""));
    const Json link = member(answer.data, "download_url");
    QVERIFY(link.is_string() && starts_with(link.get<std::string>(), svc_.base_url() + "/answers/"));
    ApiResult text = ctx.client->download_answer_text(link);
    QCOMPARE(q(text.data.value("text", std::string())), QStringLiteral("答案：绝对链接"));

    mode.member = AnswerMode::Member::Data;
    // The link is now a number in "data". The client has to refuse it by itself: the message has
    // the usual prefix and a reason after it, and the record stays empty.
    mode.link = AnswerMode::Link::NonString;
    QVERIFY(svc_.set_answer_mode(mode));
    answer = ctx.client->get_answer("数字链接", false);
    QVERIFY(answer.success && member(answer.data, "data").is_number());
    QVERIFY(svc_.clear_requests());
    text = ctx.client->download_answer_text(member(answer.data, "data"));
    QVERIFY(!text.success);
    QVERIFY2(starts_with(message_of(text), "下载答案失败: "), message_of(text).c_str());
    QVERIFY(message_of(text).size() > std::string("下载答案失败: ").size());
    const auto recorded = svc_.requests();
    QVERIFY(recorded && recorded->empty());
}

void ApiClientTest::charsets_data()
{
    QTest::addColumn<int>("charset");
    QTest::addColumn<bool>("success");
    // The service sends the same text in a different encoding, and the client must return UTF-8
    // each time. Without a named charset it has to assume UTF-8; a name it does not know is an
    // error rather than a guess.
    QTest::newRow("gbk") << static_cast<int>(AnswerMode::Charset::Gbk) << true;
    QTest::newRow("utf-8") << static_cast<int>(AnswerMode::Charset::Utf8) << true;
    QTest::newRow("none named: utf-8") << static_cast<int>(AnswerMode::Charset::None) << true;
    QTest::newRow("unknown charset") << static_cast<int>(AnswerMode::Charset::Unknown) << false;
}

void ApiClientTest::charsets()
{
    QFETCH(int, charset);
    QFETCH(bool, success);
    Ctx ctx(svc_);
    QVERIFY(ctx.with_token());
    AnswerMode mode;
    mode.charset = static_cast<AnswerMode::Charset>(charset);
    QVERIFY(svc_.set_answer_mode(mode));
    // The characters, full-width punctuation included, all exist in GBK, so the text survives the
    // conversion there and back and can be compared as a whole.
    const std::string content = "中文编码测试：简体字，标点。";
    const ApiResult answer = ctx.client->get_answer(content, false);
    QVERIFY(answer.success);
    const ApiResult r = ctx.client->download_answer_text(member(answer.data, "data"));
    QCOMPARE(r.success, success);
    if (success)
        QCOMPARE(q(member(r.data, "text").get<std::string>()), q("答案：" + content));
    else
        QCOMPARE(q(message_of(r)), QStringLiteral("下载答案失败: 未知的字符集: x-no-such-charset"));
}

void ApiClientTest::empty_answer_body()
{
    Ctx ctx(svc_);
    QVERIFY(ctx.with_token());
    const ApiResult answer = ctx.client->get_answer("空", false);
    QVERIFY(answer.success);
    Fault f;
    // For a download the body is plain text, so an empty one is a valid, empty answer. The same
    // fault on /get-answer is a failure, because JSON is expected there.
    f.kind = Fault::Kind::EmptyBody;
    QVERIFY(svc_.set_fault(member(answer.data, "data").get<std::string>(), f));
    const ApiResult r = ctx.client->download_answer_text(member(answer.data, "data"));
    QVERIFY(r.success);
    QCOMPARE(r.data, Json({{"text", ""}}));
}

// ------------------------------------------------------------------------------------------
// The token file.

void ApiClientTest::token_file_reading_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("token");
    QTest::newRow("missing") << false << QByteArray() << QString();
    QTest::newRow("empty") << true << QByteArray() << QString();
    // Only white space counts as no token at all: after trimming nothing is left, and the client
    // behaves as if logged out.
    QTest::newRow("white space only") << true << QByteArray(" \n\t \r\n") << QString();
    QTest::newRow("trailing line end") << true << QByteArray("tok-123\n") << QStringLiteral("tok-123");
    QTest::newRow("surrounding blanks") << true << QByteArray("  tok-456 \r\n") << QStringLiteral("tok-456");
    // 0xff and 0xfe never occur in UTF-8. The client must drop the whole content and not keep the
    // readable "tok" in front.
    QTest::newRow("not UTF-8") << true << QByteArray("tok\xff\xfe") << QString();
}

void ApiClientTest::token_file_reading()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
    QFETCH(QString, token);
    QTemporaryDir dir;
    const QString path = dir.filePath("token.txt");
    if (exists) {
        QVERIFY(write_file(path, content));
        // As the client writes it, whatever the umask: a file others may write is no saved login.
        QVERIFY(::chmod(path.toLocal8Bit().constData(), 0600) == 0);
    }
    // Constructed only after the file is ready, because the constructor is what reads it; no
    // load_token() is called here.
    ApiClient client(svc_.client_options(path.toStdString()));
    QCOMPARE(q(client.token()), token);

    QVERIFY(svc_.clear_requests());
    const ApiResult r = client.get_user_info();
    const auto recorded = svc_.requests();
    QVERIFY(recorded);
    // An empty token has to lead to the local guard, with nothing sent. Otherwise the header must
    // carry the trimmed token, as a line end inside it would break the request.
    if (token.isEmpty()) {
        QCOMPARE(q(message_of(r)), QStringLiteral("未登录"));
        QCOMPARE(recorded->size(), size_t(0));
    } else {
        QCOMPARE(recorded->size(), size_t(1));
        QCOMPARE(q(recorded->front().headers.at("authorization")), QStringLiteral("Bearer ") + token);
    }
}

void ApiClientTest::token_file_rewritten_owner_only()
{
    Ctx ctx(svc_);
    const QString path = q(ctx.token_path());
    QVERIFY(write_file(path, "old token, world-readable"));
    // Sets the mode explicitly, so the test begins with a file others can read whatever the umask
    // is.
    QVERIFY(::chmod(path.toLocal8Bit().constData(), 0644) == 0);

    QVERIFY(ctx.with_captcha());
    const ApiResult r = ctx.client->login(DEMO_PHONE, DEMO_PASSWORD, ctx.code());
    QVERIFY(r.success);
    const std::string token = member(r.data, "token");
    struct stat st {};
    QVERIFY(::stat(path.toLocal8Bit().constData(), &st) == 0);
    // The mask 07777 keeps the permission bits together with set-uid, set-gid and sticky and drops
    // the file type, which st_mode contains too.
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QCOMPARE(read_all(path), QByteArray::fromStdString(token));
    // No temporary files left next to it.
    QCOMPARE(QDir(ctx.dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"token.txt"});

    // A fresh file is owner-only too.
    Ctx fresh(svc_);
    // The other path: here no file exists beforehand whose mode could be corrected, so it has to
    // be created with 0600.
    QVERIFY(fresh.client->save_token("fresh"));
    QVERIFY(::stat(fresh.token_path().c_str(), &st) == 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QCOMPARE(read_all(q(fresh.token_path())), QByteArray("fresh"));
}

void ApiClientTest::token_file_rewritten_in_place_owner_only_data()
{
    QTest::addColumn<bool>("existing");
    QTest::newRow("no file yet") << false;
    QTest::newRow("an older world-readable file") << true;
}

// A name as long as the file system allows leaves no room for the temporary file's suffix, so
// the token is written in place. The file is owner-only all the same, also when the tests run as
// root, whom no permission bit stops.
void ApiClientTest::token_file_rewritten_in_place_owner_only()
{
    QFETCH(bool, existing);
    QTemporaryDir dir;
    // The limit of the file system in use, in bytes. pathconf() gives -1 if there is none or it
    // fails, which the next check catches before the value is used as a length.
    const long name_max = ::pathconf(dir.path().toLocal8Bit().constData(), _PC_NAME_MAX);
    QVERIFY(name_max > 8);
    // 't' is one byte, so the number of characters equals the number of bytes and the name fits
    // exactly. With a limit of 255, the seven bytes of ".XXXXXX" would make it 262.
    const QString path = dir.filePath(QString(int(name_max), QChar('t')));
    if (existing) {
        // Longer than "in-place" on purpose: if the old content were overwritten but not cut off,
        // its tail would still be in the file and the comparison below would fail.
        QVERIFY(write_file(path, "old token, world-readable, and longer than the new one"));
        QVERIFY(::chmod(path.toLocal8Bit().constData(), 0644) == 0);
    }
    // The way a fresh file would be made fails here.
    const QByteArray temp = (path + ".XXXXXX").toLocal8Bit();
    // mkstemp() writes into its template, so it gets a writable copy that ends in a zero byte.
    std::vector<char> temp_buf(temp.begin(), temp.end());
    temp_buf.push_back('\0');
    QCOMPARE(::mkstemp(temp_buf.data()), -1);
    QCOMPARE(errno, ENAMETOOLONG);

    ApiClient client(svc_.client_options(path.toStdString()));
    const Expected<void> saved = client.save_token("in-place");
    // error() is only meaningful after a failure, so the message is read under that condition and
    // not in every case.
    QVERIFY2(saved, saved ? "" : saved.error().message.c_str());
    struct stat st {};
    QVERIFY(::stat(path.toLocal8Bit().constData(), &st) == 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QCOMPARE(read_all(path), QByteArray("in-place"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    client.load_token();
    QCOMPARE(q(client.token()), QString("in-place"));
}

void ApiClientTest::token_file_relative_to_working_directory()
{
    QTemporaryDir first;
    QTemporaryDir second;
    // The working directory belongs to the whole process, so it is remembered here and put back
    // below for the tests that follow.
    const QString original = QDir::currentPath();
    QVERIFY(QDir::setCurrent(first.path()));
    ApiClientOptions options = svc_.client_options("token.txt");
    ApiClient client(options);
    const Expected<void> saved = client.save_token("relative-token");
    // In the second folder there is no token.txt. load_token() has to look there, find nothing and
    // drop the token it had in memory.
    QDir::setCurrent(second.path());
    client.load_token();
    const std::string in_second = client.token();
    // Comes before the checks, since a failing QVERIFY returns at once and would leave the process
    // in a folder that is then deleted.
    QDir::setCurrent(original);
    QVERIFY2(saved, saved ? "" : saved.error().message.c_str());
    QCOMPARE(read_all(first.filePath("token.txt")), QByteArray("relative-token"));
    QCOMPARE(q(in_second), QString());
}

void ApiClientTest::clear_token_twice()
{
    Ctx ctx(svc_);
    QVERIFY(ctx.with_token());
    QVERIFY(QFile::exists(q(ctx.token_path())));
    ctx.client->clear_token();
    QVERIFY(ctx.client->token().empty());
    QVERIFY(!QFile::exists(q(ctx.token_path())));
    // The second call meets no file and no token and has to pass quietly, leaving the same state.
    ctx.client->clear_token();
    QVERIFY(ctx.client->token().empty());
    QCOMPARE(q(message_of(ctx.client->get_user_info())), QStringLiteral("未登录"));
    // And a new client finds nothing saved.
    ApiClient later(svc_.client_options(ctx.token_path()));
    QVERIFY(later.token().empty());
}

void ApiClientTest::unwritable_token_location_data()
{
    QTest::addColumn<QString>("kind");
    // A directory without write permission stops only unprivileged users.
    if (::geteuid() != 0)
        QTest::newRow("read-only directory") << "read-only";
    // Works for root as well: "plain" is a file, so a path below it cannot exist, whatever the
    // permissions.
    QTest::newRow("parent is a file") << "parent-file";
}

void ApiClientTest::unwritable_token_location()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QString token_path;
    if (kind == "read-only") {
        QVERIFY(QDir(dir.path()).mkdir("ro"));
        token_path = dir.filePath("ro/token.txt");
        // 0500 allows the owner to list and enter the folder but not to create files in it.
        QVERIFY(::chmod(dir.filePath("ro").toLocal8Bit().constData(), 0500) == 0);
    } else {
        QVERIFY(write_file(dir.filePath("plain"), "x"));
        token_path = dir.filePath("plain/token.txt");
    }
    ApiClient client(svc_.client_options(token_path.toStdString()));
    QVERIFY(client.get_captcha().success);
    const auto code = svc_.captcha_code(client.captcha_id());
    QVERIFY(code);
    const ApiResult r = client.login(DEMO_PHONE, DEMO_PASSWORD, *code);
    // Write permission comes back before the first check, so the temporary folder can be removed
    // even if one of the checks ends the test early.
    if (kind == "read-only")
        ::chmod(dir.filePath("ro").toLocal8Bit().constData(), 0700);
    QVERIFY(!r.success);
    // The token file could not be written: nothing of the service's to show.
    QVERIFY(r.data.empty());
    // The service accepted the login, but the client failed at its own file, hence Local. The
    // prefix is still the one login uses for network errors, with the reason following it.
    QVERIFY(r.failure == tavrix::ApiFailure::Local);
    const std::string message = message_of(r);
    QVERIFY2(starts_with(message, "网络错误: ") && message.size() > std::string("网络错误: ").size(), message.c_str());
    // The login itself went through: the token is kept in memory and works.
    QVERIFY(!client.token().empty());
    const ApiResult info = client.get_user_info();
    QVERIFY(info.success);
    QCOMPARE(member(info.data, "phone"), Json(DEMO_PHONE));
}

// ------------------------------------------------------------------------------------------
// One client, many threads.

void ApiClientTest::shared_client_across_threads()
{
    // The code belongs to a captcha id, and other threads replace the client's id all the time.
    // With separate codes a login could send the code of one captcha with the id of another.
    QVERIFY(svc_.set_fixed_captcha_code("TEST"));
    Ctx ctx(svc_);
    // Every code is fixed, so whichever captcha id the client holds when a login starts, the
    // login must pass.
    QVERIFY(ctx.with_token() && ctx.with_captcha());
    QVERIFY(svc_.clear_requests());
    ApiClient &client = *ctx.client;

    // 8 threads with 12 rounds make 96 operations. (t + i) % 4 gives each thread every kind three
    // times and lets neighbouring threads start with different ones, so 24 of each kind run mixed
    // together.
    constexpr int threads = 8;
    constexpr int rounds = 12;
    std::atomic<int> failures{0};
    std::atomic<int> captchas{0}, logins{0}, infos{0}, answers{0};
    // One slot per thread: each worker writes only its own, and the main thread reads them after
    // the join, so no lock is needed.
    std::vector<std::string> problems(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it while the worker runs. The
        // rest is captured by reference and stays alive, as the workers are joined in this
        // function.
        workers.emplace_back([&, t] {
            // Collects failures instead of using QVERIFY, which would merely return from the
            // lambda. Only the first problem of a thread is kept, as later ones are often its
            // consequence.
            const auto fail = [&](const std::string &what) {
                ++failures;
                if (problems[t].empty())
                    problems[t] = what;
            };
            for (int i = 0; i < rounds; ++i) {
                switch ((t + i) % 4) {
                case 0: {
                    const ApiResult r = client.get_captcha();
                    ++captchas;
                    if (!r.success || !member(r.data, "captcha_id").is_string())
                        fail("captcha: " + r.data.dump());
                    break;
                }
                case 1: {
                    // Lower case against the fixed "TEST", as any case passes. Each login puts a
                    // new token into the client while other threads are sending requests, so a
                    // token issued earlier must still be good for those already under way.
                    const ApiResult r = client.login(DEMO_PHONE, DEMO_PASSWORD, "test");
                    ++logins;
                    if (!r.success || r.data.value("phone", std::string()) != DEMO_PHONE)
                        fail("login: " + r.data.dump());
                    break;
                }
                case 2: {
                    const ApiResult r = client.get_user_info();
                    ++infos;
                    if (!r.success || r.data.value("phone", std::string()) != DEMO_PHONE)
                        fail("user-info: " + r.data.dump());
                    break;
                }
                default: {
                    // Different for each thread and round, for example "线程3第5题". If two threads
                    // got each other's link or text, the comparison after the download would show
                    // it.
                    const std::string content = "线程" + std::to_string(t) + "第" + std::to_string(i) + "题";
                    const ApiResult r = client.get_answer(content, false);
                    ++answers;
                    if (!r.success || !member(r.data, "data").is_string()) {
                        fail("get-answer: " + r.data.dump());
                        // Leaves the switch only: without a link there is nothing to download, and
                        // the thread goes on with its next round.
                        break;
                    }
                    const ApiResult text = client.download_answer_text(member(r.data, "data"));
                    if (!text.success || text.data.value("text", std::string()) != "答案：" + content)
                        fail("download for " + content + ": " + text.data.dump());
                }
                }
            }
        });
    }
    for (auto &w : workers)
        w.join();

    // Checked before the plain count, so that a failure is reported with its text and not only as
    // a number.
    for (int t = 0; t < threads; ++t)
        QVERIFY2(problems[t].empty(), problems[t].c_str());
    QCOMPARE(failures.load(), 0);
    QCOMPARE(captchas + logins + infos + answers, threads * rounds);
    // Every request reached the service exactly once: operations plus one download per answer.
    const auto recorded = svc_.requests();
    QVERIFY(recorded);
    // With 96 operations and 24 downloads this is 120. More would mean a repeated request, fewer
    // one that was never sent.
    QCOMPARE(recorded->size(), size_t(threads * rounds + answers));
    // The token in memory is the one in the file, and the service knows it.
    QCOMPARE(read_all(q(ctx.token_path())), QByteArray::fromStdString(client.token()));
    QVERIFY(client.get_user_info().success);
    // All questions were asked without charge, so the balance must not have moved in spite of the
    // parallel requests.
    QCOMPARE(svc_.coins(DEMO_PHONE), std::optional<long long>(DEMO_COINS));
}

// ------------------------------------------------------------------------------------------
// The local service itself: what the other tests lean on.

namespace {

// Goes round ApiClient, which would never send a broken body or an unknown path. The given path
// must be complete, "/api" included, because the last four characters of the base address are cut
// off.
tavrix::platform::HttpOutcome raw_request(LocalService &svc, const std::string &method, const std::string &path,
                                          const std::string &body,
                                          std::vector<std::pair<std::string, std::string>> headers = {})
{
    tavrix::platform::HttpRequest request;
    request.method = method;
    request.url = svc.base_url().substr(0, svc.base_url().size() - 4) + path;
    request.headers = std::move(headers);
    request.body = body;
    request.total_timeout_ms = 10000;
    // A new HTTP client for each request, trusting the service's CA, so no state is carried from
    // one raw request to the next.
    return tavrix::platform::make_curl_http_client(svc.ca_file())->send(request);
}

} // namespace

void ApiClientTest::service_rejects_bad_requests_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::newRow("login, not JSON") << "POST" << "/api/login" << QByteArray("phone=1") << 400 << "请求体不是JSON对象";
    QTest::newRow("login, JSON array") << "POST" << "/api/login" << QByteArray("[]") << 400 << "请求体不是JSON对象";
    QTest::newRow("login, members missing") << "POST" << "/api/login" << QByteArray(R"({"phone": "13800000000"})")
                                            << 400 << "请求参数错误";
    // The members are all there, but the phone is a number. The service must check types as well,
    // and answers just as it does for a missing member.
    QTest::newRow("login, phone a number")
        << "POST" << "/api/login"
        << QByteArray(R"({"phone": 13800000000, "password": "x", "captcha_id": "c1", "captcha_code": "x"})") << 400
        << "请求参数错误";
    // A list as captcha id is treated as an unknown captcha, not as a malformed request: the
    // status is the same 400, but the message differs.
    QTest::newRow("register, bad captcha id type")
        << "POST" << "/api/register"
        << QByteArray(R"({"phone": "13912345678", "password": "secret", "captcha_id": [1], "captcha_code": "x"})")
        << 400 << "验证码错误";
    QTest::newRow("verify-captcha, empty body") << "POST" << "/api/verify-captcha" << QByteArray() << 400
                                                << "请求体不是JSON对象";
    QTest::newRow("create-payment, no token") << "POST" << "/api/create-payment" << QByteArray(R"({"amount": 5})")
                                              << 401 << "登录已过期，请重新登录";
    QTest::newRow("unknown path") << "GET" << "/api/no-such-thing" << QByteArray() << 404 << "接口不存在";
    QTest::newRow("outside /api") << "GET" << "/etc/passwd" << QByteArray() << 404 << "接口不存在";
    // A known path with the wrong method gets the same 404 as an unknown one, and not 405.
    QTest::newRow("GET on a POST endpoint") << "GET" << "/api/login" << QByteArray() << 404 << "接口不存在";
    QTest::newRow("unknown answer") << "GET" << "/api/answers/abc.txt" << QByteArray() << 404 << "答案不存在";
}

void ApiClientTest::service_rejects_bad_requests()
{
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, message);
    const auto outcome = raw_request(svc_, method.toStdString(), path.toStdString(), body.toStdString(),
                                     {{"Content-Type", "application/json"}});
    // ok says that a reply arrived, whatever its status; the expected 400, 401 and 404 replies
    // pass here too.
    QVERIFY2(outcome.ok, outcome.error.c_str());
    QCOMPARE(outcome.response.status, long(status));
    QVERIFY(starts_with(outcome.response.content_type, "application/json"));
    // The last argument turns exceptions off. An unreadable body gives a discarded value, for
    // which member() returns null, and the comparison below then shows the raw body.
    const Json parsed = Json::parse(outcome.response.body, nullptr, false);
    QCOMPARE(q(member(parsed, "message").is_string() ? parsed["message"].get<std::string>() : outcome.response.body),
             message);
    // Still serving.
    QVERIFY(raw_request(svc_, "GET", "/api/tutorial", "").response.status == 200);
}

void ApiClientTest::service_captcha_picture()
{
    Ctx ctx(svc_);
    const ApiResult r = ctx.client->get_captcha();
    QVERIFY(r.success);
    // The image member is plain base64 with no "data:" prefix. The decoded bytes must load as a
    // PNG of 120 by 40 pixels.
    const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(member(r.data, "image").get<std::string>()));
    QImage image;
    QVERIFY(image.loadFromData(png, "PNG"));
    QCOMPARE(image.size(), QSize(120, 40));
    const auto code = svc_.captcha_code(ctx.client->captcha_id());
    QVERIFY(code && code->size() == 4);
    // last_captcha_code() has no id to go by, so this confirms that it means the captcha just
    // fetched.
    QCOMPARE(svc_.last_captcha_code(), code);
    // Codes are not used up and any case passes.
    QVERIFY(ctx.client->verify_captcha(lower(*code)).success);
    QVERIFY(ctx.client->verify_captcha(*code).success);
}

void ApiClientTest::service_payment_page_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("credited");
    // The amount paid is 25, so confirming must add 25 coins. Cancelling adds none and ends in the
    // state "failed".
    QTest::newRow("confirm") << "confirm" << "paid" << "支付成功" << 25;
    QTest::newRow("cancel") << "cancel" << "failed" << "支付已取消" << 0;
}

void ApiClientTest::service_payment_page()
{
    QFETCH(QString, action);
    QFETCH(QString, status);
    QFETCH(QString, shown);
    QFETCH(int, credited);
    Ctx ctx(svc_);
    QVERIFY(ctx.with_token());
    const ApiResult created = ctx.client->create_payment(25);
    QVERIFY(created.success);
    const std::string id = member(created.data, "payment_id").get<std::string>();
    const std::string pay_path = "/pay/" + id;

    // Opened without a token and outside "/api", the way a browser would open the payment page.
    const auto page = raw_request(svc_, "GET", pay_path, "");
    QVERIFY(page.ok && page.response.status == 200);
    const QString html = q(page.response.body);
    QVERIFY(html.contains(QStringLiteral("确认支付")) && html.contains(QStringLiteral("取消支付")));
    // The form's target is checked against the very path that is posted to next, so the test
    // presses a button that is really on the page.
    QVERIFY(html.contains(q("action=\"" + pay_path + "/" + action.toStdString() + "\"")));

    const auto done = raw_request(svc_, "POST", pay_path + "/" + action.toStdString(), "",
                                  {{"Content-Type", "application/x-www-form-urlencoded"}});
    QVERIFY(done.ok && done.response.status == 200);
    QVERIFY(q(done.response.body).contains(shown));
    // A second press changes nothing.
    raw_request(svc_, "POST", pay_path + "/" + action.toStdString(), "",
                {{"Content-Type", "application/x-www-form-urlencoded"}});

    // The status is read back through the client, as the desktop would do it. With the second
    // press before it, the balance also shows that a payment is credited only once: 25 more, not
    // 50.
    const ApiResult checked = ctx.client->check_payment_status(member(created.data, "payment_id"));
    QCOMPARE(member(checked.data, "status"), Json(status.toStdString()));
    QCOMPARE(svc_.coins(DEMO_PHONE), std::optional<long long>(DEMO_COINS + credited));
    const auto listed = svc_.payments();
    QVERIFY(listed && !listed->empty());
    // The service reset in init() and this test's single payment make the last entry the one
    // created above. The id is compared as Json because it may be text or a number.
    QCOMPARE(listed->back().id, Json(id));
    QCOMPARE(q(listed->back().status), status);
    QCOMPARE(listed->back().amount, 25LL);
}

// Needs only a QCoreApplication and so no display; decoding a QImage works without a GUI
// application.
QTEST_GUILESS_MAIN(ApiClientTest)
#include "test_api_client.moc"
