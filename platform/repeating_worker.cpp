#include "platform/repeating_worker.h"

namespace tavrix {

RepeatingWorker::RepeatingWorker(std::chrono::milliseconds pause, std::function<bool()> pass)
    : pause_(pause), pass_(std::move(pass))
{
}

RepeatingWorker::~RepeatingWorker()
{
    stop();
    join();
}

void RepeatingWorker::start()
{
    alive_ = true;
    thread_ = std::thread([this] {
        run();
        alive_ = false;
    });
}

void RepeatingWorker::stop()
{
    {
        // Under the pause's lock, so that a worker about to pause sees it.
        std::lock_guard<std::mutex> lock(pause_mutex_);
        running = false;
    }
    pause_ended_.notify_all();
}

void RepeatingWorker::join()
{
    if (thread_.joinable())
        thread_.join();
}

void RepeatingWorker::run()
{
    while (running) {
        if (!pass_())
            return;
        std::unique_lock<std::mutex> lock(pause_mutex_);
        pause_ended_.wait_for(lock, pause_, [this] { return !running; });
    }
}

} // namespace tavrix
