#include "page_server.h"

#include <chrono>
#include <thread>

// Debian builds cpp-httplib as a library with these features on; the header's class layouts
// depend on them, so every user must see the same set (pkg-config passes them too).
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT 1
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT 1
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT 1
#endif
#include <httplib.h>

namespace tavrix::test {

PageServer::PageServer() = default;

PageServer::~PageServer()
{
    stop();
}

bool PageServer::start(const std::string &host, std::string *error)
{
    stop();
    host_ = host;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }
    server_ = std::make_unique<httplib::Server>();
    // The browser holds several keep-alive connections per origin and a stalling path holds a
    // worker for its whole delay; the default pool of eight would queue requests behind them.
    server_->new_task_queue = [] { return new httplib::ThreadPool(48); };
    server_->set_keep_alive_timeout(2);
    server_->Get(".*", [this](const httplib::Request &request, httplib::Response &response) {
        Page page;
        bool found = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++hits_[request.path];
            auto it = pages_.find(request.path);
            if (it != pages_.end()) {
                page = it->second;
                found = true;
            }
            if (found && page.delay_seconds > 0)
                stopping_cv_.wait_for(lock, std::chrono::seconds(page.delay_seconds), [this] { return stopping_; });
        }
        if (!found) {
            response.status = 404;
            response.set_content("<html><body>not found</body></html>", "text/html; charset=utf-8");
            return;
        }
        if (!page.cookie.empty() && request.get_header_value("Cookie").find(page.cookie) == std::string::npos) {
            response.status = 403;
            response.set_content("<html><body>forbidden</body></html>", "text/html; charset=utf-8");
            return;
        }
        response.set_header("Cache-Control", "no-store");
        response.set_content(page.html, page.content_type);
    });
    // Both names are served from the loopback address; only the URLs differ.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        if (error)
            *error = "cannot bind a loopback port";
        server_.reset();
        port_ = 0;
        return false;
    }
    httplib::Server *server = server_.get();
    thread_ = std::thread([server] { server->listen_after_bind(); });
    // The socket already accepts connections; this only waits for the accept loop, briefly.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!server_->is_running() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

void PageServer::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        stopping_cv_.notify_all();
    }
    if (server_)
        server_->stop();
    if (thread_.joinable())
        thread_.join();
    server_.reset();
}

void PageServer::set_page(const std::string &path, const std::string &html)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Page page;
    page.html = html;
    pages_[path] = page;
}

void PageServer::set_file(const std::string &path, const std::string &body, const std::string &content_type,
                          const std::string &cookie)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Page page;
    page.html = body;
    page.content_type = content_type;
    page.cookie = cookie;
    pages_[path] = page;
}

void PageServer::set_stalling_page(const std::string &path, int delay_seconds, const std::string &html)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Page page;
    page.html = html;
    page.delay_seconds = delay_seconds;
    pages_[path] = page;
}

std::string PageServer::origin() const
{
    return "http://" + host_ + ":" + std::to_string(port_);
}

std::string PageServer::url(const std::string &path) const
{
    return origin() + path;
}

int PageServer::hits(const std::string &path) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

} // namespace tavrix::test
