#include "browser/browser_control.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/console.h"
#include "platform/console_hold.h"

namespace tavrix {

using platform::print_line;

const std::vector<std::string> BROWSER_EXECUTABLES = {
    "/usr/bin/google-chrome",
    "/usr/bin/chromium-browser",
    "/usr/bin/chromium",
    "/snap/bin/chromium",
};

// The automated browser runs with a window: the user reads and works in it, on real sites, so
// its renderers stay sandboxed wherever Chromium can do that.
const std::vector<std::string> BROWSER_SWITCHES = {
    "--disable-dev-shm-usage",
    "--disable-gpu",
    "--disable-software-rasterizer",
    "--disable-extensions",
};

const char *const NO_SANDBOX_SWITCH = "--no-sandbox";

// Chromium picks Wayland by itself on a Wayland session; this keeps it on Xwayland, where the
// RECORD listener hears what is typed into it.
const char *const X11_BROWSER_SWITCH = "--ozone-platform=x11";
const char *const X11_BROWSER_CHOICE =
    "Wayland 会话: 快捷键只能经 Xwayland 读取，自动化浏览器以 X11 程序启动 (--ozone-platform=x11)，在其中按 Shift+Q 有效";

const char *const SYSTEM_BROWSER_PAGE_TEXT = "Linux系统浏览器模式：请手动复制页面内容";

namespace {
// Why a read failed before the browser was asked anything; nothing prints these.
const char *const kNotConnected = "浏览器未连接";
const char *const kNoTab = "浏览器没有页面标签";
// A browser without a page tab is an answer, not a fault: nothing to reload.
constexpr int kNoTabCode = 1;
const char kPdfType[] = "application/pdf";

// No visible character: white space, including the no-break and ideographic spaces a page uses
// for layout.
bool blank(const std::string &text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
            continue;
        if (text.compare(i, 2, "\xC2\xA0") == 0) {
            ++i;
            continue;
        }
        if (text.compare(i, 3, "\xE3\x80\x80") == 0) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// The key watch's choice takes a portal probe and, where there is a portal, the desktop's answer
// to the binding (about a second on KDE Plasma). A browser that would wait longer starts as
// Chromium chooses; the next start asks again.
constexpr std::chrono::milliseconds kKeyRouteWait{10000};
std::atomic<bool> x11_browser_announced{false};

platform::KeyRoute session_key_route()
{
    if (!platform::wayland_session())
        return platform::KeyRoute::X11Session;
    return platform::session_key_route().await(kKeyRouteWait);
}
} // namespace

// ---------------------------------------------------------------------------------------------

SystemBrowserFallback::SystemBrowserFallback(std::shared_ptr<platform::ProcessRunner> runner,
                                         std::shared_ptr<platform::UrlOpener> opener,
                                         std::chrono::milliseconds xdg_open_limit)
    : runner_(runner ? std::move(runner) : platform::make_process_runner()),
      opener_(opener ? std::move(opener) : platform::make_desktop_url_opener()),
      xdg_open_limit_(xdg_open_limit)
{
}

bool SystemBrowserFallback::open_url(const std::string &url)
{
    const platform::ProcessResult run =
        runner_->run("xdg-open", {url}, platform::ProcessOutput::Discard, xdg_open_limit_);
    if (run.started && !run.timed_out && !run.signalled && run.error.empty()) {
        // A clean exit, whatever its status, is xdg-open's own answer: nothing else is tried.
        return run.exit_status == 0;
    }

    const std::string failure = run.error.empty() ? std::string("xdg-open 运行失败") : run.error;
    print_line("打开URL失败: " + failure);
    return opener_->open(url).has_value();
}

std::string SystemBrowserFallback::get_current_page_content() const
{
    return SYSTEM_BROWSER_PAGE_TEXT;
}

// ---------------------------------------------------------------------------------------------

BrowserControl::BrowserControl(BrowserEnvironment environment)
    : environment_(std::move(environment))
{
    if (!environment_.runner)
        environment_.runner = platform::make_process_runner();
    if (!environment_.opener)
        environment_.opener = platform::make_desktop_url_opener();

    system_browser_ = std::make_unique<SystemBrowserFallback>(environment_.runner, environment_.opener,
                                                          environment_.xdg_open_limit);
    if (!environment_.start_in_background) {
        // On the constructing thread before anyone else can see this object, so no lock.
        check_and_install_browser();
        if (automated())
            start_browser();  // a failed launch is retried by the next operation
        return;
    }
    // Looking for a browser may open an installer's terminal that waits for the user, and a
    // launch takes seconds: neither on the constructing thread, which may be the window's.
    // Operations that need the browser wait for this first (finish_start).
    const auto start = [this] {
        check_and_install_browser();
        if (automated())
            launch(launch_options());
    };
    auto hold = std::make_shared<platform::ConsoleHold>();
    try {
        starting_ = std::thread([start, hold] {
            platform::ConsoleHold::print_through_holds();
            start();
            hold->release();
        });
    } catch (const std::system_error &) {
        hold->release();
        start();
    }
}

BrowserControl::~BrowserControl()
{
    finish_start();
}

void BrowserControl::finish_start()
{
    std::lock_guard<std::mutex> guard(starting_mutex_);
    if (starting_.joinable())
        starting_.join();
}

bool BrowserControl::start_browser()
{
    if (!automated())
        return true;
    {
        std::lock_guard<std::mutex> guard(page_lock_);
        if (closing_)
            return false;
    }
    finish_start();
    return launch(launch_options());
}

platform::LaunchOptions BrowserControl::launch_options()
{
    const bool without_sandbox = environment_.as_root || sandbox_unavailable_;
    if (without_sandbox && !sandbox_warned_) {
        sandbox_warned_ = true;
        print_line(environment_.as_root ? "警告: 以 root 身份运行，浏览器无法启用沙箱，将以 --no-sandbox 启动浏览器"
                                        : "警告: 系统不支持浏览器沙箱（不允许普通用户创建用户命名空间，也没有 setuid 沙箱程序），将以 --no-sandbox 启动浏览器");
    }
    platform::LaunchOptions options;
    if (without_sandbox)
        options.switches.push_back(NO_SANDBOX_SWITCH);
    for (const auto &option : BROWSER_SWITCHES)
        options.switches.push_back(option);

    for (const auto &path : environment_.executables) {
        std::error_code ec;
        // Existence only: the module reports a file it cannot start as a launch failure.
        if (std::filesystem::exists(path, ec) && !ec) {
            options.executable = path;
            print_line("找到浏览器: " + path);
            break;
        }
    }
    return options;
}

platform::LaunchOptions BrowserControl::for_key_route(platform::LaunchOptions options)
{
    if (key_route_ == platform::KeyRoute::Unknown)
        key_route_ = environment_.key_route ? environment_.key_route() : session_key_route();
    if (key_route_ != platform::KeyRoute::XwaylandOnly)
        return options;
    options.switches.push_back(X11_BROWSER_SWITCH);
    if (!x11_browser_announced.exchange(true))
        print_line(X11_BROWSER_CHOICE);
    return options;
}

bool BrowserControl::launch(const platform::LaunchOptions &given)
{
    const platform::LaunchOptions options = for_key_route(given);
    std::string error;
    platform::LaunchFailure failure = platform::LaunchFailure::Other;
    std::shared_ptr<platform::BrowserPage> opened = environment_.automation->open(options, &error, &failure);
    if (!opened && failure == platform::LaunchFailure::SandboxUnavailable && !sandbox_unavailable_ &&
        !environment_.as_root) {
        // Once more, the only way this system lets Chromium run at all. The user browses real
        // sites in it, so this is said where they look, not only on the console.
        sandbox_unavailable_ = true;
        if (environment_.warn)
            environment_.warn("警告: 浏览器无法在沙箱中启动，已改为以 --no-sandbox 启动（" + error + "）");
        return launch(launch_options());
    }
    if (!opened) {
        if (error.empty())
            error = "浏览器没有返回页面";
        print_line("浏览器启动失败: " + error);
        print_line("将使用系统浏览器模式");
        return false;
    }
    // The earlier browser, if any, is left running: the user may still have work in it.
    bool closing;
    {
        std::lock_guard<std::mutex> guard(page_lock_);
        page = opened;
        closing = closing_;
    }
    if (closing) {
        // The client began to quit while this browser started.
        std::string ignored;
        opened->close(&ignored);
        return false;
    }
    return true;
}

void BrowserControl::close_browser()
{
    std::shared_ptr<platform::BrowserPage> current;
    {
        std::lock_guard<std::mutex> guard(page_lock_);
        closing_ = true;
        current = page;
    }
    if (!automated() || !current)
        return;
    std::string error;
    if (!current->close(&error))
        print_line("关闭浏览器失败: " + error);
}

bool BrowserControl::ensure_browser_connected()
{
    if (!automated())
        return true;
    finish_start();
    if (!page)
        return start_browser();

    std::string title;
    std::string error;
    if (page->title(&title, &error))
        return true;
    {
        // Gone because the client closed it: nothing to reconnect to.
        std::lock_guard<std::mutex> guard(page_lock_);
        if (closing_)
            return false;
    }
    print_line("浏览器连接已断开，尝试重新连接...");
    return start_browser();
}

bool BrowserControl::open_url(const std::string &url)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!automated())
        return system_browser_->open_url(url);

    // Without a browser the system browser is not tried: the automated one is the one that
    // will be read later, so opening elsewhere would mislead.
    if (!ensure_browser_connected())
        return false;

    std::string error;
    if (page->navigate(url, &error))
        return true;
    if (error.empty())
        error = "导航失败";
    print_line("打开URL失败: " + error);
    return system_browser_->open_url(url);
}

Expected<std::string> BrowserControl::get_current_page_content(PageTextSource *source)
{
    PageTextSource ignored;
    if (!source)
        source = &ignored;
    *source = PageTextSource::Page;
    std::lock_guard<std::mutex> guard(lock_);
    if (!automated())
        return system_browser_->get_current_page_content();

    if (!ensure_browser_connected())
        return unexpected(kNotConnected);

    // First attempt: read what the tab shows now, without disturbing it.
    Expected<std::string> text = read_current_tab(false, source);
    if (text || text.error().code == kNoTabCode)
        return text;
    print_line("获取当前标签页内容失败: " +
               (text.error().message.empty() ? std::string("未知错误") : text.error().message));

    if (!ensure_browser_connected())
        return unexpected(kNotConnected);

    // Second attempt: a reload gets past a page that was stuck half-loaded.
    return read_current_tab(true, source);
}

Expected<std::string> BrowserControl::read_current_tab(bool reload_first, PageTextSource *source)
{
    std::string error;
    std::shared_ptr<platform::BrowserTab> tab;
    if (!page->current_tab(&tab, &error))
        return unexpected(error);
    if (!tab)
        return unexpected(kNoTab, kNoTabCode);
    if (reload_first && !tab->reload(&error))
        return unexpected(error);
    std::this_thread::sleep_for(environment_.settle_wait);
    std::string text;
    if (!tab->body_text(&text, &error))
        return unexpected(error);
    if (!blank(text))
        return text;

    // Nothing to read as text. Whatever the steps below cannot read leaves the page's own
    // (blank) text, and with it the usual failure.
    std::string type;
    if (!tab->document_type(&type, &error)) {
        print_line("读取页面类型失败: " + error);
        return text;
    }
    std::string found;
    if (type == kPdfType) {
        bool scanned = false;
        if (read_pdf(*tab, &found, &scanned)) {
            *source = PageTextSource::Pdf;
            return found;
        }
        // A scanned paper holds pictures of its pages: the view shows them as any picture.
        if (!scanned)
            return text;
    }
    if (read_picture(*tab, &found)) {
        *source = PageTextSource::Picture;
        return found;
    }
    return text;
}

bool BrowserControl::read_pdf(platform::BrowserTab &tab, std::string *text, bool *scanned)
{
    if (!environment_.pdf_text) {
        print_line("读取 PDF 失败: PDF 读取模块不可用");
        return false;
    }
    std::string bytes, error;
    if (!tab.document_bytes(environment_.max_pdf_bytes, environment_.pdf_load_limit, &bytes, &error)) {
        print_line("读取 PDF 失败: " + error);
        return false;
    }
    std::string read;
    if (!environment_.pdf_text->text(bytes, platform::kMaxPageTextCharacters, environment_.pdf_text_limit, &read,
                                     &error)) {
        print_line("读取 PDF 失败: " + error);
        return false;
    }
    if (blank(read)) {
        print_line("PDF 中没有文字（可能是扫描件），改为识别页面图片");
        *scanned = true;
        return false;
    }
    *text = std::move(read);
    return true;
}

bool BrowserControl::read_picture(platform::BrowserTab &tab, std::string *text)
{
    if (!environment_.picture_text)
        return false;
    std::string error;
    if (!environment_.picture_text->ready(&error)) {
        print_line("跳过页面图片识别: " + error);
        return false;
    }
    std::string png;
    if (!tab.screenshot(environment_.screenshot_limit, &png, &error)) {
        print_line("页面截图失败: " + error);
        return false;
    }
    std::string read;
    if (!environment_.picture_text->recognise(png, environment_.recognition_limit, &read, &error)) {
        print_line("识别页面图片失败: " + error);
        return false;
    }
    if (blank(read))
        return false;
    *text = std::move(read);
    return true;
}

} // namespace tavrix
