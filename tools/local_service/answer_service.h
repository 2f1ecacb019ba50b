#pragma once
// In-memory state and request handling of the local answer service.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace local_service {

using Json = nlohmann::ordered_json;

class AnswerService {
public:
    explicit AnswerService(bool test_control);

    // "https://127.0.0.1:<port>": known only once the socket is bound.
    void set_origin(const std::string &origin);
    void add_account(const std::string &phone, const std::string &password, long long coins);

    // The one entry point for every GET and POST; never throws.
    void handle(const httplib::Request &req, httplib::Response &res);

    // Ends every stall at once, so stopping does not wait for them.
    void shut_down();

private:
    struct Account {
        std::string password;
        long long coins = 0;
    };
    struct Payment {
        Json id;
        std::string phone;
        long long amount = 0;
        std::string status = "pending";
    };
    struct Recorded {
        std::string method, path, body;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    struct FaultRule {
        std::string path;
        bool prefix = false;
        // status, html, empty, nonjson, array, stall, slowbody, large, stream, trickle, redirect
        std::string kind;
        int status = 500;
        Json json = Json::object();
        double seconds = 0;
        long long bytes = 0;  // large: at least this many; stream: exactly; trickle: per second
        bool chunked = false;  // stream: no Content-Length
        std::string location;  // redirect
        int times = -1;
    };
    struct Captcha {
        std::string id;  // text form
        std::string code;
    };

    void handle_api(const std::string &sub, const httplib::Request &req, httplib::Response &res);
    void handle_pay(const std::string &rest, const httplib::Request &req, httplib::Response &res);
    void handle_test(const std::string &sub, const httplib::Request &req, httplib::Response &res);

    // Returns true when the fault answered the request itself.
    bool apply_fault(const std::string &sub, const httplib::Request &req, httplib::Response &res);
    void record(const httplib::Request &req);
    bool sleep_interruptibly(double seconds);

    // Endpoints.
    void captcha(httplib::Response &res);
    void verify_captcha(const Json &body, httplib::Response &res);
    void register_account(const Json &body, httplib::Response &res);
    void login(const Json &body, httplib::Response &res);
    void user_info(const std::string &phone, httplib::Response &res);
    void create_payment(const std::string &phone, const Json &body, httplib::Response &res);
    void payment_status(const std::string &phone, const std::string &id, httplib::Response &res);
    void get_answer(const std::string &phone, const Json &body, httplib::Response &res);
    void answer_text(const std::string &name, httplib::Response &res);

    // Under mutex_.
    bool captcha_matches(const Json &id, const Json &code) const;
    std::string phone_for(const httplib::Request &req) const;
    Json next_id(const char *letter);

    const bool test_control_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;

    std::string origin_;
    std::map<std::string, Account> accounts_;
    std::map<std::string, std::string> tokens_;  // token -> phone
    std::deque<Captcha> captchas_;               // newest last
    std::map<std::string, Payment> payments_;    // by id text
    std::vector<std::string> payment_order_;
    std::vector<std::string> answers_;           // answer n is answers_[n - 1]
    std::vector<Recorded> recorded_;
    std::vector<FaultRule> faults_;
    long long counter_ = 0;
    bool numeric_ids_ = false;

    std::string answer_member_ = "data";     // or download_url
    std::string answer_link_ = "relative";   // absolute, nonstring
    std::string answer_charset_ = "utf-8";   // gbk, none, unknown
    std::string fixed_captcha_code_;          // empty: a random code per captcha
    std::string official_url_;
    std::string tutorial_;
    std::string notification_;
};

} // namespace local_service
