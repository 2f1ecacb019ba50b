/*
 * Runs each piece of work on its own thread and tracks it in a shared, mutex-guarded list. A
 * finishing thread marks its entry done and signals; start and join_all then move the done entries
 * out under the lock and join them after releasing it.
 */
#include "platform/cdp/cdp_threads.h"

#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <system_error>
#include <vector>

namespace tavrix::cdp {

struct OwnedThreads::State {
    struct Entry {
        std::thread thread;
        bool done = false;
    };
    std::mutex mutex;
    std::condition_variable ended;
    // A list, because each running thread keeps an iterator to its own entry, which must survive
    // the erasing of others.
    std::list<Entry> entries;

    // Takes the ended threads out of the list, for joining outside the lock.
    std::vector<std::thread> take_ended()
    {
        std::vector<std::thread> ended_threads;
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->done) {
                ended_threads.push_back(std::move(it->thread));
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
        return ended_threads;
    }
};

namespace {
void join(std::vector<std::thread> &threads)
{
    for (std::thread &thread : threads)
        if (thread.joinable())
            thread.join();
}
} // namespace

OwnedThreads::OwnedThreads() : state_(std::make_shared<State>()) {}

OwnedThreads::~OwnedThreads()
{
    if (join_all(kJoinBound))
        return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::fprintf(stderr, "tavrix automation: %zu thread(s) still running at exit, not waited for\n",
                 state_->entries.size());
    // They hold the state, not this object; a joinable thread may not be destroyed.
    for (State::Entry &entry : state_->entries)
        entry.thread.detach();
}

bool OwnedThreads::start(std::function<void()> work, std::string *error)
{
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        ended = state_->take_ended();
        auto entry = state_->entries.emplace(state_->entries.end());
        try {
            // The lambda copies the shared pointer, so a detached thread can still mark its entry
            // after the owner is gone. The lock is held until the handle is stored, so done cannot
            // be set before that.
            entry->thread = std::thread([state = state_, entry, work = std::move(work)] {
                try {
                    work();
                } catch (...) {
                    // The work reports its own failures; nothing may leave a thread.
                }
                std::lock_guard<std::mutex> done_lock(state->mutex);
                entry->done = true;
                state->ended.notify_all();
            });
        } catch (const std::system_error &failure) {
            // No thread will ever mark this entry done; left in, it would make join_all wait out
            // its bound.
            state_->entries.erase(entry);
            if (error)
                *error = failure.what();
            join(ended);
            return false;
        }
    }
    join(ended);
    return true;
}

bool OwnedThreads::join_all(std::chrono::milliseconds bound)
{
    std::vector<std::thread> ended;
    bool all;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        // An empty list passes at once. If two of three threads are done at the bound, those two
        // are joined, the third stays listed and the result is false.
        all = state_->ended.wait_for(lock, bound, [this] {
            for (const State::Entry &entry : state_->entries)
                if (!entry.done)
                    return false;
            return true;
        });
        ended = state_->take_ended();
    }
    join(ended);
    return all;
}

std::size_t OwnedThreads::running() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::size_t count = 0;
    for (const State::Entry &entry : state_->entries)
        count += entry.done ? 0 : 1;
    return count;
}

} // namespace tavrix::cdp
