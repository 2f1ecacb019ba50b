#pragma once
// A plain-HTTP page server on loopback for browser tests.
//
// Serves given HTML at given paths on an ephemeral port. A server started for "localhost" still
// listens on 127.0.0.1 but hands out URLs with the name "localhost", which the browser treats as
// another origin and another site than 127.0.0.1 (so its pages land in frames of their own
// process). A stalling path answers only after its delay, or as soon as the server stops, so
// stop() never waits for it. Pages may be set and changed from any thread at any time.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace tavrix::test {

class PageServer {
public:
    PageServer();
    ~PageServer();
    PageServer(const PageServer &) = delete;
    PageServer &operator=(const PageServer &) = delete;

    // host: "127.0.0.1" or "localhost". false with *error when the port cannot be bound.
    bool start(const std::string &host = "127.0.0.1", std::string *error = nullptr);
    void stop();

    void set_page(const std::string &path, const std::string &html);
    // The path answers with body as content_type; with a cookie ("name=value") only to requests
    // that carry it, else 403.
    void set_file(const std::string &path, const std::string &body, const std::string &content_type,
                  const std::string &cookie = std::string());
    // The path answers with html only after delay_seconds.
    void set_stalling_page(const std::string &path, int delay_seconds, const std::string &html);

    int port() const { return port_; }
    std::string origin() const;                   // http://host:port
    std::string url(const std::string &path) const;  // origin() + path
    int hits(const std::string &path) const;      // requests seen for the path

private:
    struct Page {
        std::string html;
        int delay_seconds = 0;
        std::string content_type = "text/html; charset=utf-8";
        std::string cookie;
    };

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::string host_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::map<std::string, Page> pages_;
    std::map<std::string, int> hits_;
};

} // namespace tavrix::test
