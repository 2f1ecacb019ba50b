/*
 * Picks this test's browsers out of the process table: children of this process whose command
 * line, read from /proc, holds the remote debugging pipe switch.
 */
#include "browser_processes.h"

#include "proc_reader.h"

#include <fstream>
#include <sstream>

#include <unistd.h>

namespace tavrix::test {

std::string read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

std::vector<std::string> cmdline_of(pid_t pid)
{
    std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        // The last argument may lack its closing nul; it then runs to the end of the data.
        if (end == std::string::npos)
            end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::vector<pid_t> our_browsers()
{
    std::vector<pid_t> pids;
    for (const ProcessEntry &entry : all_processes()) {
        // A zombie has exited and merely waits to be reaped, so it is no running browser.
        if (entry.parent != ::getpid() || entry.state == 'Z')
            continue;
        for (const auto &arg : cmdline_of(entry.pid))
            if (arg == "--remote-debugging-pipe")
                pids.push_back(entry.pid);
    }
    return pids;
}

} // namespace tavrix::test
