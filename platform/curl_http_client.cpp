// libcurl transport. What curl adds on its own to a request: "Host", "Accept: */*" and, for a
// POST, "Content-Length". It sends no User-Agent, no Accept-Encoding, no cookies and never
// "Expect: 100-continue"; a POST without a Content-Type of the caller's goes without one.

#include "platform/http_client.h"
#include "platform/expected.h"

#include <dirent.h>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>

namespace tavrix::platform {
namespace {

const char *const kCancelled = "请求已取消";

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle per thread: curl handles must never be used by two threads at once, and
// keeping the handle alive lets consecutive requests of a thread reuse their connection.
struct ThreadHandle {
    CURL *curl = nullptr;
    std::uint64_t trust = 0;  // the client whose certificate store verified its open connections
    ThreadHandle()
    {
        global_init();
        curl = curl_easy_init();
    }
    ~ThreadHandle()
    {
        if (curl)
            curl_easy_cleanup(curl);
    }
    ThreadHandle(const ThreadHandle &) = delete;
    ThreadHandle &operator=(const ThreadHandle &) = delete;
};

ThreadHandle &thread_handle()
{
    thread_local ThreadHandle handle;
    return handle;
}

std::uint64_t next_client_id()
{
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

CURLcode use_store(CURL *, void *ssl_ctx, void *store)
{
    // The context takes its own reference; the store outlives no connection that uses it.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX *>(ssl_ctx), static_cast<X509_STORE *>(store));
    return CURLE_OK;
}

Expected<std::string> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return unexpected("cannot open " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad())
        return unexpected("cannot read " + path);
    return ss.str();
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string &s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// The body as it arrives, never beyond its cap: past it the transfer is aborted, so a service
// that sends gigabytes costs no more memory than the cap.
struct BodySink {
    std::string *body = nullptr;
    long long cap = 0;  // 0: none
    bool too_large = false;
};

size_t on_body(char *data, size_t size, size_t count, void *user)
{
    auto *sink = static_cast<BodySink *>(user);
    const size_t n = size * count;
    if (sink->cap > 0 && static_cast<long long>(sink->body->size() + n) > sink->cap) {
        sink->too_large = true;
        return 0;
    }
    sink->body->append(data, n);
    return n;
}

struct HeaderState {
    std::string reason;
    long status = 0;
    long long cap = 0;  // as BodySink's
    bool too_large = false;
};

// Every response of a redirect chain starts with its status line; the last one wins. A body
// announced longer than the cap is refused before any of it arrives; a redirect's own body is
// not the response's and is left to the body sink.
size_t on_header(char *data, size_t size, size_t count, void *user)
{
    auto *state = static_cast<HeaderState *>(user);
    const std::string line(data, size * count);
    if (line.compare(0, 5, "HTTP/") == 0) {
        // "HTTP/1.1 404 Not Found": the reason is what follows the code.
        const size_t code_start = line.find(' ');
        const size_t reason_start =
            code_start == std::string::npos ? std::string::npos : line.find(' ', code_start + 1);
        state->reason = reason_start == std::string::npos ? std::string() : trim(line.substr(reason_start + 1));
        state->status = code_start == std::string::npos ? 0 : std::strtol(line.c_str() + code_start + 1, nullptr, 10);
    } else if (state->cap > 0 && (state->status < 300 || state->status > 399) &&
               lower(line.substr(0, 15)) == "content-length:") {
        const long long length = std::strtoll(line.c_str() + 15, nullptr, 10);
        if (length > state->cap) {
            state->too_large = true;
            return 0;
        }
    }
    return size * count;
}

// The scheme, host and port a URL addresses; empty when it cannot be parsed.
std::string origin_of(const std::string &url)
{
    CURLU *parsed = curl_url();
    if (!parsed)
        return std::string();
    std::string origin;
    char *scheme = nullptr;
    char *host = nullptr;
    char *port = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        origin = lower(scheme) + "://" + lower(host) + ":" + port;
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    return origin;
}

bool is_followed_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int kMaxRedirects = 10;

// curl's detailed text when it is about this failure, else its text for the code. Dropping a dead
// kept-alive connection can leave that connection's send/recv failure in the buffer although
// the request then failed for another reason (a refused new connection, say).
std::string describe(CURLcode code, const char *error_buffer)
{
    const std::string detail = error_buffer;
    const bool stale = code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR &&
                       (detail.rfind("Send failure", 0) == 0 || detail.rfind("Recv failure", 0) == 0);
    return detail.empty() || stale ? std::string(curl_easy_strerror(code)) : detail;
}

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(std::string extra_ca_file) : extra_ca_file_(std::move(extra_ca_file))
    {
        global_init();
    }

    ~CurlHttpClient() override
    {
        if (store_)
            X509_STORE_free(store_);
    }

    // Same-origin redirects are followed here rather than by curl, which would resend the body
    // (and, to the same host on another port, the token) wherever a 307 points.
    HttpOutcome send(const HttpRequest &request) override
    {
        if (request.redirects != Redirects::SameOrigin)
            return send_once(request);
        const std::string origin = origin_of(request.url);
        const auto started = std::chrono::steady_clock::now();
        HttpRequest hop = request;
        for (int redirects = 0;; ++redirects) {
            if (request.total_timeout_ms > 0) {
                const long elapsed = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::steady_clock::now() - started)
                                                           .count());
                if (elapsed >= request.total_timeout_ms) {
                    HttpOutcome outcome;
                    outcome.error = "Operation timed out after " + std::to_string(elapsed) +
                                    " milliseconds while following redirects";
                    return outcome;
                }
                hop.total_timeout_ms = request.total_timeout_ms - elapsed;
            }
            HttpOutcome outcome = send_once(hop);
            const HttpResponse &response = outcome.response;
            if (!outcome.ok || !is_followed_redirect(response.status) || response.location.empty())
                return outcome;
            if (origin.empty() || origin_of(response.location) != origin) {
                HttpOutcome refused;
                refused.refusal = HttpRefusal::Redirect;
                refused.error = "redirect to another origin refused: " + response.location;
                return refused;
            }
            if (redirects >= kMaxRedirects) {
                HttpOutcome refused;
                refused.error = "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed";
                return refused;
            }
            hop.url = response.location;
            // As browsers do: 303, and 301/302 after a POST, continue as a GET without the body.
            if (response.status == 303 || (hop.method == "POST" && (response.status == 301 || response.status == 302))) {
                hop.method = "GET";
                hop.body.clear();
            }
        }
    }

    void cancel_all() override { cancelled_ = true; }

private:
    // curl asks about once a second even while no byte moves, so a request waiting on a service
    // that never answers ends that soon.
    static int on_progress(void *cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        return static_cast<const std::atomic<bool> *>(cancelled)->load() ? 1 : 0;
    }

    HttpOutcome send_once(const HttpRequest &request)
    {
        HttpOutcome outcome;
        if (cancelled_) {
            outcome.error = kCancelled;
            return outcome;
        }
        ThreadHandle &handle = thread_handle();
        CURL *curl = handle.curl;
        if (!curl) {
            outcome.error = "curl_easy_init failed";
            return outcome;
        }
        curl_easy_reset(curl);

        const Expected<X509_STORE *> trusted = trust_store();
        if (!trusted) {
            outcome.error = trusted.error().message;
            return outcome;
        }
        X509_STORE *store = *trusted;

        char error_buffer[CURL_ERROR_SIZE] = {0};
        HttpResponse &response = outcome.response;
        HeaderState header_state;
        header_state.cap = request.max_body_bytes;
        BodySink sink;
        sink.body = &response.body;
        sink.cap = request.max_body_bytes;

        // An option curl refuses (an older libcurl without the protocol limits, say) would
        // leave the request less restricted than written: it is not sent.
        CURLcode refused = CURLE_OK;
        const auto set = [&](CURLoption option, auto value) {
            const CURLcode result = curl_easy_setopt(curl, option, value);
            if (result != CURLE_OK && refused == CURLE_OK)
                refused = result;
        };
        set(CURLOPT_ERRORBUFFER, error_buffer);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_URL, request.url.c_str());
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
        set(CURLOPT_FOLLOWLOCATION, request.redirects == Redirects::Https ? 1L : 0L);
        set(CURLOPT_MAXREDIRS, 10L);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        // Every connection verifies against the one store parsed for this client; curl would
        // otherwise parse the whole system bundle again for each new connection.
        // curl's own store is neither loaded (it would be replaced anyway) nor cached: its
        // cache would hand one client's store to the next.
        set(CURLOPT_CAINFO, nullptr);
        set(CURLOPT_CAPATH, nullptr);
        set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
        set(CURLOPT_SSL_CTX_FUNCTION, &use_store);
        set(CURLOPT_SSL_CTX_DATA, store);
        // curl does not tell stores apart when it reuses a connection: one verified for
        // another client (another extra CA) must not be taken.
        if (handle.trust != id_)
            set(CURLOPT_FRESH_CONNECT, 1L);
        handle.trust = id_;
        if (request.connect_timeout_ms > 0)
            set(CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
        if (request.total_timeout_ms > 0)
            set(CURLOPT_TIMEOUT_MS, request.total_timeout_ms);
        if (request.stall_timeout_s > 0) {
            set(CURLOPT_LOW_SPEED_LIMIT, 1L);
            set(CURLOPT_LOW_SPEED_TIME, request.stall_timeout_s);
        }

        const bool post = request.method == "POST";
        if (post) {
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDS, request.body.data());
            set(CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
        } else if (request.method == "GET") {
            set(CURLOPT_HTTPGET, 1L);
        } else {
            outcome.error = "unsupported method " + request.method;
            return outcome;
        }

        curl_slist *headers = nullptr;
        bool has_content_type = false;
        bool append_failed = false;
        const auto append = [&](const std::string &line) {
            curl_slist *next = curl_slist_append(headers, line.c_str());
            if (!next)
                append_failed = true;
            else
                headers = next;
        };
        for (const auto &[name, value] : request.headers) {
            if (lower(name) == "content-type")
                has_content_type = true;
            // "Name:" would tell curl to drop the header; "Name;" sends it empty.
            append(value.empty() ? name + ";" : name + ": " + value);
        }
        append("Expect:");
        if (post && !has_content_type)
            append("Content-Type:");
        if (append_failed) {
            curl_slist_free_all(headers);
            outcome.error = "out of memory";
            return outcome;
        }
        set(CURLOPT_HTTPHEADER, headers);

        set(CURLOPT_WRITEFUNCTION, on_body);
        set(CURLOPT_WRITEDATA, &sink);
        set(CURLOPT_HEADERFUNCTION, on_header);
        set(CURLOPT_HEADERDATA, &header_state);
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &on_progress);
        set(CURLOPT_XFERINFODATA, &cancelled_);

        if (refused != CURLE_OK) {
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
            curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
            curl_slist_free_all(headers);
            outcome.error = std::string("curl refused an option: ") + curl_easy_strerror(refused);
            return outcome;
        }
        const CURLcode code = curl_easy_perform(curl);

        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        char *content_type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
        char *location = nullptr;
        if (request.redirects == Redirects::SameOrigin)
            curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        long redirects = 0;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);

        // The handle outlives this call; leave nothing in it that points at our locals.
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
        curl_slist_free_all(headers);

        if (code != CURLE_OK) {
            if (sink.too_large || header_state.too_large) {
                outcome.refusal = HttpRefusal::TooLarge;
                outcome.error = "response body larger than " + std::to_string(request.max_body_bytes) + " bytes";
            } else if (code == CURLE_ABORTED_BY_CALLBACK) {
                outcome.error = kCancelled;
            } else if (code == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) {
                // A redirect to a protocol the redirect policy leaves out (plain http).
                outcome.refusal = HttpRefusal::Redirect;
                outcome.error = describe(code, error_buffer);
            } else {
                outcome.error = describe(code, error_buffer);
            }
            response = HttpResponse();
            return outcome;
        }
        outcome.ok = true;
        response.status = status;
        response.reason = header_state.reason;
        response.content_type = content_type ? content_type : "";
        response.location = location ? location : "";
        return outcome;
    }

    // The system's CAs and the extra bundle, in one store every connection shares. Where the
    // system keeps its CAs in a hashed directory (Debian's /etc/ssl/certs), the store looks an
    // issuer up there when a connection needs it: parsing the whole bundle up front costs 15-40 ms
    // of the start, and a client talks to one service. Without such a directory the system bundle
    // is parsed whole. A missing extra file is retried at the next request, so a bundle that
    // appears later is picked up.
    Expected<X509_STORE *> trust_store()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (store_)
            return store_;
        std::string extra;
        if (!extra_ca_file_.empty()) {
            Expected<std::string> read = read_file(extra_ca_file_);
            if (!read || read->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
                return unexpected("cannot read CA bundle " + extra_ca_file_);
            extra = std::move(*read);
        }
        const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
        const char *system_dir = info && info->capath ? info->capath : "/etc/ssl/certs";
        const bool hashed_dir = has_hashed_certificates(system_dir);
        std::string pem;
        if (!hashed_dir) {
            const char *system_path = info && info->cainfo ? info->cainfo : "/etc/ssl/certs/ca-certificates.crt";
            pem = read_file(system_path).value_or(std::string());  // no system bundle: the extra one alone
            if (!pem.empty() && pem.back() != '\n')
                pem += '\n';
        }
        pem += extra;

        X509_STORE *store = X509_STORE_new();
        if (!store)
            return unexpected("cannot build the certificate store");
        if (hashed_dir)
            X509_STORE_load_locations(store, nullptr, system_dir);
        BIO *bio = pem.empty() ? nullptr : BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        STACK_OF(X509_INFO) *infos = bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
        for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
            X509_INFO *entry = sk_X509_INFO_value(infos, i);
            if (entry->x509)
                X509_STORE_add_cert(store, entry->x509);
        }
        if (infos)
            sk_X509_INFO_pop_free(infos, X509_INFO_free);
        if (bio)
            BIO_free(bio);
        // As with curl's own store, the default CA directory also stays in effect.
        if (!hashed_dir && info && info->capath)
            X509_STORE_load_locations(store, nullptr, info->capath);
        store_ = store;
        return store_;
    }

    // A directory holding OpenSSL's hash links (<8 hex digits>.<n>) to certificates.
    static bool has_hashed_certificates(const char *dir)
    {
        DIR *listing = ::opendir(dir);
        if (!listing)
            return false;
        bool found = false;
        while (const dirent *entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name.size() >= 10 && name[8] == '.' &&
                name.find_first_not_of("0123456789abcdef") == 8) {
                found = true;
                break;
            }
        }
        ::closedir(listing);
        return found;
    }

    const std::string extra_ca_file_;
    const std::uint64_t id_ = next_client_id();
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    X509_STORE *store_ = nullptr;  // guarded by mutex_ until set; connections hold references
};

} // namespace

std::shared_ptr<HttpClient> make_curl_http_client(const std::string &extra_ca_file)
{
    return std::make_shared<CurlHttpClient>(extra_ca_file);
}

} // namespace tavrix::platform
