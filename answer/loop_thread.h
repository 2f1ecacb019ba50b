#pragma once
// The loop worker: one answer retrieval per pass, then a pause made of 0.1 s ticks.

#include <atomic>
#include <functional>
#include <thread>

namespace tavrix {

class LoopThread {
public:
    LoopThread(int interval, std::function<void()> callback);
    ~LoopThread();  // stops and joins

    void start();
    // Clears running and returns at once; the pass in progress finishes.
    void stop();
    bool is_alive() const { return alive_.load(); }
    void join();

    const int interval;
    std::atomic<bool> running{true};

private:
    void run();

    std::function<void()> callback_;
    std::thread thread_;
    std::atomic<bool> alive_{false};
};

} // namespace tavrix
