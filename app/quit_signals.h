#pragma once
// SIGTERM (a desktop logout), SIGINT (Ctrl+C in the terminal) and SIGHUP (the terminal went
// away) end the client the way its close button does: the window's close sequence runs, the
// browser quits cleanly and the process exits with 0. The handler itself only writes one byte
// into a pipe; the GUI thread reads it through a socket notifier and does the work.

#include <functional>
#include <string>

namespace tavrix {

// Installs the handlers. on_signal runs on the GUI thread, inside the event loop, once for each
// burst of signals. Needs the application object. false with *error when the pipe or a handler
// could not be set up; the signals then keep their default effect.
bool route_quit_signals(std::function<void()> on_signal, std::string *error);

} // namespace tavrix
