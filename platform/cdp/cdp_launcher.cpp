/*
 * Finds a Chromium-family browser, chooses and prepares its profile directory, builds its command
 * line and starts it with pipes for DevTools traffic and standard error. The executable's path
 * decides where the profile lives and becomes argv[0], which is run without another PATH search.
 * Spawner::spawn queues a job for the spawner's one thread, which runs do_spawn while the caller
 * waits. Queue and job are held by shared pointers, each under its own mutex, so a caller that
 * gives up leaves the job intact and the thread then kills and reaps the browser it started.
 */
#include "platform/cdp/cdp_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/cdp/cdp_timeouts.h"

extern char **environ;

namespace tavrix::cdp {

namespace {

const char *const kKnownBrowsers[] = {
    "chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge", "brave-browser",
};

bool is_executable_file(const std::string &path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string find_on_path(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The <= lets an empty last entry count: for "/a:" the second round has start 3, equal to the
    // size, and yields "", which means the current directory.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty())
            dir = ".";
        std::string candidate = dir + "/" + name;
        if (is_executable_file(candidate))
            return candidate;
        start = end + 1;
    }
    return std::string();
}

std::string home_directory()
{
    const char *home = std::getenv("HOME");
    if (home && *home)
        return home;
    if (const passwd *entry = ::getpwuid(::getuid()))
        if (entry->pw_dir)
            return entry->pw_dir;
    return "/tmp";
}

bool starts_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Snap-packaged Chromium is reached through /snap/bin or through a small script that execs it.
bool is_snap_browser(const std::string &executable)
{
    if (starts_with(executable, "/snap/"))
        return true;
    // Links such as /snap/bin/chromium lead to the snap program itself, so the resolved path is
    // tested as well as the given one.
    char resolved[PATH_MAX] = {};
    if (::realpath(executable.c_str(), resolved)) {
        std::string real(resolved);
        if (starts_with(real, "/snap/") || real == "/usr/bin/snap")
            return true;
    }
    std::ifstream file(executable, std::ios::binary);
    char head[4096] = {};
    file.read(head, sizeof head - 1);
    std::string start(head, static_cast<std::size_t>(file.gcount()));
    return starts_with(start, "#!") && start.find("/snap/bin/") != std::string::npos;
}

// Moves fd out of the range 0..9 so the child's dup2 onto 3, 4 and 5 cannot clobber it.
int high_fd(int fd)
{
    if (fd >= 10)
        return fd;
    // Takes the lowest free number from 10 up and keeps close-on-exec. The old fd is closed, so
    // the caller owns just the returned one.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return moved;
}

// One request, shared by the waiting caller and the spawner's thread. The mutex guards done and
// abandoned. do_spawn fills ok, result and error without it, which works because the caller reads
// them only after seeing done under the mutex.
struct SpawnJob {
    std::vector<std::string> argv;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    bool ok = false;
    SpawnedBrowser result;
    std::string error;
};

void close_pair(int a, int b)
{
    if (a >= 0)
        ::close(a);
    if (b >= 0)
        ::close(b);
}

void do_spawn(SpawnJob &job)
{
    int to_child[2] = {-1, -1};    // browser reads [0] as fd 3
    int from_child[2] = {-1, -1};  // browser writes [1] as fd 4
    int exec_error[2] = {-1, -1};  // closed by exec on success, carries errno otherwise
    int stderr_pipe[2] = {-1, -1}; // browser writes [1] as fd 2
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0 ||
        ::pipe2(exec_error, O_CLOEXEC) != 0 || ::pipe2(stderr_pipe, O_CLOEXEC) != 0) {
        // The message is built before the closes, which could change errno. Pipes not yet made
        // still hold -1 and are skipped.
        job.error = std::string("无法创建与浏览器通信的管道: ") + std::strerror(errno);
        close_pair(to_child[0], to_child[1]);
        close_pair(from_child[0], from_child[1]);
        close_pair(exec_error[0], exec_error[1]);
        close_pair(stderr_pipe[0], stderr_pipe[1]);
        return;
    }
    int child_in = high_fd(to_child[0]);
    int child_out = high_fd(from_child[1]);
    int child_err = high_fd(exec_error[1]);
    int child_stderr = high_fd(stderr_pipe[1]);
    int dev_null = ::open("/dev/null", O_RDWR | O_CLOEXEC);

    // Everything the child needs is prepared here: after fork only async-signal-safe calls.
    std::vector<char *> argv;
    for (auto &arg : job.argv)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536)
        max_fd = 65536;
    // Taken before the fork so the child can tell whether its parent died before prctl took
    // effect; in that case no death signal would ever arrive.
    const pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid == 0) {
        // The browser ends with us, even if the pipe is somehow kept open elsewhere.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        if (dev_null >= 0) {
            ::dup2(dev_null, 0);
            ::dup2(dev_null, 1);
        }
        ::dup2(child_stderr, 2);
        ::dup2(child_in, 3);
        ::dup2(child_out, 4);
        ::dup2(child_err, 5);
        ::fcntl(5, F_SETFD, FD_CLOEXEC);
        // dup2 leaves its copies open across exec, so 2, 3 and 4 reach the browser, while 5 has
        // just been given close-on-exec again. Everything from 6 up goes here, including the
        // originals that high_fd moved. If close_range fails, the loop closes them one by one
        // below max_fd.
        if (::syscall(SYS_close_range, 6u, ~0u, 0u) != 0) {
            for (long fd = 6; fd < max_fd; ++fd)
                ::close(static_cast<int>(fd));
        }
        // The signal mask and ignored signals survive exec, and the forking thread blocks
        // everything. Without this reset the browser would start with SIGTERM blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGCHLD, SIG_DFL);
        ::execve(argv[0], argv.data(), environ);
        int code = errno;
        ssize_t ignored = ::write(5, &code, sizeof code);
        (void)ignored;
        ::_exit(127);
    }

    // Saved before the closes below can change it. The parent must drop its copies of the child's
    // ends: with child_err still open here, a successful exec would not show as end of file and
    // the poll would wait out its whole time.
    int fork_errno = errno;
    ::close(child_in);
    ::close(child_out);
    ::close(child_err);
    ::close(child_stderr);
    if (dev_null >= 0)
        ::close(dev_null);
    if (pid < 0) {
        close_pair(to_child[1], from_child[0]);
        ::close(stderr_pipe[0]);
        ::close(exec_error[0]);
        job.error = std::string("无法创建浏览器进程: ") + std::strerror(fork_errno);
        return;
    }

    // exec closes the error pipe on success; a failed exec writes its errno first.
    int code = 0;
    pollfd pfd{exec_error[0], POLLIN, 0};
    ssize_t got = 0;
    // After a successful exec the read meets end of file and got stays 0; a full int means that
    // exec failed and code holds its errno.
    if (::poll(&pfd, 1, static_cast<int>(kSpawnTimeout.count())) > 0)
        got = ::read(exec_error[0], &code, sizeof code);
    ::close(exec_error[0]);
    if (got == static_cast<ssize_t>(sizeof code)) {
        close_pair(to_child[1], from_child[0]);
        ::close(stderr_pipe[0]);
        // The child has exited already; the reap must not be left to anyone else.
        int status;
        ::waitpid(pid, &status, 0);
        job.error = "无法运行 " + job.argv[0] + ": " + std::strerror(code);
        return;
    }
    // From here the pid and the three fds belong to whoever takes the result; this function
    // neither closes nor reaps them.
    job.result.pid = pid;
    job.result.to_browser = to_child[1];
    job.result.from_browser = from_child[0];
    job.result.errors = stderr_pipe[0];
    job.ok = true;
}

} // namespace

Expected<std::string> resolve_executable(const std::string &requested)
{
    if (!requested.empty()) {
        std::string found = requested.find('/') != std::string::npos ? requested : find_on_path(requested);
        // Existence is all that is asked of a path given with a slash. One that cannot be run
        // fails later, at exec, with the errno text from do_spawn.
        if (found.empty() || ::access(found.c_str(), F_OK) != 0)
            return unexpected("找不到浏览器程序: " + requested);
        return found;
    }
    for (const char *name : kKnownBrowsers) {
        std::string found = find_on_path(name);
        if (!found.empty())
            return found;
    }
    return unexpected("PATH 中找不到 chromium、chromium-browser、google-chrome、google-chrome-stable、microsoft-edge 或 brave-browser");
}

std::string profile_directory(const std::string &executable)
{
    if (is_snap_browser(executable))
        return home_directory() + "/snap/chromium/common/tavrix-profile";
    const char *data_home = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, so the profile does not depend on the current
    // directory.
    std::string base = data_home && data_home[0] == '/' ? std::string(data_home)
                                                         : home_directory() + "/.local/share";
    return base + "/tavrix/browser-profile";
}

bool profile_in_use(const std::string &directory, pid_t *holder)
{
    char target[512];
    std::string lock = directory + "/SingletonLock";
    ssize_t length = ::readlink(lock.c_str(), target, sizeof target - 1);
    if (length <= 0)
        return false;
    std::string owner(target, static_cast<std::size_t>(length));
    // Searched from the right because host names may contain dashes: "my-host-4242" splits into
    // "my-host" and 4242.
    std::size_t dash = owner.rfind('-');
    if (dash == std::string::npos)
        return false;
    std::string host = owner.substr(0, dash);
    long pid = std::strtol(owner.c_str() + dash + 1, nullptr, 10);
    char our_host[256] = {};
    ::gethostname(our_host, sizeof our_host - 1);
    if (host != our_host)
        return true;  // another machine's browser (shared home): we cannot tell, so keep off
    // strtol gives 0 for text that is no number, and kill with 0 or a negative pid would address
    // process groups.
    if (pid <= 0)
        return false;
    // Set before the process is probed, so holder can be filled although the result is false; for
    // another host it is left untouched.
    if (holder)
        *holder = static_cast<pid_t>(pid);
    // Signal 0 delivers nothing and just tests for the process. EPERM means it exists under
    // another user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

Expected<void> make_directories(const std::string &directory)
{
    // Creates one level per round, starting the search past a leading slash: "/a/b" gives "/a",
    // then "/a/b" once find returns npos.
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = directory.find('/', pos + 1);
        std::string part = directory.substr(0, pos);
        if (part.empty())
            continue;
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            const int err = errno;
            return unexpected("无法创建浏览器配置目录 " + part + ": " + std::strerror(err), err);
        }
    }
    // EEXIST was accepted above even where a plain file has the name, so the final path is checked
    // to be a directory.
    struct stat info;
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return unexpected("浏览器配置目录不可用: " + directory);
    return {};
}

Expected<std::string> make_temporary_profile()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrix-browser-profile-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        const int err = errno;
        return unexpected("无法创建临时浏览器配置目录: " + std::string(std::strerror(err)), err);
    }
    return std::string(buffer.data());
}

std::vector<std::string> browser_arguments(const std::string &executable,
                                           const std::vector<std::string> &switches,
                                           const std::string &profile)
{
    // The pipe switch makes the browser speak DevTools on fds 3 and 4, the numbers do_spawn sets
    // up.
    std::vector<std::string> argv{executable, "--remote-debugging-pipe"};
    argv.insert(argv.end(), switches.begin(), switches.end());
    argv.push_back("--user-data-dir=" + profile);
    argv.push_back("--no-first-run");
    argv.push_back("--no-default-browser-check");
    return argv;
}

// Held by both the Spawner and its thread; the mutex guards jobs and stopping.
struct Spawner::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
};

Spawner::Spawner() : state_(std::make_shared<State>()) {}

Spawner::~Spawner()
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Set under the mutex so the thread cannot miss the wake-up between testing its condition
        // and going to sleep.
        state_->stopping = true;
    }
    state_->cv.notify_all();
    // A fork in progress ends within kSpawnTimeout; nothing else keeps the thread.
    std::lock_guard<std::mutex> lock(thread_mutex_);
    if (thread_.joinable())
        thread_.join();
}

Expected<SpawnedBrowser> Spawner::spawn(const std::vector<std::string> &argv)
{
    {
        // Keeps two first callers from starting two threads.
        std::lock_guard<std::mutex> lock(thread_mutex_);
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([state = state_] {
                    ::pthread_setname_np(::pthread_self(), "tavrix-cdp-fork");
                    // Signals meant for the client's own threads are none of this thread's business.
                    sigset_t all;
                    sigfillset(&all);
                    pthread_sigmask(SIG_BLOCK, &all, nullptr);
                    std::unique_lock<std::mutex> lock(state->mutex);
                    for (;;) {
                        // Stopping ends the thread only once the queue is empty, so jobs already
                        // queued still run.
                        state->cv.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
                        if (state->jobs.empty())
                            return;  // stopping
                        std::function<void()> job = std::move(state->jobs.front());
                        state->jobs.pop_front();
                        // Released while the job runs, so other callers can queue theirs in the
                        // meantime.
                        lock.unlock();
                        job();
                        lock.lock();
                    }
                });
            } catch (const std::system_error &error) {
                return unexpected(std::string("无法创建启动浏览器的线程: ") + error.what());
            }
        }
    }
    auto job = std::make_shared<SpawnJob>();
    job->argv = argv;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->jobs.push_back([job] {
            do_spawn(*job);
            // Locked only after do_spawn, so the caller can time out and set abandoned during the
            // fork. Whoever gets the mutex first decides whether the browser is handed over or
            // ended here.
            std::lock_guard<std::mutex> job_lock(job->mutex);
            if (job->abandoned && job->ok) {
                // Nobody waits for this browser any more.
                ::kill(job->result.pid, SIGKILL);
                ::close(job->result.to_browser);
                ::close(job->result.from_browser);
                ::close(job->result.errors);
                int status;
                ::waitpid(job->result.pid, &status, 0);
            }
            job->done = true;
            job->cv.notify_all();
        });
    }
    state_->cv.notify_all();
    std::unique_lock<std::mutex> lock(job->mutex);
    // do_spawn may itself wait kSpawnTimeout for exec; the extra second leaves room for its
    // answer. The clock starts at queueing, so time spent behind other jobs counts too.
    if (!job->cv.wait_for(lock, kSpawnTimeout + std::chrono::seconds(1), [&] { return job->done; })) {
        job->abandoned = true;
        return unexpected("启动浏览器进程超时");
    }
    if (!job->ok)
        return unexpected(job->error);
    return job->result;
}

} // namespace tavrix::cdp
