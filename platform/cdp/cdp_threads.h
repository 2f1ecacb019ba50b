#pragma once
// The module's threads are owned: each one is joined by its owner, within a bound, when the owner
// goes. A thread that outlives the bound (a browser the kernel cannot end) is let go with a line
// on standard error rather than holding the client's exit.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tavrix::cdp {

class OwnedThreads {
public:
    OwnedThreads();
    // Joins every thread, waiting at most kJoinBound for those still running.
    ~OwnedThreads();
    OwnedThreads(const OwnedThreads &) = delete;
    OwnedThreads &operator=(const OwnedThreads &) = delete;

    static constexpr std::chrono::milliseconds kJoinBound{15000};

    // Runs work on a thread of its own; false with *error when the system gives no thread.
    // Threads that have ended are joined here, so they do not pile up.
    bool start(std::function<void()> work, std::string *error);
    // Waits until every thread has ended, at most bound, joining them; false when some still
    // run (they stay owned).
    bool join_all(std::chrono::milliseconds bound);
    std::size_t running() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tavrix::cdp
