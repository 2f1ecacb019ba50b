#!/usr/bin/env bash
# Builds the Debian package, installs it with apt, starts the installed client on a virtual X
# server and checks that it runs from its installed files, then removes the package again.
#
#   scripts/package-check.sh            build, package, install, check, remove
#
# TAVRIX_QT_MAJOR=6 builds the package with Qt 6 (the Debian 13 root does); TAVRIX_PACKAGE_BUILD
# names another build directory; TAVRIX_PACKAGES_PRESENT=1 installs nothing first (a root whose
# package list already holds the tools).
#
# Needs root or sudo. Leaves the .deb, the screenshots and the client logs in
# build-package/package-check/. Exits non-zero on the first failure; every wait is bounded.
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"
export LC_ALL=C.UTF-8

BUILD="${TAVRIX_PACKAGE_BUILD:-$TAVRIX_ROOT/build-package}"
OUT="$BUILD/package-check"
WINDOW_TITLE="Tavrix-Linux版本"
MODULE_WARNING="警告: 浏览器自动化组件不可用"
WINDOW_WAIT=60          # seconds for a client start until its window is mapped
EXIT_WAIT=10            # seconds for a client to end after SIGTERM

fail() {
    echo "package-check: FAIL: $*" >&2
    exit 1
}
# Seconds since the outer run started, also on the virtual display's side.
export PACKAGE_CHECK_START="${PACKAGE_CHECK_START:-$(date +%s)}"
step() {
    echo "package-check: [$(($(date +%s) - PACKAGE_CHECK_START))s] $*"
}

# ---------------------------------------------------------------------------------------------
# On the virtual X server: started by the outer run through xvfb-run with the work directory.
# ---------------------------------------------------------------------------------------------
if [ "${1:-}" = "--on-display" ]; then
    WORK="$2"
    MODULE="$3"
    CLIENT_PID=""
    trap '[ -n "$CLIENT_PID" ] && kill -KILL "$CLIENT_PID" 2>/dev/null; true' EXIT

    # start_client NAME WORKDIR HOME [XDG_DATA_HOME|-] COMMAND...: runs COMMAND from WORKDIR with
    # its own home and output log, and waits for its main window. Sets CLIENT_PID and WINDOW_ID.
    start_client() {
        local name="$1" workdir="$2" home="$3" data_home="$4"; shift 4
        local log="$OUT/$name.log"
        mkdir -p "$workdir" "$home"
        local runtime="$WORK/runtime-$name"
        mkdir -m 0700 "$runtime"
        local env_args=(env -u XDG_DATA_HOME HOME="$home" XDG_RUNTIME_DIR="$runtime")
        [ "$data_home" = "-" ] || env_args+=(XDG_DATA_HOME="$data_home")
        (cd "$workdir" && exec "${env_args[@]}" "$@") >"$log" 2>&1 &
        CLIENT_PID=$!
        WINDOW_ID=""
        local deadline=$((SECONDS + WINDOW_WAIT))
        while [ "$SECONDS" -lt "$deadline" ]; do
            if ! kill -0 "$CLIENT_PID" 2>/dev/null; then
                wait "$CLIENT_PID" && status=0 || status=$?
                CLIENT_PID=""
                cat "$log" >&2
                fail "$name: the client ended (status $status) before its window appeared"
            fi
            WINDOW_ID=$(xdotool search --all --onlyvisible --pid "$CLIENT_PID" --name "^${WINDOW_TITLE}\$" 2>/dev/null |
                        head -n 1) || true
            [ -n "$WINDOW_ID" ] && break
            sleep 0.3
        done
        [ -n "$WINDOW_ID" ] || { cat "$log" >&2; fail "$name: no window \"$WINDOW_TITLE\" within ${WINDOW_WAIT}s"; }
        step "$name: window $WINDOW_ID of pid $CLIENT_PID mapped"
    }

    stop_client() {
        local name="$1"
        kill -TERM "$CLIENT_PID"
        local deadline=$((SECONDS + EXIT_WAIT))
        while kill -0 "$CLIENT_PID" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
        if kill -0 "$CLIENT_PID" 2>/dev/null; then
            kill -KILL "$CLIENT_PID"
            fail "$name: the client did not end within ${EXIT_WAIT}s of SIGTERM"
        fi
        wait "$CLIENT_PID" 2>/dev/null || true
        CLIENT_PID=""
    }

    # The running process is the installed program and has the installed module mapped.
    check_installed_process() {
        local name="$1"
        local exe
        exe=$(readlink "/proc/$CLIENT_PID/exe")
        [ "$exe" = /usr/bin/tavrix ] || fail "$name: the window belongs to $exe, not /usr/bin/tavrix"
        grep -qF "$MODULE" "/proc/$CLIENT_PID/maps" || fail "$name: $MODULE is not loaded in the client"
        if grep -qF "$MODULE_WARNING" "$OUT/$name.log"; then
            cat "$OUT/$name.log" >&2
            fail "$name: the client could not load its automation module"
        fi
    }

    # 1. The installed client, started by its command name from an arbitrary working directory.
    start_client installed "$WORK/run" "$WORK/home" - /usr/bin/tavrix
    check_installed_process installed
    import -window root "$OUT/screenshot.png"
    import -window "$WINDOW_ID" "$OUT/window.png"
    geometry=$(identify -format '%wx%h' "$OUT/window.png")
    colours=$(identify -format '%k' "$OUT/window.png")
    # An unpainted or black window is one flat colour; the login form has text, fields and buttons.
    [ "$colours" -ge 16 ] || fail "installed: the window ($geometry) shows only $colours colours"
    step "installed: module loaded from $MODULE, window $geometry with $colours colours"
    stop_client installed

    # 2. The launcher the desktop entry runs: a private per-user working directory.
    exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/com.tavrix.Tavrix.desktop)
    [ -n "$exec_line" ] || fail "the desktop entry has no Exec line"
    case "$exec_line" in *%*) fail "the desktop entry's Exec line takes arguments: $exec_line" ;; esac
    # name | XDG_DATA_HOME ('-' unset; 'rel' a relative one, which must be ignored) | prepared mode
    # of an existing directory ('-' none) | expected working directory, relative to the home
    while read -r name data_home prepared expected; do
        home="$WORK/$name-home"
        case "$data_home" in
            -) ;;
            rel) data_home="relative/share" ;;
            *) data_home="$home/$data_home" ;;
        esac
        if [ "$prepared" != - ]; then
            mkdir -p "$home/$expected"
            chmod "$prepared" "$home/$expected"
        fi
        # shellcheck disable=SC2086  # the Exec line is a command with words, as a desktop would split it
        start_client "$name" / "$home" "$data_home" $exec_line
        check_installed_process "$name"
        cwd=$(readlink "/proc/$CLIENT_PID/cwd")
        [ "$cwd" = "$home/$expected" ] || fail "$name: working directory is $cwd, expected $home/$expected"
        mode=$(stat -c '%a' "$cwd")
        [ "$mode" = 700 ] || fail "$name: $cwd has mode $mode, expected 700"
        step "$name: working directory $cwd, mode $mode"
        stop_client "$name"
    done <<'CASES'
launcher-default     -          -    .local/share/tavrix
launcher-xdg-data    data       0755 data/tavrix
launcher-xdg-relative rel       -    .local/share/tavrix
CASES

    # 3. The module check above can fail: without the installed module the client says so.
    as_root mv "$MODULE" "$MODULE.hidden"
    start_client without-module "$WORK/run" "$WORK/home" - /usr/bin/tavrix
    stop_client without-module
    as_root mv "$MODULE.hidden" "$MODULE"
    grep -qF "$MODULE_WARNING" "$OUT/without-module.log" ||
        fail "without-module: the client did not warn about its missing module"
    step "without-module: the client warns when its module is missing"
    exit 0
fi

# ---------------------------------------------------------------------------------------------
# Outer run: build, package, install, run the checks on a virtual X server, remove.
# ---------------------------------------------------------------------------------------------
# The packaging tools (dpkg-shlibdeps, file) and the desktop entry checker, besides the usual set.
TAVRIX_PACKAGES+=(dpkg-dev file desktop-file-utils)
[ "${TAVRIX_PACKAGES_PRESENT:-}" = 1 ] || install_packages

# Removing the package at the end must not take away someone's installation.
state=$(dpkg-query -W -f='${db:Status-Abbrev}' tavrix 2>/dev/null || true)
case "$state" in
    "" | un*) ;;
    *) fail "a tavrix package is on this machine already ($state); remove it first (apt-get purge tavrix)" ;;
esac

WORK=$(mktemp -d)
INSTALLED=0
cleanup() {
    local status=$?
    if [ "$INSTALLED" = 1 ]; then
        # Hidden by the negative check if that failed half-way.
        for hidden in /usr/lib/*/tavrix/*.hidden /usr/lib/tavrix/*.hidden; do
            [ -e "$hidden" ] && as_root mv "$hidden" "${hidden%.hidden}"
        done
        step "removing the package"
        as_root env DEBIAN_FRONTEND=noninteractive timeout 300 apt-get remove -y tavrix >"$OUT/remove.log" 2>&1 ||
            { cat "$OUT/remove.log" >&2; echo "package-check: FAIL: apt-get remove tavrix failed" >&2; status=1; }
    fi
    rm -rf "$WORK"
    exit "$status"
}
trap cleanup EXIT

step "building (Release, default service address) in $BUILD"
# Only what the package holds is built; the local service stays configured, so an install rule
# it might grow into the client component makes cpack fail instead of slipping in.
timeout 120 cmake -S "$TAVRIX_ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DTAVRIX_QT_MAJOR="${TAVRIX_QT_MAJOR:-}" -UTAVRIX_API_BASE -UTAVRIX_CA_FILE -DTAVRIX_BUILD_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
timeout 1800 cmake --build "$BUILD" -j"$(nproc)" --target tavrix tavrix_automation

step "packaging"
rm -rf "$OUT" "$BUILD"/tavrix_*.deb
mkdir -p "$OUT"
(cd "$BUILD" && timeout 300 cpack -G DEB >"$OUT/cpack.log" 2>&1) || { cat "$OUT/cpack.log" >&2; fail "cpack failed"; }
debs=("$BUILD"/tavrix_*.deb)
[ "${#debs[@]}" = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single tavrix_*.deb: ${debs[*]}"
DEB="${debs[0]}"
step "$(basename "$DEB"): $(stat -c %s "$DEB") bytes"

# What the package holds, and what it must not.
dpkg-deb -c "$DEB" | awk '{print $NF}' | sed 's|^\./|/|' >"$OUT/contents.txt"
MODULE=$(grep '/tavrix/libtavrix_automation\.so$' "$OUT/contents.txt") || fail "the package has no automation module"
# The package is built where layer-shell-qt is found, so its tavrix-overlay has the layer-shell surface.
for path in /usr/bin/tavrix /usr/bin/tavrix-launcher /usr/bin/tavrix-overlay /usr/share/applications/com.tavrix.Tavrix.desktop \
            /usr/share/icons/hicolor/scalable/apps/tavrix.svg /usr/share/icons/hicolor/256x256/apps/tavrix.png; do
    grep -qx "$path" "$OUT/contents.txt" || fail "the package lacks $path"
done
if grep -E 'local-service|/tests?/|/include/' "$OUT/contents.txt"; then
    fail "the package holds files that are not the client's (above)"
fi
case "$MODULE" in /usr/lib/*/tavrix/libtavrix_automation.so | /usr/lib/tavrix/libtavrix_automation.so) ;;
    *) fail "the module is packaged at $MODULE, outside /usr/lib" ;; esac
# The client looks for the module at the path compiled into it; the package must put it there.
# The compiler may store the path without its terminating NUL, right before other text, so it is
# looked for as a part of a line.
strings "$BUILD/bin/tavrix" >"$OUT/client-strings.txt"
grep -qF "${MODULE%/libtavrix_automation.so}" "$OUT/client-strings.txt" ||
    fail "the client was not built to look for its module in ${MODULE%/*}"
depends=$(dpkg-deb -f "$DEB" Depends)
# What the binaries link, by the Qt they were built with; liblayershellqtinterface comes from
# tavrix-overlay. Qt 6's X11 plugin needs libxcb-cursor0, which nothing links.
if readelf -d "$BUILD/bin/tavrix" | grep -q 'libQt6Core'; then
    qt_major=6
    needed_list="libqt6widgets6 libqt6gui6 libqt6core6t64 libcurl4t64 liblayershellqtinterface6 libxcb-cursor0"
    qt_wayland=qt6-wayland
else
    qt_major=5
    needed_list="libqt5widgets5 libqt5gui5 libqt5core5a libcurl4 liblayershellqtinterface5"
    qt_wayland=qtwayland5
fi
[ -z "${TAVRIX_QT_MAJOR:-}" ] || [ "$TAVRIX_QT_MAJOR" = "$qt_major" ] ||
    fail "asked for Qt $TAVRIX_QT_MAJOR, but the client links Qt $qt_major"
step "built with Qt $qt_major"
for needed in $needed_list; do
    [[ ", $depends," == *", $needed "* || ", $depends," == *", $needed,"* ]] || fail "Depends lacks $needed: $depends"
done
# The HTTP client's options need libcurl 7.87.0; an older one would refuse every request.
[[ ", $depends," == *", libcurl4 (>= 7.87.0),"* ]] || fail "Depends does not ask for libcurl4 >= 7.87.0: $depends"
recommends=$(dpkg-deb -f "$DEB" Recommends)
# What the client uses when it is there: a browser to drive, xdg-open, the X11 hotkeys, the
# installer's dialog, the Wayland platform, a CJK font and the overlay layer's Qt plugin.
for wanted in "chromium | google-chrome-stable" xdg-utils libxtst6 zenity "$qt_wayland" fonts-noto-cjk layer-shell-qt; do
    [[ ", $recommends," == *", $wanted,"* ]] || fail "Recommends lacks $wanted: $recommends"
done
[ "$(dpkg-deb -f "$DEB" Package)" = tavrix ] || fail "package name is not tavrix"
project_version=$(sed -n 's/^project(tavrix VERSION \([0-9.]*\).*/\1/p' "$TAVRIX_ROOT/CMakeLists.txt")
[[ "$(dpkg-deb -f "$DEB" Version)" == "$project_version"-* ]] ||
    fail "package version $(dpkg-deb -f "$DEB" Version) is not the project's $project_version"

# Every package dpkg knows of, but the ones never installed or fully removed.
package_states() {
    dpkg-query -W -f='${db:Status-Abbrev} ${Package}:${Architecture} ${Version}\n' | grep -v '^un' | sort
}
before=$(package_states)

step "installing"
# Recommends are not pulled in: the check is about this package, and the machine is left as found.
INSTALLED=1
(cd "$BUILD" && as_root env DEBIAN_FRONTEND=noninteractive timeout 300 \
    apt-get install -y --no-install-recommends "./$(basename "$DEB")") >"$OUT/install.log" 2>&1 ||
    { cat "$OUT/install.log" >&2; fail "apt-get install failed"; }
[ -x /usr/bin/tavrix ] && [ -f "$MODULE" ] || fail "the installed files are missing"
desktop-file-validate /usr/share/applications/com.tavrix.Tavrix.desktop >"$OUT/desktop-file-validate.log" 2>&1 ||
    { cat "$OUT/desktop-file-validate.log" >&2; fail "the installed desktop entry is invalid"; }
command -v tavrix >/dev/null && command -v tavrix-launcher >/dev/null || fail "tavrix or tavrix-launcher is not in PATH"

step "running the installed client on a virtual X server"
timeout 600 xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
    bash "$TAVRIX_ROOT/scripts/package-check.sh" --on-display "$WORK" "$MODULE"

step "removing"
INSTALLED=0
as_root env DEBIAN_FRONTEND=noninteractive timeout 300 apt-get remove -y tavrix >"$OUT/remove.log" 2>&1 ||
    { cat "$OUT/remove.log" >&2; fail "apt-get remove tavrix failed"; }
for path in /usr/bin/tavrix /usr/bin/tavrix-launcher "$MODULE" "${MODULE%/*}" /usr/share/applications/com.tavrix.Tavrix.desktop; do
    [ ! -e "$path" ] || fail "$path is still there after removal"
done
after=$(package_states)
if [ "$before" != "$after" ]; then
    diff <(echo "$before") <(echo "$after") >&2 || true
    fail "installing and removing the package changed other packages (above)"
fi
step "PASS: $(basename "$DEB") ($(stat -c %s "$DEB") bytes) installs, runs and removes cleanly"
