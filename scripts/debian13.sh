#!/usr/bin/env bash
# Debian 13 (trixie) beside this Debian 12 machine: a root made from Debian's archive in a folder,
# kept between runs and made again when its package list changes. In it the tree is built with
# Qt 6, layer-shell-qt 6 included (so tavrix-overlay too), and the unit tests run.
# Needs root: mmdebstrap makes the root, chroot runs the build. Options go to ctest.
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
    xvfb xauth x11-utils x11-xkb-utils x11-xserver-utils xdotool
    # The desktops this root is for: Plasma 6's compositor and GNOME 48, their portals, Xwayland.
    kwin-wayland gnome-shell mutter xwayland xdg-desktop-portal xdg-desktop-portal-kde xdg-desktop-portal-gnome
)
command -v mmdebstrap >/dev/null 2>&1 || as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends mmdebstrap

wanted="$(printf '%s\n' "${DEBIAN13_PACKAGES[@]}" | sort | sha256sum | cut -d' ' -f1)"
if [ ! -x "$ROOT_DIR/usr/bin/cmake" ] || [ "$(cat "$ROOT_DIR.packages" 2>/dev/null)" != "$wanted" ]; then
    echo "debian13: making the root in $ROOT_DIR"
    started=$SECONDS
    rm -rf "$ROOT_DIR" "$ROOT_DIR.new" "$ROOT_DIR.packages"
    mkdir -p "$(dirname "$ROOT_DIR")"
    mmdebstrap --variant=apt --include="$(IFS=,; echo "${DEBIAN13_PACKAGES[*]}")" \
        trixie "$ROOT_DIR.new" http://deb.debian.org/debian
    mv "$ROOT_DIR.new" "$ROOT_DIR"
    echo "$wanted" >"$ROOT_DIR.packages"
    echo "debian13: root made in $((SECONDS - started)) s, $(du -sh "$ROOT_DIR" | cut -f1)"
fi

# The tree is seen at /src in the root; the build goes to build-debian13 beside the others.
BUILD=/src/build-debian13
started=$SECONDS
unshare --mount --fork bash -euo pipefail -c '
    root="$1"; tree="$2"; build="$3"; shift 3
    mkdir -p "$root/src"
    mount --bind "$tree" "$root/src"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/tmp"
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 bash -euo pipefail -c "
        cmake -S /src -B $build -G Ninja -DTAVRIX_QT_MAJOR=6 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DTAVRIX_API_BASE=https://127.0.0.1:18443/api -DTAVRIX_CA_FILE=$build/e2e-service/ca.pem \
            -DTAVRIX_TEST_TIME_SCALE=1 -DTAVRIX_WARNINGS_AS_ERRORS=ON
        cmake --build $build -j\$(nproc)
        test -x $build/bin/tavrix-overlay
        cd $build && ctest -j2 -L unit --output-on-failure --no-tests=error \$*
    " -- "$@"
' -- "$ROOT_DIR" "$TAVRIX_ROOT" "$BUILD" "$@"
echo "debian13: built and tested in $((SECONDS - started)) s"
