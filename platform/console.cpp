#include "platform/console.h"
#include "platform/console_hold.h"

#include <cstdio>
#include <deque>
#include <mutex>

namespace tavrix::platform {

std::string escape_controls(const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // C1 controls are two bytes in UTF-8 (0xC2 0x80-0x9F); some terminals act on them too.
        const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else if (c1) {
            const auto next = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += hex[next >> 4];
            out += hex[next & 0xF];
        } else {
            out += text[i];
        }
    }
    return out;
}

namespace {

struct ConsoleState {
    std::mutex mutex;
    int holds = 0;
    // Lines of other threads while a hold is taken, in the order printed; written at the release.
    std::deque<std::string> waiting;
};

ConsoleState &state()
{
    // Never destroyed: threads may still print while the process exits.
    static ConsoleState *console = new ConsoleState;
    return *console;
}

thread_local bool passes_holds = false;

void write_line(const std::string &line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

} // namespace

void print_line(const std::string &line)
{
    // Lines carry text of web pages and of the browser: a terminal must not take any of it for
    // a command, nor a line break in it for the end of ours.
    std::string safe = escape_controls(line);
    ConsoleState &console = state();
    std::lock_guard<std::mutex> lock(console.mutex);
    // A held line waits in memory, not its thread: the window's thread prints too, and must not
    // stop for a browser that takes seconds to start.
    if (console.holds > 0 && !passes_holds) {
        console.waiting.push_back(std::move(safe));
        return;
    }
    write_line(safe);
    std::fflush(stdout);
}

ConsoleHold::ConsoleHold()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().holds;
}

ConsoleHold::~ConsoleHold()
{
    release();
}

void ConsoleHold::print_through_holds()
{
    passes_holds = true;
}

void ConsoleHold::release()
{
    ConsoleState &console = state();
    std::lock_guard<std::mutex> lock(console.mutex);
    if (!held_)
        return;
    held_ = false;
    if (--console.holds > 0)
        return;
    for (const std::string &line : console.waiting)
        write_line(line);
    std::deque<std::string>().swap(console.waiting);
    std::fflush(stdout);
}

} // namespace tavrix::platform
