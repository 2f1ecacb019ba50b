#pragma once
// The client's one way to a web browser: an automated Chromium-family browser when the
// automation module is loaded, else the desktop's default browser (which cannot be read).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser_automation.h"
#include "platform/document_text.h"
#include "platform/expected.h"
#include "platform/keyboard_listener.h"
#include "platform/process_runner.h"
#include "platform/url_opener.h"

namespace tavrix {

extern const std::vector<std::string> BROWSER_EXECUTABLES;
extern const std::vector<std::string> BROWSER_SWITCHES;
// Put in front of BROWSER_SWITCHES only where the browser cannot run sandboxed.
extern const char *const NO_SANDBOX_SWITCH;  // "--no-sandbox"
// Added after BROWSER_SWITCHES where the hotkeys hear only X11 windows (through Xwayland).
extern const char *const X11_BROWSER_SWITCH;  // "--ozone-platform=x11"
extern const char *const X11_BROWSER_CHOICE;  // the line printed once when it is added
extern const char *const SYSTEM_BROWSER_PAGE_TEXT;  // "Linux系统浏览器模式：请手动复制页面内容"
// What the installer runs in a terminal, and its dialog when no terminal works, for the
// distribution's Chromium package.
std::string browser_install_script(const std::string &package);
std::vector<std::string> browser_error_dialog_args(const std::string &package);

struct BrowserEnvironment {
    // Null selects the system-browser mode for the controller's whole life.
    std::shared_ptr<platform::BrowserAutomation> automation;
    std::shared_ptr<platform::ProcessRunner> runner;   // null: the real one
    std::shared_ptr<platform::UrlOpener> opener;       // null: the desktop's
    std::vector<std::string> executables = BROWSER_EXECUTABLES;
    std::chrono::milliseconds settle_wait{1000};       // before each page read
    std::chrono::milliseconds xdg_open_limit{10000};
    // The constructor only begins looking for a browser (offering to install one where there is
    // none) and starting it, and returns; the first operation that needs the browser waits for it. Lines the start prints still come before any line
    // printed after the construction.
    bool start_in_background = false;
    // Chromium refuses to run sandboxed as root.
    bool as_root = ::geteuid() == 0;
    // Told, from whichever thread launches, once the browser has to go without its sandbox
    // because a sandboxed start failed: the text says so and why.
    std::function<void(const std::string &)> warn;
    // Where a page read finds no text: the PDF the tab shows, else a picture of the view. Null
    // leaves that step out.
    std::shared_ptr<platform::PdfText> pdf_text;
    std::shared_ptr<platform::PictureText> picture_text;
    // A PDF is loaded by the browser (up to this size and time) and then read (up to this time);
    // a picture is taken (as a browser command) and recognised (up to this time).
    std::size_t max_pdf_bytes = 64u << 20;
    std::chrono::milliseconds pdf_load_limit{20000};
    std::chrono::milliseconds pdf_text_limit{10000};
    std::chrono::milliseconds screenshot_limit{5000};
    std::chrono::milliseconds recognition_limit{10000};
    // Where the hotkeys come from; asked before a launch, on the thread that launches. Null: the
    // session listener's choice, waited for on a Wayland session (the key watch starts with the
    // browser and makes it within seconds).
    std::function<platform::KeyRoute()> key_route;
};

// Where the text of a page read came from.
enum class PageTextSource {
    Page,     // the page's own text
    Pdf,      // the PDF the tab shows
    Picture,  // recognised in a picture of the view: the user should check it
};

// The desktop's default browser, used when there is no automated one (and for a URL the automated
// one could not open). Opens links only; what it shows cannot be read.
class SystemBrowserFallback {
public:
    SystemBrowserFallback(std::shared_ptr<platform::ProcessRunner> runner,
                        std::shared_ptr<platform::UrlOpener> opener,
                        std::chrono::milliseconds xdg_open_limit);
    bool open_url(const std::string &url);
    std::string get_current_page_content() const;

private:
    std::shared_ptr<platform::ProcessRunner> runner_;
    std::shared_ptr<platform::UrlOpener> opener_;
    std::chrono::milliseconds xdg_open_limit_;
};

class BrowserControl {
public:
    // Runs the presence check (and installer), then launches the browser in automated mode.
    explicit BrowserControl(BrowserEnvironment environment);
    // Waits for a start still running in the background.
    ~BrowserControl();

    bool automated() const { return environment_.automation != nullptr; }

    // Both hold the controller lock for their whole run.
    bool open_url(const std::string &url);
    // Fails when no page could be read, even after a reload. *source, when given, says where the
    // text came from.
    Expected<std::string> get_current_page_content(PageTextSource *source = nullptr);

    bool start_browser();
    bool ensure_browser_connected();
    bool check_and_install_browser();
    // Waits until a start that the constructor began in the background is over; the operations
    // above do this first. Harmless when none runs.
    void finish_start();

    // The client is quitting: asks the browser to quit so that its profile records a clean
    // exit, and waits a short while for it. From then on nothing launches a browser any more.
    // Does not wait for an operation in progress, which fails once the browser is gone.
    void close_browser();

private:
    platform::LaunchOptions launch_options();
    bool launch(const platform::LaunchOptions &options);
    // The options with the switch the hotkeys' route asks for, if any.
    platform::LaunchOptions for_key_route(platform::LaunchOptions options);
    // One read of the tab in front after the settle wait, reloading it first when asked; fails
    // with code 1 when the browser has no page tab.
    Expected<std::string> read_current_tab(bool reload_first, PageTextSource *source);
    // The text of the PDF the tab shows; false, with a console line saying why, where there is
    // none. *scanned: the PDF was read and holds no text (pictures of pages).
    bool read_pdf(platform::BrowserTab &tab, std::string *text, bool *scanned);
    // The text recognised in a picture of the tab's view; false where there is none.
    bool read_picture(platform::BrowserTab &tab, std::string *text);

    BrowserEnvironment environment_;
    std::shared_ptr<platform::BrowserPage> page;   // written under lock_ and page_lock_
    std::unique_ptr<SystemBrowserFallback> system_browser_;
    std::mutex lock_;
    std::thread starting_;
    std::mutex starting_mutex_;  // one joiner at a time
    std::mutex page_lock_;                         // lets close_browser() read page without lock_
    bool closing_ = false;                         // under page_lock_
    // A sandboxed launch failed for want of a sandbox: every later launch goes without it.
    // Both under lock_, or on the starting thread before any operation may run.
    bool sandbox_unavailable_ = false;
    bool sandbox_warned_ = false;
    // Asked again while Unknown. Under lock_, or on the starting thread like the two above.
    platform::KeyRoute key_route_ = platform::KeyRoute::Unknown;
};

} // namespace tavrix
