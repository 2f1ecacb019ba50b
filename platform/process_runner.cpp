#include "platform/process_runner.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace tavrix::platform {
namespace {

using Clock = std::chrono::steady_clock;

// What a captured run keeps of its standard output; the callers read a few lines.
constexpr std::size_t kCaptureLimit = 64 * 1024;

// Granularity of the fallback wait when the kernel offers no pidfd.
constexpr std::chrono::milliseconds kPollStep{5};
// After SIGKILL a child normally vanishes at once; one stuck in the kernel is left as a zombie
// rather than blocking the caller for good.
constexpr std::chrono::milliseconds kReapAfterKill{3000};

std::string errno_text(int err)
{
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char *text = strerror_r(err, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("errno ") + std::to_string(err);
}

std::string seconds_text(std::chrono::milliseconds limit)
{
    const long long ms = limit.count();
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000);
    std::ostringstream out;
    out << static_cast<double>(ms) / 1000.0;
    return out.str();
}

int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

// Reaps pid when it ends before deadline (no deadline: waits for it). Returns true with
// *status filled once reaped; false when the deadline passed first or waitpid failed
// (*wait_errno then says why; 0 for the deadline).
bool wait_for_child(pid_t pid, int pidfd, std::optional<Clock::time_point> deadline, int *status,
                    int *wait_errno)
{
    *wait_errno = 0;
    for (;;) {
        const pid_t got = ::waitpid(pid, status, WNOHANG);
        if (got == pid)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            *wait_errno = errno;
            return false;
        }
        int timeout_ms = -1;
        if (deadline) {
            const auto now = Clock::now();
            if (now >= *deadline)
                return false;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count() + 1;
            timeout_ms = static_cast<int>(std::min<long long>(left, 60 * 1000));
        }
        if (pidfd >= 0) {
            pollfd entry{pidfd, POLLIN, 0};
            // Bounded even without a deadline, so a missed wake-up costs at most a minute.
            const int ms = timeout_ms < 0 ? 60 * 1000 : timeout_ms;
            const int rc = ::poll(&entry, 1, ms);
            if (rc < 0 && errno != EINTR) {
                *wait_errno = errno;
                return false;
            }
        } else {
            auto step = kPollStep;
            if (timeout_ms >= 0 && timeout_ms < step.count())
                step = std::chrono::milliseconds(timeout_ms);
            std::this_thread::sleep_for(step);
        }
    }
}

// A captured child writes into an anonymous file read after it ends: no pipe to drain while
// waiting, so a chatty child can never block on a full pipe.
struct CaptureFile {
    int fd = -1;
    ~CaptureFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
    std::string read_back() const
    {
        std::string text;
        if (::lseek(fd, 0, SEEK_SET) != 0)
            return text;
        char buffer[4096];
        while (text.size() < kCaptureLimit) {
            const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, kCaptureLimit - text.size()));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }
};

class PosixProcessRunner final : public ProcessRunner {
public:
    ProcessResult run(const std::string &program, const std::vector<std::string> &args,
                      ProcessOutput output, std::optional<std::chrono::milliseconds> limit) override
    {
        ProcessResult result;
        if (program.empty()) {
            result.error = "无法启动程序: 程序名为空";
            return result;
        }

        std::vector<std::string> storage;
        storage.reserve(args.size() + 1);
        storage.push_back(program);
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char *> argv;
        argv.reserve(storage.size() + 1);
        for (auto &arg : storage)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
            result.error = "无法启动 " + program + ": " + errno_text(rc);
            return result;
        }
        if (int rc = posix_spawnattr_init(&attributes); rc != 0) {
            posix_spawn_file_actions_destroy(&actions);
            result.error = "无法启动 " + program + ": " + errno_text(rc);
            return result;
        }

        int rc = 0;
        CaptureFile capture;
        if (output == ProcessOutput::Capture) {
            capture.fd = ::memfd_create("tavrix-output", MFD_CLOEXEC);
            if (capture.fd < 0)
                rc = errno;
            if (rc == 0)
                rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            if (rc == 0)
                rc = posix_spawn_file_actions_adddup2(&actions, capture.fd, STDOUT_FILENO);
            if (rc == 0)
                rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
        if (output == ProcessOutput::Discard) {
            rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            if (rc == 0)
                rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                                      O_WRONLY, 0);
            if (rc == 0)
                rc = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Descriptors of the client (sockets, pipes of other children) stay out of the child.
        if (rc == 0)
            rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
        // The child starts with a clean signal state whatever this thread has blocked or ignored.
        sigset_t empty_mask;
        sigemptyset(&empty_mask);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGCHLD);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGQUIT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGHUP);
        if (rc == 0)
            rc = posix_spawnattr_setsigmask(&attributes, &empty_mask);
        if (rc == 0)
            rc = posix_spawnattr_setsigdefault(&attributes, &defaults);
        if (rc == 0)
            rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        pid_t pid = -1;
        // posix_spawnp reads PATH from the environment now, so a PATH changed at run time counts.
        if (rc == 0)
            rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (rc != 0) {
            result.error = "无法启动 " + program + ": " + errno_text(rc);
            return result;
        }
        result.started = true;

        const int pidfd = open_pidfd(pid);
        std::optional<Clock::time_point> deadline;
        if (limit)
            deadline = Clock::now() + *limit;

        int status = 0;
        int wait_errno = 0;
        bool reaped = wait_for_child(pid, pidfd, deadline, &status, &wait_errno);
        if (!reaped && wait_errno == 0) {
            ::kill(pid, SIGKILL);
            result.timed_out = true;
            result.error = program + " 运行超时（" + seconds_text(*limit) + " 秒），已被终止";
            wait_for_child(pid, pidfd, Clock::now() + kReapAfterKill, &status, &wait_errno);
        } else if (!reaped) {
            // Someone else reaped it (e.g. SIGCHLD ignored); its outcome is unknown, so it
            // counts as a failure with exit_status left at -1.
            result.error = "等待 " + program + " 结束失败: " + errno_text(wait_errno);
        }
        if (pidfd >= 0)
            ::close(pidfd);
        if (capture.fd >= 0)
            result.output = capture.read_back();
        if (!reaped || result.timed_out)
            return result;

        if (WIFEXITED(status)) {
            result.exit_status = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.signalled = true;
            result.error = program + " 被信号 " + std::to_string(WTERMSIG(status)) + " 终止";
        } else {
            result.signalled = true;
            result.error = program + " 异常结束";
        }
        return result;
    }
};

} // namespace

std::shared_ptr<ProcessRunner> make_process_runner()
{
    return std::make_shared<PosixProcessRunner>();
}

} // namespace tavrix::platform
