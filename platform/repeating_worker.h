#pragma once
// A pass, then a pause, again and again on a thread of its own, until stop() or until the pass
// says it is done. The answer loop and the payment poller are both this; their owners keep every
// worker they start and join it when they go.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tavrix {

class RepeatingWorker {
public:
    // pass returns false when there is nothing more to do.
    RepeatingWorker(std::chrono::milliseconds pause, std::function<bool()> pass);
    // Stops and joins.
    virtual ~RepeatingWorker();
    RepeatingWorker(const RepeatingWorker &) = delete;
    RepeatingWorker &operator=(const RepeatingWorker &) = delete;

    void start();
    // Any thread, returns at once: clears running and cuts a pause short. A pass in progress
    // finishes, and no pause follows it.
    void stop();
    void join();
    bool is_alive() const { return alive_.load(); }

    std::atomic<bool> running{true};

private:
    void run();

    const std::chrono::milliseconds pause_;
    const std::function<bool()> pass_;
    std::mutex pause_mutex_;
    std::condition_variable pause_ended_;
    std::atomic<bool> alive_{false};
    std::thread thread_;
};

} // namespace tavrix
