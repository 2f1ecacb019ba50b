#pragma once
// One HTTP(S) exchange at a time per call; safe to call from several threads at once.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavrix::platform {

// Which redirects a request follows.
enum class Redirects {
    SameOrigin,  // only to the request's own scheme, host and port; any other 3xx fails the request
    Https,       // any https target; never plain http
};

struct HttpRequest {
    std::string method = "GET";          // "GET" or "POST"
    std::string url;
    // Sent exactly as given; the client adds only what the transport itself needs.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                    // sent for POST only
    long connect_timeout_ms = 0;         // 0: no limit
    long total_timeout_ms = 0;           // whole exchange; 0: no limit
    long stall_timeout_s = 0;            // fail when no byte moves for this long; 0: no limit
    // The body may hold at most this many bytes; a longer one fails the request as soon as it is
    // announced or arrives, without being kept. 0: no limit.
    long long max_body_bytes = 0;
    // A request's body and headers (the token) go only where the redirect policy allows.
    Redirects redirects = Redirects::SameOrigin;
};

struct HttpResponse {
    long status = 0;                     // of the final response, after redirects
    std::string reason;                  // the status line's reason phrase, may be empty
    std::string content_type;            // the Content-Type header, may be empty
    std::string location;                // a redirect's target that was not followed, absolute
    std::string body;
};

// Why a request failed although the transport worked: the client itself refused to go on.
enum class HttpRefusal {
    None,
    TooLarge,      // the body was longer than max_body_bytes
    Redirect,      // a redirect the policy does not allow
};

struct HttpOutcome {
    bool ok = false;                     // a response arrived (any status)
    HttpResponse response;
    std::string error;                   // why no response arrived, when !ok
    HttpRefusal refusal = HttpRefusal::None;  // when !ok: set if the client refused, see error too
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual HttpOutcome send(const HttpRequest &request) = 0;
    // The client is quitting: a request in flight fails within about a second, every later one at
    // once. Any thread.
    virtual void cancel_all() {}
};

// libcurl with TLS always verified against the system store plus extra_ca_file (PEM) if non-empty.
std::shared_ptr<HttpClient> make_curl_http_client(const std::string &extra_ca_file);

} // namespace tavrix::platform
