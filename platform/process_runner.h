#pragma once
// Runs a program found on PATH with an argument list. Never goes through a shell.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrix::platform {

enum class ProcessOutput {
    Discard,      // standard output and error go to /dev/null
    PassThrough,  // the child writes to our own standard output and error
    Capture,      // standard output is kept in ProcessResult::output (bounded), error discarded
};

struct ProcessResult {
    bool started = false;       // the program could be started
    bool timed_out = false;     // it ran past the limit and was killed
    int exit_status = -1;       // valid when started && !timed_out && !signalled
    bool signalled = false;     // it ended through a signal
    std::string error;          // description when !started, timed out or signalled
    std::string output;         // with ProcessOutput::Capture: the start of standard output

    bool finished_ok() const { return started && !timed_out && !signalled && exit_status == 0; }
};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    virtual ProcessResult run(const std::string &program, const std::vector<std::string> &args,
                              ProcessOutput output,
                              std::optional<std::chrono::milliseconds> limit = std::nullopt) = 0;
};

std::shared_ptr<ProcessRunner> make_process_runner();

} // namespace tavrix::platform
