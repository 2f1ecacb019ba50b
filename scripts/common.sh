# Shared by the set-up scripts: package list, privilege helper, build.
set -euo pipefail

TAVRIX_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Debian 12 packages for building, running and testing.
TAVRIX_PACKAGES=(
    cmake ninja-build g++ pkg-config
    qtbase5-dev libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev
    libx11-dev libxtst-dev libxtst6
    chromium xdg-utils fonts-noto-cjk ca-certificates
    xvfb xauth x11-utils x11-xkb-utils xdotool imagemagick libnss3-tools
    weston qtwayland5 dbus libevdev-dev libxkbcommon-dev liblayershellqtinterface-dev layer-shell-qt
    sway swaybg grim wl-clipboard at-spi2-core
)

# Only the tests need these: the compositors of KDE Plasma and GNOME (run headless, with
# Xwayland), KDE's shortcuts portal and its backend. About 190 packages, 69 MiB to download.
TAVRIX_TEST_PACKAGES=(
    kwin-wayland mutter xwayland xdg-desktop-portal xdg-desktop-portal-kde
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
    local missing=()
    for package in "${TAVRIX_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    if [ "${#missing[@]}" -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        as_root apt-get update
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    fi
}

# build DIR [cmake options...]
build() {
    local dir="$1"; shift
    cmake -S "$TAVRIX_ROOT" -B "$dir" -G Ninja "$@"
    cmake --build "$dir" -j"$(nproc)"
}
