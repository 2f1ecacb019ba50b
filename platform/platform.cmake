# The platform layer's sources for the client, its module and the overlay program, chosen here;
# a few tests compile single pieces of the module in, to test them without loading it. Linux only: an X11 part and a
# Wayland part are both built into every client, which picks one at run time; the libraries a
# desktop may lack (libXtst, libevdev, libxkbcommon, libwayland-client) are opened with dlopen,
# so only their headers are needed to build.
#
# Sets:
#   TAVRIX_PLATFORM_SOURCES               the platform library: adapters behind platform/ interfaces
#   TAVRIX_PLATFORM_PRIVATE_INCLUDE_DIRS  headers of the run-time-loaded libraries
#   TAVRIX_LAYER_SHELL_PROBE_SOURCES      the compositor probe the overlay program builds in as well
#   TAVRIX_OVERLAY_PLATFORM_SOURCES       what the overlay program builds in of this layer
#   TAVRIX_AUTOMATION_SOURCES             the browser-automation module, a dlopen()ed MODULE

set(_platform ${CMAKE_CURRENT_LIST_DIR})

find_package(Qt${QT_VERSION_MAJOR} ${TAVRIX_QT_MIN_VERSION} REQUIRED COMPONENTS Core Gui DBus)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TAVRIX_EVDEV REQUIRED libevdev)
pkg_check_modules(TAVRIX_XKBCOMMON REQUIRED xkbcommon)

set(TAVRIX_PLATFORM_COMMON_SOURCES
  ${_platform}/automation_loader.cpp ${_platform}/automation_loader.h
  ${_platform}/browser_automation.h
  ${_platform}/console.cpp ${_platform}/console.h ${_platform}/console_hold.h
  ${_platform}/curl_http_client.cpp ${_platform}/http_client.h
  ${_platform}/desktop_scale.h
  ${_platform}/desktop_url_opener.cpp ${_platform}/url_opener.h
  ${_platform}/expected.h ${_platform}/json.h
  ${_platform}/gui_thread.cpp ${_platform}/gui_thread.h ${_platform}/thread_handoff.h
  ${_platform}/keyboard_listener.h
  ${_platform}/process_runner.cpp ${_platform}/process_runner.h
  ${_platform}/repeating_worker.cpp ${_platform}/repeating_worker.h
  ${_platform}/task_queue.cpp ${_platform}/task_queue.h)

# X11 sessions: the RECORD hotkey listener (libX11/libXtst at run time) and the screen scale.
set(TAVRIX_PLATFORM_X11_SOURCES
  ${_platform}/x11/x11_desktop_scale.cpp
  ${_platform}/x11/x11_record_detail.h
  ${_platform}/x11/x11_record_listener.cpp
  ${_platform}/x11/x11_threads.h)

# Wayland sessions: shortcuts portal, input devices, and whether the compositor has layer shell.
set(TAVRIX_LAYER_SHELL_PROBE_SOURCES
  ${_platform}/wayland/layer_shell_probe.cpp ${_platform}/wayland/layer_shell_probe.h)
set(TAVRIX_PLATFORM_WAYLAND_SOURCES
  ${_platform}/wayland/evdev_decoder.cpp ${_platform}/wayland/evdev_decoder.h
  ${_platform}/wayland/evdev_listener.cpp
  ${_platform}/wayland/portal_listener.cpp ${_platform}/wayland/portal_types.h
  ${_platform}/wayland/session_listener.cpp
  ${_platform}/wayland/wayland_listeners.h
  ${TAVRIX_LAYER_SHELL_PROBE_SOURCES})

set(TAVRIX_OVERLAY_PLATFORM_SOURCES
  ${_platform}/gui_thread.cpp ${_platform}/gui_thread.h ${_platform}/thread_handoff.h
  ${TAVRIX_LAYER_SHELL_PROBE_SOURCES})

set(TAVRIX_PLATFORM_SOURCES
  ${TAVRIX_PLATFORM_COMMON_SOURCES} ${TAVRIX_PLATFORM_X11_SOURCES} ${TAVRIX_PLATFORM_WAYLAND_SOURCES})
set(TAVRIX_PLATFORM_PRIVATE_INCLUDE_DIRS ${TAVRIX_EVDEV_INCLUDE_DIRS} ${TAVRIX_XKBCOMMON_INCLUDE_DIRS})

# The DevTools-protocol browser automation, built as a module the client loads at run time.
set(TAVRIX_AUTOMATION_SOURCES
  ${_platform}/cdp/cdp_automation.cpp
  ${_platform}/cdp/cdp_connection.cpp ${_platform}/cdp/cdp_connection.h
  ${_platform}/cdp/cdp_document.cpp ${_platform}/cdp/cdp_document.h
  ${_platform}/cdp/cdp_launcher.cpp ${_platform}/cdp/cdp_launcher.h
  ${_platform}/cdp/cdp_message.cpp ${_platform}/cdp/cdp_message.h
  ${_platform}/cdp/cdp_page_text.cpp ${_platform}/cdp/cdp_page_text.h
  ${_platform}/cdp/cdp_targets.cpp ${_platform}/cdp/cdp_targets.h
  ${_platform}/cdp/cdp_threads.cpp ${_platform}/cdp/cdp_threads.h
  ${_platform}/cdp/cdp_text.h
  ${_platform}/cdp/cdp_timeouts.h)

unset(_platform)
