#include "platform/console.h"

#include <cstdio>
#include <mutex>

namespace tavrix::platform {

void print_line(const std::string &line)
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace tavrix::platform
