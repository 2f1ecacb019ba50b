#pragma once
// The one gateway to the answer service. Shared by the GUI thread and worker threads: token and
// captcha id sit behind one lock that is never held while a request runs.

#include <memory>
#include <mutex>
#include <string>

#include "platform/expected.h"
#include "platform/http_client.h"
#include "service/api_result.h"
#include "service/token_file.h"

namespace tavrix {

// Fixed at build time (CMake cache variables TAVRIX_API_BASE and TAVRIX_CA_FILE).
extern const char *const API_BASE;
extern const char *const API_CA_FILE;

struct ApiClientOptions {
    std::string base_url = API_BASE;        // https URL ending in /api, no trailing slash
    std::string ca_file = API_CA_FILE;      // extra PEM bundle besides the system store
    std::string token_path = "token.txt";   // resolved against the working directory at each use
    long connect_timeout_ms = 10000;        // every request
    long stall_timeout_s = 60;              // every request but the download: no byte for this long
    long total_timeout_ms = 120000;         // every request but the download, whole exchange
    long download_timeout_ms = 10000;       // the answer download, whole transfer
    // Largest bodies taken; a longer one fails the request before it is held in memory.
    long long max_json_bytes = 16LL << 20;      // every JSON answer but the captcha's
    long long max_captcha_bytes = 2LL << 20;    // the captcha answer, picture included
    long long max_answer_bytes = 16LL << 20;    // the answer download
};

class ApiClient {
public:
    explicit ApiClient(ApiClientOptions options = {},
                       std::shared_ptr<platform::HttpClient> http = nullptr);

    ApiResult get_captcha();
    ApiResult verify_captcha(const std::string &code);
    // "register" is a reserved word in C++.
    ApiResult register_user(const std::string &phone, const std::string &password,
                            const std::string &captcha_code);
    ApiResult login(const std::string &phone, const std::string &password,
                    const std::string &captcha_code);
    ApiResult get_user_info();
    ApiResult create_payment(long long amount);
    ApiResult check_payment_status(const Json &payment_id);
    ApiResult get_answer(const std::string &content, bool need_deduct = true);
    // url is the link member as received; anything but a string fails.
    ApiResult download_answer_text(const Json &url);
    ApiResult get_official_site();
    ApiResult get_tutorial();
    ApiResult get_notifications();

    // The client is quitting: requests in flight fail soon, later ones at once.
    void cancel_requests() { http_->cancel_all(); }

    void load_token();
    // Keeps the token, then writes the owner-only token file; the error says why writing failed
    // (the token is kept in memory all the same).
    Expected<void> save_token(const std::string &token);
    void clear_token();

    std::string token() const;      // empty: none
    Json captcha_id() const;        // null: none
    const std::string &base_url() const { return options_.base_url; }

private:
    // The guards of the requests that need them: the Authorization value ("Bearer <token>"), or
    // the failure while nobody is logged in; the captcha id, or the failure before one was fetched.
    Expected<std::string> authorization() const;
    Expected<Json> required_captcha_id() const;

    ApiClientOptions options_;
    std::shared_ptr<platform::HttpClient> http_;
    mutable std::mutex mutex_;  // guards token_ and captcha_id_
    // Held across a change of the token and of its file together, so that logins and logouts on
    // several threads leave the file holding the token in memory (token() never waits on it).
    std::mutex token_file_mutex_;
    std::string token_;
    Json captcha_id_;
};

} // namespace tavrix
