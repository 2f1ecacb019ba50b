#pragma once
// The local answer service as a test fixture.
//
// start() runs build/bin/tavrix-local-service on an ephemeral loopback port with its test-control
// endpoints on and a fresh state directory (so a fresh CA), and waits for it to be ready.
// Point an ApiClient at it with client_options(). The control methods talk to /_test over HTTPS
// (verified against the service's own CA) and may be called from any thread; start() and stop()
// belong to the thread that created the fixture.
//
// What the service does (all state in memory, lost at stop):
// - Demo account DEMO_PHONE / DEMO_PASSWORD with DEMO_COINS coins.
// - "/captcha" issues a new 4-character code (case-insensitive) and a 120x40 PNG of it. A code
//   is not used up by a login or registration and stays valid while it is among the last 1000
//   issued, so clients running side by side do not spoil each other's captchas. Ids are strings
//   ("c1", "c2", ...) unless set_numeric_ids(true) (then JSON numbers; payment ids likewise).
// - Login: 400 {"message":"验证码错误"}, 401 {"message":"手机号或密码错误"}, else 200
//   {"token","phone","coins"}. Bearer endpoints answer 401 {"message":"登录已过期，请重新登录"}.
// - "/get-answer" with need_deduct true charges 1 coin (402 {"message":"元宝不足"} at 0). The
//   answer text is "答案：" followed by the first 60 characters of the trimmed content. By default
//   the response is {"data": "/answers/<n>.txt"}, n counting from 1 per service instance, and the
//   link serves the text as "text/plain; charset=utf-8" under base_url() + "/answers/<n>.txt".
// - "/create-payment" answers {"payment_id", "pay_url"}; the page at pay_url has the buttons
//   "确认支付" (credits the coins, status "paid") and "取消支付" (status "failed").
// - Every request except /_test ones is recorded (see requests()).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "platform/http_client.h"
#include "service/api_client.h"

class QProcess;
class QTemporaryDir;

namespace tavrix::test {

inline constexpr const char *DEMO_PHONE = "13800000000";
inline constexpr const char *DEMO_PASSWORD = "demo1234";
inline constexpr long long DEMO_COINS = 100;

struct RecordedRequest {
    std::string method;                          // "GET", "POST"
    std::string path;                            // request target as sent, e.g. "/api/login"
    std::map<std::string, std::string> headers;  // names in lower case ("authorization")
    std::string body;                            // raw bytes as received
};

// A misbehaviour of one endpoint. path is relative to /api ("/login", "/answers/1.txt"); a
// trailing "*" matches every path with that prefix ("/payment-status/*").
struct Fault {
    enum class Kind {
        Status,     // answer `status` with `json` as body (application/json)
        HtmlError,  // 500 with an HTML error page
        EmptyBody,  // 200, application/json, no body at all
        NonJson,    // 200, text/plain "this is not json"
        JsonArray,  // 200, application/json [1, 2, 3]
        Stall,      // wait `seconds`, then answer normally
        SlowBody,   // answer normally but stop `seconds` in the middle of the body
        LargeBody,  // answer normally, grown to at least `bytes`: a JSON object gains a
                    // "padding" member, any other body repeats itself
        Stream,     // answer `status` with exactly `bytes` of an unending JSON object, made up
                    // as it is sent (up to 4 GiB); with a Content-Length unless `chunked`
        Trickle,    // answer normally after `seconds` of white space sent `bytes` bytes a second
        Redirect,   // answer `status` with a Location header naming `location`, where "{path}"
                    // stands for the request's path ("/api/answers/1.txt")
    };
    // The common forms: Fault{Kind::HtmlError}, Fault{Kind::Status, 400, Json{...}}; the other
    // members are set by name.
    Fault(Kind kind_ = Kind::Status, int status_ = 500, Json json_ = Json::object())
        : kind(kind_), status(status_), json(std::move(json_))
    {
    }
    Kind kind;
    int status;
    Json json;
    double seconds = 0;
    long long bytes = 0;  // LargeBody: at most 256 MiB; Stream: at most 4 GiB
    bool chunked = false;
    std::string location;
    int times = -1;  // how many requests it hits; -1: until clear_faults()
};

struct AnswerMode {
    enum class Member { Data, DownloadUrl };  // DownloadUrl: {"data": "", "download_url": link}
    enum class Link { Relative, Absolute, NonString };  // "/answers/<n>.txt", full https URL, <n>
    enum class Charset { Utf8, Gbk, None, Unknown };     // named in the link's Content-Type
                                                         // (Unknown: "x-no-such-charset")
    Member member = Member::Data;
    Link link = Link::Relative;
    Charset charset = Charset::Utf8;
};

struct PaymentInfo {
    Json id;             // as sent in "payment_id"
    std::string phone;
    long long amount = 0;
    std::string status;  // "pending", "paid", "failed"
};

class LocalService {
public:
    LocalService();
    ~LocalService();  // stops the service
    LocalService(const LocalService &) = delete;
    LocalService &operator=(const LocalService &) = delete;

    // Starts the service (waits up to 15 s for it); false with *error on failure.
    bool start(QString *error = nullptr);
    // The same on a chosen loopback port with a chosen state directory, which is kept: a client
    // built to trust the CA in that directory talks to this service. Fails when the port is taken;
    // port 0 picks a free one.
    bool start_at(int port, const QString &state_dir, QString *error = nullptr);
    void stop();
    bool running() const;

    int port() const { return port_; }
    std::string base_url() const;  // "https://127.0.0.1:<port>/api"
    std::string ca_file() const;   // the service's CA, PEM
    std::string pay_url_for(const std::string &payment_id) const;  // "https://127.0.0.1:<port>/pay/<id>"
    ApiClientOptions client_options(const std::string &token_path) const;

    // Control. Each returns false / nullopt when the service could not be reached or refused;
    // last_error() says why.
    // Back to the state after start() except for accounts, tokens, orders and answers: no faults,
    // no recorded requests, default answer mode, string ids, random captcha codes, default
    // announcements.
    bool reset();
    std::optional<std::vector<RecordedRequest>> requests();
    bool clear_requests();
    bool set_fault(const std::string &path, const Fault &fault);
    bool clear_faults();
    std::optional<std::string> captcha_code(const Json &captcha_id);
    std::optional<std::string> last_captcha_code();
    bool set_coins(const std::string &phone, long long coins);
    std::optional<long long> coins(const std::string &phone);
    bool create_account(const std::string &phone, const std::string &password, long long coins);
    std::optional<std::string> issue_token(const std::string &phone);  // a valid bearer token
    bool set_answer_mode(const AnswerMode &mode);
    bool set_numeric_ids(bool numeric);
    // Every captcha issued from now on shows `code` (any case works); "" goes back to random codes.
    bool set_fixed_captcha_code(const std::string &code);
    bool set_announcements(const std::string &url, const std::string &tutorial,
                           const std::string &notification);
    // "paid" credits the order's coins to its account (once), as the payment page does.
    bool set_payment_status(const std::string &payment_id, const std::string &status);
    std::optional<std::vector<PaymentInfo>> payments();

    std::string last_error() const;

private:
    std::optional<Json> control(const std::string &method, const std::string &path,
                                const Json &body = Json());
    bool launch(int port, const QString &state_dir, QString *error);

    std::unique_ptr<QTemporaryDir> state_dir_;
    std::unique_ptr<QProcess> process_;
    std::shared_ptr<platform::HttpClient> http_;
    int port_ = 0;
    std::string ca_file_;
    mutable std::mutex error_mutex_;
    std::string last_error_;
};

} // namespace tavrix::test
