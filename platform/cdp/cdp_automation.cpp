// The module's entry: BrowserAutomation over the DevTools pipe.

#include <signal.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/browser_automation.h"
#include "platform/cdp/cdp_connection.h"
#include "platform/cdp/cdp_document.h"
#include "platform/cdp/cdp_launcher.h"
#include "platform/cdp/cdp_page_text.h"
#include "platform/cdp/cdp_targets.h"
#include "platform/cdp/cdp_text.h"
#include "platform/cdp/cdp_timeouts.h"

namespace tavrix::cdp {

namespace {

using platform::BrowserPage;
using platform::BrowserTab;
using platform::LaunchOptions;

class CdpTab : public BrowserTab {
public:
    CdpTab(std::shared_ptr<Connection> connection, std::string target, std::chrono::milliseconds read_timeout)
        : connection_(std::move(connection)), target_(std::move(target)), read_timeout_(read_timeout)
    {
    }

    bool body_text(std::string *text, std::string *error) override
    {
        if (!connection_->alive(error))
            return false;
        std::string result;
        if (!read_body_text(*connection_, target_, Clock::now() + read_timeout_, &result, error)) {
            explain(error);
            return false;
        }
        *text = std::move(result);
        return true;
    }

    bool reload(std::string *error) override
    {
        if (!connection_->alive(error))
            return false;
        Reply reply = call_on_target(*connection_, target_, "Page.reload", Json::object(),
                                     Clock::now() + kCommandTimeout);
        if (!reply.ok) {
            *error = reply.error;
            explain(error);
        }
        return reply.ok;
    }

    bool document_type(std::string *mime_type, std::string *error) override
    {
        if (!connection_->alive(error))
            return false;
        if (!document_mime_type(*connection_, target_, Clock::now() + kCommandTimeout, mime_type, error)) {
            explain(error);
            return false;
        }
        return true;
    }

    bool document_bytes(std::size_t max_bytes, std::chrono::milliseconds timeout, std::string *bytes,
                        std::string *error) override
    {
        if (!connection_->alive(error))
            return false;
        if (!cdp::document_bytes(*connection_, target_, max_bytes, Clock::now() + timeout, bytes, error)) {
            explain(error);
            return false;
        }
        return true;
    }

    bool screenshot(std::chrono::milliseconds timeout, std::string *png, std::string *error) override
    {
        if (!connection_->alive(error))
            return false;
        if (!capture_view(*connection_, target_, Clock::now() + timeout, png, error)) {
            explain(error);
            return false;
        }
        return true;
    }

private:
    // The user may close the tab between our choosing it and reading it.
    static void explain(std::string *error)
    {
        if (error->find("No target with given id") != std::string::npos)
            *error = text::kTabGone;
    }

    std::shared_ptr<Connection> connection_;
    const std::string target_;
    const std::chrono::milliseconds read_timeout_;
};

class CdpPage : public BrowserPage {
public:
    CdpPage(std::shared_ptr<Connection> connection, std::chrono::milliseconds read_timeout)
        : connection_(std::move(connection)), read_timeout_(read_timeout)
    {
    }

    // Dropping the handle leaves the browser running: the user may still be using it.
    ~CdpPage() override = default;

    bool title(std::string *title, std::string *error) override
    {
        if (!connection_->alive(error))
            return false;
        Expected<std::string> shown = active_title(*connection_);
        if (!shown) {
            *error = shown.error().message;
            return false;
        }
        *title = std::move(*shown);
        return true;
    }

    bool navigate(const std::string &url, std::string *error) override
    {
        if (!connection_->alive(error))
            return false;
        const Expected<std::string> current = current_page_target(*connection_);
        if (!current) {
            *error = current.error().message;
            return false;
        }
        const std::string &target = *current;
        if (target.empty())
            return open_in_new_tab(url, std::string(), error);
        // Page.navigate may wait on the renderer being left: once a reload of a page stuck in a
        // script is pending, that load never commits and every later navigation of the tab
        // queues behind it until kNavigateTimeout. The browser opens and closes tabs without the
        // renderer's help, so a silent renderer's tab is replaced instead.
        if (!renderer_answers(*connection_, target, Clock::now() + kRendererProbeTimeout))
            return open_in_new_tab(url, target, error);
        // The result's errorText (a failed load shows an error page) is the page's business.
        Reply reply = call_on_target(*connection_, target, "Page.navigate", {{"url", url}},
                                     Clock::now() + kNavigateTimeout);
        if (!reply.ok)
            *error = reply.error;
        return reply.ok;
    }

    bool current_tab(std::shared_ptr<BrowserTab> *tab, std::string *error) override
    {
        if (!connection_->alive(error))
            return false;
        const Expected<std::string> target = current_page_target(*connection_);
        if (!target) {
            *error = target.error().message;
            return false;
        }
        if (target->empty())
            tab->reset();
        else
            *tab = std::make_shared<CdpTab>(connection_, *target, read_timeout_);
        return true;
    }

    bool close(std::string *error) override
    {
        if (!connection_->alive(nullptr) && connection_->wait_until_exited(kExitSettleTime))
            return true;
        // The browser may end before it answers; its end is what counts, so the reply is not
        // waited for. The profile is written by the time the process is gone.
        std::string ignored;
        connection_->post("Browser.close", Json::object(), std::string(), &ignored, false);
        if (connection_->wait_until_exited(kBrowserCloseTime))
            return true;
        connection_->hang_up();
        *error = "浏览器没有在 " + text::seconds(kBrowserCloseTime) + " 秒内退出";
        return false;
    }

private:
    // Opens url in a new front tab; the tab it replaces, if any, is closed so that the next
    // current_tab() cannot pick it.
    bool open_in_new_tab(const std::string &url, const std::string &replaced, std::string *error)
    {
        Reply created = connection_->call("Target.createTarget", {{"url", url}}, std::string(), kCommandTimeout);
        if (!created.ok) {
            *error = created.error;
            return false;
        }
        if (replaced.empty())
            return true;
        const std::string fresh = created.result.value("targetId", std::string());
        if (fresh.empty()) {
            *error = text::protocol_error("Target.createTarget");
            return false;
        }
        Reply activated = connection_->call("Target.activateTarget", {{"targetId", fresh}}, std::string(),
                                            kCommandTimeout);
        if (!activated.ok) {
            *error = activated.error;
            return false;
        }
        // The url is open and in front whether or not this works (the user may have closed the
        // hung tab meanwhile); a tab left behind costs the user a tab, not the page.
        connection_->call("Target.closeTarget", {{"targetId", replaced}}, std::string(), kCommandTimeout);
        return true;
    }

    std::shared_ptr<Connection> connection_;
    const std::chrono::milliseconds read_timeout_;
};

// One launch at a time: a second browser must see the first one's profile lock to stay off it.
std::mutex &launch_mutex()
{
    static std::mutex *mutex = new std::mutex;
    return *mutex;
}

// How Chromium says on its standard error that it cannot start sandboxed.
bool refused_sandbox(const std::string &error_output)
{
    return error_output.find("No usable sandbox!") != std::string::npos ||
           error_output.find("without --no-sandbox is not supported") != std::string::npos;
}

// The threads a launch uses: the one that forks, and one reader per browser.
struct LaunchThreads {
    Spawner &spawner;
    OwnedThreads &readers;
};

std::shared_ptr<Connection> launch(LaunchThreads threads, const std::string &executable,
                                   const LaunchOptions &options, const std::string &profile, bool temporary,
                                   pid_t *pid, std::string *error, platform::LaunchFailure *failure)
{
    const Expected<SpawnedBrowser> started =
        threads.spawner.spawn(browser_arguments(executable, options.switches, profile));
    if (!started) {
        *error = started.error().message;
        return nullptr;
    }
    const SpawnedBrowser &spawned = *started;
    *pid = spawned.pid;
    auto connection = Connection::start(threads.readers, spawned.pid, spawned.to_browser, spawned.from_browser,
                                        spawned.errors, temporary ? profile : std::string());
    Reply reply = connection->call("Browser.getVersion", Json::object(), std::string(), options.launch_timeout);
    if (!reply.ok) {
        // A program that exits at once may have gone before the command was even written; the
        // reader tells what happened to it.
        std::string why;
        bool gone = !reply.answered &&
                    connection->wait_until_dead(kExitSettleTime + 2 * kExitPollInterval, &why);
        connection->terminate();
        if (gone && refused_sandbox(connection->error_output())) {
            *failure = platform::LaunchFailure::SandboxUnavailable;
            *error = executable + " 无法启用沙箱: 系统既不允许普通用户创建用户命名空间，也没有 setuid 沙箱程序";
        } else if (gone)
            *error = executable + " 启动后没有回应: " + why;
        else
            *error = executable + " 没有在 " + text::seconds(options.launch_timeout) + " 秒内回应: " + reply.error;
        return nullptr;
    }
    return connection;
}

// The interface below still reports through *error.
bool use_temporary_profile(std::string *profile, std::string *error)
{
    Expected<std::string> made = make_temporary_profile();
    if (!made) {
        *error = made.error().message;
        return false;
    }
    *profile = std::move(*made);
    return true;
}

class CdpAutomation : public platform::BrowserAutomation {
public:
    // The browsers end with their owner: each one still running is stopped, its reader reaps it
    // and removes its temporary profile, and the threads are joined. The client has closed its
    // browser the clean way before this.
    ~CdpAutomation() override
    {
        std::vector<std::shared_ptr<Connection>> live;
        {
            std::lock_guard<std::mutex> lock(connections_mutex_);
            for (const std::weak_ptr<Connection> &weak : connections_)
                if (std::shared_ptr<Connection> connection = weak.lock())
                    live.push_back(std::move(connection));
        }
        for (const std::shared_ptr<Connection> &connection : live)
            connection->terminate();
        live.clear();
        readers_.join_all(OwnedThreads::kJoinBound);
    }

    std::shared_ptr<BrowserPage> open(const LaunchOptions &options, std::string *error,
                                      platform::LaunchFailure *failure) override
    {
        platform::LaunchFailure ignored_failure;
        if (!failure)
            failure = &ignored_failure;
        *failure = platform::LaunchFailure::Other;
        std::lock_guard<std::mutex> lock(launch_mutex());
        const Expected<std::string> resolved = resolve_executable(options.executable);
        if (!resolved) {
            *error = resolved.error().message;
            return nullptr;
        }
        const std::string &executable = *resolved;

        std::string profile = profile_directory(executable);
        bool temporary = !make_directories(profile) || profile_in_use(profile);
        if (temporary && !use_temporary_profile(&profile, error))
            return nullptr;

        pid_t started = -1;
        pid_t holder = -1;
        const LaunchThreads threads{spawner_, readers_};
        auto connection = launch(threads, executable, options, profile, temporary, &started, error, failure);
        if (!connection && !temporary && profile_in_use(profile, &holder) && holder != started) {
            // Another browser took the profile while ours was starting and ours gave way to it.
            if (!use_temporary_profile(&profile, error))
                return nullptr;
            connection = launch(threads, executable, options, profile, true, &started, error, failure);
        }
        if (!connection)
            return nullptr;
        remember(connection);
        return std::make_shared<CdpPage>(connection, options.body_read_timeout);
    }

private:
    void remember(const std::shared_ptr<Connection> &connection)
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                          [](const std::weak_ptr<Connection> &weak) { return weak.expired(); }),
                           connections_.end());
        connections_.push_back(connection);
    }

    // Declared first, so it goes last: its thread's end signals every browser still running.
    Spawner spawner_;
    OwnedThreads readers_;
    std::mutex connections_mutex_;
    std::vector<std::weak_ptr<Connection>> connections_;
};

} // namespace

} // namespace tavrix::cdp

extern "C" __attribute__((visibility("default"))) tavrix::platform::BrowserAutomation *tavrix_automation_create()
{
    return new tavrix::cdp::CdpAutomation;
}
