#pragma once
// A main window, by default on fakes (for the unit tests): a scripted answer service, recorded
// process runs, a test-driven key listener and, when asked, a fake automated browser. Integration
// tests call on_real_parts() before build() and pass a client on the local service. Include
// "app/main_window.h" in the test too, so the test links the window code.

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <memory>
#include <optional>

#include "account/account_session.h"
#include "answer/answer_flow.h"
#include "app/main_window.h"
#include "browser/browser_session.h"
#include "fake_platform.h"
#include "platform/automation_loader.h"
#include "platform/task_queue.h"
#include "test_run.h"
#include "recharge/recharge_flow.h"
#include "service/api_client.h"
#include "window_ui.h"

namespace tavrix::test {

inline std::string png_base64(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toBase64().toStdString();
}

// Waits until every request, page read and browser step the window asked for has run and its
// result has reached the window (results may ask for more; those are waited for too). The window
// goes on working meanwhile, as it does for a user.
inline bool settle(MainWindow &window, qint64 limit_ms = 30000)
{
    QElapsedTimer elapsed;
    elapsed.start();
    const qint64 limit = scaled_ms(limit_ms);
    for (;;) {
        if (window.requests().idle()) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            if (window.requests().idle())
                return true;
        }
        if (elapsed.elapsed() > limit)
            return false;
        QTest::qWait(2);
    }
}

struct WindowFixture {
    QTemporaryDir dir;
    std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
    std::shared_ptr<FakeAutomation> automation;              // set before build() for automated mode
    std::vector<std::shared_ptr<FakeListener::Shared>> listeners;  // one per monitor started
    bool listener_available = true;
    bool listener_loadable = true;
    std::shared_ptr<platform::BrowserAutomation> real_automation;  // the loaded module, if set
    bool real_listener = false;                               // the X11 listener instead of a fake
    bool real_browser_paths = false;                          // the standard browser paths
    std::chrono::milliseconds settle_wait{10};
    std::optional<bool> browser_as_root;                      // unset: as the tests run
    // Short, so that a case sees several passes of a payment poller; the shipped pause is
    // asserted once on its own.
    std::chrono::milliseconds poll_interval{100};
    std::shared_ptr<ApiClient> client;
    std::unique_ptr<MainWindow> window;

    WindowFixture()
    {
        http->route_json("GET /captcha", Json{{"captcha_id", "c1"}, {"image", png_base64(120, 40)}});
        // A file that passes the browser presence test, so nothing gets installed.
        QFile browser(dir.filePath("browser"));
        browser.open(QIODevice::WriteOnly);
        browser.write("#!/bin/sh\n");
        browser.close();
        browser.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // The desktop's own parts: the real process runner (stand-in programs come from a ShimPath
    // on PATH), the desktop's URL opener and the session's key listener. The browser stays the
    // stand-in file in dir unless real_browser_paths is set.
    WindowFixture &on_real_parts()
    {
        runner.reset();
        opener.reset();
        real_listener = true;
        return *this;
    }

    // The desktop's own parts and Debian's Chromium driven by the real automation module, from
    // the standard browser paths. False with *error when the module does not load.
    bool on_real_browser(std::string *error)
    {
        on_real_parts();
        auto loaded = platform::load_automation_module(platform::default_automation_module_paths());
        if (!loaded) {
            *error = loaded.error().message;
            return false;
        }
        real_automation = std::move(*loaded);
        real_browser_paths = true;
        return true;
    }

    std::string token_path() const { return dir.filePath("token.txt").toStdString(); }

    // With the scripted service, or with a client of the caller's (e.g. on the local service).
    // wait_for_start: return once the start-up requests have answered, as most tests want.
    MainWindow &build(std::shared_ptr<ApiClient> real_client = nullptr, bool wait_for_start = true)
    {
        if (real_client) {
            client = std::move(real_client);
        } else {
            ApiClientOptions options;
            options.base_url = "https://service.test/api";
            options.token_path = token_path();
            client = std::make_shared<ApiClient>(options, http);
        }
        MainWindowEnvironment environment;
        environment.api_client = client;
        environment.automation = real_automation ? real_automation
                                                 : std::shared_ptr<platform::BrowserAutomation>(automation);
        environment.process_runner = runner;
        environment.url_opener = opener;
        if (!real_browser_paths)
            environment.browser_executables = {dir.filePath("browser").toStdString()};
        environment.browser_settle_wait = settle_wait;
        environment.browser_as_root = browser_as_root;
        environment.payment_poll_interval = poll_interval;
        if (!real_listener) {
            environment.make_keyboard_listener = [this] {
                auto listener = std::make_unique<FakeListener>();
                listener->is_available = listener_available;
                listeners.push_back(listener->shared);
                return listener;
            };
            environment.keyboard_listener_loadable = [this](std::string *why) {
                if (!listener_loadable && why)
                    *why = "libXtst.so.6: cannot open shared object file";
                return listener_loadable;
            };
        }
        window = std::make_unique<MainWindow>(environment);
        // What the window asks for at start (the saved login, the captcha) has arrived.
        if (wait_for_start && !settle(*window))
            qFatal("the window's start-up requests did not finish");
        return *window;
    }

    // As the client writes it: only the user may read or write it.
    void save_token(const std::string &token)
    {
        QFile file(QString::fromStdString(token_path()));
        file.open(QIODevice::WriteOnly);
        file.write(token.c_str());
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
};

} // namespace tavrix::test
