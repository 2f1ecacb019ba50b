#pragma once
// Shared by the fuzz targets: a scripted transport standing in for the network, the input's
// header lines, a private token directory and the checks every target makes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/http_client.h"
#include "service/api_client.h"

namespace tavrix::fuzz {

// A broken expectation is a finding: print it and abort, so libFuzzer saves the input.
[[noreturn]] inline void fail(const char *what, const std::string &detail = std::string())
{
    std::fprintf(stderr, "\n==== fuzz check failed: %s\n%s\n", what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void expect(bool condition, const char *what, const std::string &detail = std::string())
{
    if (!condition)
        fail(what, detail);
}

// The transport: every request is recorded; POSTs get `post`, GETs get `get`. A reply whose
// status is 0 stands for a transport failure whose error text is the body.
class ScriptedHttp final : public platform::HttpClient {
public:
    platform::HttpResponse post;
    platform::HttpResponse get;
    std::vector<platform::HttpRequest> requests;

    platform::HttpOutcome send(const platform::HttpRequest &request) override
    {
        // libcurl sends header lines as given: a CR or LF in a value starts a header of the
        // answer's choosing, a NUL cuts the value short.
        for (const auto &[name, value] : request.headers) {
            const std::string line = name + ": " + value;
            expect(line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos,
                   "request header holds CR, LF or NUL", line);
        }
        requests.push_back(request);
        const platform::HttpResponse &reply = request.method == "POST" ? post : get;
        platform::HttpOutcome outcome;
        if (reply.status == 0) {
            outcome.error = reply.body;
            return outcome;
        }
        outcome.ok = true;
        outcome.response = reply;
        return outcome;
    }
};

// Splits "line\nline\n...rest" into `count` header lines and the rest (missing lines are empty).
struct Split {
    std::vector<std::string> lines;
    std::string rest;
};

inline Split split_lines(const uint8_t *data, size_t size, size_t count)
{
    Split split;
    const std::string all(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t nl = all.find('\n', pos);
        if (nl == std::string::npos) {
            split.lines.push_back(pos < all.size() ? all.substr(pos) : std::string());
            pos = all.size();
        } else {
            split.lines.push_back(all.substr(pos, nl - pos));
            pos = nl + 1;
        }
    }
    split.rest = all.substr(pos);
    return split;
}

// A status line "404 Not Found": the number (clamped to 0..999) and the reason after it.
inline void parse_status(const std::string &line, long *status, std::string *reason)
{
    long value = 0;
    size_t i = 0;
    while (i < line.size() && i < 3 && line[i] >= '0' && line[i] <= '9')
        value = value * 10 + (line[i++] - '0');
    *status = i == 0 ? 200 : value;
    if (reason)
        *reason = i < line.size() && line[i] == ' ' ? line.substr(i + 1) : std::string();
}

// Well-formed UTF-8 by the table of the Unicode standard (no overlongs, no surrogates, nothing
// beyond U+10FFFF). Returns the length of the sequence at s[i], 0 when none starts there.
inline size_t utf8_sequence_at(const std::string &s, size_t i)
{
    const auto at = [&](size_t k) -> int { return k < s.size() ? static_cast<unsigned char>(s[k]) : -1; };
    const int b0 = at(i);
    const auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
    if (in(b0, 0x00, 0x7f))
        return 1;
    if (in(b0, 0xc2, 0xdf))
        return in(at(i + 1), 0x80, 0xbf) ? 2 : 0;
    int lo = 0x80, hi = 0xbf;
    if (b0 == 0xe0)
        lo = 0xa0;
    if (b0 == 0xed)
        hi = 0x9f;
    if (in(b0, 0xe0, 0xef))
        return in(at(i + 1), lo, hi) && in(at(i + 2), 0x80, 0xbf) ? 3 : 0;
    lo = 0x80, hi = 0xbf;
    if (b0 == 0xf0)
        lo = 0x90;
    if (b0 == 0xf4)
        hi = 0x8f;
    if (in(b0, 0xf0, 0xf4))
        return in(at(i + 1), lo, hi) && in(at(i + 2), 0x80, 0xbf) && in(at(i + 3), 0x80, 0xbf) ? 4 : 0;
    return 0;
}

inline bool valid_utf8(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_sequence_at(s, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

// What every operation must give back whatever came in: an object, so that the window's member
// reads never meet anything else.
inline void expect_object(const ApiResult &result, const char *operation)
{
    expect(result.data.is_object(), operation,
           "result data is not an object: " + result.data.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A failure the client worded itself: no service object, and its words start with prefix.
inline bool is_client_failure(const ApiResult &result, const std::string &prefix)
{
    if (result.success || result.failure == ApiFailure::None || !result.data.is_object() || !result.data.empty())
        return false;
    return result.error.compare(0, prefix.size(), prefix) == 0;
}

// A directory of its own for the token file, removed at exit.
class TokenDir {
public:
    TokenDir()
    {
        const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/tavrix-fuzz-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            fail("mkdtemp", pattern);
        dir_ = buf.data();
    }
    ~TokenDir()
    {
        unlink(token_path().c_str());
        rmdir(dir_.c_str());
    }
    std::string token_path() const { return dir_ + "/token.txt"; }

    // Starts every input from the same signed-in state.
    void write_token(const std::string &token) const
    {
        FILE *f = std::fopen(token_path().c_str(), "wb");
        if (!f)
            fail("cannot write the token file", token_path());
        std::fwrite(token.data(), 1, token.size(), f);
        std::fclose(f);
    }

    std::string read_token() const
    {
        std::string out;
        FILE *f = std::fopen(token_path().c_str(), "rb");
        if (!f)
            return out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
        return out;
    }

private:
    std::string dir_;
};

inline const char *const FUZZ_BASE = "https://answers.fuzz.example/api";

} // namespace tavrix::fuzz

namespace tavrix::fuzz {

// Nesting depth, counted without recursion so that the checks themselves survive any input.
inline size_t json_depth(const Json &root)
{
    size_t deepest = 0;
    std::vector<std::pair<const Json *, size_t>> stack{{&root, 1}};
    while (!stack.empty()) {
        const auto [value, depth] = stack.back();
        stack.pop_back();
        deepest = depth > deepest ? depth : deepest;
        if (value->is_structured()) {
            for (const auto &child : *value)
                stack.push_back({&child, depth + 1});
        }
    }
    return deepest;
}

// Beyond this the checks leave out their own copies and comparisons (which recurse); whatever
// the client does with such a value still runs.
inline constexpr size_t CHECKED_DEPTH = 200;

// The documented link rule: https links as they are (plain http ones are refused, the base being
// https), anything else below the service's base.
inline std::string expected_download_url(const std::string &link)
{
    if (link.rfind("http://", 0) == 0 || link.rfind("https://", 0) == 0)
        return link;
    size_t k = 0;
    while (k < link.size() && link[k] == '/')
        ++k;
    return std::string(FUZZ_BASE) + "/" + link.substr(k);
}

inline std::string without_bom(const std::string &s)
{
    return s.rfind("\xef\xbb\xbf", 0) == 0 ? s.substr(3) : s;
}

// download_answer_text(link) against the scripted GET reply: the link rule, a bounded wait, no
// credentials on the download, the status rule, and text that is always valid UTF-8 (the body
// itself when it is UTF-8 and no other charset is named).
inline void check_download(ApiClient &client, ScriptedHttp &http, const Json &link)
{
    static const std::string prefix = "下载答案失败: ";
    const size_t before = http.requests.size();
    const ApiResult result = client.download_answer_text(link);
    expect_object(result, "download_answer_text");
    if (!link.is_string()) {
        expect(is_client_failure(result, prefix + "答案链接不是字符串") && http.requests.size() == before,
               "a link that is no string must fail before any request");
        return;
    }
    if (link.get_ref<const std::string &>().rfind("http://", 0) == 0) {
        expect(is_client_failure(result, prefix + "答案链接不是 https 地址") && http.requests.size() == before,
               "a plain http link must fail before any request");
        return;
    }
    expect(http.requests.size() == before + 1, "one request per download");
    const platform::HttpRequest &request = http.requests.back();
    const std::string &text_link = link.get_ref<const std::string &>();
    expect(request.method == "GET", "download is a GET");
    expect(request.url == expected_download_url(text_link), "download URL", request.url + " for link " + text_link);
    expect(request.total_timeout_ms > 0 && request.connect_timeout_ms > 0, "download wait is bounded");
    for (const auto &header : request.headers)
        expect(header.first != "Authorization", "the token goes nowhere but the service's API calls");

    const platform::HttpResponse &reply = http.get;
    if (reply.status == 0) {
        expect(is_client_failure(result, prefix) && result.error == prefix + reply.body,
               "transport failure message");
        return;
    }
    if (reply.status >= 400) {
        std::string expected = prefix + "HTTP " + std::to_string(reply.status);
        if (!reply.reason.empty())
            expected += " " + reply.reason;
        expect(is_client_failure(result, prefix) && result.error == expected, "HTTP failure message",
               result.data.dump(-1, ' ', false, Json::error_handler_t::replace));
        return;
    }
    if (!result.success) {
        expect(is_client_failure(result, prefix + "未知的字符集: ") && reply.content_type.find(';') != std::string::npos,
               "a download with a 2xx/3xx status fails only for an unknown charset",
               result.data.dump(-1, ' ', false, Json::error_handler_t::replace));
        return;
    }
    expect(result.data.size() == 1 && result.data.contains("text") && result.data["text"].is_string(),
           "a download gives {\"text\": string}");
    const std::string &text = result.data["text"].get_ref<const std::string &>();
    expect(valid_utf8(text), "downloaded text is valid UTF-8");
    if (reply.content_type.find(';') == std::string::npos && valid_utf8(reply.body))
        expect(text == without_bom(reply.body), "UTF-8 text comes through unchanged");
}

} // namespace tavrix::fuzz
