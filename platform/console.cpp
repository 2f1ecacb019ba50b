#include "platform/console.h"
#include "platform/console_hold.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace tavrix::platform {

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
    ConsoleState &console = state();
    std::unique_lock<std::mutex> lock(console.mutex);
    console.released.wait(lock, [&console] { return console.holds == 0 || passes_holds; });
    std::fwrite(line.data(), 1, line.size(), stdout);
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
