#pragma once
// Keeps the order of diagnostic lines (print_line of console.h) when a step goes on in the
// background after it has returned: while a hold is taken, lines of every other thread wait in
// memory (their threads go on) and are written at the release, and the thread doing the held work
// prints at once. So that work's lines come before any line printed after the step, as if the step
// had run to its end before returning.

namespace tavrix::platform {

class ConsoleHold {
public:
    ConsoleHold();
    ~ConsoleHold();
    ConsoleHold(const ConsoleHold &) = delete;
    ConsoleHold &operator=(const ConsoleHold &) = delete;

    // Called on the thread that does the held work, before it prints.
    static void print_through_holds();
    // Lets the waiting lines go; also done by the destructor.
    void release();

private:
    bool held_ = true;
};

} // namespace tavrix::platform
