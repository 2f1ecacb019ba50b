#include "browser_processes.h"

#include <QDir>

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
    QDir proc("/proc");
    for (const QString &entry : proc.entryList(QDir::Dirs)) {
        bool numeric = false;
        pid_t pid = entry.toInt(&numeric);
        if (!numeric)
            continue;
        std::string stat = read_file("/proc/" + entry.toStdString() + "/stat");
        std::size_t paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(paren + 2));
        std::string state;
        long ppid = 0;
        fields >> state >> ppid;
        if (ppid != ::getpid() || state == "Z")
            continue;
        for (const auto &arg : cmdline_of(pid))
            if (arg == "--remote-debugging-pipe")
                pids.push_back(pid);
    }
    return pids;
}

} // namespace tavrix::test
