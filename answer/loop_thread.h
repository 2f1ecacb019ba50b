#pragma once
// The loop worker: one answer retrieval per pass, then a pause of the loop's interval that stop()
// cuts short.

#include <functional>

#include "platform/repeating_worker.h"

namespace tavrix {

class LoopThread : public RepeatingWorker {
public:
    LoopThread(int interval, std::function<void()> callback)
        : RepeatingWorker(std::chrono::seconds(interval),
                          [callback = std::move(callback)] {
                              callback();
                              return true;
                          }),
          interval(interval)
    {
    }

    const int interval;  // seconds
};

} // namespace tavrix
