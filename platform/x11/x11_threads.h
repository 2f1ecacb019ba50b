#pragma once
// Xlib must be told before its first use that more than one thread will talk to it: the
// keyboard listener reads its own connections on a worker thread and is stopped from the GUI
// thread.

namespace tavrix::platform {

// Loads libX11 at run time and calls XInitThreads. Call it first thing in main(), before Qt
// opens its display; later calls only return the first result. False when libX11 cannot be
// loaded or refuses (the GUI may still run; the keyboard listener then reports itself
// unavailable on its own).
bool prepare_x11_threads();

} // namespace tavrix::platform
