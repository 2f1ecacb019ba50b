#pragma once
// A Chromium-family browser driven over the DevTools protocol. The implementation lives in the
// run-time module libtavrix_automation.so; the rest of the client knows only these classes.
// Every call blocks for at most its own time-out and reports failure as false plus *error.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tavrix::platform {

// Characters (UTF-16 units, as the page counts them) of text in one page read, whatever the text
// comes from: the page's body and frames, a PDF shown in the tab. A long book chapter has some
// hundred thousand.
inline constexpr std::size_t kMaxPageTextCharacters = 8u << 20;

struct LaunchOptions {
    static constexpr std::chrono::milliseconds kShippedLaunchTimeout{20000};
    static constexpr std::chrono::milliseconds kShippedBodyReadTimeout{5000};

    std::vector<std::string> switches;   // given to the browser in this order
    std::string executable;              // empty: the module looks for a browser on PATH
    // How long a started browser may take to answer at all, and one whole read of a page's body
    // text, for every page of this browser. The client keeps the shipped values.
    std::chrono::milliseconds launch_timeout = kShippedLaunchTimeout;
    std::chrono::milliseconds body_read_timeout = kShippedBodyReadTimeout;
};

class BrowserTab {
public:
    virtual ~BrowserTab() = default;
    // The rendered text of the tab's body element; empty text for an empty body.
    virtual bool body_text(std::string *text, std::string *error) = 0;
    virtual bool reload(std::string *error) = 0;
    // The MIME type of the document the tab shows, as the browser determined it from the
    // response ("text/html", "application/pdf", ...), not as the page claims it.
    virtual bool document_type(std::string *mime_type, std::string *error) = 0;
    // The bytes of the document the tab shows, loaded once more by the browser for that page, so
    // that the user's cookies and session apply. Fails beyond max_bytes and after timeout.
    virtual bool document_bytes(std::size_t max_bytes, std::chrono::milliseconds timeout, std::string *bytes,
                                std::string *error) = 0;
    // A PNG picture of the part of the page the tab shows, at the size it is shown.
    virtual bool screenshot(std::chrono::milliseconds timeout, std::string *png, std::string *error) = 0;
};

// Handle on one launched browser. It stays valid while that browser runs, whichever tabs the
// user opens or closes.
class BrowserPage {
public:
    virtual ~BrowserPage() = default;
    // Succeeds while the browser is reachable; fails at once when its pipe is closed.
    virtual bool title(std::string *title, std::string *error) = 0;
    // The result of the navigation (e.g. a net error page) is not reported; only protocol
    // errors and time-outs fail.
    virtual bool navigate(const std::string &url, std::string *error) = 0;
    // false on error; true with *tab empty when the browser has no page tab.
    virtual bool current_tab(std::shared_ptr<BrowserTab> *tab, std::string *error) = 0;
    // Asks the browser to quit as its own menu's "exit" does, so that its profile records a
    // clean exit, and waits a short while for it to end. false with *error when it did not end
    // in time; it is then told to quit by losing its connection. A browser already gone is true.
    virtual bool close(std::string *error) = 0;
};

// Why open() failed, where the caller can do something about it.
enum class LaunchFailure {
    Other,
    // The browser refused to start sandboxed: the system offers neither user namespaces nor
    // a setuid sandbox helper.
    SandboxUnavailable,
};

class BrowserAutomation {
public:
    virtual ~BrowserAutomation() = default;
    // Starts a browser with a visible window and returns a handle, or null with *error (and
    // *failure when given) set.
    virtual std::shared_ptr<BrowserPage> open(const LaunchOptions &options, std::string *error,
                                              LaunchFailure *failure = nullptr) = 0;
};

} // namespace tavrix::platform

// The module's one exported entry point.
extern "C" {
typedef tavrix::platform::BrowserAutomation *(*TavrixAutomationCreateFn)();
#define TAVRIX_AUTOMATION_ENTRY "tavrix_automation_create"
}
