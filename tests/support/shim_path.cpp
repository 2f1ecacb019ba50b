/*
 * Puts scripts in front of real programs on PATH and captures what is written to a descriptor.
 * ShimPath creates a temporary directory and points PATH at its bin; each script written there
 * saves its name, pid and arguments in a numbered file, which calls() parses back in order. PATH
 * belongs to the whole process and the destructor restores the value found at construction, so
 * nested instances must end in reverse order. FdCapture sends a descriptor to a temporary file
 * until stop() restores it and reads the text.
 */
#include "shim_path.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrix::test {
namespace fs = std::filesystem;

namespace {

// Single-quoted for bash, so any path or text survives unchanged.
std::string shell_quote(const std::string &text)
{
    // A quote cannot be escaped inside single quotes, so each one closes the string, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

} // namespace

ShimPath::ShimPath(Mode mode)
{
    char pattern[] = "/tmp/tavrix-shims-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return;
    const std::string root = pattern;
    std::error_code ec;
    fs::create_directory(root + "/bin", ec);
    if (!ec)
        fs::create_directory(root + "/calls", ec);
    if (ec) {
        fs::remove_all(root, ec);
        return;
    }
    // Set only once both directories exist; an empty root_ tells the destructor that PATH was not
    // touched.
    root_ = root;
    bin_ = root + "/bin";
    calls_ = root + "/calls";

    if (const char *current = std::getenv("PATH"))
        saved_path_ = std::string(current);
    std::string path = bin_;
    // An empty old value is not appended, since a trailing colon would add the current directory
    // to the search.
    if (mode == Mode::Prepend && saved_path_ && !saved_path_->empty())
        path += ":" + *saved_path_;
    ::setenv("PATH", path.c_str(), 1);
}

ShimPath::~ShimPath()
{
    if (root_.empty())
        return;
    if (saved_path_)
        ::setenv("PATH", saved_path_->c_str(), 1);
    else
        ::unsetenv("PATH");
    std::error_code ec;
    fs::remove_all(root_, ec);
}

bool ShimPath::add(const std::string &name, const ShimBehaviour &behaviour)
{
    if (!valid())
        return false;
    // The script records the call before anything else it does, so a shim killed during its sleep
    // still shows up in calls().
    std::ostringstream script;
    // Only builtins and absolute paths: PATH may hold nothing but this directory.
    script << "#!/bin/bash\n"
           << "calls=" << shell_quote(calls_) << "\n"
           << "n=1\n"
           // noclobber makes the creation atomic, so concurrent calls get distinct numbers
           << "while ! (set -C; : > \"$calls/$n\") 2>/dev/null; do n=$((n+1)); done\n"
           << "printf '%s\\0' " << shell_quote(name) << " \"$$\" \"$@\" > \"$calls/$n\"\n";
    if (!behaviour.shell_before.empty())
        script << behaviour.shell_before << "\n";
    // exec keeps the recorded pid valid for the sleeping process; the exit line below is then not
    // reached, and the status is that of sleep.
    if (behaviour.sleep_seconds > 0)
        script << "exec /bin/sleep " << behaviour.sleep_seconds << "\n";
    script << "exit " << behaviour.exit_status << "\n";

    const std::string target = bin_ + "/" + name;
    {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << script.str();
        if (!out)
            return false;
    }
    return ::chmod(target.c_str(), 0755) == 0;
}

bool ShimPath::link(const std::string &name, const std::string &target)
{
    if (!valid())
        return false;
    std::error_code ec;
    const fs::path resolved = fs::canonical(target, ec);
    if (ec)
        return false;
    // create_symlink fails on an existing name, so an earlier shim or link has to go first.
    fs::remove(bin_ + "/" + name, ec);
    fs::create_symlink(resolved, bin_ + "/" + name, ec);
    return !ec;
}

bool ShimPath::remove(const std::string &name)
{
    std::error_code ec;
    return valid() && fs::remove(bin_ + "/" + name, ec) && !ec;
}

std::vector<ShimCall> ShimPath::calls() const
{
    // Directory order is unspecified, and as text "10" sorts before "2", so each call keeps its
    // number as an integer to sort by.
    std::vector<std::pair<long, ShimCall>> numbered;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(calls_, ec)) {
        const std::string file = entry.path().filename().string();
        char *end = nullptr;
        const long number = std::strtol(file.c_str(), &end, 10);
        if (end == file.c_str() || *end != '\0')
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Each field ends in a NUL, so an empty argument survives as an empty field, and bytes
        // after the last NUL are dropped.
        for (std::size_t i = 0; i < content.size(); ++i) {
            if (content[i] == '\0') {
                fields.push_back(content.substr(start, i - start));
                start = i + 1;
            }
        }
        if (fields.size() < 2)
            continue;   // reserved but not yet written
        ShimCall call;
        call.program = fields[0];
        call.pid = std::strtol(fields[1].c_str(), nullptr, 10);
        call.args.assign(fields.begin() + 2, fields.end());
        numbered.emplace_back(number, std::move(call));
    }
    std::sort(numbered.begin(), numbered.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<ShimCall> out;
    for (auto &item : numbered)
        out.push_back(std::move(item.second));
    return out;
}

std::vector<ShimCall> ShimPath::calls_of(const std::string &program) const
{
    std::vector<ShimCall> out;
    for (auto &call : calls()) {
        if (call.program == program)
            out.push_back(std::move(call));
    }
    return out;
}

void ShimPath::clear_calls()
{
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(calls_, ec))
        fs::remove(entry.path(), ec);
}

// ---------------------------------------------------------------------------------------------

FdCapture::FdCapture(int fd) : fd_(fd)
{
    // Text buffered before the capture must still reach the old target, not the file.
    if (fd_ == STDOUT_FILENO)
        std::fflush(stdout);
    else if (fd_ == STDERR_FILENO)
        std::fflush(stderr);
    // The name is unlinked at once; the open descriptor keeps the file alive until stop() closes
    // it.
    char pattern[] = "/tmp/tavrix-capture-XXXXXX";
    file_ = ::mkstemp(pattern);
    if (file_ < 0)
        return;
    ::unlink(pattern);
    saved_ = ::dup(fd_);
    if (saved_ < 0 || ::dup2(file_, fd_) < 0) {
        if (saved_ >= 0)
            ::close(saved_);
        saved_ = -1;
    }
}

FdCapture::~FdCapture()
{
    stop();
}

void FdCapture::stop()
{
    // The first text() or lines() call ends the capture; later ones reuse text_.
    if (stopped_)
        return;
    stopped_ = true;
    // Flushed while the descriptor still points at the file, so buffered output is captured too.
    if (fd_ == STDOUT_FILENO)
        std::fflush(stdout);
    else if (fd_ == STDERR_FILENO)
        std::fflush(stderr);
    if (saved_ >= 0) {
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }
    // Duplicated descriptors share one file offset, which the captured writes have moved, hence
    // the rewind.
    if (file_ >= 0) {
        ::lseek(file_, 0, SEEK_SET);
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(file_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            text_.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(file_);
        file_ = -1;
    }
}

std::string FdCapture::text()
{
    stop();
    return text_;
}

std::vector<std::string> FdCapture::lines()
{
    stop();
    std::vector<std::string> out;
    std::size_t start = 0;
    // A final newline adds no empty line: "a\n" gives one line, "a\n\nb" gives three.
    while (start < text_.size()) {
        const std::size_t end = text_.find('\n', start);
        if (end == std::string::npos) {
            out.push_back(text_.substr(start));
            break;
        }
        out.push_back(text_.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::size_t code_points(const std::string &utf8)
{
    std::size_t count = 0;
    for (unsigned char c : utf8) {
        // Continuation bytes look like 10xxxxxx and are skipped: for C3 A9 only C3 counts, giving
        // 1. Malformed input is not detected.
        if ((c & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

} // namespace tavrix::test
