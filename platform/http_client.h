#pragma once
// One HTTP(S) exchange at a time per call; safe to call from several threads at once.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavrix::platform {

struct HttpRequest {
    std::string method = "GET";          // "GET" or "POST"
    std::string url;
    // Sent exactly as given; the client adds only what the transport itself needs.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                    // sent for POST only
    long connect_timeout_ms = 0;         // 0: no limit
    long total_timeout_ms = 0;           // whole exchange; 0: no limit
    long stall_timeout_s = 0;            // fail when no byte moves for this long; 0: no limit
};

struct HttpResponse {
    long status = 0;                     // of the final response, after redirects
    std::string reason;                  // the status line's reason phrase, may be empty
    std::string content_type;            // the Content-Type header, may be empty
    std::string body;
};

struct HttpOutcome {
    bool ok = false;                     // a response arrived (any status)
    HttpResponse response;
    std::string error;                   // why no response arrived, when !ok
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual HttpOutcome send(const HttpRequest &request) = 0;
};

// libcurl with TLS always verified against the system store plus extra_ca_file (PEM) if non-empty.
std::shared_ptr<HttpClient> make_curl_http_client(const std::string &extra_ca_file);

} // namespace tavrix::platform
