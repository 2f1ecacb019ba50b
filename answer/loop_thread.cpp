/*
 * Repeats a callback on its own thread with a pause between passes; stop only lowers a flag, so
 * join waits for a callback in progress.
 */
#include "answer/loop_thread.h"

#include <chrono>

namespace tavrix {

LoopThread::LoopThread(int interval, std::function<void()> callback)
    : interval(interval), callback_(std::move(callback))
{
}

LoopThread::~LoopThread()
{
    stop();
    join();
}

void LoopThread::start()
{
    alive_ = true;
    thread_ = std::thread([this] {
        run();
        alive_ = false;
    });
}

void LoopThread::stop()
{
    running = false;
}

void LoopThread::join()
{
    if (thread_.joinable())
        thread_.join();
}

void LoopThread::run()
{
    while (running) {
        callback_();
        // An interval of 3 gives 30 naps of 100 ms, and stop cuts the pause short after the
        // current nap.
        for (int tick = 0; tick < interval * 10; ++tick) {
            if (!running)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

} // namespace tavrix
