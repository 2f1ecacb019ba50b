/*
 * Replaces network, child processes, browser and keyboard with objects that record what they are
 * asked and answer from what the test set beforehand. The HTTP, browser and keyboard fakes guard
 * their state with a mutex, so code under test may call them from its own threads; the process and
 * URL fakes keep plain public vectors and need calls and checks to be kept apart. The browser and
 * keyboard fakes hold their state through a shared pointer, so a test that copies it can still
 * steer and inspect a fake it has handed over.
 */
#pragma once
// Fakes behind the platform interfaces, for unit tests of the window logic.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/browser_automation.h"
#include "platform/http_client.h"
#include "platform/keyboard_listener.h"
#include "platform/process_runner.h"
#include "platform/url_opener.h"
#include "service/api_result.h"

namespace tavrix::test {

// Answers by "METHOD /path" (path after the base URL's /api); unknown routes are refused as a
// transport failure. Records every request.
class FakeHttp : public platform::HttpClient {
public:
    struct Reply {
        long status = 200;
        std::string body = "{}";
        std::string content_type = "application/json";
    };

    // A second call with the same key replaces the first reply. A function registered by
    // route_fn() under that key wins over it, whichever was set first.
    void route(const std::string &key, Reply reply)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        routes_[key] = std::move(reply);
    }
    void route_json(const std::string &key, const Json &body, long status = 200)
    {
        route(key, Reply{status, body.dump(), "application/json"});
    }
    // Computes the reply from the request.
    void route_fn(const std::string &key, std::function<Reply(const platform::HttpRequest &)> fn)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        functions_[key] = std::move(fn);
    }

    // The request is recorded before the lookup, so refused ones show up in requests() and count()
    // too.
    platform::HttpOutcome send(const platform::HttpRequest &request) override
    {
        std::function<Reply(const platform::HttpRequest &)> fn;
        Reply reply;
        bool found = false;
        const std::string key = request.method + " " + path_of(request.url);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
            if (auto it = functions_.find(key); it != functions_.end()) {
                fn = it->second;
            } else if (auto it = routes_.find(key); it != routes_.end()) {
                reply = it->second;
                found = true;
            }
        }
        // Runs on a copy and after the lock is released: the function may call route() or
        // requests() on this same fake, which would deadlock on the non-recursive mutex if it were
        // still held.
        if (fn) {
            reply = fn(request);
            found = true;
        }
        platform::HttpOutcome outcome;
        if (!found) {
            outcome.error = "Couldn't connect to server";
            return outcome;
        }
        // ok speaks for the transport alone, so a route with status 500 still gives ok = true and
        // the caller has to look at the status.
        outcome.ok = true;
        outcome.response.status = reply.status;
        outcome.response.body = reply.body;
        outcome.response.content_type = reply.content_type;
        return outcome;
    }

    // Returns a copy made under the lock, so the test can walk it while other threads go on
    // sending.
    std::vector<platform::HttpRequest> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Builds the key just as send() does, so the string given to route() also works here. Each
    // comparison adds 0 or 1.
    int count(const std::string &key) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto &request : requests_)
            n += (request.method + " " + path_of(request.url)) == key;
        return n;
    }
    // Forgets the recorded requests and keeps the routes, so a test can count one phase at a time.
    void clear_requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.clear();
    }

    static std::string path_of(const std::string &url)
    {
        const auto api = url.find("/api");
        return api == std::string::npos ? url : url.substr(api + 4);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Reply> routes_;
    std::map<std::string, std::function<Reply(const platform::HttpRequest &)>> functions_;
    std::vector<platform::HttpRequest> requests_;
};

// Records runs; each program's result is configurable (default: exit 0).
class FakeRunner : public platform::ProcessRunner {
public:
    struct Call {
        std::string program;
        std::vector<std::string> args;
    };

    // Looked up by program name alone; the arguments are recorded in calls but do not affect the
    // result.
    std::map<std::string, platform::ProcessResult> results;
    std::vector<Call> calls;

    platform::ProcessResult run(const std::string &program, const std::vector<std::string> &args,
                                platform::ProcessOutput, std::optional<std::chrono::milliseconds>) override
    {
        calls.push_back({program, args});
        if (auto it = results.find(program); it != results.end())
            return it->second;
        platform::ProcessResult ok;
        ok.started = true;
        ok.exit_status = 0;
        return ok;
    }

    // A result to put into results for a program that cannot be run. It sets the error text and
    // leaves the other fields at their defaults.
    static platform::ProcessResult not_found()
    {
        platform::ProcessResult result;
        result.error = "No such file or directory";
        return result;
    }
};

// Keeps the URLs in the order they were opened and reports success for each.
class FakeOpener : public platform::UrlOpener {
public:
    std::vector<std::string> opened;
    Expected<void> open(const std::string &url) override
    {
        opened.push_back(url);
        return {};
    }
};

// A browser whose current tab shows `text`; counts reads.
class FakeAutomation : public platform::BrowserAutomation {
public:
    struct State {
        std::mutex mutex;
        std::string text;
        std::vector<std::string> navigations;
        int reads = 0;
        bool refuse_sandbox = false;   // as Chromium where the system offers no sandbox
        int launches = 0;
    };
    // Shared with every page and tab handed out, so set_text() after open() is seen by the next
    // body_text() of an existing tab.
    std::shared_ptr<State> state = std::make_shared<State>();

    void set_text(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->text = text;
    }
    int reads() const
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->reads;
    }

    // While set, open() fails unless the switches hold "--no-sandbox". It does not touch pages
    // that are already open.
    void refuse_sandbox(bool refuse)
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->refuse_sandbox = refuse;
    }
    int launches() const
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->launches;
    }

    // The launch is counted before it can be refused: with refuse_sandbox set, one try without
    // "--no-sandbox" and a second with it leave launches at 2. failure may be null, but error must
    // point to a string, since a refusal writes to it unchecked.
    std::shared_ptr<platform::BrowserPage> open(const platform::LaunchOptions &options, std::string *error,
                                                platform::LaunchFailure *failure) override
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        ++state->launches;
        const bool sandboxed =
            std::find(options.switches.begin(), options.switches.end(), "--no-sandbox") == options.switches.end();
        if (state->refuse_sandbox && sandboxed) {
            *error = "chromium 无法启用沙箱: 系统既不允许普通用户创建用户命名空间，也没有 setuid 沙箱程序";
            if (failure)
                *failure = platform::LaunchFailure::SandboxUnavailable;
            return nullptr;
        }
        return std::make_shared<Page>(state);
    }

private:
    class Tab : public platform::BrowserTab {
    public:
        explicit Tab(std::shared_ptr<State> state) : state_(std::move(state)) {}
        // Each call counts as one read, whichever tab it came through, because all tabs share one
        // State.
        bool body_text(std::string *text, std::string *) override
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            ++state_->reads;
            *text = state_->text;
            return true;
        }
        bool reload(std::string *) override { return true; }
        bool document_type(std::string *mime_type, std::string *) override
        {
            *mime_type = "text/html";
            return true;
        }
        // Fails like screenshot() below, so body_text() is the one source of page content here.
        bool document_bytes(std::size_t, std::chrono::milliseconds, std::string *, std::string *error) override
        {
            *error = "no document";
            return false;
        }
        bool screenshot(std::chrono::milliseconds, std::string *, std::string *error) override
        {
            *error = "no picture";
            return false;
        }

    private:
        std::shared_ptr<State> state_;
    };
    class Page : public platform::BrowserPage {
    public:
        explicit Page(std::shared_ptr<State> state) : state_(std::move(state)) {}
        bool title(std::string *title, std::string *) override
        {
            *title = "page";
            return true;
        }
        // Records the URL only; the text shown stays whatever set_text() last gave.
        bool navigate(const std::string &url, std::string *) override
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->navigations.push_back(url);
            return true;
        }
        bool current_tab(std::shared_ptr<platform::BrowserTab> *tab, std::string *) override
        {
            *tab = std::make_shared<Tab>(state_);
            return true;
        }
        bool close(std::string *) override { return true; }

    private:
        std::shared_ptr<State> state_;
    };
};

// A listener driven by the test: press()/release() run the callbacks on the calling thread.
class FakeListener : public platform::KeyboardListener {
public:
    // start() leaves the callbacks here, where a test holding the pointer can call them itself.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool started = false;
        bool stopped = false;
        platform::KeyCallback on_press, on_release;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    bool is_available = true;

    // Writes the reason only when unavailable and when why is not null. start() does not consult
    // is_available.
    bool available(std::string *why) override
    {
        if (!is_available && why)
            *why = "测试中不可用";
        return is_available;
    }
    // Both callbacks are stored before started is set, under one lock, so a thread that waits on
    // changed for started finds them in place.
    bool start(platform::KeyCallback on_press, platform::KeyCallback on_release, std::string *) override
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->on_press = std::move(on_press);
        shared->on_release = std::move(on_release);
        shared->started = true;
        shared->changed.notify_all();
        return true;
    }
    void wait() override
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        // The predicate covers spurious wakeups and a stop() that came before wait(). stopped is
        // never set back, so later waits return at once.
        shared->changed.wait(lock, [this] { return shared->stopped; });
    }
    void stop() override
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->stopped = true;
        shared->changed.notify_all();
    }
};

// Fills special and code and leaves character at its default; char_key() fills character and
// leaves special alone.
inline platform::KeyIdentity shift_key(bool right = false)
{
    platform::KeyIdentity key;
    key.special = right ? platform::KeyIdentity::Special::RightShift
                        : platform::KeyIdentity::Special::LeftShift;
    key.code = right ? 62 : 50;
    return key;
}

inline platform::KeyIdentity char_key(char32_t character, unsigned code)
{
    platform::KeyIdentity key;
    key.character = character;
    key.code = code;
    return key;
}

} // namespace tavrix::test
