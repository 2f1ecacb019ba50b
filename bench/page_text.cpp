// Reads the current tab's text through the automation module, loaded and called the way the
// client loads and calls it (the module beside the executable, the client's launch switches, the
// same BrowserPage/BrowserTab operations). Driven over stdin so that a comparison script can
// interleave it with another reader of the same pages:
//
//   open URL MARKER   navigate the browser's tab to URL and wait (bounded) until the body text
//                     ends with MARKER, i.e. the whole page has arrived and been laid out;
//                     answers {"ok":true} or {"ok":false,"error":...}
//   load URL TITLE    navigate to URL (a page of unknown text) and wait (bounded) until the tab's
//                     title is TITLE (the rest of the line) and two reads 200 ms apart agree;
//                     answers {"ok":true,"bytes":B}
//   read N            N timed reads; answers {"ok":true,"bytes":B,"read_ms":[...],"body_ms":[...]}
//                     read_ms: current tab + body text, what one page read of the client costs
//                     without its fixed settle wait; body_ms: the body text call alone
//   text              one read; answers {"ok":true,"text":T}
//   quit
//
// One JSON line per command on stdout. --switch S (repeatable) adds a browser switch after the
// client's own, e.g. a window position so that two browsers on one screen do not cover each other.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/automation_loader.h"
#include "platform/json.h"

using tavrix::cdp::Json;
using Clock = std::chrono::steady_clock;
using namespace tavrix::platform;

namespace {

// The client's launch switches, in its order.
const char *const kSwitches[] = {"--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                                 "--disable-software-rasterizer", "--disable-extensions"};

void answer(const Json &json)
{
    std::cout << json.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

Json failure(const std::string &why)
{
    return Json{{"ok", false}, {"error", why}};
}

bool ends_with(const std::string &text, const std::string &tail)
{
    std::size_t end = text.find_last_not_of(" \n\t");
    if (end == std::string::npos)
        return false;
    return end + 1 >= tail.size() && text.compare(end + 1 - tail.size(), tail.size(), tail) == 0;
}

bool read_once(BrowserPage &page, std::string *text, double *read_ms, double *body_ms, std::string *error)
{
    const auto t0 = Clock::now();
    std::shared_ptr<BrowserTab> tab;
    if (!page.current_tab(&tab, error))
        return false;
    if (!tab) {
        *error = "no current tab";
        return false;
    }
    const auto t1 = Clock::now();
    if (!tab->body_text(text, error))
        return false;
    const auto t2 = Clock::now();
    *read_ms = std::chrono::duration<double, std::milli>(t2 - t0).count();
    *body_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::string executable = "/usr/bin/chromium";
    std::vector<std::string> extra_switches;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--executable")
            executable = argv[++i];
        else if (std::string(argv[i]) == "--switch")
            extra_switches.push_back(argv[++i]);
    }

    std::string error;
    auto loaded = load_automation_module(default_automation_module_paths());
    if (!loaded) {
        answer(failure(loaded.error().message));
        return 1;
    }
    auto automation = *loaded;
    LaunchOptions options;
    for (const char *s : kSwitches)
        options.switches.push_back(s);
    for (const auto &s : extra_switches)
        options.switches.push_back(s);
    options.executable = executable;
    auto page = automation->open(options, &error);
    if (!page) {
        answer(failure(error));
        return 1;
    }
    answer(Json{{"ok", true}, {"ready", true}});

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "quit")
            break;
        if (command == "open") {
            std::string url, marker;
            words >> url >> marker;
            if (!page->navigate(url, &error)) {
                answer(failure(error));
                continue;
            }
            const auto deadline = Clock::now() + std::chrono::seconds(60);
            bool loaded = false;
            while (!loaded && Clock::now() < deadline) {
                std::string text;
                double a, b;
                if (read_once(*page, &text, &a, &b, &error) && ends_with(text, marker))
                    loaded = true;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            answer(loaded ? Json{{"ok", true}} : failure("the page did not finish loading: " + error));
        } else if (command == "load") {
            std::string url, title;
            words >> url;
            std::getline(words >> std::ws, title);
            if (!page->navigate(url, &error)) {
                answer(failure(error));
                continue;
            }
            const auto deadline = Clock::now() + std::chrono::seconds(60);
            std::string previous = "\x01 nothing read yet";
            bool loaded = false;
            while (!loaded && Clock::now() < deadline) {
                std::string shown, text;
                double a, b;
                if (page->title(&shown, &error) && shown == title && read_once(*page, &text, &a, &b, &error) &&
                    !text.empty()) {
                    loaded = text == previous;
                    previous = std::move(text);
                }
                if (!loaded)
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            answer(loaded ? Json{{"ok", true}, {"bytes", previous.size()}}
                          : failure("the page did not settle: " + error));
        } else if (command == "text") {
            std::string text;
            double a, b;
            if (read_once(*page, &text, &a, &b, &error))
                answer(Json{{"ok", true}, {"text", text}});
            else
                answer(failure(error));
        } else if (command == "read") {
            int runs = 0;
            words >> runs;
            Json reads = Json::array(), bodies = Json::array();
            std::size_t bytes = 0;
            bool ok = true;
            for (int i = 0; i < runs && ok; ++i) {
                std::string text;
                double read_ms = 0, body_ms = 0;
                ok = read_once(*page, &text, &read_ms, &body_ms, &error);
                bytes = text.size();
                reads.push_back(read_ms);
                bodies.push_back(body_ms);
            }
            answer(ok ? Json{{"ok", true}, {"bytes", bytes}, {"read_ms", reads}, {"body_ms", bodies}}
                      : failure(error));
        } else if (!command.empty()) {
            answer(failure("unknown command " + command));
        }
    }
    return 0;
}
