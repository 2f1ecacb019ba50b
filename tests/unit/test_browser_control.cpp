// The controller's decisions against fake automation, runner and opener: which lines it
// prints, when it relaunches, reloads or falls back to the system browser, and that its lock
// keeps page readings apart.

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <cstdlib>

#include <sys/stat.h>

#include "browser/browser_control.h"
#include "platform/console.h"
#include "platform/wayland/wayland_listeners.h"
#include "support/shim_path.h"
#include "support/test_run.h"

using namespace tavrix;
using tavrix::platform::ProcessOutput;
using tavrix::platform::ProcessResult;
using Lines = std::vector<std::string>;

namespace {

// ----- fakes ---------------------------------------------------------------------------------

struct Outcome {
    bool ok = true;
    std::string value;   // text on success, error on failure
    static Outcome success(std::string text = {}) { return {true, std::move(text)}; }
    static Outcome failure(std::string error) { return {false, std::move(error)}; }
};

// Takes the next scripted outcome; the last one repeats.
Outcome next(std::deque<Outcome> &queue, const Outcome &fallback)
{
    // Takes no lock itself: the fakes call it with their own mutex held. An empty queue gives the
    // fallback and stays empty.
    if (queue.empty())
        return fallback;
    Outcome out = queue.front();
    // The entry is copied before it is popped, and the last one is left in place. A queue of A, B
    // therefore answers A, B, B and so on.
    if (queue.size() > 1)
        queue.pop_front();
    return out;
}

// A tab that answers from scripts and counts its calls. Besides the outcomes it measures how many
// callers are inside body_text() at the same time, which is how the lock test sees whether the
// controller keeps page readings apart.
class FakeTab : public platform::BrowserTab {
public:
    std::mutex mutex;
    std::deque<Outcome> bodies;
    std::deque<Outcome> reloads;
    int body_calls = 0;
    int reload_calls = 0;
    // The number of callers now in body_text(), and below it the highest number seen. They are
    // atomics because they are updated outside the mutex.
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};

    bool body_text(std::string *text, std::string *error) override
    {
        const int now = ++inside;
        int seen = most_inside.load();
        // Raises the recorded maximum without a lock. A failed exchange loads the current maximum
        // into seen, so the loop ends once the stored value is at least now. Two overlapping
        // callers leave 2 there, and readings kept apart leave 1.
        while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
        }
        // Long enough for an unserialised second caller to arrive meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Outcome out;
        {
            // Locked after the sleep, not before: a mutex held over the whole call would itself
            // keep callers waiting, though they would still be counted, and would stretch every
            // overlap.
            std::lock_guard<std::mutex> guard(mutex);
            ++body_calls;
            out = next(bodies, Outcome::success("page text"));
        }
        // Leaves before the outcome is looked at, so a scripted failure lowers the count just as a
        // success does.
        --inside;
        if (!out.ok) {
            *error = out.value;
            return false;
        }
        *text = out.value;
        return true;
    }

    bool reload(std::string *error) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        ++reload_calls;
        const Outcome out = next(reloads, Outcome::success());
        if (!out.ok)
            *error = out.value;
        return out.ok;
    }

    // What the tab shows besides text: its document's type and bytes, a picture of the view.
    Outcome type = Outcome::success("text/html");
    // The bytes and the picture fail unless a test scripts them, so a test that reaches for them
    // by accident gets an error and not plausible content.
    Outcome bytes = Outcome::failure("no bytes");
    Outcome picture = Outcome::failure("no picture");
    int type_calls = 0;
    int bytes_calls = 0;
    int picture_calls = 0;
    std::size_t max_bytes_asked = 0;

    bool document_type(std::string *mime_type, std::string *error) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        ++type_calls;
        return give(type, mime_type, error);
    }
    // The time limit is left unnamed and ignored, while the size limit is recorded so that a test
    // can check what the controller asked for.
    bool document_bytes(std::size_t max_bytes, std::chrono::milliseconds, std::string *out,
                        std::string *error) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        ++bytes_calls;
        max_bytes_asked = max_bytes;
        return give(bytes, out, error);
    }
    bool screenshot(std::chrono::milliseconds, std::string *png, std::string *error) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        ++picture_calls;
        return give(picture, png, error);
    }

private:
    // Writes either the value or the error, never both, and leaves the other untouched. The
    // callers hold the mutex, since the outcome passed in is a member of the tab.
    static bool give(const Outcome &out, std::string *value, std::string *error)
    {
        if (!out.ok)
            *error = out.value;
        else
            *value = out.value;
        return out.ok;
    }
};

// A current-tab answer: an error, no tab, or the tab.
struct TabAnswer {
    // ok with a null tab means that the browser answered but has no current tab. The controller
    // treats this differently from an error, so the two must stay apart.
    bool ok = true;
    std::string error;
    std::shared_ptr<FakeTab> tab;
};

// A browser page with scripted titles, navigations and tabs. The controller calls title() to probe
// the connection, so a failing title stands for a lost browser, and title_calls counts the probes.
class FakePage : public platform::BrowserPage {
public:
    std::mutex mutex;
    std::deque<Outcome> titles;
    std::deque<Outcome> navigations;
    std::deque<TabAnswer> tabs;
    // Handed out whenever no tab answers are scripted. Tests also put this same tab into their
    // scripted answers, so that its call counts cover the whole run.
    std::shared_ptr<FakeTab> default_tab = std::make_shared<FakeTab>();
    int title_calls = 0;
    int tab_calls = 0;
    std::vector<std::string> navigated;
    // Stays -1 until a navigation happens, so "no navigation yet" differs from "navigated before
    // any read".
    int body_reads_before_navigation = -1;  // reads finished when the last navigation began
    std::function<void()> on_current_tab;    // run, outside the page's own lock, on each call
    int close_calls = 0;
    bool close_works = true;
    bool closed = false;  // every later call fails as on a browser that is gone

    bool close(std::string *error) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        ++close_calls;
        // Set even when the close is scripted to fail: after either result the page behaves as
        // gone and title() reports an exited browser.
        closed = true;
        if (!close_works)
            *error = "浏览器没有在 10 秒内退出";
        return close_works;
    }

    bool title(std::string *title, std::string *error) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        ++title_calls;
        // Comes before the script is consulted, so a closed page does not use up a title. The
        // probe has been counted by then all the same.
        if (closed) {
            *error = "浏览器已退出";
            return false;
        }
        const Outcome out = next(titles, Outcome::success("title"));
        if (!out.ok)
            *error = out.value;
        else
            *title = out.value;
        return out.ok;
    }

    bool navigate(const std::string &url, std::string *error) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        navigated.push_back(url);
        // Looks at the default tab alone: reads of another scripted tab are not counted here.
        // body_calls rises when a read takes its outcome, after the delay inside body_text().
        body_reads_before_navigation = default_tab->body_calls;
        const Outcome out = next(navigations, Outcome::success());
        if (!out.ok)
            *error = out.value;
        return out.ok;
    }

    bool current_tab(std::shared_ptr<platform::BrowserTab> *tab, std::string *error) override
    {
        // Called before the mutex is taken, so the hook may use the page's other methods without
        // locking the mutex twice.
        if (on_current_tab)
            on_current_tab();
        std::lock_guard<std::mutex> guard(mutex);
        ++tab_calls;
        // With nothing scripted the default tab is the answer. A scripted list is used up in order
        // and its last entry repeats, as in next().
        TabAnswer answer{true, {}, default_tab};
        if (!tabs.empty()) {
            answer = tabs.front();
            if (tabs.size() > 1)
                tabs.pop_front();
        }
        if (!answer.ok) {
            *error = answer.error;
            return false;
        }
        *tab = answer.tab;
        return true;
    }
};

// Stands in for launching browsers. A launch first runs during_open, then records its options, and
// last takes its scripted result, so a launch held in the hook has begun but is not yet in
// launch_count().
class FakeAutomation : public platform::BrowserAutomation {
public:
    std::mutex mutex;
    // Each launch takes the next entry: a page, or null with the paired error; a failed launch
    // reports the next entry of failure_kinds as its cause (Other when none is left).
    std::deque<std::pair<std::shared_ptr<FakePage>, std::string>> launches;
    std::deque<platform::LaunchFailure> failure_kinds;
    std::vector<platform::LaunchOptions> options_seen;
    std::vector<std::shared_ptr<FakePage>> pages_given;
    // Runs at the start of every launch, outside the lock: a test may hold the launch there.
    std::function<void()> during_open;

    std::shared_ptr<platform::BrowserPage> open(const platform::LaunchOptions &options,
                                                std::string *error, platform::LaunchFailure *failure) override
    {
        if (during_open)
            during_open();
        std::lock_guard<std::mutex> guard(mutex);
        options_seen.push_back(options);
        // The value for an empty list: unlike the outcome queues, launches are not repeated. Once
        // the scripted ones are used up, each further launch succeeds with a page of its own.
        std::pair<std::shared_ptr<FakePage>, std::string> launch{std::make_shared<FakePage>(), ""};
        if (!launches.empty()) {
            launch = launches.front();
            launches.pop_front();
        }
        if (!launch.first) {
            *error = launch.second;
            // Set first as the default cause and then overwritten when a kind is scripted. Kinds
            // are taken by failed launches only, so the list needs no entries for the successful
            // ones.
            if (failure)
                *failure = platform::LaunchFailure::Other;
            if (failure && !failure_kinds.empty()) {
                *failure = failure_kinds.front();
                failure_kinds.pop_front();
            }
            return nullptr;
        }
        // Successful launches alone are listed here, while options_seen also holds the failed
        // ones. Indexes into the two lists therefore need not match.
        pages_given.push_back(launch.first);
        return launch.first;
    }

    // Takes the mutex because a background start may be recording a launch while the test asks.
    int launch_count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return static_cast<int>(options_seen.size());
    }
};

struct RunCall {
    std::string program;
    std::vector<std::string> args;
    ProcessOutput output;
    // Empty means that the program may run for as long as it likes, which the tests demand for
    // terminals and dialogs that wait for the user.
    std::optional<std::chrono::milliseconds> limit;
};

// Runs no process: it records the call and lets a function chosen by program name make the result.
// A program without an entry fails to start, so a test has to name each program it wants present.
class FakeRunner : public platform::ProcessRunner {
public:
    std::mutex mutex;
    std::vector<RunCall> calls;
    // Answer by program name; programs without an entry "are not installed".
    std::map<std::string, std::function<ProcessResult(const std::vector<std::string> &)>> answers;

    ProcessResult run(const std::string &program, const std::vector<std::string> &args,
                      ProcessOutput output, std::optional<std::chrono::milliseconds> limit) override
    {
        std::function<ProcessResult(const std::vector<std::string> &)> answer;
        {
            // The lock covers the record and the copy of the answer, not the answer itself. An
            // answer may wait for a long time, as the terminal in the background installation test
            // does, and must not keep other calls or calls_of() out meanwhile.
            std::lock_guard<std::mutex> guard(mutex);
            calls.push_back({program, args, output, limit});
            auto it = answers.find(program);
            if (it != answers.end())
                answer = it->second;
        }
        if (answer)
            return answer(args);
        return not_started(program);
    }

    // A process that ran to its end: started is set and error is left alone, whatever the status.
    // A non-zero status is thus a result and not a failure to run, a difference the fallback and
    // installer tests depend on.
    static ProcessResult exited(int status)
    {
        ProcessResult r;
        r.started = true;
        r.exit_status = status;
        return r;
    }
    static ProcessResult not_started(const std::string &program)
    {
        // Leaves started untouched and fills in the error alone, which tells this apart from the
        // results below, where the process did start.
        ProcessResult r;
        r.error = "无法启动 " + program + ": No such file or directory";
        return r;
    }
    static ProcessResult timed_out(const std::string &program)
    {
        ProcessResult r;
        r.started = true;
        r.timed_out = true;
        r.error = program + " 运行超时（10 秒），已被终止";
        return r;
    }
    static ProcessResult killed(const std::string &program, int signal)
    {
        ProcessResult r;
        r.started = true;
        r.signalled = true;
        r.error = program + " 被信号 " + std::to_string(signal) + " 终止";
        return r;
    }

    // Returns copies, so the caller can examine them without holding the mutex while other calls
    // come in.
    std::vector<RunCall> calls_of(const std::string &program)
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<RunCall> out;
        for (const auto &c : calls)
            if (c.program == program)
                out.push_back(c);
        return out;
    }
};

// The read's text, or nothing when it failed: compared as one value below.
std::optional<std::string> value_of(const Expected<std::string> &read)
{
    // Drops the error text and keeps the difference between an empty string, which was read, and
    // no value, which was a failure.
    return read ? std::optional<std::string>(*read) : std::nullopt;
}

// The last resort after xdg-open. It records the URL before it decides on the result, so a test
// sees the attempt even when the opener is scripted to fail.
class FakeOpener : public platform::UrlOpener {
public:
    std::vector<std::string> opened;
    bool succeed = true;
    Expected<void> open(const std::string &url) override
    {
        opened.push_back(url);
        if (!succeed)
            return unexpected("no desktop");
        return {};
    }
};

// ----- fixture helpers -----------------------------------------------------------------------

// A directory of would-be browser executables.
class BrowserFiles {
public:
    BrowserFiles() : dir_(std::string(QDir::tempPath().toStdString()) + "/tavrix-browsers-XXXXXX")
    {
        // mkdtemp() replaces the X characters in place, so it needs a writable buffer that ends in
        // a NUL. When it fails, dir_ becomes empty.
        std::vector<char> pattern(dir_.begin(), dir_.end());
        pattern.push_back('\0');
        dir_ = ::mkdtemp(pattern.data()) ? std::string(pattern.data()) : std::string();
    }
    ~BrowserFiles()
    {
        // An empty path makes QDir mean the current directory, so without this check a failed
        // mkdtemp() would end in the working directory being removed.
        if (!dir_.empty())
            QDir(QString::fromStdString(dir_)).removeRecursively();
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string make(const std::string &name, bool executable)
    {
        const std::string p = path(name);
        // The stream is a temporary that closes at the end of the statement, so the content is on
        // file before the mode changes. The mode is set in both cases and does not depend on what
        // the stream created.
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), executable ? 0755 : 0644);
        return p;
    }

private:
    std::string dir_;
};

// Readers of a PDF and of a picture that answer as scripted and count their calls.
struct FakePdfText : platform::PdfText {
    Outcome answer = Outcome::success("pdf text");
    int calls = 0;
    std::string given;
    std::size_t max_characters = 0;
    bool text(const std::string &pdf, std::size_t max, std::chrono::milliseconds, std::string *text,
              std::string *error) override
    {
        ++calls;
        // Kept so that a test can check that the document's bytes arrive unchanged, along with the
        // character limit they are sent with.
        given = pdf;
        max_characters = max;
        if (!answer.ok)
            *error = answer.value;
        else
            *text = answer.value;
        return answer.ok;
    }
};

// Readiness and recognition are scripted apart, because the controller has to ask ready() before
// it takes a picture: without recognition data a screenshot would be wasted.
struct FakePictureText : platform::PictureText {
    bool data_present = true;
    Outcome answer = Outcome::success("picture text");
    int calls = 0;
    std::string given;
    bool ready(std::string *why) override
    {
        if (!data_present)
            *why = "缺少文字识别数据";
        return data_present;
    }
    bool recognise(const std::string &png, std::chrono::milliseconds, std::string *text, std::string *error) override
    {
        ++calls;
        given = png;
        if (!answer.ok)
            *error = answer.value;
        else
            *text = answer.value;
        return answer.ok;
    }
};

// Holds the parts a BrowserControl needs, with one executable named "chromium" in place. The fakes
// are shared pointers, so the test and the controller work on the same objects, and answers
// changed after construction still take effect. files comes first and is therefore destroyed last.
struct Harness {
    BrowserFiles files;
    std::shared_ptr<FakeAutomation> automation = std::make_shared<FakeAutomation>();
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
    std::string browser;

    Harness() { browser = files.make("chromium", true); }

    BrowserEnvironment environment(bool automated = true)
    {
        BrowserEnvironment env;
        // A null automation selects the system browser mode, in which automated() is false and
        // nothing is launched.
        env.automation = automated ? automation : nullptr;
        env.runner = runner;
        env.opener = opener;
        env.executables = {browser};
        // No settling time by default, so that most tests do not wait. Tests that measure the wait
        // set their own value.
        env.settle_wait = std::chrono::milliseconds(0);
        // Fixed here, so that the expected switches do not depend on which user runs the tests.
        env.as_root = false;
        return env;
    }
};

const Lines kSwitches = {"--disable-dev-shm-usage", "--disable-gpu", "--disable-software-rasterizer",
                         "--disable-extensions"};
// The same switches with --no-sandbox in front. The lists are compared as a whole, so the position
// matters as well.
const Lines kUnsandboxedSwitches = {"--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                                    "--disable-software-rasterizer", "--disable-extensions"};
const std::string kRootWarning = "警告: 以 root 身份运行，浏览器无法启用沙箱，将以 --no-sandbox 启动浏览器";
const std::string kNoSandboxWarning =
    "警告: 系统不支持浏览器沙箱（不允许普通用户创建用户命名空间，也没有 setuid 沙箱程序），将以 --no-sandbox 启动浏览器";

// The expected script is written out in full and not built from the product's own text, so a
// change there shows up as a difference. The quote opened after "echo -e" closes on the next line:
// the break between them is part of the echoed text.
const char *const kInstallScript =
    "echo '检测到您的电脑没有谷歌浏览器'\n"
    "echo '=== 正在安装Chromium浏览器 ==='\n"
    "echo '请输入您的电脑密码（输入时密码不显示，输完按回车）'\n"
    "echo '========================================='\n"
    "echo '看到Y/N时输入Y并回车'\n"
    "echo '========================================='\n"
    "sudo apt update -y && sudo apt install chromium-browser && echo -e '\n"
    "=== 安装完成！==='\n"
    "echo '5秒后终端将自动关闭...'\n"
    "sleep 5";

} // namespace

// Lets QTest carry these types through test data columns and QFETCH.
Q_DECLARE_METATYPE(Lines)
Q_DECLARE_METATYPE(Outcome)
Q_DECLARE_METATYPE(std::string)

// Readable values in failure messages.
namespace QTest {
// QCOMPARE prints failures through these specialisations. The caller frees the returned text, so
// each one returns a fresh copy and never a pointer to a literal.
template <> char *toString(const std::string &text)
{
    return QTest::toString(QString::fromStdString(text));
}
// Two lines a and b are shown as [a | b], so a missing or extra line stands out in one message.
template <> char *toString(const Lines &lines)
{
    QStringList parts;
    for (const auto &line : lines)
        parts << QString::fromStdString(line);
    return QTest::toString(QStringLiteral("[") + parts.join(QStringLiteral(" | ")) +
                           QStringLiteral("]"));
}
template <> char *toString(const std::optional<std::string> &value)
{
    // qstrdup() gives the fixed text the same ownership as the other branch, since QTest deletes
    // whatever it gets.
    return value ? QTest::toString(QString::fromStdString(*value)) : qstrdup("(no value)");
}
template <> char *toString(const std::chrono::milliseconds &value)
{
    return QTest::toString(QString::number(static_cast<qlonglong>(value.count())) + "ms");
}
} // namespace QTest

// Each case builds its own Harness, scripts the fakes, constructs the controller and compares what
// was printed and called. A synchronous controller does its presence check and first launch in the
// constructor. Where the output capture begins therefore decides whether those lines belong to the
// expectation: before the construction they are included, after it they are not.
class BrowserControlTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void constants();
    void launch_picks_first_existing_path_data();
    void launch_picks_first_existing_path();
    void failed_launch_is_retried_by_each_operation();
    void lost_connection_relaunches();
    void background_start_returns_at_once_and_keeps_line_order();
    void background_start_is_awaited_by_operations_and_destruction();
    void background_start_installs_off_the_constructing_thread();
    void sandbox_switch_only_where_needed_data();
    void sandbox_switch_only_where_needed();
    void close_quits_the_browser_and_launches_nothing_more();
    void navigation_error_falls_back_to_system_browser_data();
    void navigation_error_falls_back_to_system_browser();
    void first_read_failure_reloads_on_second_attempt_data();
    void first_read_failure_reloads_on_second_attempt();
    void second_read_failure_is_silent_data();
    void second_read_failure_is_silent();
    void no_current_tab_gives_no_value_at_once();
    void empty_body_is_empty_text();
    void blank_page_falls_back_to_pdf_or_picture_data();
    void blank_page_falls_back_to_pdf_or_picture();
    void system_browser_mode();
    void lock_serialises_page_reads();
    void installer_walks_every_terminal_form();
    void installer_which_that_cannot_run_is_a_failure();
    void installer_other_error_ends_the_check();
    void browser_display_follows_the_hotkey_route_data();
    void browser_display_follows_the_hotkey_route();
};

void BrowserControlTest::constants()
{
    QCOMPARE(BROWSER_EXECUTABLES, (Lines{"/usr/bin/google-chrome", "/usr/bin/chromium-browser",
                                         "/usr/bin/chromium", "/snap/bin/chromium"}));
    QCOMPARE(BROWSER_SWITCHES, kSwitches);
    QCOMPARE(std::string(SYSTEM_BROWSER_PAGE_TEXT),
             std::string("Linux系统浏览器模式：请手动复制页面内容"));
    QCOMPARE(browser_install_script("chromium-browser"), std::string(kInstallScript));
    // Counts characters and not bytes, which differ here because the script contains Chinese text.
    QCOMPARE(test::code_points(browser_install_script("chromium-browser")), std::size_t(315));
    QCOMPARE(browser_error_dialog_args("chromium-browser"),
             (Lines{"--error",
                    "--text=无法找到可用的终端程序，请手动安装浏览器：\n sudo apt install chromium-browser",
                    "--width=300"}));
    // Debian's name takes the same place in both.
    std::string debian = kInstallScript;
    // 16 is the length of "chromium-browser". The name occurs once in the script, so one
    // replacement yields the whole expected text. The heading's "Chromium" has a capital letter
    // and does not match.
    debian.replace(debian.find("chromium-browser"), 16, "chromium");
    QCOMPARE(browser_install_script("chromium"), debian);
    QCOMPARE(browser_error_dialog_args("chromium")[1],
             std::string("--text=无法找到可用的终端程序，请手动安装浏览器：\n sudo apt install chromium"));
    // Defaults a caller gets without asking.
    BrowserEnvironment env;
    // Taken from a plain BrowserEnvironment, since the harness replaces the first two of these
    // values and would hide a changed default.
    QCOMPARE(env.executables, BROWSER_EXECUTABLES);
    QCOMPARE(env.settle_wait, std::chrono::milliseconds(1000));
    QCOMPARE(env.xdg_open_limit, std::chrono::milliseconds(10000));
}

void BrowserControlTest::launch_picks_first_existing_path_data()
{
    // Each file: m = missing, r = exists but not executable, x = executable.
    QTest::addColumn<QString>("layout");
    // The two choices follow different rules: launching takes the first file that exists, whereas
    // the presence check wants one that can be executed.
    QTest::addColumn<int>("launch_index");   // -1: no executable set
    QTest::addColumn<int>("present_index");  // the installer's choice; -1: it installs

    QTest::newRow("first executable") << "xmm" << 0 << 0;
    // For "mrx", file 1 exists without execute permission and is the one launched, while the
    // presence check passes over it and reports file 2.
    QTest::newRow("non-executable file still launches") << "mrx" << 1 << 2;
    QTest::newRow("only the last") << "mmmx" << 3 << 3;
    QTest::newRow("none") << "mmm" << -1 << -1;
}

void BrowserControlTest::launch_picks_first_existing_path()
{
    QFETCH(QString, layout);
    QFETCH(int, launch_index);
    QFETCH(int, present_index);

    Harness h;
    BrowserEnvironment env = h.environment();
    env.executables.clear();
    // Missing files still get a path in the list, so index i in the layout is index i in the
    // executables.
    for (int i = 0; i < layout.size(); ++i) {
        const std::string name = "browser" + std::to_string(i);
        if (layout[i] == 'm')
            env.executables.push_back(h.files.path(name));
        else
            env.executables.push_back(h.files.make(name, layout[i] == 'x'));
    }
    // With status 1 for each terminal none counts as installed, and zenity starting means that no
    // advice is printed. The "none" row therefore prints nothing beyond the first installer line.
    h.runner->answers["which"] = [](const auto &) { return FakeRunner::exited(1); };
    h.runner->answers["zenity"] = [](const auto &) { return FakeRunner::exited(0); };

    test::FdCapture out;
    BrowserControl control(env);
    const Lines lines = out.lines();

    Lines expected;
    if (present_index >= 0)
        expected.push_back("找到可用浏览器: " + env.executables[present_index]);
    else
        expected.push_back("未找到可用浏览器，准备安装chromium...");
    // With no file at all there is no such line, yet a launch is still tried with an empty
    // executable, as the checks below show.
    if (launch_index >= 0)
        expected.push_back("找到浏览器: " + env.executables[launch_index]);
    QCOMPARE(lines, expected);

    QCOMPARE(h.automation->launch_count(), 1);
    const platform::LaunchOptions &options = h.automation->options_seen.front();
    QCOMPARE(options.switches, kSwitches);
    QCOMPARE(options.executable,
             launch_index >= 0 ? env.executables[launch_index] : std::string());
}

void BrowserControlTest::failed_launch_is_retried_by_each_operation()
{
    Harness h;
    // Three failures are scripted. The fourth launch finds the list empty and gets a working page.
    h.automation->launches = {{nullptr, "no chrome 1"}, {nullptr, "no chrome 2"},
                              {nullptr, "no chrome 3"}};
    // xdg-open would succeed if it were called, so a wrong fallback would turn the first
    // open_url() into a success and be noticed.
    h.runner->answers["xdg-open"] = [](const auto &) { return FakeRunner::exited(0); };

    test::FdCapture out;
    BrowserControl control(h.environment());
    const bool opened = control.open_url("https://example.test/a");
    const std::optional<std::string> content = value_of(control.get_current_page_content());
    // The next launch succeeds: the operation goes on with the new browser.
    const bool opened_later = control.open_url("https://example.test/b");
    const Lines lines = out.lines();

    QVERIFY(!opened);
    QVERIFY(!content.has_value());
    QVERIFY(opened_later);
    QCOMPARE(lines, (Lines{"找到可用浏览器: " + h.browser,
                           "找到浏览器: " + h.browser,
                           "浏览器启动失败: no chrome 1", "将使用系统浏览器模式",
                           "找到浏览器: " + h.browser,
                           "浏览器启动失败: no chrome 2", "将使用系统浏览器模式",
                           "找到浏览器: " + h.browser,
                           "浏览器启动失败: no chrome 3", "将使用系统浏览器模式",
                           "找到浏览器: " + h.browser}));
    // One launch in the constructor and one for each of the three operations, the page read
    // included. The last one works, so its URL is the only one navigated to.
    QCOMPARE(h.automation->launch_count(), 4);
    // A missing browser is not a reason to use the system one.
    QVERIFY(h.runner->calls_of("xdg-open").empty());
    QVERIFY(h.opener->opened.empty());
    QCOMPARE(h.automation->pages_given.size(), std::size_t(1));
    QCOMPARE(h.automation->pages_given[0]->navigated, Lines{"https://example.test/b"});
}

void BrowserControlTest::lost_connection_relaunches()
{
    Harness h;
    auto first = std::make_shared<FakePage>();
    auto second = std::make_shared<FakePage>();
    // The probe of the first page fails, which the controller takes as a lost connection. The
    // failed page must then receive no navigation.
    first->titles = {Outcome::failure("pipe closed")};
    h.automation->launches = {{first, ""}, {second, ""}};

    BrowserControl control(h.environment());
    // Capturing starts after the construction, so the lines expected below belong to the operation
    // alone.
    test::FdCapture out;
    const bool opened = control.open_url("https://example.test/");
    const Lines lines = out.lines();

    QVERIFY(opened);
    QCOMPARE(lines, (Lines{"浏览器连接已断开，尝试重新连接...", "找到浏览器: " + h.browser}));
    QCOMPARE(h.automation->launch_count(), 2);
    QVERIFY(first->navigated.empty());
    QCOMPARE(second->navigated, Lines{"https://example.test/"});

    // The new handle is the one probed from now on.
    test::FdCapture again;
    QVERIFY(control.open_url("https://example.test/2"));
    QCOMPARE(again.lines(), Lines{});
    QCOMPARE(h.automation->launch_count(), 2);
    // The first operation probes the old page, relaunches and navigates without probing the new
    // one. The second operation probes the new page once. Both counts are therefore 1.
    QCOMPARE(first->title_calls, 1);
    QCOMPARE(second->title_calls, 1);
}

void BrowserControlTest::background_start_returns_at_once_and_keeps_line_order()
{
    Harness h;
    std::promise<void> release;
    // A shared future stays ready once it is released, so the hook holds the first launch and lets
    // the second pass at once.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> opens_begun{0};
    h.automation->during_open = [&] {
        ++opens_begun;
        released.wait();
    };
    auto page = std::make_shared<FakePage>();
    h.automation->launches = {{nullptr, "no chrome"}, {page, ""}};
    BrowserEnvironment env = h.environment();
    env.start_in_background = true;

    test::FdCapture out;
    auto control = std::make_unique<BrowserControl>(env);
    // The constructor has returned while the launch is still held.
    QTRY_COMPARE(opens_begun.load(), 1);
    // The hook runs before the options are recorded. A begun launch with a count of 0 shows that
    // the start is still held while the constructor has already returned.
    QCOMPARE(h.automation->launch_count(), 0);
    // A line printed after the construction, from another thread, waits for the start's lines.
    std::thread later([] { platform::print_line("after the construction"); });
    // Gives the other thread time to print while the launch is held. Without the pause the release
    // might come first and the order of the lines would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.set_value();
    later.join();
    // The first operation finds the failed start and launches again, as after a synchronous one.
    QVERIFY(control->open_url("https://example.test/"));
    const Lines lines = out.lines();

    // The late line stands after the failure lines of the start, although it was printed before
    // they existed. The last line comes from the relaunch that open_url() makes.
    QCOMPARE(lines, (Lines{"找到可用浏览器: " + h.browser, "找到浏览器: " + h.browser,
                           "浏览器启动失败: no chrome", "将使用系统浏览器模式", "after the construction",
                           "找到浏览器: " + h.browser}));
    QCOMPARE(h.automation->launch_count(), 2);
    QCOMPARE(page->navigated, Lines{"https://example.test/"});
}

void BrowserControlTest::background_start_is_awaited_by_operations_and_destruction()
{
    // Each operation that needs the browser, and the destructor, wait for the start; none
    // launches a second browser while the first is still starting.
    for (const std::string operation : {"open_url", "page_content", "destroy"}) {
        Harness h;
        // Holds the launch until the controller has been constructed, so the check that nothing is
        // launched yet cannot fail through a fast start.
        std::atomic<bool> holding{true};
        std::atomic<bool> launched{false};
        h.automation->during_open = [&] {
            while (holding)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Keeps the launch unfinished for a while after the release. An operation that did not
            // wait for the start would return within this time and find launched still false.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            launched = true;
        };
        BrowserEnvironment env = h.environment();
        env.start_in_background = true;
        auto control = std::make_unique<BrowserControl>(env);
        QVERIFY(!launched);
        holding = false;
        if (operation == "open_url") {
            QVERIFY(control->open_url("https://example.test/"));
            QVERIFY(launched);
        } else if (operation == "page_content") {
            QVERIFY(control->get_current_page_content().has_value());
            QVERIFY(launched);
        } else {
            // The hook refers to locals of this loop, so the destructor has to wait for the
            // start's thread before they go out of scope.
            control.reset();
            QVERIFY(launched);
        }
        // Also 1 for the two operations: they use the browser of the background start and do not
        // launch another.
        QCOMPARE(h.automation->launch_count(), 1);
    }
}

void BrowserControlTest::background_start_installs_off_the_constructing_thread()
{
    // No browser yet: the installer's terminal waits for the user on the start's thread, not on
    // the constructing one; the browser installed meanwhile is the one started.
    Harness h;
    BrowserEnvironment env = h.environment();
    // A path where no file exists yet. The terminal's answer creates it, as an installation would.
    env.executables = {h.files.path("installed-later")};
    env.start_in_background = true;
    std::promise<void> user_done;
    std::shared_future<void> done = user_done.get_future().share();
    std::atomic<bool> terminal_open{false};
    h.runner->answers["apt-cache"] = [](const auto &) {
        ProcessResult r = FakeRunner::exited(0);
        // The listing offers chromium-browser as a real package, so this name is kept. Tests
        // without an apt-cache answer expect "chromium" instead.
        r.output = "chromium-browser | 1:85.0.4183.83-0ubuntu2 | http://archive.ubuntu.com/ubuntu focal/universe amd64 Packages\n";
        return r;
    };
    h.runner->answers["which"] = [](const auto &) { return FakeRunner::exited(0); };
    h.runner->answers["ukui-terminal"] = [&](const auto &) {
        terminal_open = true;
        done.wait_for(std::chrono::seconds(5));  // bounded: where the constructor waits, it fails
        // The file has to exist before the terminal's result is returned, because the controller
        // looks for the browser again after the terminal has ended.
        h.files.make("installed-later", true);
        return FakeRunner::exited(0);
    };
    h.automation->launches = {{std::make_shared<FakePage>(), ""}};

    test::FdCapture out;
    QElapsedTimer constructing;
    constructing.start();
    auto control = std::make_unique<BrowserControl>(env);
    const qint64 took = constructing.elapsed();
    QTRY_VERIFY(terminal_open.load());
    std::thread later([] { platform::print_line("after the construction"); });
    later.join();  // held lines wait in memory, not in the thread that prints them
    // Checked only after the terminal is known to be open, but measured right after the
    // construction. A constructor that waited for the user would need up to the five seconds of
    // the bounded wait above.
    QVERIFY2(took < 200, qPrintable(QString("the constructor took %1 ms").arg(took)));
    user_done.set_value();
    QVERIFY(control->open_url("https://example.test/"));
    const Lines lines = out.lines();

    const std::string installed = h.files.path("installed-later");
    // The line from the other thread comes last, though it was printed while the terminal was
    // still open: the start's lines go first.
    QCOMPARE(lines, (Lines{"未找到可用浏览器，准备安装chromium-browser...", "浏览器安装成功: " + installed,
                           "找到浏览器: " + installed, "after the construction"}));
    QCOMPARE(h.automation->launch_count(), 1);
}

void BrowserControlTest::sandbox_switch_only_where_needed_data()
{
    QTest::addColumn<bool>("as_root");
    QTest::addColumn<int>("first_launch");  // 0 works, 1 refused for want of a sandbox, 2 other failure
    QTest::addColumn<QList<Lines>>("switches");  // of each launch: construction, then a relaunch
    QTest::addColumn<Lines>("warnings");

    QTest::newRow("user, sandbox works") << false << 0 << QList<Lines>{kSwitches, kSwitches} << Lines{};
    QTest::newRow("root") << true << 0 << QList<Lines>{kUnsandboxedSwitches, kUnsandboxedSwitches}
                          << Lines{kRootWarning};
    // Three launches: the refused one, its immediate repetition with --no-sandbox, and the later
    // relaunch. The relaunch goes straight to the unsandboxed switches and does not repeat the
    // warning.
    QTest::newRow("user, system without a sandbox")
        << false << 1 << QList<Lines>{kSwitches, kUnsandboxedSwitches, kUnsandboxedSwitches}
        << Lines{kNoSandboxWarning};
    // A failure with another cause must not cost the sandbox: the next launch uses the same
    // switches and no warning appears.
    QTest::newRow("user, other launch failure") << false << 2 << QList<Lines>{kSwitches, kSwitches} << Lines{};
}

void BrowserControlTest::sandbox_switch_only_where_needed()
{
    QFETCH(bool, as_root);
    QFETCH(int, first_launch);
    QFETCH(QList<Lines>, switches);
    QFETCH(Lines, warnings);

    Harness h;
    BrowserEnvironment env = h.environment();
    env.as_root = as_root;
    if (first_launch == 1) {
        h.automation->launches = {{nullptr, "chromium 无法启用沙箱"}};
        h.automation->failure_kinds = {platform::LaunchFailure::SandboxUnavailable};
    } else if (first_launch == 2) {
        h.automation->launches = {{nullptr, "chromium 启动后没有回应: 浏览器已退出"}};
    }

    test::FdCapture out;
    BrowserControl control(env);
    // The browser goes away; the next operation launches another one.
    if (!h.automation->pages_given.empty())
        h.automation->pages_given.back()->titles = {Outcome::failure("浏览器已退出")};
    // Leads to one more launch in every row: the last page given now fails its probe, or, after
    // the other launch failure, there is no page at all.
    QVERIFY(control.open_url("https://example.test/"));
    Lines printed_warnings;
    // rfind() with position 0 can match only at the start of the line, so this keeps the warnings
    // and drops the launch and reconnect messages.
    for (const auto &line : out.lines())
        if (line.rfind("警告", 0) == 0)
            printed_warnings.push_back(line);

    QCOMPARE(printed_warnings, warnings);
    QList<Lines> launched;
    for (const auto &options : h.automation->options_seen)
        launched.push_back(options.switches);
    QCOMPARE(launched, switches);
}

void BrowserControlTest::close_quits_the_browser_and_launches_nothing_more()
{
    {
        Harness h;
        BrowserControl control(h.environment());
        QCOMPARE(h.automation->launch_count(), 1);
        // Holds the page itself, so its counts can still be read after the controller has let the
        // browser go.
        const auto page = h.automation->pages_given.front();
        test::FdCapture out;
        control.close_browser();
        QCOMPARE(page->close_calls, 1);
        // Operations that were waiting for the lock, or come later, find the browser gone and
        // neither relaunch it nor report a lost connection.
        QVERIFY(!control.open_url("https://example.test/"));
        QVERIFY(!control.get_current_page_content().has_value());
        QCOMPARE(out.lines(), Lines{});
        // Still the launch from the construction. The closed page would fail a probe, but the
        // close is final, so neither a probe failure nor a relaunch follows from it.
        QCOMPARE(h.automation->launch_count(), 1);
        QVERIFY(page->navigated.empty());
    }
    {
        // A browser that does not end in time: said once, and the close goes on.
        Harness h;
        BrowserControl control(h.environment());
        // Only the result of close() is scripted to fail. Its error text is printed once behind
        // the controller's own prefix.
        h.automation->pages_given.front()->close_works = false;
        test::FdCapture out;
        control.close_browser();
        QCOMPARE(out.lines(), Lines{"关闭浏览器失败: 浏览器没有在 10 秒内退出"});
    }
    {
        // No browser ever started: closing launches none, and nothing launches one afterwards.
        Harness h;
        h.automation->launches = {{nullptr, "no browser"}};
        BrowserControl control(h.environment());
        control.close_browser();
        QVERIFY(!control.open_url("https://example.test/"));
        // Elsewhere a failed start is tried again by the next operation. After close_browser() it
        // is not, so the count stays at the one failed launch.
        QCOMPARE(h.automation->launch_count(), 1);
    }
}

void BrowserControlTest::navigation_error_falls_back_to_system_browser_data()
{
    QTest::addColumn<int>("xdg_kind");   // 0 exit status, 1 cannot start, 2 timed out, 3 signal
    QTest::addColumn<int>("xdg_status");
    QTest::addColumn<bool>("opener_ok");
    QTest::addColumn<bool>("result");
    QTest::addColumn<Lines>("fallback_lines");
    QTest::addColumn<bool>("opener_used");

    QTest::newRow("xdg-open succeeds") << 0 << 0 << true << true << Lines{} << false;
    // xdg-open ran and gave an answer, so its status decides the result and the opener is not
    // asked. In the rows below it gave no answer: it could not start, ran too long or was killed.
    // Those print a second line and go on to the opener.
    QTest::newRow("xdg-open exit 3") << 0 << 3 << true << false << Lines{} << false;
    QTest::newRow("xdg-open missing")
        << 1 << 0 << true << true
        << Lines{"打开URL失败: 无法启动 xdg-open: No such file or directory"} << true;
    // Once the opener is used its result becomes that of open_url(), so this row ends in false.
    QTest::newRow("xdg-open missing, opener fails")
        << 1 << 0 << false << false
        << Lines{"打开URL失败: 无法启动 xdg-open: No such file or directory"} << true;
    QTest::newRow("xdg-open timed out")
        << 2 << 0 << true << true << Lines{"打开URL失败: xdg-open 运行超时（10 秒），已被终止"}
        << true;
    QTest::newRow("xdg-open killed")
        << 3 << 0 << true << true << Lines{"打开URL失败: xdg-open 被信号 9 终止"} << true;
}

void BrowserControlTest::navigation_error_falls_back_to_system_browser()
{
    QFETCH(int, xdg_kind);
    QFETCH(int, xdg_status);
    QFETCH(bool, opener_ok);
    QFETCH(bool, result);
    QFETCH(Lines, fallback_lines);
    QFETCH(bool, opener_used);

    Harness h;
    auto page = std::make_shared<FakePage>();
    // The probe still succeeds and only the navigation fails. The browser thus counts as
    // connected, which is what permits the fallback to the system browser.
    page->navigations = {Outcome::failure("net::ERR_ABORTED")};
    h.automation->launches = {{page, ""}};
    h.runner->answers["xdg-open"] = [=](const auto &) {
        switch (xdg_kind) {
        case 0: return FakeRunner::exited(xdg_status);
        case 1: return FakeRunner::not_started("xdg-open");
        case 2: return FakeRunner::timed_out("xdg-open");
        default: return FakeRunner::killed("xdg-open", 9);
        }
    };
    h.opener->succeed = opener_ok;

    BrowserControl control(h.environment());
    test::FdCapture out;
    const bool opened = control.open_url("https://example.test/x?y=1");
    Lines lines = out.lines();

    QCOMPARE(opened, result);
    // The navigation error is printed in every row, even where the fallback then succeeds.
    Lines expected{"打开URL失败: net::ERR_ABORTED"};
    expected.insert(expected.end(), fallback_lines.begin(), fallback_lines.end());
    QCOMPARE(lines, expected);
    const auto runs = h.runner->calls_of("xdg-open");
    QCOMPARE(runs.size(), std::size_t(1));
    QCOMPARE(runs[0].args, Lines{"https://example.test/x?y=1"});
    QCOMPARE(runs[0].output, ProcessOutput::Discard);
    QVERIFY(runs[0].limit.has_value());
    // The harness sets no limit of its own, so this is the environment's default reaching the
    // runner.
    QCOMPARE(*runs[0].limit, std::chrono::milliseconds(10000));
    QCOMPARE(h.opener->opened,
             opener_used ? Lines{"https://example.test/x?y=1"} : Lines{});
}

void BrowserControlTest::first_read_failure_reloads_on_second_attempt_data()
{
    QTest::addColumn<bool>("tab_error");   // first failure at current tab, else at the body
    QTest::newRow("body text fails") << false;
    QTest::newRow("current tab fails") << true;
}

void BrowserControlTest::first_read_failure_reloads_on_second_attempt()
{
    QFETCH(bool, tab_error);

    Harness h;
    auto page = std::make_shared<FakePage>();
    if (tab_error)
        page->tabs = {TabAnswer{false, "target closed", nullptr},
                      TabAnswer{true, {}, page->default_tab}};
    else
        page->default_tab->bodies = {Outcome::failure("target closed"),
                                     Outcome::success("第二次的内容")};
    // Needed for the tab error row, whose body queue is still empty: without it the second attempt
    // would read the default "page text". In the other row it merely repeats the last entry.
    page->default_tab->bodies.push_back(Outcome::success("第二次的内容"));
    h.automation->launches = {{page, ""}};

    BrowserControl control(h.environment());
    test::FdCapture out;
    const std::optional<std::string> content = value_of(control.get_current_page_content());
    const Lines lines = out.lines();

    QCOMPARE(content, std::optional<std::string>("第二次的内容"));
    QCOMPARE(lines, Lines{"获取当前标签页内容失败: target closed"});
    // The second attempt reloads before it reads, even when the first failed before it had a tab
    // to read from.
    QCOMPARE(page->default_tab->reload_calls, 1);
    // The connection is checked again before the second attempt.
    QCOMPARE(page->title_calls, 2);
    QCOMPARE(h.automation->launch_count(), 1);
}

void BrowserControlTest::second_read_failure_is_silent_data()
{
    // The step at which the second attempt fails. The first attempt fails at the body in every row
    // and prints the one failure line that is expected.
    QTest::addColumn<int>("where");   // 0 tab error, 1 no tab, 2 reload error, 3 body error,
                                      // 4 relaunch needed and failing
    QTest::newRow("current tab fails") << 0;
    QTest::newRow("no tab") << 1;
    QTest::newRow("reload fails") << 2;
    QTest::newRow("body fails") << 3;
    QTest::newRow("browser gone, relaunch fails") << 4;
}

void BrowserControlTest::second_read_failure_is_silent()
{
    QFETCH(int, where);

    Harness h;
    auto page = std::make_shared<FakePage>();
    auto tab = page->default_tab;
    // The first failure is the same throughout. The entry added below is what the second attempt
    // reads if it gets that far. Where an earlier step should stop it, the text "unreached" would
    // appear as content and fail the test.
    tab->bodies = {Outcome::failure("first")};
    if (where == 3)
        tab->bodies.push_back(Outcome::failure("second"));
    else
        tab->bodies.push_back(Outcome::success("unreached"));
    if (where == 0)
        page->tabs = {TabAnswer{true, {}, tab}, TabAnswer{false, "second", nullptr}};
    if (where == 1)
        page->tabs = {TabAnswer{true, {}, tab}, TabAnswer{true, {}, nullptr}};
    if (where == 2)
        tab->reloads = {Outcome::failure("second")};
    // The first probe passes and the one before the second attempt fails. The relaunch then takes
    // the second scripted launch, which has no page.
    if (where == 4)
        page->titles = {Outcome::success(), Outcome::failure("gone")};
    h.automation->launches = {{page, ""}, {nullptr, "cannot relaunch"}};

    BrowserControl control(h.environment());
    test::FdCapture out;
    const std::optional<std::string> content = value_of(control.get_current_page_content());
    const Lines lines = out.lines();

    QVERIFY(!content.has_value());
    Lines expected{"获取当前标签页内容失败: first"};
    // Silence covers the failed read only. The lost connection and the failed relaunch still print
    // their own lines.
    if (where == 4) {
        expected.insert(expected.end(), {"浏览器连接已断开，尝试重新连接...",
                                         "找到浏览器: " + h.browser,
                                         "浏览器启动失败: cannot relaunch", "将使用系统浏览器模式"});
    }
    QCOMPARE(lines, expected);
    // The reload comes after the probe and the current tab. An attempt that ends at either (0, 1,
    // 4) has not reloaded, whereas a failing reload (2) or body (3) leaves a count of 1.
    QCOMPARE(tab->reload_calls, where == 0 || where == 1 || where == 4 ? 0 : 1);
}

void BrowserControlTest::no_current_tab_gives_no_value_at_once()
{
    Harness h;
    auto page = std::make_shared<FakePage>();
    // The second entry would supply a tab, so a controller that tried again would return text and
    // raise tab_calls to 2.
    page->tabs = {TabAnswer{true, {}, nullptr}, TabAnswer{true, {}, page->default_tab}};
    h.automation->launches = {{page, ""}};
    BrowserEnvironment env = h.environment();
    env.settle_wait = std::chrono::milliseconds(300);

    BrowserControl control(env);
    test::FdCapture out;
    const auto started = std::chrono::steady_clock::now();
    const std::optional<std::string> content = value_of(control.get_current_page_content());
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const Lines lines = out.lines();

    QVERIFY(!content.has_value());
    QCOMPARE(lines, Lines{});
    QCOMPARE(page->tab_calls, 1);
    QCOMPARE(page->default_tab->reload_calls, 0);
    QCOMPARE(page->default_tab->body_calls, 0);
    // The settling time is 300 ms, so finishing sooner shows that the wait was skipped. The clock
    // starts after the construction and leaves the launch out.
    QVERIFY(elapsed < tavrix::test::scaled(std::chrono::milliseconds(300)));   // no settle wait either
}

void BrowserControlTest::empty_body_is_empty_text()
{
    Harness h;
    auto page = std::make_shared<FakePage>();
    page->default_tab->bodies = {Outcome::success("")};
    h.automation->launches = {{page, ""}};
    BrowserEnvironment env = h.environment();
    env.settle_wait = std::chrono::milliseconds(150);

    BrowserControl control(env);
    const auto started = std::chrono::steady_clock::now();
    const std::optional<std::string> content = value_of(control.get_current_page_content());
    const auto elapsed = std::chrono::steady_clock::now() - started;

    // An empty page is a successful read. It must remain distinct from having no value, which
    // stands for a failure or a missing tab.
    QVERIFY(content.has_value());
    QCOMPARE(*content, std::string());
    QCOMPARE(page->default_tab->reload_calls, 0);   // the first attempt never reloads
    QVERIFY(elapsed >= std::chrono::milliseconds(150));   // the page is given time to settle
}

void BrowserControlTest::blank_page_falls_back_to_pdf_or_picture_data()
{
    QTest::addColumn<std::string>("body");
    QTest::addColumn<Outcome>("type");
    QTest::addColumn<Outcome>("bytes");
    QTest::addColumn<Outcome>("pdf");
    QTest::addColumn<bool>("data_present");
    QTest::addColumn<Outcome>("picture");
    QTest::addColumn<Outcome>("recognised");
    QTest::addColumn<std::string>("text");
    QTest::addColumn<int>("source");
    QTest::addColumn<Lines>("lines");
    // Counts attempts and not successes: a screenshot that fails is counted as well.
    QTest::addColumn<int>("pictures_taken");

    const Outcome html = Outcome::success("text/html");
    const Outcome pdf_type = Outcome::success("application/pdf");
    const Outcome bytes = Outcome::success("%PDF-1.7 ...");
    const Outcome no_bytes = Outcome::failure("no bytes");
    const Outcome png = Outcome::success("PNG");
    const Outcome read_pdf = Outcome::success("第一页\n第二页");
    const Outcome seen = Outcome::success("图中的题目");
    // The sources travel as plain ints, so the enumeration needs no metatype declaration for the
    // data column.
    const int page = static_cast<int>(PageTextSource::Page);
    const int from_pdf = static_cast<int>(PageTextSource::Pdf);
    const int from_picture = static_cast<int>(PageTextSource::Picture);

    // Text on the page: nothing else is asked, whatever the readers would say.
    QTest::newRow("text is text") << std::string("题目") << pdf_type << bytes << read_pdf << true << png << seen
                                  << std::string("题目") << page << Lines{} << 0;
    QTest::newRow("a PDF is read") << std::string("") << pdf_type << bytes << read_pdf << true << png << seen
                                   << std::string("第一页\n第二页") << from_pdf << Lines{} << 0;
    // C2 A0 is U+00A0 and E3 80 80 is U+3000 in UTF-8. Neither is ASCII white space, so a check
    // limited to ASCII would take this body for text and skip the picture.
    QTest::newRow("white space and no-break spaces count as blank")
        << std::string(" \n\xC2\xA0\t\xE3\x80\x80") << html << no_bytes << read_pdf << true << png << seen
        << std::string("图中的题目") << from_picture << Lines{} << 1;
    // A PDF that cannot be loaded ends the search: the body is returned as the page's own text and
    // no picture is tried.
    QTest::newRow("a PDF the browser cannot load again")
        << std::string("") << pdf_type << Outcome::failure("文档超过 64 MiB") << read_pdf << true << png << seen
        << std::string("") << page << Lines{"读取 PDF 失败: 文档超过 64 MiB"} << 0;
    // The returned text is the original "\n": a failed fallback gives the body back as it was and
    // does not turn it into an empty string.
    QTest::newRow("a PDF the reader refuses")
        << std::string("\n") << pdf_type << bytes << Outcome::failure("PDF 文件已加密，需要密码才能打开") << true << png
        << seen << std::string("\n") << page << Lines{"读取 PDF 失败: PDF 文件已加密，需要密码才能打开"} << 0;
    // A scanned paper: the pictures of its pages are in view.
    QTest::newRow("a PDF without text") << std::string("") << pdf_type << bytes << Outcome::success(" \n") << true << png
                                        << seen << std::string("图中的题目") << from_picture
                                        << Lines{"PDF 中没有文字（可能是扫描件），改为识别页面图片"} << 1;
    QTest::newRow("a picture") << std::string("") << html << no_bytes << read_pdf << true << png << seen
                               << std::string("图中的题目") << from_picture << Lines{} << 1;
    // The scripted picture would work, so a count of 0 shows that readiness was asked for before a
    // screenshot was made.
    QTest::newRow("no recognition data: no picture taken")
        << std::string("") << html << no_bytes << read_pdf << false << png << seen << std::string("") << page
        << Lines{"跳过页面图片识别: 缺少文字识别数据"} << 0;
    QTest::newRow("a picture that cannot be taken")
        << std::string("") << html << no_bytes << read_pdf << true << Outcome::failure("等待浏览器响应超时") << seen
        << std::string("") << page << Lines{"页面截图失败: 等待浏览器响应超时"} << 1;
    QTest::newRow("recognition runs out of time")
        << std::string("") << html << no_bytes << read_pdf << true << png << Outcome::failure("文字识别超时（10000 毫秒）")
        << std::string("") << page << Lines{"识别页面图片失败: 文字识别超时（10000 毫秒）"} << 1;
    // Finding no text is not an error, so nothing is printed. The source goes back to the page
    // although a picture was taken.
    QTest::newRow("a picture without text") << std::string("") << html << no_bytes << read_pdf << true << png
                                            << Outcome::success("") << std::string("") << page << Lines{} << 1;
    // Without a type the controller tries neither reader, even though the bytes and the picture
    // would both be available.
    QTest::newRow("the type cannot be told")
        << std::string("") << Outcome::failure("标签页已关闭") << bytes << read_pdf << true << png << seen
        << std::string("") << page << Lines{"读取页面类型失败: 标签页已关闭"} << 0;
}

void BrowserControlTest::blank_page_falls_back_to_pdf_or_picture()
{
    QFETCH(std::string, body);
    QFETCH(Outcome, type);
    QFETCH(Outcome, bytes);
    QFETCH(Outcome, pdf);
    QFETCH(bool, data_present);
    QFETCH(Outcome, picture);
    QFETCH(Outcome, recognised);
    QFETCH(std::string, text);
    QFETCH(int, source);
    QFETCH(Lines, lines);
    QFETCH(int, pictures_taken);

    Harness h;
    auto page = std::make_shared<FakePage>();
    auto tab = page->default_tab;
    tab->bodies = {Outcome::success(body)};
    tab->type = type;
    tab->bytes = bytes;
    tab->picture = picture;
    h.automation->launches = {{page, ""}};
    auto pdf_reader = std::make_shared<FakePdfText>();
    pdf_reader->answer = pdf;
    auto picture_reader = std::make_shared<FakePictureText>();
    picture_reader->data_present = data_present;
    picture_reader->answer = recognised;
    BrowserEnvironment env = h.environment();
    env.pdf_text = pdf_reader;
    env.picture_text = picture_reader;

    BrowserControl control(env);
    test::FdCapture out;
    // Set to something other than Page and Pdf, so that in those rows the expected source shows
    // that the call wrote it.
    PageTextSource from = PageTextSource::Picture;
    const std::optional<std::string> content = value_of(control.get_current_page_content(&from));
    const Lines printed = out.lines();

    QVERIFY(content.has_value());
    QCOMPARE(*content, text);
    QCOMPARE(static_cast<int>(from), source);
    QCOMPARE(printed, lines);
    QCOMPARE(tab->picture_calls, pictures_taken);
    QCOMPARE(tab->reload_calls, 0);   // a blank read is an answer, not a failure to retry
    if (source == static_cast<int>(PageTextSource::Pdf)) {
        // 64u << 20 is 67108864 bytes, or 64 MiB, the size that the scripted load error also
        // names.
        QCOMPARE(tab->max_bytes_asked, std::size_t(64u << 20));
        QCOMPARE(pdf_reader->given, bytes.value);
        QCOMPARE(pdf_reader->max_characters, platform::kMaxPageTextCharacters);
    }
    // The picture has to reach the reader as it was taken. The check is tied to the source because
    // other rows may not call the reader at all.
    if (source == static_cast<int>(PageTextSource::Picture))
        QCOMPARE(picture_reader->given, picture.value);
    if (body == "题目")
        QCOMPARE(tab->type_calls, 0);   // a page with text costs nothing more
}

void BrowserControlTest::system_browser_mode()
{
    Harness h;
    h.runner->answers["xdg-open"] = [](const auto &) { return FakeRunner::exited(0); };

    test::FdCapture out;
    BrowserControl control(h.environment(false));
    QVERIFY(!control.automated());
    const std::optional<std::string> content = value_of(control.get_current_page_content());
    // Both calls report success with nothing launched, so code that asks for a connection first
    // needs no special case for this mode.
    const bool started = control.start_browser();
    const bool connected = control.ensure_browser_connected();
    const bool opened = control.open_url("https://example.test/pay");
    const Lines lines = out.lines();

    // The advice comes back as the page's content and not as a failure, so a caller cannot
    // recognise this mode by a missing value.
    QCOMPARE(content, std::optional<std::string>("Linux系统浏览器模式：请手动复制页面内容"));
    QVERIFY(started);
    QVERIFY(connected);
    QVERIFY(opened);
    // The presence check runs in this mode too; nothing is launched.
    QCOMPARE(lines, Lines{"找到可用浏览器: " + h.browser});
    QCOMPARE(h.automation->launch_count(), 0);
    const auto runs = h.runner->calls_of("xdg-open");
    QCOMPARE(runs.size(), std::size_t(1));
    QCOMPARE(runs[0].args, Lines{"https://example.test/pay"});
    QVERIFY(h.opener->opened.empty());

    // xdg-open's own failure status is the answer; nothing else is tried.
    h.runner->answers["xdg-open"] = [](const auto &) { return FakeRunner::exited(3); };
    QVERIFY(!control.open_url("https://example.test/pay"));
    QVERIFY(h.opener->opened.empty());

    // The fallback is also used by itself here, to show that the text does not depend on the
    // controller around it.
    SystemBrowserFallback system_browser(h.runner, h.opener, std::chrono::milliseconds(10000));
    QCOMPARE(system_browser.get_current_page_content(),
             std::string("Linux系统浏览器模式：请手动复制页面内容"));
}

void BrowserControlTest::lock_serialises_page_reads()
{
    Harness h;
    auto page = std::make_shared<FakePage>();
    h.automation->launches = {{page, ""}};
    BrowserEnvironment env = h.environment();
    env.settle_wait = std::chrono::milliseconds(200);
    BrowserControl control(env);

    // Each thread writes to its own element, and the test reads them after joining both threads,
    // so no further lock is needed.
    std::optional<std::string> results[2];
    const auto started = std::chrono::steady_clock::now();
    std::thread first([&] { results[0] = value_of(control.get_current_page_content()); });
    std::thread second([&] { results[1] = value_of(control.get_current_page_content()); });
    first.join();
    second.join();
    const auto elapsed = std::chrono::steady_clock::now() - started;

    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    qInfo("two page reads with a 200 ms settle wait took %lld ms", static_cast<long long>(ms));
    // The settling time is spent inside the controller's lock, so two reads need at least 2 x 200
    // ms. Reads that overlapped would finish soon after 200 ms.
    QVERIFY(elapsed >= std::chrono::milliseconds(400));
    QCOMPARE(page->default_tab->most_inside.load(), 1);
    QCOMPARE(results[0], std::optional<std::string>("page text"));
    QCOMPARE(results[1], std::optional<std::string>("page text"));

    // A navigation waits for a running read as well: it begins only after the third read
    // has read the body, at the end of its settle wait. The navigation is asked for once the
    // read is inside the controller (it has asked for the tab), so the read surely came first.
    std::promise<void> reading;
    std::atomic<bool> told{false};
    page->on_current_tab = [&] {
        // A promise can be set only once and a second set_value() throws, so later calls of the
        // hook must pass by without touching it.
        if (!told.exchange(true))
            reading.set_value();
    };
    std::thread reader([&] { (void)control.get_current_page_content(); });
    if (reading.get_future().wait_for(tavrix::test::scaled(std::chrono::milliseconds(10000))) != std::future_status::ready) {
        // Joined before QFAIL returns from the function: destroying a thread that is still
        // joinable ends the whole program.
        reader.join();
        QFAIL("the third read never asked for the tab");
    }
    std::thread opener([&] { control.open_url("https://example.test/"); });
    reader.join();
    opener.join();
    // Two reads from the first part and the third one. A navigation that slipped in before the
    // third body read would have recorded 2.
    QCOMPARE(page->body_reads_before_navigation, 3);
}

void BrowserControlTest::installer_walks_every_terminal_form()
{
    Harness h;
    // Even without automation the constructor checks for a browser and starts the installation, so
    // no launch gets mixed into the recorded calls.
    BrowserEnvironment env = h.environment(false);
    env.executables = {h.files.path("absent-1"), h.files.path("absent-2")};
    h.files.make("absent-2", false);   // present but not executable: counts as absent
    // Every terminal counts as installed, so each form is really tried and fails in its own way:
    // most cannot start, and deepin-terminal starts and ends with status 2.
    h.runner->answers["which"] = [](const auto &) { return FakeRunner::exited(0); };
    h.runner->answers["deepin-terminal"] = [](const auto &) { return FakeRunner::exited(2); };
    h.runner->answers["zenity"] = [](const auto &) { return FakeRunner::exited(1); };
    h.runner->answers["apt-cache"] = [](const auto &) {
        ProcessResult r = FakeRunner::exited(0);
        r.output = "chromium-browser | 1:85.0.4183.83-0ubuntu2 | http://archive.ubuntu.com/ubuntu focal/universe amd64 Packages\n";
        return r;
    };
    // Every other terminal "cannot start" (the fake's default).

    test::FdCapture out;
    BrowserControl control(env);
    const Lines lines = out.lines();

    // deepin-terminal stands in the list twice because it is tried in two argument forms. With it
    // there are 12 attempts.
    const Lines order = {"ukui-terminal", "kylin-terminal", "uos-terminal", "deepin-terminal",
                         "gnome-terminal", "deepin-terminal", "redflag-terminal",
                         "founder-terminal", "xterm", "lxterminal", "mate-terminal", "konsole"};
    Lines expected{"未找到可用浏览器，准备安装chromium-browser..."};
    for (const auto &terminal : order) {
        expected.push_back("终端 " + terminal + " 执行失败: " +
                           (terminal == "deepin-terminal"
                                ? std::string("退出状态 2")
                                : "无法启动 " + terminal + ": No such file or directory"));
    }
    // zenity could be started: its status is not consulted and no fallback lines follow.
    QCOMPARE(lines, expected);

    // The whole command is one argument, which the terminal splits itself. That is why the script
    // stands in double quotes here, while the form with separate arguments passes it bare.
    const std::string wrapped = std::string("bash -c \"") + kInstallScript + "\"";
    std::vector<RunCall> calls = h.runner->calls;
    QCOMPARE(calls.front().program, std::string("apt-cache"));
    QCOMPARE(calls.front().args, (Lines{"madison", "chromium-browser"}));
    QCOMPARE(calls.front().output, ProcessOutput::Capture);
    calls.erase(calls.begin());
    // After the apt-cache call is taken off, 12 pairs of `which` and terminal remain plus the
    // closing dialog: 12 x 2 + 1 = 25 calls.
    QCOMPARE(calls.size(), order.size() * 2 + 1);
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Each terminal is looked up right before it is tried, so the pair for entry i sits at 2i
        // and 2i + 1. Entry 4, for example, is at 8 and 9.
        const RunCall &which = calls[2 * i];
        const RunCall &terminal = calls[2 * i + 1];
        QCOMPARE(which.program, std::string("which"));
        QCOMPARE(which.args, Lines{order[i]});
        QCOMPARE(which.output, ProcessOutput::Discard);
        QCOMPARE(terminal.program, order[i]);
        QCOMPARE(terminal.output, ProcessOutput::Discard);
        QVERIFY(!terminal.limit.has_value());   // the user takes as long as they need
        Lines args{"-e", wrapped};
        // gnome-terminal gets the command as separate arguments after "--", so no quoting is
        // involved.
        if (i == 4)
            args = {"--", "bash", "-c", kInstallScript};
        // The second deepin-terminal attempt differs from the first, at index 3, in the option
        // alone.
        if (i == 5)
            args = {"--command", wrapped};
        QCOMPARE(terminal.args, args);
    }
    QCOMPARE(calls.back().program, std::string("zenity"));
    QCOMPARE(calls.back().output, ProcessOutput::PassThrough);
    QCOMPARE(calls.back().args, browser_error_dialog_args("chromium-browser"));
    QVERIFY(!calls.back().limit.has_value());
    // A later check gives false as well: the terminals have run, but still no executable file
    // exists.
    QVERIFY(!control.check_and_install_browser());
}

void BrowserControlTest::installer_which_that_cannot_run_is_a_failure()
{
    // A `which` that ends through a signal is a failure of that form; a plain non-zero status
    // is "not installed" and stays silent.
    Harness h;
    BrowserEnvironment env = h.environment(false);
    env.executables = {h.files.path("absent")};
    h.runner->answers["which"] = [](const std::vector<std::string> &args) {
        // The program being looked up is the first argument. One lookup out of the whole list is
        // killed, so exactly one failure line is expected and the walk has to go on after it.
        if (args[0] == "uos-terminal")
            return FakeRunner::killed("which", 15);
        return FakeRunner::exited(1);
    };

    test::FdCapture out;
    BrowserControl control(env);
    const Lines lines = out.lines();

    // No apt-cache to ask: the package keeps Debian's name.
    QCOMPARE(lines, (Lines{"未找到可用浏览器，准备安装chromium...",
                           "终端 uos-terminal 执行失败: which 被信号 15 终止",
                           "无法找到可用的终端程序，请手动安装chromium：",
                           "sudo apt install chromium"}));
    // Lookups and the dialog are the only programs allowed: a terminal whose lookup failed must
    // not be started.
    for (const auto &call : h.runner->calls)
        QVERIFY(call.program == "apt-cache" || call.program == "which" || call.program == "zenity");
}

void BrowserControlTest::installer_other_error_ends_the_check()
{
    // A runner that breaks in an unexpected way stops the installation with one line.
    Harness h;
    BrowserEnvironment env = h.environment(false);
    env.executables = {h.files.path("absent")};
    int calls = 0;
    h.runner->answers["which"] = [&calls](const auto &) -> ProcessResult {
        // An exception, unlike a failed result, belongs to no single terminal. It has to be caught
        // inside the check, since it would otherwise leave the constructor.
        if (++calls == 2)
            throw std::runtime_error("runner broke");
        return FakeRunner::exited(1);
    };

    test::FdCapture out;
    BrowserControl control(env);
    const Lines lines = out.lines();

    QCOMPARE(lines, (Lines{"未找到可用浏览器，准备安装chromium...",
                           "安装过程发生错误: runner broke"}));
    QCOMPARE(h.runner->calls.size(), std::size_t(3));   // apt-cache, two `which`: nothing after the failure
}

namespace {

// A listener of the session's choice: available or not; once started it listens until stopped.
// As the portal, it answers the binding from inside wait(), as the desktop's answer comes while
// the portal listener waits: bound, or unbound (then wait() returns for the fallback).
class StandInListener : public platform::KeyboardListener {
public:
    enum class Bind { NotAPortal, Bound, Unbound };
    // With the defaults this is an ordinary listener that binds nothing. The callback is needed
    // only when bind is Bound or Unbound, since wait() calls it in just those two cases.
    StandInListener(bool available, Bind bind = Bind::NotAPortal,
                    platform::wayland::PortalBindCallback on_bind = {})
        : available_(available), bind_(bind), on_bind_(std::move(on_bind))
    {
    }
    bool available(std::string *why) override
    {
        if (!available_ && why)
            *why = "not here";
        return available_;
    }
    // Always succeeds and drops the key callbacks: these tests are about which listener is chosen,
    // not about keys.
    bool start(platform::KeyCallback, platform::KeyCallback, std::string *) override { return true; }
    void wait() override
    {
        if (bind_ != Bind::NotAPortal) {
            // The desktop takes a moment to answer: a browser start must wait for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // Called on the thread that runs wait() and without mutex_ held, so the callback may
            // call stop() without blocking on it.
            on_bind_(bind_ == Bind::Bound, bind_ == Bind::Bound ? "" : "did not bind tavrix-get-answer");
            if (bind_ == Bind::Unbound)
                return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits for the flag and not for the bare notification, so a stop() that comes before the
        // wait is not lost and a spurious wake-up does not end it.
        stopped_cv_.wait(lock, [this] { return stopped_; });
    }
    void stop() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        stopped_cv_.notify_all();
    }

private:
    const bool available_;
    const Bind bind_;
    const platform::wayland::PortalBindCallback on_bind_;
    std::mutex mutex_;
    std::condition_variable stopped_cv_;
    bool stopped_ = false;
};

} // namespace

void BrowserControlTest::browser_display_follows_the_hotkey_route_data()
{
    QTest::addColumn<bool>("wayland");
    QTest::addColumn<QString>("portal");  // absent, binds, unbound
    QTest::addColumn<bool>("keyboards");
    QTest::addColumn<bool>("xwayland");
    QTest::addColumn<int>("route");
    QTest::addColumn<bool>("x11_browser");
    using R = platform::KeyRoute;
    QTest::newRow("X11 session") << false << "absent" << false << true << int(R::X11Session) << false;
    // The portal and the keyboards would both work, yet an X11 session uses neither, so their
    // presence must not change the route.
    QTest::newRow("X11 session, keyboards readable") << false << "binds" << true << true << int(R::X11Session) << false;
    QTest::newRow("Wayland, portal binds") << true << "binds" << false << true << int(R::Portal) << false;
    QTest::newRow("Wayland, no portal, keyboards readable") << true << "absent" << true << true << int(R::Keyboards) << false;
    // With Xwayland the only listener left, keys are heard just where X11 windows have them, so
    // the browser has to become an X11 client too.
    QTest::newRow("Wayland, neither (GNOME 43)") << true << "absent" << false << true << int(R::XwaylandOnly) << true;
    QTest::newRow("Wayland, portal binds nothing (Plasma 5.27)") << true << "unbound" << false << true << int(R::XwaylandOnly) << true;
    // An unbound portal does not lead straight to Xwayland: readable keyboards come first, and
    // with them the browser needs no extra switch.
    QTest::newRow("Wayland, portal binds nothing, keyboards readable") << true << "unbound" << true << true << int(R::Keyboards) << false;
    // With nothing listening an X11 browser would gain nothing, so the switches stay as they are.
    QTest::newRow("Wayland, no Xwayland either") << true << "absent" << false << false << int(R::None) << false;
}

// The session's listener chooses on its own thread while the browser starts: the launch waits
// for the choice and becomes an X11 client exactly where only X11 windows are heard.
void BrowserControlTest::browser_display_follows_the_hotkey_route()
{
    QFETCH(bool, wayland);
    QFETCH(QString, portal);
    QFETCH(bool, keyboards);
    QFETCH(bool, xwayland);
    QFETCH(int, route);
    QFETCH(bool, x11_browser);

    // Declared before the listener and the controller, which both refer to it, so it is destroyed
    // after them.
    platform::KeyRouteNotice notice;
    platform::wayland::SessionListenerParts parts;
    parts.wayland = wayland;
    parts.route = &notice;
    parts.portal = [portal](platform::wayland::PortalBindCallback on_bind) -> std::unique_ptr<platform::KeyboardListener> {
        // The absent portal is a listener that reports itself unavailable. It never gets the
        // callback, so no binding result can come from it.
        if (portal == "absent")
            return std::make_unique<StandInListener>(false);
        return std::make_unique<StandInListener>(
            true, portal == "binds" ? StandInListener::Bind::Bound : StandInListener::Bind::Unbound, std::move(on_bind));
    };
    parts.keyboards = [keyboards] { return std::make_unique<StandInListener>(keyboards); };
    parts.x11 = [xwayland] { return std::make_unique<StandInListener>(xwayland); };
    std::unique_ptr<platform::KeyboardListener> listener = platform::wayland::make_session_listener(parts);

    Harness h;
    BrowserEnvironment env = h.environment();
    env.start_in_background = true;
    const std::chrono::milliseconds limit = test::scaled(std::chrono::milliseconds(20000));
    // The background start calls this and blocks in it until the listener has made its choice or
    // the limit runs out.
    env.key_route = [&notice, limit] { return notice.await(limit); };
    test::FdCapture out;
    QElapsedTimer timer;
    timer.start();
    // Its start is under way, holds the console (its lines first) and waits for the choice,
    // which the listener makes on its thread and prints, as the key watch does.
    BrowserControl control(env);
    std::thread watch([&listener] {
        // Lets the browser's start get going first, so that the route is really awaited and not
        // already there when the start asks for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string why;
        if (listener->available(&why) && listener->start({}, {}, &why))
            listener->wait();
    });
    // Returns when the background start is over, so the launch options checked below are complete
    // by then.
    control.finish_start();
    const qint64 started_ms = timer.elapsed();
    // Ends the listener's wait(), which otherwise lasts until it is stopped: joining the watch
    // thread first would block.
    listener->stop();
    watch.join();
    const Lines lines = out.lines();
    // The choice reached the start; the wait did not run out (the listener's line waits for
    // the start, so the route must not wait for the line).
    QVERIFY2(started_ms < limit.count() / 2, qPrintable(QString("the start took %1 ms").arg(started_ms)));

    // Asked with no waiting time: the choice has been made and stays readable after the start has
    // used it.
    QCOMPARE(int(notice.await(std::chrono::milliseconds(0))), route);
    QCOMPARE(h.automation->launch_count(), 1);
    // The route adds at most one switch, placed at the end, and leaves the others as in any launch
    // of a normal user.
    Lines expected = kSwitches;
    if (x11_browser)
        expected.push_back("--ozone-platform=x11");
    QCOMPARE(h.automation->options_seen.front().switches, expected);
    if (!x11_browser)
        QVERIFY(std::find(lines.begin(), lines.end(), X11_BROWSER_CHOICE) == lines.end());
}

QTEST_GUILESS_MAIN(BrowserControlTest)
#include "test_browser_control.moc"
