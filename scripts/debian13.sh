#!/usr/bin/env bash
# Debian 13 (trixie) beside this Debian 12 machine: a root made from Debian's archive in a folder,
# kept between runs and made again when its package list changes. In it the tree is built with
# Qt 6 (layer-shell-qt 6 included) and run: the unit tests, then the desktops Debian 13 brings,
# Plasma 6's KWin and GNOME 48 with their portals, Mutter, sway and weston
# (TAVRIX_DEBIAN13_TESTS=all: every test); then the Qt 6 .deb is built, installed, run and
# removed there (package-check.sh). Options go to ctest.
# Needs root: mmdebstrap makes the root, chroot runs the build and the tests.
source "$(dirname "$0")/common.sh"
if [ "$(id -u)" -ne 0 ]; then
    echo "debian13.sh makes and enters a Debian 13 root: run it as root (sudo bash $0)" >&2
    exit 1
fi
ROOT_DIR="${TAVRIX_DEBIAN13_ROOT:-/var/cache/tavrix/debian13-root}"
DEBIAN13_PACKAGES=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-5compat-dev qt6-wayland libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev
    libx11-dev libxtst-dev libxtst6
    chromium xdg-utils fonts-noto-cjk ca-certificates
    dbus libevdev-dev libxkbcommon-dev liblayershellqtinterface-dev layer-shell-qt
    libpoppler-cpp-dev libtesseract-dev libleptonica-dev tesseract-ocr-chi-sim tesseract-ocr-eng
    xvfb xauth x11-utils x11-xkb-utils x11-xserver-utils xdotool imagemagick libnss3-tools
    openbox weston sway swaybg grim wl-clipboard at-spi2-core poppler-utils tesseract-ocr ccache
    # From Qt 6.5 on, Qt's X11 plugin needs it (the answer window on GNOME is an X11 window).
    libxcb-cursor0
    # The Qt 6 package's check: packaging tools and the desktop entry checker.
    dpkg-dev file desktop-file-utils
    # The desktops this root is for: Plasma 6's compositor and GNOME 48, their portals, Xwayland.
    kwin-wayland gnome-shell mutter xwayland xdg-desktop-portal xdg-desktop-portal-kde xdg-desktop-portal-gnome
)
command -v mmdebstrap >/dev/null 2>&1 || as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends mmdebstrap

wanted="$(printf '%s\n' "${DEBIAN13_PACKAGES[@]}" | sort | sha256sum | cut -d' ' -f1)"
if [ ! -x "$ROOT_DIR/usr/bin/cmake" ] || [ "$(cat "$ROOT_DIR.packages" 2>/dev/null)" != "$wanted" ]; then
    echo "debian13: making the root in $ROOT_DIR"
    started=$SECONDS
    rm -rf "$ROOT_DIR.new" "$ROOT_DIR.packages"
    mkdir -p "$(dirname "$ROOT_DIR")"
    mmdebstrap --variant=apt --include="$(IFS=,; echo "${DEBIAN13_PACKAGES[*]}")" \
        trixie "$ROOT_DIR.new" http://deb.debian.org/debian
    rm -rf "$ROOT_DIR"
    mv "$ROOT_DIR.new" "$ROOT_DIR"
    echo "$wanted" >"$ROOT_DIR.packages"
    echo "debian13: root made in $((SECONDS - started)) s, $(du -sh "$ROOT_DIR" | cut -f1)"
fi

# The tree is seen at /src in the root; the build goes to build-debian13 beside the others, its
# compiler cache to a folder beside the root.
BUILD=/src/build-debian13
CCACHE_DIR_HOST="$ROOT_DIR.ccache"
mkdir -p "$CCACHE_DIR_HOST"
export DESKTOP_TESTS='^integration_(kwin_desktop|mutter_desktop|wayland_portal|wayland_session|overlay_layer_shell)$'
started=$SECONDS
unshare --mount --fork bash -euo pipefail -c '
    root="$1"; tree="$2"; build="$3"; cache="$4"; scope="$5"; shift 5
    mkdir -p "$root/src" "$root/ccache"
    mount --bind "$tree" "$root/src"
    mount --bind "$cache" "$root/ccache"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    mount -t tmpfs tmpfs "$root/tmp"
    mount -t tmpfs tmpfs "$root/run"
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        CCACHE_DIR=/ccache CCACHE_BASEDIR=/src TAVRIX_TEST_REQUIRE_ALL="${TAVRIX_TEST_REQUIRE_ALL:-}" \
        bash -euo pipefail -c "
        mkdir -m 1777 -p /tmp/.X11-unix
        cmake -S /src -B $build -G Ninja -DTAVRIX_QT_MAJOR=6 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
            -DTAVRIX_API_BASE=https://127.0.0.1:18443/api -DTAVRIX_CA_FILE=$build/e2e-service/ca.pem \
            -DTAVRIX_TEST_TIME_SCALE=1 -DTAVRIX_WARNINGS_AS_ERRORS=ON
        cmake --build $build -j\$(nproc)
        test -x $build/bin/tavrix-overlay
        cd $build
        ctest -j2 -L unit --output-on-failure --no-tests=error \$*
        if [ \"$scope\" = all ]; then
            ctest -j2 -LE unit --output-on-failure --no-tests=error \$*
        else
            ctest -j2 -R \"$DESKTOP_TESTS\" --output-on-failure --no-tests=error \$*
        fi
        # The .deb built with Qt 6, installed, run and removed in this root.
        TAVRIX_QT_MAJOR=6 TAVRIX_PACKAGE_BUILD=/src/build-debian13-package TAVRIX_PACKAGES_PRESENT=1 \
            CMAKE_CXX_COMPILER_LAUNCHER=ccache bash /src/scripts/package-check.sh
    " -- "$@"
' -- "$ROOT_DIR" "$TAVRIX_ROOT" "$BUILD" "$CCACHE_DIR_HOST" "${TAVRIX_DEBIAN13_TESTS:-desktops}" "$@"
echo "debian13: built and tested in $((SECONDS - started)) s"
