#include "platform/console.h"
#include "platform/console_hold.h"

#include <condition_variable>
#include <cstdio>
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
    std::condition_variable released;
    int holds = 0;
};

ConsoleState &state()
{
    // Never destroyed: threads may still print while the process exits.
    static ConsoleState *console = new ConsoleState;
    return *console;
}

thread_local bool passes_holds = false;

} // namespace

void print_line(const std::string &line)
{
    // Lines carry text of web pages and of the browser: a terminal must not take any of it for
    // a command, nor a line break in it for the end of ours.
    const std::string safe = escape_controls(line);
    ConsoleState &console = state();
    std::unique_lock<std::mutex> lock(console.mutex);
    console.released.wait(lock, [&console] { return console.holds == 0 || passes_holds; });
    std::fwrite(safe.data(), 1, safe.size(), stdout);
    std::fputc('\n', stdout);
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
    {
        std::lock_guard<std::mutex> lock(console.mutex);
        if (!held_)
            return;
        held_ = false;
        --console.holds;
    }
    console.released.notify_all();
}

} // namespace tavrix::platform
