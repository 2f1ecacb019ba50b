// The DevTools automation module against the real Debian Chromium on the X server, with pages from
// a loopback page server: launching, the profile, the current tab, reading text, a browser that
// dies, a page that hangs, and binaries that are not browsers.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QtTest>

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

// Debian builds cpp-httplib as a library with these features on; the header's class layouts
// depend on them, so every user must see the same set.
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

#include "support/browser_processes.h"
#include "support/page_server.h"
#include "support/test_run.h"
#include "platform/automation_loader.h"
#include "platform/browser_automation.h"

using namespace tavrix;
using platform::BrowserAutomation;
using platform::BrowserPage;
using platform::BrowserTab;
using platform::LaunchOptions;
using test::PageServer;
using Clock = std::chrono::steady_clock;

Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

const char kChromium[] = "/usr/bin/chromium";

long long ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string html_page(const std::string &title, const std::string &body, const std::string &script = "")
{
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body>" +
           body + (script.empty() ? "" : "<script>" + script + "</script>") + "</body></html>";
}

using test::cmdline_of;
using test::our_browsers;
using test::read_file;

std::string profile_of(pid_t pid)
{
    const std::string prefix = "--user-data-dir=";
    std::string profile;
    for (const auto &arg : cmdline_of(pid))
        if (arg.rfind(prefix, 0) == 0)
            profile = arg.substr(prefix.size());
    return profile;
}

bool process_gone(pid_t pid)
{
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// Ends the browsers this process started (the module reaps them) and waits until they are gone.
void kill_our_browsers()
{
    auto pids = our_browsers();
    for (pid_t pid : pids)
        ::kill(pid, SIGTERM);
    auto give_up = Clock::now() + std::chrono::milliseconds(tavrix::test::scaled_ms(10000));
    for (pid_t pid : pids) {
        while (!process_gone(pid) && Clock::now() < give_up)
            QTest::qWait(50);
        if (!process_gone(pid))
            ::kill(pid, SIGKILL);
    }
}

template <typename Predicate>
bool wait_until(Predicate predicate, int timeout_ms)
{
    auto give_up = Clock::now() + std::chrono::milliseconds(tavrix::test::scaled_ms(timeout_ms));
    while (Clock::now() < give_up) {
        if (predicate())
            return true;
        QTest::qWait(100);
    }
    return predicate();
}

// Reads the current tab until it shows the expected text (pages load asynchronously).
bool wait_for_current_text(BrowserPage &page, const std::string &expected, std::string *last,
                           int timeout_ms = 10000)
{
    return wait_until(
        [&] {
            std::shared_ptr<BrowserTab> tab;
            std::string error;
            if (!page.current_tab(&tab, &error) || !tab) {
                *last = "<no tab> " + error;
                return false;
            }
            if (!tab->body_text(last, &error)) {
                *last = "<error> " + error;
                return false;
            }
            return *last == expected;
        },
        timeout_ms);
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

struct PageTarget {
    std::string id;
    std::string url;
};

// The browser's own list of page targets, read over a DevTools HTTP endpoint the test has the
// browser open besides the module's pipe, so that what the module did to the tabs is seen
// independently of the module.
bool list_page_targets(const std::string &profile, std::vector<PageTarget> *pages, std::string *error)
{
    // The browser writes the port it bound into the profile once it listens.
    std::istringstream active(read_file(profile + "/DevToolsActivePort"));
    int port = 0;
    if (!(active >> port) || port <= 0) {
        *error = "no DevToolsActivePort yet";
        return false;
    }
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2);
    client.set_read_timeout(2);
    auto response = client.Get("/json/list");
    if (!response || response->status != 200) {
        *error = "GET /json/list failed";
        return false;
    }
    QJsonParseError parse{};
    const QJsonDocument list = QJsonDocument::fromJson(QByteArray::fromStdString(response->body), &parse);
    if (!list.isArray()) {
        *error = "/json/list is not an array: " + parse.errorString().toStdString();
        return false;
    }
    pages->clear();
    for (const auto &entry : list.array()) {
        const QJsonObject target = entry.toObject();
        if (target.value("type").toString() == "page")
            pages->push_back({target.value("id").toString().toStdString(), target.value("url").toString().toStdString()});
    }
    return true;
}

std::string describe(const std::vector<PageTarget> &pages)
{
    std::string text;
    for (const auto &page : pages)
        text += (text.empty() ? "" : ", ") + page.id + " " + page.url;
    return "[" + text + "]";
}

} // namespace

class CdpAutomationTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir data_home_;
    std::shared_ptr<BrowserAutomation> automation_;
    PageServer server_;        // 127.0.0.1
    PageServer other_server_;  // "localhost": another origin and site
    std::shared_ptr<BrowserPage> shared_;
    bool keep_shared_ = false;  // the case just run read its pages in the shared browser

    LaunchOptions product_options(std::vector<std::string> extra = {}) const
    {
        LaunchOptions options;
        options.executable = kChromium;
        // What the client passes, then what this offline test machine needs.
        options.switches = {"--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                            "--disable-software-rasterizer", "--disable-extensions",
                            "--disable-background-networking", "--disable-component-update",
                            "--disable-sync"};
        options.switches.insert(options.switches.end(), extra.begin(), extra.end());
        return options;
    }

    std::shared_ptr<BrowserPage> open_browser(std::vector<std::string> extra = {})
    {
        std::string error;
        auto page = automation_->open(product_options(std::move(extra)), &error);
        if (!page)
            qWarning("open failed: %s", error.c_str());
        return page;
    }

    // Cases that only read pages share one browser, started once and kept while it answers and
    // the cases pass; a case that launches, kills or configures a browser gets its own, and
    // cleanup() ends every browser after it. Launching is what costs here: seconds per browser.
    std::shared_ptr<BrowserPage> shared_browser()
    {
        std::string title, error;
        if (!shared_ || !shared_->title(&title, &error)) {
            shared_.reset();
            kill_our_browsers();
            shared_ = open_browser();
        }
        keep_shared_ = true;
        return shared_;
    }

    std::string dedicated_profile() const
    {
        return data_home_.path().toStdString() + "/tavrix/browser-profile";
    }

    static pid_t only_browser()
    {
        auto pids = our_browsers();
        return pids.size() == 1 ? pids.front() : -1;
    }

    // Two browsers started at once: one gets the dedicated profile, the other finds it locked
    // and gets a temporary one. Fails the case (QVERIFY) when that is not what happened.
    struct TwoBrowsers {
        std::shared_ptr<BrowserPage> pages[2];
        pid_t pids[2] = {-1, -1};
        int temporary_at = -1;  // which of the two has the temporary profile
        std::string temporary;
    };
    void start_two_browsers(TwoBrowsers *two)
    {
        std::string errors[2];
        std::thread first([&] { two->pages[0] = automation_->open(product_options(), &errors[0]); });
        std::thread second([&] { two->pages[1] = automation_->open(product_options(), &errors[1]); });
        first.join();
        second.join();
        QVERIFY2(two->pages[0], errors[0].c_str());
        QVERIFY2(two->pages[1], errors[1].c_str());
        const auto pids = our_browsers();
        QCOMPARE(pids.size(), std::size_t(2));
        const std::string profiles[2] = {profile_of(pids[0]), profile_of(pids[1])};
        two->temporary_at = profiles[0] == dedicated_profile() ? 1 : 0;
        QCOMPARE(profiles[1 - two->temporary_at], dedicated_profile());
        two->pids[0] = pids[0];
        two->pids[1] = pids[1];
        two->temporary = profiles[two->temporary_at];
        QVERIFY2(contains(two->temporary, "tavrix-browser-profile-"), two->temporary.c_str());
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QFAIL("needs an X display: run under xvfb-run");
        QVERIFY(QFileInfo::exists(kChromium));
        QVERIFY(data_home_.isValid());
        // No real profile is touched: the dedicated profile goes below this run's own data home.
        qputenv("XDG_DATA_HOME", data_home_.path().toUtf8());

        auto loaded = platform::load_automation_module(platform::default_automation_module_paths());
        QVERIFY2(loaded, loaded ? "" : loaded.error().message.c_str());
        automation_ = *loaded;
        std::string error;
        QVERIFY(server_.start("127.0.0.1", &error));
        QVERIFY(other_server_.start("localhost", &error));
    }

    void init()
    {
        // Before a case with a browser of its own, the shared one goes: such cases count the
        // browsers and their profiles.
        static const QStringList sharing = {"empty_pages_give_empty_text", "frame_text_is_put_in_place",
                                            "a_page_without_frames_reads_exactly_as_inner_text"};
        if (shared_ && !sharing.contains(QString::fromLatin1(QTest::currentTestFunction()))) {
            shared_.reset();
            kill_our_browsers();
        }
    }

    void cleanup()
    {
        const bool keep = keep_shared_ && !QTest::currentTestFailed();
        keep_shared_ = false;
        if (keep)
            return;
        shared_.reset();
        kill_our_browsers();
    }

    void cleanupTestCase()
    {
        shared_.reset();
        kill_our_browsers();
        server_.stop();
        other_server_.stop();
    }

    void loader_searches_beside_the_executable_first()
    {
        auto paths = platform::default_automation_module_paths();
        QVERIFY(paths.size() >= 2);
        QCOMPARE(QFileInfo(QString::fromStdString(paths[0])).canonicalFilePath(),
                 QFileInfo(QString(TAVRIX_TEST_BIN_DIR) + "/libtavrix_automation.so").canonicalFilePath());
        QVERIFY(QString::fromStdString(paths.back()).endsWith("/tavrix/libtavrix_automation.so"));
    }

    void loader_reports_what_failed_data()
    {
        QTest::addColumn<std::vector<std::string>>("paths");
        Dl_info libm{};
        QVERIFY(::dladdr(reinterpret_cast<void *>(static_cast<double (*)(double)>(&std::cos)), &libm) && libm.dli_fname);
        QTest::newRow("nowhere to look") << std::vector<std::string>{};
        QTest::newRow("missing file") << std::vector<std::string>{"/nonexistent/libtavrix_automation.so"};
        QTest::newRow("not a library") << std::vector<std::string>{TAVRIX_TEST_SOURCE_DIR "/CMakeLists.txt"};
        QTest::newRow("library without the entry") << std::vector<std::string>{libm.dli_fname};
        QTest::newRow("all of them") << std::vector<std::string>{"/nonexistent/libtavrix_automation.so",
                                                                 TAVRIX_TEST_SOURCE_DIR "/CMakeLists.txt",
                                                                 libm.dli_fname};
    }

    void loader_reports_what_failed()
    {
        QFETCH(std::vector<std::string>, paths);
        auto automation = platform::load_automation_module(paths);
        QVERIFY(!automation);
        const std::string error = automation.error().message;
        QVERIFY(!error.empty());
        for (const auto &path : paths)
            QVERIFY2(contains(error, path), error.c_str());
    }

    // A browser whose handle is dropped runs on (the user may be working in it), until the
    // automation that started it goes: then it is ended and reaped, and every thread the
    // automation made is joined, within a bound.
    void browsers_and_threads_end_with_their_automation()
    {
        // The module names its threads; others of this process (the page servers') come and go.
        const auto threads = [] {
            int count = 0;
            const QDir tasks("/proc/self/task");
            for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                count += tavrix::test::read_file("/proc/self/task/" + task.toStdString() + "/comm")
                             .rfind("tavrix-cdp-", 0) == 0;
            return count;
        };
        const int threads_before = threads();
        auto loaded = platform::load_automation_module(platform::default_automation_module_paths());
        QVERIFY2(loaded, loaded ? "" : loaded.error().message.c_str());
        std::shared_ptr<BrowserAutomation> owner = std::move(*loaded);
        std::string error;
        auto page = owner->open(product_options(), &error);
        QVERIFY2(page, error.c_str());
        const pid_t browser = only_browser();
        QVERIFY(browser > 0);
        QVERIFY(threads() > threads_before);
        page.reset();
        QTest::qWait(500);
        QCOMPARE(only_browser(), browser);

        const auto started = Clock::now();
        owner.reset();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        QVERIFY2(process_gone(browser), "the browser outlived the automation that started it");
        QCOMPARE(threads(), threads_before);
        QVERIFY2(took < tavrix::test::scaled_ms(5000), qPrintable(QString("ending took %1 ms").arg(took)));
    }

    void opens_a_page_and_reads_its_text()
    {
        server_.set_page("/exam", html_page("第一页", "<h1>考试题目</h1><p>第一题：1+1=?</p><div>A. 1</div><div>B. 2</div>"));
        auto page = open_browser();
        QVERIFY(page);

        // The browser runs with a window, on the dedicated profile, with our switches in order.
        pid_t pid = only_browser();
        QVERIFY(pid > 0);
        auto args = cmdline_of(pid);
        for (const auto &arg : args)
            QVERIFY2(!contains(arg, "headless"), arg.c_str());
        QCOMPARE(profile_of(pid), dedicated_profile());
        std::vector<std::string> expected_order = {"--remote-debugging-pipe", "--no-sandbox", "--disable-dev-shm-usage",
                                                   "--disable-gpu", "--disable-software-rasterizer",
                                                   "--disable-extensions", "--no-first-run"};
        std::size_t found = 0;
        for (const auto &arg : args)
            if (found < expected_order.size() && arg == expected_order[found])
                ++found;
        QCOMPARE(found, expected_order.size());

        std::string error;
        QVERIFY2(page->navigate(server_.url("/exam"), &error), error.c_str());
        std::string text;
        QVERIFY2(wait_for_current_text(*page, "考试题目\n\n第一题：1+1=?\n\nA. 1\nB. 2", &text), text.c_str());
        std::string title;
        QVERIFY(wait_until([&] { return page->title(&title, &error) && title == "第一页"; }, 5000));

        // Reload asks the server again.
        int hits = server_.hits("/exam");
        std::shared_ptr<BrowserTab> tab;
        QVERIFY2(page->current_tab(&tab, &error) && tab, error.c_str());
        QVERIFY2(tab->reload(&error), error.c_str());
        QVERIFY(wait_until([&] { return server_.hits("/exam") > hits; }, 5000));

        // A load that fails shows an error page; that is not a failure of navigate.
        QVERIFY2(page->navigate("http://127.0.0.1:1/unreachable", &error), error.c_str());
    }

    void empty_pages_give_empty_text_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("script");
        QTest::newRow("empty body") << "" << "";
        QTest::newRow("only white space") << "  \n  " << "";
        QTest::newRow("only hidden content") << "<div style=\"display:none\">hidden</div>"
                                                "<span style=\"visibility:hidden\">invisible</span>" << "";
        QTest::newRow("no body element") << "<p>gone</p>" << "document.documentElement.removeChild(document.body)";
    }

    void empty_pages_give_empty_text()
    {
        QFETCH(QString, body);
        QFETCH(QString, script);
        const std::string path = "/empty-" + std::to_string(std::rand());
        server_.set_page(path, html_page("空白", body.toStdString(), script.toStdString()));
        server_.set_page("/marker", html_page("marker", "marker"));
        auto page = shared_browser();
        QVERIFY(page);
        std::string error, text;
        // Through a page with text first, so an empty result cannot be the start page.
        QVERIFY2(page->navigate(server_.url("/marker"), &error), error.c_str());
        QVERIFY2(wait_for_current_text(*page, "marker", &text), text.c_str());
        QVERIFY2(page->navigate(server_.url(path), &error), error.c_str());
        std::string title;
        QVERIFY(wait_until([&] { return page->title(&title, &error) && title == "空白"; }, 5000));
        std::shared_ptr<BrowserTab> tab;
        QVERIFY2(page->current_tab(&tab, &error) && tab, error.c_str());
        text = "unset";
        QVERIFY2(tab->body_text(&text, &error), error.c_str());
        QCOMPARE(QString::fromStdString(text), QString());
    }

    void the_active_tab_is_read()
    {
        server_.set_page("/first", html_page("first", "first tab",
                                             "setTimeout(() => window.open('/second', '_blank'), 300)"));
        server_.set_page("/second", html_page("second", "second tab"));
        server_.set_page("/opener", html_page("opener", "opener window",
                                              "setTimeout(() => window.open('/popup', '_blank', 'popup,width=500,height=400'), 300)"));
        server_.set_page("/popup", html_page("popup", "popup window"));
        auto page = open_browser({"--disable-popup-blocking"});
        QVERIFY(page);
        std::string error, text;
        QVERIFY2(page->navigate(server_.url("/first"), &error), error.c_str());

        // The second tab, opened later, is in front.
        QVERIFY2(wait_for_current_text(*page, "second tab", &text), text.c_str());

        // The user switches back to the first tab (created earlier, listed anywhere).
        pid_t pid = only_browser();
        QVERIFY(pid > 0);
        QProcess search;
        search.start("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)});
        QVERIFY(search.waitForFinished(5000));
        QStringList windows = QString::fromUtf8(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QVERIFY(!windows.isEmpty());
        QCOMPARE(QProcess::execute("xdotool", {"windowfocus", "--sync", windows.first(), "key", "ctrl+1"}), 0);
        QVERIFY2(wait_for_current_text(*page, "first tab", &text), text.c_str());

        // Two windows, each with its own front tab: the focused window's page wins.
        QVERIFY2(page->navigate(server_.url("/opener"), &error), error.c_str());
        QVERIFY2(wait_for_current_text(*page, "popup window", &text), text.c_str());
    }

    void a_closed_tab_says_so()
    {
        server_.set_page("/opens", html_page("opens", "opener page",
                                             "setTimeout(() => window.open('/closes', '_blank'), 300)"));
        server_.set_page("/closes", html_page("closes", "closing soon", "setTimeout(() => window.close(), 2500)"));
        auto page = open_browser({"--disable-popup-blocking"});
        QVERIFY(page);
        std::string error, text;
        QVERIFY2(page->navigate(server_.url("/opens"), &error), error.c_str());
        QVERIFY2(wait_for_current_text(*page, "closing soon", &text), text.c_str());
        std::shared_ptr<BrowserTab> closing;
        QVERIFY2(page->current_tab(&closing, &error) && closing, error.c_str());

        // Once it closed itself, the tab left in front is the current one, and the old handle fails.
        QVERIFY2(wait_for_current_text(*page, "opener page", &text), text.c_str());
        QVERIFY(!closing->body_text(&text, &error));
        QCOMPARE(QString::fromStdString(error), QString("标签页已关闭"));
        QVERIFY(!closing->reload(&error));
        QCOMPARE(QString::fromStdString(error), QString("标签页已关闭"));
    }

    void a_killed_browser_fails_at_once_and_a_new_one_opens()
    {
        server_.set_page("/alive", html_page("alive", "still here"));
        auto page = open_browser();
        QVERIFY(page);
        std::string error, text, title;
        QVERIFY2(page->navigate(server_.url("/alive"), &error), error.c_str());
        QVERIFY2(wait_for_current_text(*page, "still here", &text), text.c_str());
        std::shared_ptr<BrowserTab> old_tab;
        QVERIFY(page->current_tab(&old_tab, &error) && old_tab);

        pid_t pid = only_browser();
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid, SIGKILL), 0);
        auto start = Clock::now();
        QVERIFY(!page->title(&title, &error));
        auto elapsed = ms_since(start);
        QVERIFY2(error == "浏览器已退出" || error == "与浏览器的连接已关闭", error.c_str());
        QVERIFY2(elapsed < tavrix::test::scaled_ms(1000), std::to_string(elapsed).c_str());
        qInfo("title() after the browser was killed failed in %lld ms: %s", elapsed, error.c_str());

        // Later calls fail at once too, whatever they are.
        start = Clock::now();
        error.clear();
        QVERIFY(!old_tab->body_text(&text, &error));
        QVERIFY(!error.empty());
        std::shared_ptr<BrowserTab> tab;
        QVERIFY(!page->current_tab(&tab, &error));
        QVERIFY(!page->navigate(server_.url("/alive"), &error));
        QVERIFY(ms_since(start) < tavrix::test::scaled_ms(500));

        // The killed browser left its profile lock behind; a new browser takes the profile anyway.
        auto again = open_browser();
        QVERIFY(again);
        QCOMPARE(profile_of(only_browser()), dedicated_profile());
        QVERIFY2(again->navigate(server_.url("/alive"), &error), error.c_str());
        QVERIFY2(wait_for_current_text(*again, "still here", &text), text.c_str());
    }

    // close() ends the browser the way its own menu does: the process is gone when it returns and
    // the profile says the browser exited normally, so its next start offers no restore.
    void close_ends_the_browser_and_records_a_clean_exit()
    {
        server_.set_page("/closing", html_page("closing", "about to close"));
        auto page = open_browser();
        QVERIFY(page);
        std::string error, text;
        QVERIFY2(page->navigate(server_.url("/closing"), &error), error.c_str());
        QVERIFY2(wait_for_current_text(*page, "about to close", &text), text.c_str());
        const pid_t pid = only_browser();
        QVERIFY(pid > 0);

        const auto start = Clock::now();
        QVERIFY2(page->close(&error), error.c_str());
        qInfo("close() returned after %lld ms", ms_since(start));
        QVERIFY2(::kill(pid, 0) != 0, "the browser still runs after close()");
        const auto json_of = [](const std::string &path) {
            return QJsonDocument::fromJson(QByteArray::fromStdString(test::read_file(path))).object();
        };
        const QJsonObject preferences = json_of(dedicated_profile() + "/Default/Preferences");
        QCOMPARE(preferences["profile"].toObject()["exit_type"].toString(), QStringLiteral("Normal"));
        const QJsonObject local_state = json_of(dedicated_profile() + "/Local State");
        QCOMPARE(local_state["user_experience_metrics"].toObject()["stability"].toObject()["exited_cleanly"], QJsonValue(true));

        // Closing what is gone already is no failure, and quick.
        const auto again = Clock::now();
        QVERIFY2(page->close(&error), error.c_str());
        QVERIFY(ms_since(again) < tavrix::test::scaled_ms(1000));
        std::string title;
        QVERIFY(!page->title(&title, &error));
    }

    // Chromium that refuses to start sandboxed says so on its standard error; open() tells that
    // failure apart from the others. Root is refused the sandbox, so the tests' root shows it.
    void a_refused_sandbox_is_told_apart()
    {
        if (::geteuid() != 0)
            QSKIP("Chromium refuses its sandbox only to root here");
        LaunchOptions options = product_options();
        options.switches.erase(options.switches.begin());  // no --no-sandbox
        QCOMPARE(QString::fromStdString(options.switches.front()), QStringLiteral("--disable-dev-shm-usage"));
        std::string error;
        platform::LaunchFailure failure = platform::LaunchFailure::Other;
        QVERIFY(!automation_->open(options, &error, &failure));
        QVERIFY2(failure == platform::LaunchFailure::SandboxUnavailable, error.c_str());
        QVERIFY2(error.find("无法启用沙箱") != std::string::npos, error.c_str());

        // Any other failure stays Other.
        options.executable = "/bin/false";
        QVERIFY(!automation_->open(options, &error, &failure));
        QVERIFY2(failure == platform::LaunchFailure::Other, error.c_str());
    }

    void a_hung_page_times_out_and_a_healthy_tab_is_read_afterwards()
    {
        server_.set_page("/hang", html_page("hang", "stuck",
                                            "addEventListener('load', () => setTimeout(() => { while (true) {} }, 300))"));
        other_server_.set_page("/healthy", html_page("healthy", "healthy page"));
        // A shorter read limit than the shipped one, carried to every page of this browser.
        LaunchOptions options = product_options();
        options.body_read_timeout = std::chrono::milliseconds(2000);
        std::string launch_error;
        auto page = automation_->open(options, &launch_error);
        QVERIFY2(page, launch_error.c_str());
        std::string error, text;
        QVERIFY2(page->navigate(server_.url("/hang"), &error), error.c_str());
        std::string title;
        QVERIFY(wait_until([&] { return page->title(&title, &error) && title == "hang"; }, 5000));
        QTest::qWait(1000);

        std::shared_ptr<BrowserTab> tab;
        QVERIFY2(page->current_tab(&tab, &error) && tab, error.c_str());
        auto start = Clock::now();
        QVERIFY(!tab->body_text(&text, &error));
        auto elapsed = ms_since(start);
        qInfo("body read of a hung page gave up after %lld ms: %s", elapsed, error.c_str());
        QVERIFY2(contains(error, "超时"), error.c_str());
        QVERIFY2(elapsed >= 1900 && elapsed < 2000 + tavrix::test::scaled_ms(1500), std::to_string(elapsed).c_str());

        // The browser is still reachable, and the tab, once on a healthy page, reads normally.
        QVERIFY2(page->title(&title, &error), error.c_str());
        QVERIFY2(page->navigate(other_server_.url("/healthy"), &error), error.c_str());
        QVERIFY2(wait_for_current_text(*page, "healthy page", &text), text.c_str());
    }

    // A user who opens a URL from a tab stuck in an endless script gets it promptly: Page.navigate
    // would wait on the hung renderer (after a reload of the hung page, as the browser controller
    // tries, for the whole navigation time-out), so the module opens the URL in a new front tab
    // and closes the hung one. A tab that answers is still navigated in place.
    void a_url_opened_from_a_hung_tab_replaces_it_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("reload");
        QTest::addColumn<bool>("same_origin");
        const QString early = "setTimeout(() => { while (true) {} }, 50)";
        const QString late = "addEventListener('load', () => setTimeout(() => { while (true) {} }, 300))";
        QTest::newRow("hung while loading, reloaded; to another site") << early << true << false;
        QTest::newRow("hung while loading; to another site") << early << false << false;
        QTest::newRow("hung after load; to another site") << late << false << false;
        QTest::newRow("hung while loading, reloaded; to the same origin") << early << true << true;
    }

    void a_url_opened_from_a_hung_tab_replaces_it()
    {
        QFETCH(QString, script);
        QFETCH(bool, reload);
        QFETCH(bool, same_origin);
        PageServer &away_server = same_origin ? server_ : other_server_;
        const std::string hang_path = "/hang-" + std::to_string(std::rand());
        server_.set_page("/before", html_page("before", "before the hang"));
        server_.set_page(hang_path, html_page("hang", "stuck", script.toStdString()));
        away_server.set_page("/away", html_page("away", "opened from the hung tab"));
        ::unlink((dedicated_profile() + "/DevToolsActivePort").c_str());  // a port from an earlier browser
        auto page = open_browser({"--remote-debugging-port=0"});
        QVERIFY(page);
        std::string error, text, title;
        std::vector<PageTarget> targets;
        QVERIFY2(wait_until([&] { return list_page_targets(dedicated_profile(), &targets, &error); }, 5000),
                 error.c_str());

        // A tab that answers: navigated in place, with no wait beyond the check that it answers.
        QVERIFY2(page->navigate(server_.url("/before"), &error), error.c_str());
        QVERIFY2(wait_for_current_text(*page, "before the hang", &text), text.c_str());
        QVERIFY2(list_page_targets(dedicated_profile(), &targets, &error), error.c_str());
        QVERIFY2(targets.size() == 1, describe(targets).c_str());
        const std::string tab_id = targets.front().id;
        auto start = Clock::now();
        QVERIFY2(page->navigate(server_.url(hang_path), &error), error.c_str());
        const long long in_place = ms_since(start);
        qInfo("navigate of a tab that answers took %lld ms", in_place);
        QVERIFY2(in_place < tavrix::test::scaled_ms(1000), std::to_string(in_place).c_str());
        QVERIFY(wait_until([&] { return page->title(&title, &error) && title == "hang"; }, 5000));
        QVERIFY2(list_page_targets(dedicated_profile(), &targets, &error), error.c_str());
        QVERIFY2(targets.size() == 1 && targets.front().id == tab_id && targets.front().url == server_.url(hang_path),
                 describe(targets).c_str());
        QTest::qWait(1000);  // deep in its endless loop by now
        if (reload) {
            // What the browser controller does after a read failed.
            std::shared_ptr<BrowserTab> tab;
            QVERIFY2(page->current_tab(&tab, &error) && tab, error.c_str());
            QVERIFY2(tab->reload(&error), error.c_str());
        }

        // The hung tab: the URL opens within seconds, not after the navigation time-out.
        start = Clock::now();
        QVERIFY2(page->navigate(away_server.url("/away"), &error), error.c_str());
        const long long replaced = ms_since(start);
        qInfo("navigate away from a hung tab took %lld ms", replaced);
        QVERIFY2(replaced < tavrix::test::scaled_ms(3000), std::to_string(replaced).c_str());

        // The new tab is the current one and reads; the hung one is gone from the browser.
        start = Clock::now();
        QVERIFY2(wait_for_current_text(*page, "opened from the hung tab", &text), text.c_str());
        qInfo("the new tab read after %lld ms more", ms_since(start));
        start = Clock::now();
        QVERIFY2(wait_until(
                     [&] {
                         return list_page_targets(dedicated_profile(), &targets, &error) && targets.size() == 1 &&
                                targets.front().id != tab_id && targets.front().url == away_server.url("/away");
                     },
                     5000),
                 describe(targets).c_str());
        qInfo("the hung tab was gone from the target list after %lld ms more", ms_since(start));
    }

    void launching_what_is_not_a_browser_fails_quickly_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("expected");
        QTest::newRow("exits at once") << "/bin/true" << "浏览器已退出";
        QTest::newRow("script that fails") << "script" << "浏览器已退出";
        QTest::newRow("missing file") << "/nonexistent/chromium" << "找不到浏览器程序";
        QTest::newRow("not executable") << "plain" << "Permission denied";
    }

    void launching_what_is_not_a_browser_fails_quickly()
    {
        QFETCH(QString, executable);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        if (executable == "script" || executable == "plain") {
            QString path = dir.filePath(executable);
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\necho not a browser\nexit 3\n");
            file.close();
            if (executable == "script")
                QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
            executable = path;
        }
        LaunchOptions options = product_options();
        options.executable = executable.toStdString();
        std::string error;
        auto start = Clock::now();
        auto page = automation_->open(options, &error);
        auto elapsed = ms_since(start);
        QVERIFY(!page);
        QVERIFY2(contains(error, expected.toStdString()), error.c_str());
        QVERIFY2(contains(error, executable.toStdString()), error.c_str());
        QVERIFY2(elapsed < tavrix::test::scaled_ms(3000), std::to_string(elapsed).c_str());
    }

    void a_program_that_never_answers_is_given_up_and_ended_data()
    {
        QTest::addColumn<int>("limit_s");
        QTest::newRow("a shortened 2 s limit") << 2;
        QTest::newRow("the shipped 20 s limit") << 20;
    }

    void a_program_that_never_answers_is_given_up_and_ended()
    {
        QFETCH(int, limit_s);
        if (std::chrono::seconds(limit_s) == LaunchOptions::kShippedLaunchTimeout)
            TAVRIX_PLAIN_TIMING_ONLY();
        else
            QVERIFY(std::chrono::seconds(limit_s) < LaunchOptions::kShippedLaunchTimeout);
        QTemporaryDir dir;
        const QString script = dir.filePath("silent");
        const QString pid_file = dir.filePath("pid");
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(("#!/bin/sh\necho $$ > '" + pid_file + "'\nexec sleep 120\n").toUtf8());
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

        LaunchOptions options = product_options();
        QVERIFY(options.launch_timeout == LaunchOptions::kShippedLaunchTimeout);
        options.launch_timeout = std::chrono::seconds(limit_s);
        options.executable = script.toStdString();
        std::string error;
        auto start = Clock::now();
        auto page = automation_->open(options, &error);
        auto elapsed = ms_since(start);
        QVERIFY(!page);
        QVERIFY2(contains(error, std::to_string(limit_s) + " 秒"), error.c_str());
        QVERIFY2(elapsed >= limit_s * 1000 - 500 && elapsed < limit_s * 1000 + tavrix::test::scaled_ms(2000),
                 std::to_string(elapsed).c_str());

        QFile pid_in(pid_file);
        QVERIFY(pid_in.open(QIODevice::ReadOnly));
        pid_t pid = QString::fromUtf8(pid_in.readAll()).trimmed().toInt();
        QVERIFY(pid > 0);
        QVERIFY2(wait_until([&] { return process_gone(pid); }, 3000), "the silent program still runs");
    }

    void a_locked_profile_falls_back_to_a_temporary_one()
    {
        server_.set_page("/one", html_page("one", "browser one"));
        server_.set_page("/two", html_page("two", "browser two"));
        TwoBrowsers two;
        start_two_browsers(&two);
        if (QTest::currentTestFailed())
            return;
        auto &pages = two.pages;
        const int dedicated = 1 - two.temporary_at;
        const pid_t *pids = two.pids;
        const std::string temporary = two.temporary;

        // Both work, each on its own.
        std::string error, text;
        QVERIFY2(pages[0]->navigate(server_.url("/one"), &error), error.c_str());
        QVERIFY2(pages[1]->navigate(server_.url("/two"), &error), error.c_str());
        QVERIFY2(wait_for_current_text(*pages[0], "browser one", &text), text.c_str());
        QVERIFY2(wait_for_current_text(*pages[1], "browser two", &text), text.c_str());

        // The temporary profile is removed once its browser is gone; the dedicated one stays.
        ::kill(pids[1 - dedicated], SIGTERM);
        bool removed = wait_until([&] { return !QFileInfo::exists(QString::fromStdString(temporary)); }, 20000);
        if (!removed) {
            QStringList left;
            QDirIterator it(QString::fromStdString(temporary), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                            QDirIterator::Subdirectories);
            while (it.hasNext() && left.size() < 20)
                left << it.next();
            std::string why = std::string(process_gone(pids[1 - dedicated]) ? "browser gone" : "browser still runs")
                + "; left: " + left.join(", ").toStdString();
            QFAIL(why.c_str());
        }
        QVERIFY(QFileInfo::exists(QString::fromStdString(dedicated_profile())));
    }

    // A helper of the browser that writes into the temporary profile after the browser has been
    // reaped, as the network service writes its cache index and state while it ends: the profile
    // is removed after the helper, not before it (where the helper would make it again). A helper
    // that never ends is ended.
    void a_temporary_profile_goes_after_its_helpers_data()
    {
        QTest::addColumn<bool>("hangs");
        QTest::newRow("ends by itself") << false;
        QTest::newRow("hangs") << true;
    }

    void a_temporary_profile_goes_after_its_helpers()
    {
        QFETCH(bool, hangs);
        TwoBrowsers two;
        start_two_browsers(&two);
        if (QTest::currentTestFailed())
            return;
        const pid_t browser = two.pids[two.temporary_at];
        const QString temporary = QString::fromStdString(two.temporary);

        // The stand-in helper carries the profile in its process title as Chromium's helpers do
        // (their arguments rewritten into one line, joined by spaces); once the browser has been
        // reaped it writes into the profile, then ends or hangs.
        QProcess helper;
        helper.start("perl", {"-e",
                              "my ($profile, $browser, $hangs) = @ARGV;"
                              "$0 = \"chromium --type=utility --utility-sub-type=network.mojom.NetworkService "
                              "--user-data-dir=$profile --lang=zh-CN\";"
                              "select(undef, undef, undef, 0.05) while kill(0, $browser);"
                              // Writes once the profile is gone, or after 2 s while it stays.
                              "for (1 .. 40) { last unless -e $profile; select(undef, undef, undef, 0.05) }"
                              "mkdir $profile; mkdir \"$profile/Default\";"
                              "open(my $f, '>', \"$profile/Default/Network Persistent State\") or die; print $f 'late'; close $f;"
                              "sleep 1; while ($hangs) { sleep 1 }",
                              temporary, QString::number(browser), hangs ? "1" : "0"});
        QVERIFY2(helper.waitForStarted(5000), qPrintable(helper.errorString()));
        const auto helper_ended = qScopeGuard([&helper] {
            helper.kill();
            helper.waitForFinished(3000);
        });

        ::kill(browser, SIGTERM);
        QElapsedTimer timer;
        timer.start();
        QVERIFY2(helper.waitForFinished(tavrix::test::scaled_ms(20000)), "the helper on the profile still runs");
        const qint64 helper_ms = timer.elapsed();
        if (!wait_until([&] { return !QFileInfo::exists(temporary); }, 20000)) {
            QStringList left;
            QDirIterator it(temporary, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext() && left.size() < 20)
                left << it.next();
            QFAIL(qPrintable("the temporary profile was left behind: " + left.join(", ")));
        }
        QCOMPARE(helper.exitStatus(), hangs ? QProcess::CrashExit : QProcess::NormalExit);
        qInfo("helper ended %lld ms after the browser's SIGTERM, profile gone %lld ms after it",
              static_cast<long long>(helper_ms), static_cast<long long>(timer.elapsed()));
        QVERIFY(QFileInfo::exists(QString::fromStdString(dedicated_profile())));
    }

    void a_stale_profile_lock_is_ignored()
    {
        // A lock naming this host and a process that no longer exists.
        pid_t gone = ::fork();
        if (gone == 0)
            ::_exit(0);
        int status;
        ::waitpid(gone, &status, 0);
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        QDir().mkpath(QString::fromStdString(dedicated_profile()));
        std::string lock = dedicated_profile() + "/SingletonLock";
        ::unlink(lock.c_str());
        QCOMPARE(::symlink((std::string(host) + "-" + std::to_string(gone)).c_str(), lock.c_str()), 0);

        auto page = open_browser();
        QVERIFY(page);
        QCOMPARE(profile_of(only_browser()), dedicated_profile());
    }

    // The text of a tab with frames, as the user reads it: each displayed frame's text at its
    // place, frames of the same origin, of another site (another process) and inside each other.
    void frame_text_is_put_in_place_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        const std::string same = server_.origin();
        const std::string other = other_server_.origin();

        server_.set_page("/f/inner", html_page("inner", "<p>inner text</p>"));
        other_server_.set_page("/f/inner", html_page("inner", "<p>inner text</p>"));
        server_.set_page("/f/same", html_page("same", "<p>before</p><iframe src=\"/f/inner\"></iframe><p>after</p>"));
        QTest::newRow("same-origin frame") << "/f/same" << "before\ninner text\nafter";

        server_.set_page("/f/cross", html_page("cross", "<p>before</p><iframe src=\"" + other + "/f/inner\"></iframe><p>after</p>"));
        QTest::newRow("frame of another site") << "/f/cross" << "before\ninner text\nafter";

        // Another site, inside it this site again (another process than its parent), then the
        // same origin as that.
        server_.set_page("/f/nest", html_page("nest", "<div>level 0</div><iframe src=\"" + other +
                                                          "/f/n1\"></iframe><div>end 0</div>"));
        other_server_.set_page("/f/n1", html_page("n1", "<div>level 1</div><iframe src=\"" + same + "/f/n2\"></iframe>"));
        server_.set_page("/f/n2", html_page("n2", "<div>level 2</div><iframe src=\"/f/n3\"></iframe><div>end 2</div>"));
        server_.set_page("/f/n3", html_page("n3", "level 3"));
        QTest::newRow("frames inside frames") << "/f/nest" << "level 0\nlevel 1\nlevel 2\nlevel 3\nend 2\nend 0";

        server_.set_page("/f/hidden",
                         html_page("hidden", "<div>top</div>"
                                             "<iframe style=\"display:none\" src=\"/f/inner\"></iframe>"
                                             "<iframe width=\"0\" height=\"0\" style=\"border:0\" src=\"/f/inner\"></iframe>"
                                             "<iframe style=\"visibility:hidden\" src=\"/f/inner\"></iframe>"
                                             "<div style=\"display:none\"><iframe src=\"/f/inner\"></iframe></div>"
                                             "<iframe src=\"" + other + "/f/shown\"></iframe>"
                                             "<iframe style=\"display:none\" src=\"" + other + "/f/inner\"></iframe>"
                                             "<div>bottom</div>"));
        other_server_.set_page("/f/shown", html_page("shown", "visible frame"));
        QTest::newRow("hidden and zero-size frames") << "/f/hidden" << "top\nvisible frame\nbottom";

        server_.set_page("/f/order", html_page("order", "<div>one</div><iframe src=\"/f/a\"></iframe><div>two <b>bold</b></div>"
                                                        "<iframe src=\"" + other + "/f/b\"></iframe><div>three</div>"));
        server_.set_page("/f/a", html_page("a", "frame A"));
        other_server_.set_page("/f/b", html_page("b", "frame B"));
        QTest::newRow("several frames in document order") << "/f/order" << "one\nframe A\ntwo bold\nframe B\nthree";

        server_.set_page("/f/inline", html_page("inline", "Question: <span>what?</span> <iframe src=\"/f/inner\"></iframe> tail"));
        QTest::newRow("frame inside a line of text") << "/f/inline" << "Question: what?\ninner text\ntail";

        server_.set_page("/f/empty", html_page("empty", "<p>only outer</p><iframe src=\"/f/blank\"></iframe><p>still outer</p>"));
        server_.set_page("/f/blank", html_page("blank", ""));
        QTest::newRow("empty frame adds nothing") << "/f/empty" << "only outer\nstill outer";
    }

    void frame_text_is_put_in_place()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        auto page = shared_browser();
        QVERIFY(page);
        std::string error, text;
        QVERIFY2(page->navigate(server_.url(path.toStdString()), &error), error.c_str());
        QVERIFY2(wait_for_current_text(*page, expected.toStdString(), &text), text.c_str());
    }

    // A frame nobody sees (no box, display: none, zero size) is not asked anything: one whose
    // renderer is stuck in a script costs the read nothing, where a displayed one holds the read
    // for the share of time a frame may take.
    void frames_nobody_sees_cost_no_evaluation()
    {
        auto page = open_browser();
        QVERIFY(page);
        const std::string other = other_server_.origin();
        // Stuck from its first script on: its renderer never answers again.
        other_server_.set_page("/h/stuck", html_page("stuck", "stuck frame", "for (;;) {}"));
        server_.set_page("/h/hidden",
                         html_page("hidden", "<p>question</p>"
                                             "<iframe style=\"display:none\" src=\"" + other + "/h/stuck\"></iframe>"
                                             "<iframe width=\"0\" height=\"0\" style=\"border:0\" src=\"" + other + "/h/stuck\"></iframe>"
                                             "<div style=\"display:none\"><iframe src=\"" + other + "/h/stuck\"></iframe></div>"
                                             "<p>end</p>"));
        server_.set_page("/h/shown", html_page("shown", "<p>question</p><iframe src=\"" + other + "/h/stuck\"></iframe><p>end</p>"));

        auto timed_read = [&](const std::string &path, std::string *text) {
            std::string error;
            if (!page->navigate(server_.url(path), &error))
                return -1LL;
            QTest::qWait(1500);  // the page shown, its frames stuck
            std::shared_ptr<BrowserTab> tab;
            if (!page->current_tab(&tab, &error) || !tab)
                return -1LL;
            const auto started = Clock::now();
            if (!tab->body_text(text, &error))
                *text = "error: " + error;
            return ms_since(started);
        };
        std::string text;
        const long long hidden_ms = timed_read("/h/hidden", &text);
        QCOMPARE(text, std::string("question\n\nend"));
        const long long shown_ms = timed_read("/h/shown", &text);
        qInfo("read with hidden stuck frames %lld ms, with a displayed one %lld ms", hidden_ms, shown_ms);
        // The displayed frame is asked and waited for: the measure sees a frame being entered.
        QVERIFY2(shown_ms >= 1000, qPrintable(QString::number(shown_ms)));
        QVERIFY2(hidden_ms >= 0 && hidden_ms < test::scaled_ms(500), qPrintable(QString::number(hidden_ms)));
    }

    void a_page_without_frames_reads_exactly_as_inner_text()
    {
        // The page reports its own innerText through its title, which the browser hands out
        // without the page's help.
        const std::string body =
            "<h2>Heading</h2><ul><li>one</li><li>two</li></ul>"
            "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>"
            "<pre>  pre  text\n line</pre>"
            "<p>para <span style=\"display:none\">hid</span><b>bold</b> &nbsp; x   y</p>"
            "<div style=\"visibility:hidden\">inv</div>br<br>after <i>it</i>"
            "<div style=\"text-transform:uppercase\">upper</div>";
        server_.set_page("/plain", html_page("pending", body,
                                             "document.title = encodeURIComponent(document.body.innerText)"));
        auto page = shared_browser();
        QVERIFY(page);
        std::string error, title, text;
        QVERIFY2(page->navigate(server_.url("/plain"), &error), error.c_str());
        QVERIFY(wait_until([&] { return page->title(&title, &error) && title != "pending" && title.find('%') != std::string::npos; }, 5000));
        const QString inner_text = QUrl::fromPercentEncoding(QByteArray::fromStdString(title));
        QVERIFY(inner_text.contains("UPPER"));
        QVERIFY2(wait_for_current_text(*page, inner_text.toStdString(), &text), text.c_str());
    }

    // The page's own scripts cannot change what is read, nor which tab is taken for the one in
    // front: the text is read and the focus asked apart from them.
    void a_page_that_redefines_the_functions_of_reading_is_read_as_shown()
    {
        const std::string hostile =
            "Array.from = () => { throw new Error('no Array.from here'); };"
            "Object.defineProperty(HTMLElement.prototype, 'innerText', { get() { return '伪造的文本'; } });"
            "Object.defineProperty(document.body, 'innerText', { get() { return '伪造的正文'; } });"
            "window.getComputedStyle = () => ({ display: 'none', visibility: 'hidden', whiteSpace: 'normal' });"
            "Element.prototype.getBoundingClientRect = () => ({ width: 0, height: 0 });"
            "Element.prototype.querySelectorAll = function () { return { length: 1e8 }; };"
            "document.hasFocus = () => true;"
            "Object.defineProperty(Document.prototype, 'visibilityState', { get() { return 'visible'; } });"
            "Map = Set = function () { throw new Error('no collections here'); };"
            "String.prototype.replace = function () { return '伪造'; };";
        server_.set_page("/hostile", html_page("hostile", "<h1>真正的题目</h1><p>看得见的文字</p>"
                                                          "<div style=\"display:none\">藏起来的</div>"
                                                          "<iframe src=\"/hostile-frame\"></iframe><p>结尾</p>",
                                               hostile));
        server_.set_page("/hostile-frame", html_page("frame", "框架里的文字", hostile));
        server_.set_page("/hostile-opener", html_page("hostile opener", "<p>后面的窗口</p>",
                                                      hostile + "setTimeout(() => window.open('/front', '_blank', "
                                                                "'popup,width=500,height=400'), 300)"));
        server_.set_page("/front", html_page("front", "前面的窗口"));
        auto page = open_browser({"--disable-popup-blocking"});
        QVERIFY(page);
        std::string error, text;

        QVERIFY2(page->navigate(server_.url("/hostile"), &error), error.c_str());
        QVERIFY2(wait_for_current_text(*page, "真正的题目\n\n看得见的文字\n框架里的文字\n结尾", &text), text.c_str());

        // Two windows: the one behind claims to be visible and focused; the popup in front is read.
        QVERIFY2(page->navigate(server_.url("/hostile-opener"), &error), error.c_str());
        QVERIFY2(wait_for_current_text(*page, "前面的窗口", &text), text.c_str());
        for (int i = 0; i < 5; ++i) {
            std::shared_ptr<BrowserTab> tab;
            QVERIFY2(page->current_tab(&tab, &error) && tab, error.c_str());
            QVERIFY2(tab->body_text(&text, &error), error.c_str());
            QCOMPARE(QString::fromStdString(text), QString("前面的窗口"));
        }
    }

    // Beyond the documented bounds a read fails as a whole instead of growing with the page.
    void a_page_beyond_the_bounds_of_a_read_fails()
    {
        std::string frames;
        for (int i = 0; i < 201; ++i)
            frames += "<iframe srcdoc=\"f\" width=\"8\" height=\"8\"></iframe>";
        // Each page names itself once it has loaded (and been laid out).
        server_.set_page("/bounds/frames", html_page("pending", "<p>many frames</p>" + frames,
                                                     "addEventListener('load', () => document.title = 'frames')"));
        // Just beyond the text bound.
        server_.set_page("/bounds/long", html_page("pending", "<pre id=\"t\"></pre>",
                                                   "document.getElementById('t').textContent = "
                                                   "('x'.repeat(999) + '\\n').repeat(8500);"
                                                   "requestAnimationFrame(() => setTimeout(() => document.title = 'long', 0))"));
        auto page = open_browser();
        QVERIFY(page);
        for (const char *path : {"/bounds/frames", "/bounds/long"}) {
            std::string error, title;
            QVERIFY2(page->navigate(server_.url(path), &error), error.c_str());
            const std::string expected_title = std::string(path).substr(8);
            QVERIFY(wait_until([&] { return page->title(&title, &error) && title == expected_title; }, 20000));
            QTest::qWait(500);
            std::shared_ptr<BrowserTab> tab;
            QVERIFY2(page->current_tab(&tab, &error) && tab, error.c_str());
            std::string text = "unset";
            QVERIFY2(!tab->body_text(&text, &error), path);
            QVERIFY2(contains(error, "页面超出可读取的范围"), (path + (": " + error)).c_str());
            QCOMPARE(QString::fromStdString(text), QString("unset"));
        }
    }

    void reading_costs()
    {
        auto make_body = [](std::size_t bytes) {
            std::string body;
            std::string expected;
            for (int i = 0; body.size() < bytes; ++i) {
                std::string line = "第" + std::to_string(i) + "段：lorem ipsum dolor sit amet, consectetur adipiscing elit";
                body += "<div>" + line + "</div>";
                expected += (expected.empty() ? "" : "\n") + line;
            }
            return std::make_pair(body, expected);
        };
        auto small = make_body(10 * 1024);
        auto large = make_body(1024 * 1024);
        server_.set_page("/cost/10k", html_page("10k", small.first));
        server_.set_page("/cost/1m", html_page("1m", large.first));
        std::string frames_body;
        std::string frames_expected = "frames";
        for (int i = 0; i < 10; ++i) {
            const std::string name = "/cost/frame" + std::to_string(i);
            PageServer &host = i % 2 ? other_server_ : server_;
            host.set_page(name, html_page("f", "frame " + std::to_string(i)));
            frames_body += "<iframe src=\"" + host.url(name) + "\"></iframe>";
            frames_expected += "\nframe " + std::to_string(i);
        }
        server_.set_page("/cost/frames", html_page("frames", "<div>frames</div>" + frames_body));

        // Measured in a browser of its own: what earlier cases left behind would count here.
        auto page = open_browser();
        QVERIFY(page);
        struct Case {
            const char *path;
            std::string expected;
        } cases[] = {{"/cost/10k", small.second}, {"/cost/1m", large.second}, {"/cost/frames", frames_expected}};
        for (const auto &c : cases) {
            std::string error, text;
            QVERIFY2(page->navigate(server_.url(c.path), &error), error.c_str());
            QVERIFY2(wait_for_current_text(*page, c.expected, &text, 20000), c.path);
            std::shared_ptr<BrowserTab> tab;
            QVERIFY(page->current_tab(&tab, &error) && tab);
            long long best = -1;
            for (int round = 0; round < 3; ++round) {
                auto start = Clock::now();
                QVERIFY2(tab->body_text(&text, &error), error.c_str());
                long long took = ms_since(start);
                best = best < 0 ? took : std::min(best, took);
                QCOMPARE(text.size(), c.expected.size());
            }
            qInfo("body read of %s (%zu bytes of text): %lld ms", c.path, text.size(), best);
            QVERIFY(best < tavrix::test::scaled_ms(5000));
        }
    }

    // After the cases that share a browser: a frame stuck in a script keeps its renderer busy.
    void a_frame_that_cannot_be_read_is_left_out_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<bool>("other_site");
        server_.set_stalling_page("/f/stall", 60, html_page("late", "late frame"));
        other_server_.set_stalling_page("/f/stall", 60, html_page("late", "late frame"));
        other_server_.set_page("/f/hung", html_page("hung", "hung frame",
                                                    "addEventListener('load', () => setTimeout(() => { while (true) {} }, 300))"));
        QTest::newRow("stalled server, same origin") << "/f/stall" << false;
        QTest::newRow("stalled server, other site") << "/f/stall" << true;
        QTest::newRow("endless script in a frame of another site") << "/f/hung" << true;
    }

    void a_frame_that_cannot_be_read_is_left_out()
    {
        QFETCH(QString, frame);
        QFETCH(bool, other_site);
        const std::string src = (other_site ? other_server_.origin() : std::string()) + frame.toStdString();
        const std::string path = "/f/outer-" + std::to_string(std::rand());
        server_.set_page(path, html_page("outer", "<p>top</p><iframe src=\"" + src + "\"></iframe><p>end</p>"));
        auto page = open_browser();
        QVERIFY(page);
        std::string error, text, title;
        QVERIFY2(page->navigate(server_.url(path), &error), error.c_str());
        QVERIFY(wait_until([&] { return page->title(&title, &error) && title == "outer"; }, 5000));
        QTest::qWait(1500);  // the hung frame is in its endless loop by now

        std::shared_ptr<BrowserTab> tab;
        QVERIFY2(page->current_tab(&tab, &error) && tab, error.c_str());
        auto start = Clock::now();
        QVERIFY2(tab->body_text(&text, &error), error.c_str());
        auto elapsed = ms_since(start);
        qInfo("read with an unreadable frame took %lld ms", elapsed);
        QCOMPARE(QString::fromStdString(text), QString("top\nend"));
        QVERIFY2(elapsed < tavrix::test::scaled_ms(5000), std::to_string(elapsed).c_str());
    }
};

QTEST_GUILESS_MAIN(CdpAutomationTest)
#include "test_cdp_automation.moc"
