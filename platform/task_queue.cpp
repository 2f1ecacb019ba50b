#include "platform/task_queue.h"

#include <exception>

#include "platform/console.h"

namespace tavrix {

TaskQueue::TaskQueue(std::string name) : name_(std::move(name))
{
    thread_ = std::thread([this] { work(); });
}

TaskQueue::~TaskQueue()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        tasks_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void TaskQueue::post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return;
        tasks_.push_back(std::move(task));
    }
    changed_.notify_all();
}

bool TaskQueue::idle() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.empty() && !running_task_;
}

bool TaskQueue::shut_down(std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    tasks_.clear();
    changed_.notify_all();
    return changed_.wait_for(lock, bound, [this] { return !running_task_; });
}

void TaskQueue::work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return closed_ || !tasks_.empty(); });
        if (tasks_.empty())
            return;  // closed
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        running_task_ = true;
        lock.unlock();
        // Whatever the libraries underneath throw (memory) ends this task, not the thread and
        // with it the client.
        try {
            task();
        } catch (const std::exception &error) {
            platform::print_line(name_ + ": " + error.what());
        } catch (...) {
            platform::print_line(name_ + ": unknown error");
        }
        task = nullptr;
        lock.lock();
        running_task_ = false;
        changed_.notify_all();
    }
}

} // namespace tavrix
