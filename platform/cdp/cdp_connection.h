#pragma once
// One DevTools pipe to one browser process: NUL-terminated JSON messages written to the browser's
// fd 3 and read from its fd 4. A reader thread matches replies to waiting commands by id, keeps
// track of the sessions the browser reports, and watches the process. Once the pipe closes or the
// process exits, every waiting and every later command fails at once with a description.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/cdp/cdp_threads.h"
#include "platform/json.h"

namespace tavrix::cdp {

using Clock = std::chrono::steady_clock;

struct Reply {
    bool ok = false;
    Json result;          // the "result" member when ok
    std::string error;    // description when !ok
    bool answered = false;  // the browser itself answered (with a result or an error)
};

// What the browser told us about a target it attached us to.
struct AttachedTarget {
    std::string target_id;
    std::string type;            // "tab", "page", "iframe", ...
    std::string parent_session;  // session the attach was reported on; empty for the browser
};

// The largest message taken from the browser. A page's text, the biggest thing the client asks
// for, is bounded far below this by the reading script; a longer message is skipped as it
// arrives, never held whole, and the command it answers fails.
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Takes ownership of the descriptors and of the child process (the reader thread reaps it).
    // errors is the browser's standard error (or -1): it is drained for as long as the browser
    // runs, and its last few KiB are kept. temp_profile, when not empty, is removed after the
    // browser has exited.
    // The reader runs on a thread of threads, which joins it once the browser has ended.
    static std::shared_ptr<Connection> start(OwnedThreads &threads, pid_t pid, int to_browser, int from_browser,
                                             int errors, std::string temp_profile,
                                             std::size_t max_message_bytes = kMaxMessageBytes);
    ~Connection();

    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    pid_t pid() const { return pid_; }

    // Sends a command and waits for its reply until timeout.
    Reply call(const std::string &method, const Json &params = Json::object(),
               const std::string &session = std::string(),
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    // Sends a command without waiting: returns its id, or 0 with *error set. With
    // expect_reply false its reply is dropped on arrival (no wait() follows).
    std::uint64_t post(const std::string &method, const Json &params, const std::string &session,
                       std::string *error, bool expect_reply = true);
    // Waits for the reply of a posted command until deadline. The command is forgotten afterwards,
    // so a late reply is dropped.
    Reply wait(std::uint64_t id, const std::string &method, Clock::time_point deadline);

    // false with *why once the pipe is closed or the browser has exited.
    bool alive(std::string *why) const;

    // Waits until the reader has seen the pipe close or the process exit; false at timeout.
    bool wait_until_dead(std::chrono::milliseconds timeout, std::string *why);
    // Waits until the browser process has ended and been reaped; false at timeout.
    bool wait_until_exited(std::chrono::milliseconds timeout);

    // Ends a browser that failed to start properly; the reader thread reaps it.
    void terminate();

    // Closes our end of the command pipe, which a running browser takes as the order to quit.
    void hang_up();

    // The end of what the browser wrote on its standard error so far (at most kErrorTail bytes).
    std::string error_output() const;
    static constexpr std::size_t kErrorTail = 16 * 1024;

    // Sessions the browser reported (flat sessions, reusable for every later command).
    std::string session_of(const std::string &target_id) const;
    void remember_session(const std::string &target_id, const std::string &session,
                          const std::string &type);
    void forget_session(const std::string &session);
    // Sessions whose attach was reported on parent_session (e.g. the page inside a tab).
    std::vector<std::pair<std::string, AttachedTarget>> children_of(const std::string &parent_session) const;
    // Waits until a child of parent_session with the given type is attached, or the deadline.
    bool wait_for_child(const std::string &parent_session, const std::string &type,
                        Clock::time_point deadline, std::string *child_target);

    // Marks that auto-attach has been switched on for a session (done once per session).
    bool mark_auto_attach(const std::string &session);

    // Handles of the page reader made in a frame's own world, by session and frame, reused while
    // the frame's document lasts.
    std::string cached_reader(const std::string &session, const std::string &frame) const;
    void cache_reader(const std::string &session, const std::string &frame, const std::string &reader);
    void drop_reader(const std::string &session, const std::string &frame);

private:
    Connection(pid_t pid, int to_browser, int from_browser, int errors, std::string temp_profile,
               std::size_t max_message_bytes);
    // The reader thread's whole life: reads until the browser is gone, or until a message it
    // cannot handle ends the connection; then reaps the browser.
    void reader_loop();
    void read_messages(int exit_fd);
    // Reads what the browser's standard error holds now, without waiting; false at its end.
    bool drain_errors(std::vector<char> &chunk);
    void dispatch(const char *text, std::size_t size);
    // A message past the cap was skipped; head is its beginning, which names the command it answers.
    void reject_oversized(const std::string &head);
    void fail_all(const std::string &why);
    void reap_and_clean();
    bool write_all(const std::string &data, Clock::time_point deadline, std::string *error);

    const pid_t pid_;
    int to_browser_;
    int from_browser_;
    int errors_;
    const std::string temp_profile_;
    const std::size_t max_message_bytes_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool dead_ = false;
    std::string dead_reason_;
    std::string error_tail_;
    bool reaped_ = false;
    std::uint64_t next_id_ = 1;
    struct Pending {
        bool done = false;
        Reply reply;
    };
    std::map<std::uint64_t, Pending> pending_;
    std::map<std::string, AttachedTarget> sessions_;        // session -> target
    std::map<std::string, std::string> session_by_target_;   // target -> session
    std::set<std::string> auto_attached_;
    std::map<std::pair<std::string, std::string>, std::string> readers_;

    std::mutex write_mutex_;
};

} // namespace tavrix::cdp
