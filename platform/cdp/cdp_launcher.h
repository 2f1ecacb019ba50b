#pragma once
// Finding, preparing and starting the browser process.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/expected.h"

namespace tavrix::cdp {

// The browser's ends of the DevTools pipe are its fds 3 (commands in) and 4 (replies out); these
// are our ends, close-on-exec. errors is the read end of the browser's standard error: a browser
// that refuses to start says why only there.
struct SpawnedBrowser {
    pid_t pid = -1;
    int to_browser = -1;
    int from_browser = -1;
    int errors = -1;
};

// requested: a path (used as given), a bare name (looked up on PATH) or empty (the first known
// Chromium-family browser on PATH).
Expected<std::string> resolve_executable(const std::string &requested);

// The dedicated profile for the given browser. It lives beside the user's data, never in the
// browser's own default profile, and survives restarts:
//   $XDG_DATA_HOME/tavrix/browser-profile (default ~/.local/share/tavrix/browser-profile);
//   for snap-packaged Chromium, which cannot see hidden folders of the home directory,
//   ~/snap/chromium/common/tavrix-profile.
std::string profile_directory(const std::string &executable);

// Whether a running browser on this host holds the profile (Chromium's SingletonLock symlink
// names "host-pid"). A lock left behind by a browser that is gone does not count.
bool profile_in_use(const std::string &directory, pid_t *holder = nullptr);

Expected<void> make_directories(const std::string &directory);
// A fresh, owner-only directory under $TMPDIR (or /tmp); its path.
Expected<std::string> make_temporary_profile();

// argv for the browser: the pipe switch, the caller's switches in their order, then the profile
// and the two switches that keep first-run dialogs off the user's screen.
std::vector<std::string> browser_arguments(const std::string &executable,
                                           const std::vector<std::string> &switches,
                                           const std::string &profile);

// Forks and execs browsers without a shell, on one thread of its own: a child's parent-death
// signal fires when the thread that forked it ends, so that thread must outlive the browsers it
// starts, while the caller's thread may end long before. The browsers still running when the
// spawner goes get that signal: they end with their owner.
class Spawner {
public:
    Spawner();
    // Joins the thread; a fork in progress ends within its own time-out.
    ~Spawner();
    Spawner(const Spawner &) = delete;
    Spawner &operator=(const Spawner &) = delete;

    Expected<SpawnedBrowser> spawn(const std::vector<std::string> &argv);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::mutex thread_mutex_;
    std::thread thread_;  // started by the first spawn
};

} // namespace tavrix::cdp
