#pragma once
// Stand-in programs on PATH for tests that drive real child processes: each shim is a small
// bash script that records its arguments (one file per call, NUL-separated) and then exits
// with a chosen status or sleeps. Also a capture of what this process writes to a descriptor.

#include <optional>
#include <string>
#include <vector>

namespace tavrix::test {

struct ShimCall {
    std::string program;             // the shim's name
    long pid = 0;                    // the process that ran it
    std::vector<std::string> args;   // argv[1..]
};

struct ShimBehaviour {
    int exit_status = 0;
    int sleep_seconds = 0;      // > 0: the shim becomes `sleep` (same pid) after recording
    std::string shell_before;   // bash run after recording, before sleeping or exiting

    static ShimBehaviour exiting(int status)
    {
        ShimBehaviour behaviour;
        behaviour.exit_status = status;
        return behaviour;
    }
};

class ShimPath {
public:
    enum class Mode {
        Prepend,   // shims first, the rest of PATH after them
        Replace,   // PATH is the shim directory alone
    };

    explicit ShimPath(Mode mode = Mode::Replace);
    ~ShimPath();   // puts PATH back
    ShimPath(const ShimPath &) = delete;
    ShimPath &operator=(const ShimPath &) = delete;

    bool valid() const { return !root_.empty(); }
    const std::string &bin_dir() const { return bin_; }
    const std::string &root() const { return root_; }

    bool add(const std::string &name, const ShimBehaviour &behaviour = {});
    // A real program made visible under name (e.g. the system's `which` when PATH is replaced).
    bool link(const std::string &name, const std::string &target);
    bool remove(const std::string &name);

    // Every recorded call, in the order the calls started.
    std::vector<ShimCall> calls() const;
    std::vector<ShimCall> calls_of(const std::string &program) const;
    void clear_calls();

private:
    std::string root_;
    std::string bin_;
    std::string calls_;
    std::optional<std::string> saved_path_;
};

// Redirects a descriptor (1 by default) into a temporary file until lines() or destruction.
class FdCapture {
public:
    explicit FdCapture(int fd = 1);
    ~FdCapture();
    FdCapture(const FdCapture &) = delete;
    FdCapture &operator=(const FdCapture &) = delete;

    // Stops the capture (once) and returns what was written, split at line feeds; a last
    // line without a line feed is kept.
    std::vector<std::string> lines();
    std::string text();

private:
    void stop();

    int fd_;
    int saved_ = -1;
    int file_ = -1;
    bool stopped_ = false;
    std::string text_;
};

// Number of Unicode code points in UTF-8 text.
std::size_t code_points(const std::string &utf8);

} // namespace tavrix::test
