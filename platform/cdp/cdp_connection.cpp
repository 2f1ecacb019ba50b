#include "platform/cdp/cdp_connection.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/cdp/cdp_message.h"
#include "platform/cdp/cdp_timeouts.h"
#include "platform/cdp/cdp_text.h"

namespace tavrix::cdp {

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    ::remove(path);
    return 0;
}

constexpr int kReadPipeSize = 1 << 20;

// Whether the process's arguments include arg as a whole (false when it is gone or not ours to
// read). Chromium's helpers rewrite their command line into one title, the arguments joined by
// spaces, so an argument ends at a space as well as at a NUL.
bool process_has_argument(pid_t pid, const std::string &arg)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string cmdline;
    char chunk[4096];
    ssize_t got;
    // Chromium's helpers carry a few kilobytes of arguments; more is not a helper of ours.
    while (cmdline.size() < 256 * 1024 && (got = ::read(fd, chunk, sizeof chunk)) > 0)
        cmdline.append(chunk, static_cast<size_t>(got));
    ::close(fd);
    auto separator = [](char c) { return c == '\0' || c == ' '; };
    for (size_t at = cmdline.find(arg); at != std::string::npos; at = cmdline.find(arg, at + 1)) {
        const size_t end = at + arg.size();
        if ((at == 0 || separator(cmdline[at - 1])) && (end == cmdline.size() || separator(cmdline[end])))
            return true;
    }
    return false;
}

// The processes started with this profile: the browser's helpers (network service, renderers, GPU
// process), which Chromium gives the profile's argument.
std::vector<pid_t> processes_using_profile(const std::string &profile)
{
    std::vector<pid_t> found;
    const std::string arg = "--user-data-dir=" + profile;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (const struct dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid > 0 && *end == '\0' && process_has_argument(static_cast<pid_t>(pid), arg))
            found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

// Ends a helper still on a profile we made: held by its process descriptor, it is checked again
// first, so a number taken over by another process in between is left alone.
void end_profile_helper(pid_t pid, const std::string &profile)
{
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return;
    if (process_has_argument(pid, "--user-data-dir=" + profile))
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    ::close(fd);
}

int millis_until(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0)
        return 0;
    return left > 1000000 ? 1000000 : static_cast<int>(left);
}

} // namespace

std::shared_ptr<Connection> Connection::start(OwnedThreads &threads, pid_t pid, int to_browser, int from_browser,
                                              int errors, std::string temp_profile, std::size_t max_message_bytes)
{
    std::shared_ptr<Connection> connection(
        new Connection(pid, to_browser, from_browser, errors, std::move(temp_profile), max_message_bytes));
    // The reader holds a reference: the connection, and so the browser, lives on after the last
    // handle is dropped, until the browser ends or the owner of the threads ends it.
    std::string error;
    const bool started = threads.start(
        [connection] {
            ::pthread_setname_np(::pthread_self(), "tavrix-cdp-read");
            try {
                connection->reader_loop();
            } catch (...) {
                connection->fail_all(text::kReaderFailed);
            }
        },
        &error);
    if (!started) {
        // Nobody would read or reap it: the browser goes at once.
        connection->fail_all(text::reader_failed(error));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return connection;
}

Connection::Connection(pid_t pid, int to_browser, int from_browser, int errors, std::string temp_profile,
                       std::size_t max_message_bytes)
    : pid_(pid), to_browser_(to_browser), from_browser_(from_browser), errors_(errors),
      temp_profile_(std::move(temp_profile)), max_message_bytes_(max_message_bytes)
{
    // The browser's helpers keep writing to it after the browser is gone; the reader never waits
    // for them.
    if (errors_ >= 0) {
        int error_flags = ::fcntl(errors_, F_GETFL);
        if (error_flags >= 0)
            ::fcntl(errors_, F_SETFL, error_flags | O_NONBLOCK);
    }
    // Writes must never block for good on a browser that stopped reading.
    int flags = ::fcntl(to_browser_, F_GETFL);
    if (flags >= 0)
        ::fcntl(to_browser_, F_SETFL, flags | O_NONBLOCK);
    // A page's text comes in one message of up to megabytes; a larger pipe lets the browser write
    // it in a few large pieces instead of waiting on us every 64 KiB. Refused (a user over the
    // system's pipe quota), the default size still works.
    ::fcntl(from_browser_, F_SETPIPE_SZ, kReadPipeSize);
}

Connection::~Connection()
{
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (to_browser_ >= 0)
        ::close(to_browser_);
}

bool Connection::alive(std::string *why) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_ && why)
        *why = dead_reason_;
    return !dead_;
}

bool Connection::wait_until_dead(std::chrono::milliseconds timeout, std::string *why)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return dead_; }))
        return false;
    if (why)
        *why = dead_reason_;
    return true;
}

bool Connection::wait_until_exited(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return reaped_; });
}

void Connection::terminate()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reaped_)
        ::kill(pid_, SIGKILL);
}

void Connection::hang_up()
{
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (to_browser_ >= 0) {
        ::close(to_browser_);
        to_browser_ = -1;
    }
}

std::string Connection::error_output() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return error_tail_;
}

bool Connection::drain_errors(std::vector<char> &chunk)
{
    if (errors_ < 0)
        return false;
    for (;;) {
        ssize_t n = ::read(errors_, chunk.data(), chunk.size());
        if (n > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            error_tail_.append(chunk.data(), static_cast<std::size_t>(n));
            if (error_tail_.size() > kErrorTail)
                error_tail_.erase(0, error_tail_.size() - kErrorTail);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

bool Connection::write_all(const std::string &data, Clock::time_point deadline, std::string *error)
{
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (to_browser_ < 0) {
        *error = text::kConnectionClosed;
        return false;
    }
    // A write to a pipe whose reader is gone raises SIGPIPE, which would end the whole client.
    // Block it for this thread and swallow the one this write may cause.
    sigset_t pipe_set, old_set, pending_before;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigemptyset(&pending_before);
    sigpending(&pending_before);
    bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

    bool ok = true;
    std::size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(to_browser_, data.data() + written, data.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int wait_ms = millis_until(deadline);
            pollfd pfd{to_browser_, POLLOUT, 0};
            if (wait_ms == 0 || ::poll(&pfd, 1, wait_ms) == 0) {
                *error = text::kWriteTimeout;
                ok = false;
                break;
            }
            continue;
        }
        *error = text::kConnectionClosed;
        ok = false;
        break;
    }

    if (!ok && !was_pending) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return ok;
}

std::uint64_t Connection::post(const std::string &method, const Json &params,
                               const std::string &session, std::string *error, bool expect_reply)
{
    std::uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (dead_) {
            *error = dead_reason_;
            return 0;
        }
        id = next_id_++;
        if (expect_reply)
            pending_[id];
    }
    Json message = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty())
        message["sessionId"] = session;
    std::string data = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    data.push_back('\0');
    if (!write_all(data, Clock::now() + kCommandTimeout, error)) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.erase(id);
        if (dead_)
            *error = dead_reason_;
        return 0;
    }
    return id;
}

Reply Connection::wait(std::uint64_t id, const std::string &method, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) {
        Reply reply;
        reply.error = dead_ ? dead_reason_ : text::kConnectionClosed;
        return reply;
    }
    cv_.wait_until(lock, deadline, [&] { return it->second.done || dead_; });
    Reply reply;
    if (it->second.done) {
        reply = std::move(it->second.reply);
    } else if (dead_) {
        reply.error = dead_reason_;
    } else {
        reply.error = text::timeout(method);
    }
    pending_.erase(it);
    return reply;
}

Reply Connection::call(const std::string &method, const Json &params, const std::string &session,
                       std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    Reply reply;
    std::uint64_t id = post(method, params, session, &reply.error);
    if (id == 0)
        return reply;
    return wait(id, method, deadline);
}

std::string Connection::session_of(const std::string &target_id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = session_by_target_.find(target_id);
    return it == session_by_target_.end() ? std::string() : it->second;
}

void Connection::remember_session(const std::string &target_id, const std::string &session,
                                  const std::string &type)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto &entry = sessions_[session];
    entry.target_id = target_id;
    if (!type.empty())
        entry.type = type;
    session_by_target_[target_id] = session;
    cv_.notify_all();
}

void Connection::forget_session(const std::string &session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> doomed{session};
    // Sessions attached through this one go with it.
    for (std::size_t i = 0; i < doomed.size(); ++i) {
        for (const auto &entry : sessions_)
            if (entry.second.parent_session == doomed[i])
                doomed.push_back(entry.first);
    }
    for (const auto &gone : doomed) {
        auto it = sessions_.find(gone);
        if (it == sessions_.end())
            continue;
        auto by_target = session_by_target_.find(it->second.target_id);
        if (by_target != session_by_target_.end() && by_target->second == gone)
            session_by_target_.erase(by_target);
        sessions_.erase(it);
        auto_attached_.erase(gone);
        for (auto reader = readers_.begin(); reader != readers_.end();) {
            if (reader->first.first == gone)
                reader = readers_.erase(reader);
            else
                ++reader;
        }
    }
}

std::vector<std::pair<std::string, AttachedTarget>>
Connection::children_of(const std::string &parent_session) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::string, AttachedTarget>> children;
    for (const auto &entry : sessions_)
        if (entry.second.parent_session == parent_session)
            children.push_back(entry);
    return children;
}

bool Connection::wait_for_child(const std::string &parent_session, const std::string &type,
                                Clock::time_point deadline, std::string *child_target)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto find = [&] {
        for (const auto &entry : sessions_) {
            if (entry.second.parent_session == parent_session && entry.second.type == type) {
                *child_target = entry.second.target_id;
                return true;
            }
        }
        return false;
    };
    return cv_.wait_until(lock, deadline, [&] { return find() || dead_; }) && !dead_;
}

bool Connection::mark_auto_attach(const std::string &session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return auto_attached_.insert(session).second;
}

std::string Connection::cached_reader(const std::string &session, const std::string &frame) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = readers_.find({session, frame});
    return it == readers_.end() ? std::string() : it->second;
}

void Connection::cache_reader(const std::string &session, const std::string &frame, const std::string &reader)
{
    std::lock_guard<std::mutex> lock(mutex_);
    readers_[{session, frame}] = reader;
}

void Connection::drop_reader(const std::string &session, const std::string &frame)
{
    std::lock_guard<std::mutex> lock(mutex_);
    readers_.erase({session, frame});
}

void Connection::dispatch(const char *text, std::size_t size)
{
    Json message = parse_message(text, size);
    if (message.is_discarded() || !message.is_object())
        return;

    auto id_it = message.find("id");
    if (id_it != message.end() && id_it->is_number_unsigned()) {
        std::uint64_t id = id_it->get<std::uint64_t>();
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(id);
        if (it == pending_.end())
            return;  // its caller gave up already
        Reply &reply = it->second.reply;
        reply.answered = true;
        auto error = message.find("error");
        if (error != message.end()) {
            std::string what = error->is_object() ? error->value("message", std::string()) : std::string();
            reply.error = text::protocol_error(what);
        } else {
            reply.ok = true;
            auto result = message.find("result");
            reply.result = result != message.end() ? std::move(*result) : Json::object();
        }
        it->second.done = true;
        cv_.notify_all();
        return;
    }

    const std::string method = message.value("method", std::string());
    if (method.empty())
        return;
    const Json params = message.value("params", Json::object());
    if (method == "Target.attachedToTarget") {
        std::string session = params.value("sessionId", std::string());
        const Json info = params.value("targetInfo", Json::object());
        std::string target = info.value("targetId", std::string());
        if (session.empty() || target.empty())
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        AttachedTarget &entry = sessions_[session];
        entry.target_id = target;
        entry.type = info.value("type", std::string());
        entry.parent_session = message.value("sessionId", std::string());
        session_by_target_[target] = session;
        cv_.notify_all();
    } else if (method == "Target.detachedFromTarget") {
        std::string session = params.value("sessionId", std::string());
        if (!session.empty())
            forget_session(session);
    }
}

void Connection::reject_oversized(const std::string &head)
{
    // The browser writes a reply's id first: {"id":12,"result":...}.
    std::size_t at = head.find_first_not_of(" \t\r\n");
    static const std::string key = "{\"id\":";
    if (at == std::string::npos || head.compare(at, key.size(), key) != 0)
        return;  // an event: dropped
    at = head.find_first_not_of(" \t\r\n", at + key.size());
    std::uint64_t id = 0;
    bool digits = false;
    while (at < head.size() && head[at] >= '0' && head[at] <= '9' && id < (UINT64_MAX - 9) / 10) {
        id = id * 10 + static_cast<std::uint64_t>(head[at++] - '0');
        digits = true;
    }
    if (!digits)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end())
        return;
    it->second.reply = Reply();
    it->second.reply.error = text::message_too_large(max_message_bytes_);
    it->second.done = true;
    cv_.notify_all();
}

void Connection::fail_all(const std::string &why)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!dead_) {
            dead_ = true;
            dead_reason_ = why;
        }
        cv_.notify_all();
    }
    // Closing our end tells a browser that is still running to quit.
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (to_browser_ >= 0) {
        ::close(to_browser_);
        to_browser_ = -1;
    }
}

void Connection::reader_loop()
{
    // The browser's exit wakes the loop through a process descriptor, so an idle connection
    // costs no CPU; without one (kernels before 5.3) the loop looks every kExitPollInterval.
    const int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    try {
        read_messages(exit_fd);
    } catch (const std::exception &error) {
        // A message the reader could not take apart (a member of an unexpected type, memory):
        // nothing after it can be trusted to match its command, so the connection counts as lost.
        fail_all(text::reader_failed(error.what()));
    } catch (...) {
        fail_all(text::kReaderFailed);
    }
    if (exit_fd >= 0)
        ::close(exit_fd);
    if (errors_ >= 0)
        ::close(errors_);
    errors_ = -1;
    ::close(from_browser_);
    from_browser_ = -1;
    reap_and_clean();
}

void Connection::read_messages(int exit_fd)
{
    std::string buffer;  // the start of a message whose end has not come yet
    std::vector<char> chunk(kReadPipeSize);
    bool pipe_closed = false;
    // Skipping the rest of a message past the cap, up to its terminating NUL.
    bool skipping = false;
    std::string skipped_head;
    const int wait_ms = exit_fd >= 0 ? -1 : static_cast<int>(kExitPollInterval.count());

    bool errors_open = errors_ >= 0;

    while (true) {
        // The exit descriptor, when there is none, is skipped by poll (a negative fd).
        pollfd fds[3] = {{from_browser_, POLLIN, 0}, {exit_fd, POLLIN, 0}, {errors_open ? errors_ : -1, POLLIN, 0}};
        int ready = ::poll(fds, 3, wait_ms);
        if (ready > 0 && fds[2].revents != 0)
            errors_open = drain_errors(chunk);
        if (ready > 0 && fds[0].revents != 0) {
            ssize_t n = ::read(from_browser_, chunk.data(), chunk.size());
            if (n > 0) {
                const char *data = chunk.data();
                std::size_t size = static_cast<std::size_t>(n);
                while (size > 0) {
                    const void *nul = std::memchr(data, '\0', size);
                    const std::size_t upto =
                        nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - data) : size;
                    if (skipping) {
                        if (!nul)
                            break;  // all of it belongs to the skipped message
                        skipping = false;
                        reject_oversized(skipped_head);
                    } else if (buffer.size() + upto > max_message_bytes_) {
                        // Past the cap: what has come of it goes, the rest is skipped as it comes.
                        skipped_head = buffer.substr(0, 64);
                        skipped_head.append(data, std::min(upto, 64 - skipped_head.size()));
                        std::string().swap(buffer);
                        skipping = true;
                        continue;
                    } else if (!nul) {
                        buffer.append(data, size);
                        break;
                    } else if (buffer.empty()) {
                        dispatch(data, upto);
                    } else {
                        buffer.append(data, upto);
                        dispatch(buffer.data(), buffer.size());
                        // A page's text can leave megabytes of capacity behind; they go with it.
                        if (buffer.capacity() > static_cast<std::size_t>(kReadPipeSize))
                            std::string().swap(buffer);
                        else
                            buffer.clear();
                    }
                    data += upto + 1;
                    size -= upto + 1;
                }
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                pipe_closed = true;
            }
        } else if (ready < 0 && errno != EINTR) {
            pipe_closed = true;
        }

        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_ || (done < 0 && errno == ECHILD)) {
            // What it said last (why it refused to start, say) is known before anyone hears
            // that it is gone.
            if (errors_open)
                errors_open = drain_errors(chunk);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                reaped_ = true;
            }
            fail_all(text::kBrowserExited);
            break;
        }
        if (pipe_closed) {
            // The process usually disappears right after its end of the pipe; tell the two apart
            // for a clearer message, without holding the waiting commands up for long.
            auto settle = Clock::now() + kExitSettleTime;
            bool exited = false;
            while (Clock::now() < settle) {
                done = ::waitpid(pid_, &status, WNOHANG);
                if (done == pid_ || (done < 0 && errno == ECHILD)) {
                    exited = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (exited) {
                std::lock_guard<std::mutex> lock(mutex_);
                reaped_ = true;
            }
            if (errors_open)
                errors_open = drain_errors(chunk);
            fail_all(exited ? text::kBrowserExited : text::kConnectionClosed);
            break;
        }
    }
}

void Connection::reap_and_clean()
{
    bool reaped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reaped = reaped_;
    }
    auto give_up = Clock::now() + kReapTimeout;
    while (!reaped && Clock::now() < give_up) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_ || (done < 0 && errno == ECHILD)) {
            reaped = true;
            std::lock_guard<std::mutex> lock(mutex_);
            reaped_ = true;
            cv_.notify_all();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // A temporary profile is only ours to delete once no browser uses it any more.
    if (!reaped || temp_profile_.empty())
        return;
    // The browser's helpers outlive it for a moment and write into the profile as they end (the
    // network service its cache index and state): removed before they have ended, the profile
    // would be made again and left behind. So it goes once none is left; one still there late in
    // the time is ended, since nothing but our browser runs on a profile we made.
    const auto removal_ends = Clock::now() + kProfileRemovalTime;
    const auto helpers_end_by = removal_ends - kProfileRemovalTime / 4;
    for (;;) {
        const std::vector<pid_t> helpers = processes_using_profile(temp_profile_);
        const bool last_try = Clock::now() >= removal_ends;
        if (helpers.empty() || last_try) {
            ::nftw(temp_profile_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
            struct stat info;
            if (last_try || ::lstat(temp_profile_.c_str(), &info) != 0)
                break;
        } else if (Clock::now() >= helpers_end_by) {
            for (pid_t helper : helpers)
                end_profile_helper(helper, temp_profile_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace tavrix::cdp
