#pragma once
// Every wait on the browser is bounded. The values are collected here so that the longest time a
// caller (the browser controller holds its lock meanwhile, possibly on the GUI thread) can be
// blocked is visible in one place.

#include <chrono>

#include "platform/browser_automation.h"

namespace tavrix::cdp {

using namespace std::chrono_literals;

// A cold start of Chromium with a new profile on a slow disk takes several seconds; twenty leaves
// room for that while still reporting a binary that is not a browser (it never answers) in time.
// The launch options carry it (launch_timeout); this is the value they start with.
inline constexpr std::chrono::milliseconds kLaunchTimeout = platform::LaunchOptions::kShippedLaunchTimeout;

// Ordinary commands are answered by the browser process in milliseconds. Five seconds is far more
// than a healthy browser needs and short enough that a caller waiting on a stuck renderer gets
// its error while the user is still looking.
inline constexpr std::chrono::milliseconds kCommandTimeout = 5s;

// Page.navigate is answered only once the server has started to respond, so a slow site needs
// more than an ordinary command.
inline constexpr std::chrono::milliseconds kNavigateTimeout = 30s;

// Before navigating, whether the tab's renderer still runs scripts at all. Page.navigate can wait
// on that renderer, so a tab stuck in an endless script could hold the caller for the whole
// kNavigateTimeout; a healthy renderer answers "1" within milliseconds, even while it loads. One
// second tells the two apart without making a user who opens a URL from a hung tab wait long; a
// renderer merely that busy gets the URL in a fresh tab, which is no loss to the user.
inline constexpr std::chrono::milliseconds kRendererProbeTimeout = 1s;

// One whole body read, frames included. A page stuck in an endless script never answers; the
// read gives up after this and reports it. Carried by the launch options (body_read_timeout).
inline constexpr std::chrono::milliseconds kBodyReadTimeout = platform::LaunchOptions::kShippedBodyReadTimeout;

// The most one frame may take of the body read. A frame that is still loading or belongs to a hung
// renderer is left out after this, so the outer text and the other frames still arrive within
// kBodyReadTimeout.
inline constexpr std::chrono::milliseconds kFrameReadBudget = 1500ms;

// Asking candidate tabs whether they are visible and focused. A hung renderer cannot answer, so
// the probe is short and such a tab simply loses.
inline constexpr std::chrono::milliseconds kTabProbeTimeout = 1500ms;

// Finding the page inside a tab: the browser reports it as soon as auto-attach is switched on.
inline constexpr std::chrono::milliseconds kTabAttachTimeout = 2s;

// How often the reader thread looks whether the browser process is still there, so that a killed
// browser fails waiting commands within this time even if the pipe stays open.
inline constexpr std::chrono::milliseconds kExitPollInterval = 100ms;

// After the pipe closed: how long to wait for the process to be gone before telling "closed
// connection" from "browser exited".
inline constexpr std::chrono::milliseconds kExitSettleTime = 300ms;

// Closing the browser when the client quits: from Browser.close to the end of the browser process,
// by which time its profile holds a clean exit. The window's close waits for it on the GUI thread.
// Measured: 3.3 to 5 s on two cores at a load of 26, far less on an idle machine. A browser that
// takes longer is told to quit by the closing of its pipe, and the client's exit ends it anyway.
inline constexpr std::chrono::milliseconds kBrowserCloseTime = 10s;

// A browser that lost its pipe normally quits within seconds; it is reaped for at most this long.
inline constexpr std::chrono::milliseconds kReapTimeout = 60s;

// The browser's helper processes outlive it for a moment and may still write into its profile. A
// temporary profile is removed once they have ended, within this long; a helper still there after
// three quarters of it is ended.
inline constexpr std::chrono::milliseconds kProfileRemovalTime = 10s;

// Fork and exec happen on a helper thread; the hand-over itself must not take longer than this.
inline constexpr std::chrono::milliseconds kSpawnTimeout = 10s;

} // namespace tavrix::cdp
